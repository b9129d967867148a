// stream_element_array: the byte arrays of every transfer.
#include "sockets/sockets.h"

#include <cstring>
#include <limits>

namespace sockets {

// Holds a run of bytes under an index range of the caller's choosing, from first_ to last_, where
// last_ below first_ means empty. Up to inline_capacity bytes live in the object itself and longer
// runs in a heap block; whether heap_ is set, not the length, tells the moves where the bytes are.
// Bounds that could overflow are worked out in 64 bits before they are stored, and a moved-from
// array is left as the empty range 1..0.
void stream_element_array::allocate(stream_element_count length) {
  if (static_cast<std::size_t>(length) > inline_capacity) {
    heap_ = std::make_unique<stream_element[]>(static_cast<std::size_t>(length));
  }
}

stream_element_array::stream_element_array(stream_element_offset first, stream_element_offset last)
    : first_(first), last_(last) {
  // Widened before the subtraction: 0..2147483647 counts 2147483648 bytes, one too many, and is
  // refused. A last below first gives zero or less and allocates nothing.
  const std::int64_t length = std::int64_t{last} - first + 1;
  if (length > std::numeric_limits<stream_element_count>::max()) {
    throw constraint_error("stream_element_array longer than 2147483647 bytes");
  }
  if (length > 0) {
    allocate(static_cast<stream_element_count>(length));
  }
}

stream_element_array::stream_element_array(stream_element_offset first,
                                           std::span<const stream_element> bytes)
    : first_(first) {
  // Five bytes from index 10 end at 14; none from 1 end at 0.
  const std::int64_t last = std::int64_t{first} + static_cast<std::int64_t>(bytes.size()) - 1;
  if (last > std::numeric_limits<stream_element_offset>::max()) {
    throw constraint_error("stream_element_array index out of range");
  }
  if (last < std::numeric_limits<stream_element_offset>::min()) {
    throw constraint_error("an empty stream_element_array cannot start at the lowest index");
  }
  last_ = static_cast<stream_element_offset>(last);
  // last_ has to be set first, since length() works from the bounds.
  allocate(length());
  if (!bytes.empty()) {
    std::memcpy(data(), bytes.data(), bytes.size());
  }
}

stream_element_array::stream_element_array(std::initializer_list<stream_element> bytes)
    : stream_element_array(1, std::span<const stream_element>(bytes.begin(), bytes.size())) {}

stream_element_array::stream_element_array(for_overwrite, stream_element_count length)
    : last_(length) {
  // Unlike allocate, this leaves the heap bytes unset, so the caller must write them before
  // reading.
  if (static_cast<std::size_t>(length) > inline_capacity) {
    heap_ = std::make_unique_for_overwrite<stream_element[]>(static_cast<std::size_t>(length));
  }
}

stream_element_array::stream_element_array(const stream_element_array& other)
    : stream_element_array(other.first_, other.bytes()) {}

stream_element_array::stream_element_array(stream_element_array&& other) noexcept
    : first_(other.first_), last_(other.last_), heap_(std::move(other.heap_)) {
  if (!heap_) {
    std::memcpy(inline_, other.inline_, inline_capacity);
  }
  other.first_ = 1;
  other.last_ = 0;
}

stream_element_array& stream_element_array::operator=(const stream_element_array& other) {
  // The copy is complete before anything here changes, so a failed allocation leaves this array as
  // it was.
  if (this != &other) {
    *this = stream_element_array(other);
  }
  return *this;
}

stream_element_array& stream_element_array::operator=(stream_element_array&& other) noexcept {
  // Moving onto itself would otherwise end in the empty range 1..0.
  if (this != &other) {
    first_ = other.first_;
    last_ = other.last_;
    heap_ = std::move(other.heap_);
    if (!heap_) {
      std::memcpy(inline_, other.inline_, inline_capacity);
    }
    other.first_ = 1;
    other.last_ = 0;
  }
  return *this;
}

stream_element& stream_element_array::operator[](stream_element_offset i) {
  if (i < first_ || i > last_) {
    throw constraint_error("index out of range");
  }
  return data()[i - first_];
}

const stream_element& stream_element_array::operator[](stream_element_offset i) const {
  if (i < first_ || i > last_) {
    throw constraint_error("index out of range");
  }
  return data()[i - first_];
}

// Only ever shortens, moving last_ down and keeping the storage: 10..14 cut to 2 becomes 10..11.
void stream_element_array::truncate(stream_element_count count) {
  if (count < length()) {
    const std::int64_t last = std::int64_t{first_} + count - 1;
    if (last < std::numeric_limits<stream_element_offset>::min()) {
      throw constraint_error("an empty stream_element_array cannot start at the lowest index");
    }
    last_ = static_cast<stream_element_offset>(last);
  }
}

// Bounds are not compared: the same bytes at 1..3 and 5..7 are equal.
bool operator==(const stream_element_array& a, const stream_element_array& b) noexcept {
  return a.length() == b.length() &&
         (a.empty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.length())) == 0);
}

}  // namespace sockets
