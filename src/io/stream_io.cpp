// The socket stream and the typed values over byte streams.
#include "sockets/stream_io.h"

#include <algorithm>
#include <span>
#include <string>
#include <typeinfo>

#include "io/socket_receive.h"
#include "core/socket_access.h"

namespace sockets::stream_io {
namespace {

[[noreturn]] void ran_out() { throw end_error(); }

// The storage input_string takes before any character has come; each later step doubles it.
constexpr std::size_t first_step = 64 * 1024;

// Gives s storage for exactly size characters, keeping its characters: growing s in place
// would let std::string round its capacity up to double the old one, beyond the announced
// count at the last step.
void grow(std::string& s, std::size_t size) {
  std::string grown;
  grown.reserve(size);
  grown.append(s);
  s.swap(grown);
}

// Small enough to be inlined into every typed read, now that the throw is out of line:
// each read is a system call, and after one every return through a further call layer
// costs a misprediction.
void fill(root_stream_type& stream, stream_element_array& item) {
  if (stream.read(item) < item.last()) {
    ran_out();
  }
}

// The next character of a string on socket, the copy of the descriptor that a stream of
// exactly socket_stream_type reads: what its read of a 1-byte item receives (the deadline
// checked between calls, an empty datagram passed over), without the item and the virtual
// read around the one platform receive. Each character is a system call, and after one
// every return through a further layer shows in the figures.
char string_character(socket_fd& socket) {
  stream_element byte = 0;
  const std::span<stream_element> area(&byte, 1);
  do {
    detail::deadline_between_calls(socket, "Receive");
  } while (detail::platform_receive(socket, area) == 0);
  return static_cast<char>(byte);
}

// The descriptor of stream when it is exactly a socket_stream_type, whose read is its own;
// else none.
socket_fd* plain_connection(root_stream_type& stream) noexcept {
  if (typeid(stream) != typeid(socket_stream_type)) {
    return nullptr;
  }
  // The stream is not const, and neither is its copy of the descriptor.
  return &const_cast<socket_fd&>(  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      static_cast<socket_stream_type&>(stream).connection());
}

}  // namespace

stream_element_offset socket_stream_type::read(stream_element_array& item) {
  // The filling receive, written out here: each item is a system call or more, and after
  // a system call every return through one more call layer costs a misprediction.
  for (std::span<stream_element> rest = item; !rest.empty();) {
    rest = rest.subspan(static_cast<std::size_t>(
        detail::receive_through(connection_, rest)));
  }
  return item.last();
}

void socket_stream_type::write(const stream_element_array& item) {
  detail::send_through(connection_, item);
}

void socket_stream_type::initialize(const socket_fd& socket) { connection_ = socket; }

void root_stream_type::set_string_limit(std::int64_t characters) {
  if (characters < 0) {
    throw constraint_error("string limit out of range 0..9223372036854775807");
  }
  string_limit_ = characters;
}

void write_integer(root_stream_type& stream, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  const stream_element_array item{
      static_cast<stream_element>(bits), static_cast<stream_element>(bits >> 8),
      static_cast<stream_element>(bits >> 16), static_cast<stream_element>(bits >> 24)};
  stream.write(item);
}

std::int32_t read_integer(root_stream_type& stream) {
  stream_element_array item(1, 4);
  fill(stream, item);
  const stream_element* b = item.data();
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                   std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
}

void write_character(root_stream_type& stream, char c) {
  stream.write(stream_element_array{static_cast<stream_element>(c)});
}

char read_character(root_stream_type& stream) {
  stream_element_array item(1, 1);
  fill(stream, item);
  return static_cast<char>(item.data()[0]);
}

void output_string(root_stream_type& stream, std::string_view s) {
  if (s.size() > 0x7FFFFFFF) {
    throw constraint_error("string longer than 2147483647 characters");
  }
  write_integer(stream, 1);
  write_integer(stream, static_cast<std::int32_t>(s.size()));
  for (const char c : s) {
    write_character(stream, c);
  }
}

std::string input_string(root_stream_type& stream) {
  const std::int64_t first = read_integer(stream);
  const std::int64_t last = read_integer(stream);
  const std::int64_t count = last >= first ? last - first + 1 : 0;
  if (count > stream.string_limit()) {
    throw string_too_long("string of " + std::to_string(count) + " characters is over the limit of " +
                          std::to_string(stream.string_limit()));
  }
  // Stepwise, so that the memory held follows the characters received, not the count
  // that the bounds announce. The storage is reserved, not filled: the pages of a step
  // that no character has reached yet stay untouched, so not resident either.
  const auto length = static_cast<std::size_t>(count);
  std::size_t step = std::min(length, first_step);
  std::string s;
  s.reserve(step);
  socket_fd* const socket = plain_connection(stream);
  const auto next_character = [&] {
    return socket != nullptr ? string_character(*socket) : read_character(stream);
  };
  for (;;) {
    while (s.size() < step) {
      s.push_back(next_character());
    }
    if (s.size() == length) {
      return s;
    }
    // Grown only once a character has come that the storage cannot hold, so that a peer
    // stopping at the end of a step holds no more than that step.
    const char next = next_character();
    step = std::min(length, 2 * step);
    grow(s, step);
    s.push_back(next);
  }
}

}  // namespace sockets::stream_io
