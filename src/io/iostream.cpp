// Standard C++ streams over a connected socket, built on the descriptor's virtual send and
// receive only.
#include "sockets/iostream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "sockets/errors.h"
#include "io/socket_receive.h"
#include "core/socket_access.h"

namespace sockets {
namespace {

// The largest buffer a single receive can fill: receive reports its count as a
// stream_element_count.
constexpr std::size_t max_buffer_size =
    static_cast<std::size_t>(std::numeric_limits<stream_element_count>::max());

std::size_t checked_size(std::size_t size) {
  if (size == 0 || size > max_buffer_size) {
    throw constraint_error("socket_streambuf buffer size outside 1..2147483647");
  }
  return size;
}

}  // namespace

socket_streambuf::socket_streambuf(socket_fd& socket, std::size_t input_size,
                                   std::size_t output_size)
    : socket_(&socket),
      input_size_(checked_size(input_size)),
      output_size_(checked_size(output_size)),
      input_(std::make_unique_for_overwrite<char_type[]>(input_size_)),
      output_(std::make_unique_for_overwrite<char_type[]>(output_size_)) {
  setg(input_.get(), input_.get(), input_.get());
  setp(output_.get(), output_.get() + output_size_);
}

socket_streambuf::~socket_streambuf() {
  try {
    send_pending();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
  }
}

std::size_t socket_streambuf::receive_some(char_type* into, std::size_t size) {
  const std::span<stream_element> area{reinterpret_cast<stream_element*>(into), size};
  stream_element_count n = 0;
  try {
    while (n == 0) {  // empty datagrams are passed over
      n = detail::receive_through(*socket_, area);
    }
  } catch (const connection_closed&) {
    return 0;  // the peer's close is the end of the stream, not an error
  }
  return static_cast<std::size_t>(n);
}

socket_streambuf::int_type socket_streambuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  const std::size_t n = receive_some(input_.get(), input_size_);
  setg(input_.get(), input_.get(), input_.get() + n);
  return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize socket_streambuf::xsgetn(char_type* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize waiting = egptr() - gptr();
    if (waiting > 0) {
      const std::streamsize take = std::min(waiting, n - done);
      std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
      setg(eback(), gptr() + take, egptr());
      done += take;
      continue;
    }
    const auto rest = static_cast<std::size_t>(n - done);
    if (rest >= input_size_) {
      // A large block: straight into the caller's memory, without a copy.
      const std::size_t got = receive_some(s + done, rest);
      if (got == 0) {
        break;
      }
      done += static_cast<std::streamsize>(got);
    } else if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
      break;
    }
  }
  return done;
}

void socket_streambuf::send_bytes(const char_type* bytes, std::size_t size) {
  detail::send_through(*socket_, {reinterpret_cast<const stream_element*>(bytes), size});
}

void socket_streambuf::send_pending() {
  const auto waiting = static_cast<std::size_t>(pptr() - pbase());
  if (waiting == 0) {
    return;  // no send at all, so a flush with nothing waiting never fails
  }
  // Emptied before the send, so that a failed send drops the bytes rather than offering
  // them again (the platform may have taken part of them).
  setp(output_.get(), output_.get() + output_size_);
  send_bytes(output_.get(), waiting);
}

socket_streambuf::int_type socket_streambuf::overflow(int_type c) {
  send_pending();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize socket_streambuf::xsputn(const char_type* s, std::streamsize n) {
  if (n <= 0) {
    return 0;
  }
  const auto size = static_cast<std::size_t>(n);
  const auto room = static_cast<std::size_t>(epptr() - pptr());
  if (size <= room) {
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(size));  // size <= output_size_ <= INT_MAX
  } else if (size >= output_size_) {
    send_pending();
    send_bytes(s, size);
  } else {
    // Top the buffer up so that it leaves full; the rest fits in the emptied buffer.
    std::memcpy(pptr(), s, room);
    pbump(static_cast<int>(room));
    send_pending();
    std::memcpy(pptr(), s + room, size - room);
    pbump(static_cast<int>(size - room));
  }
  return n;
}

int socket_streambuf::sync() {
  // Reported by -1 rather than by the exception: with unitbuf, std::ostream's sentry calls
  // pubsync from its destructor, where an exception would end the process.
  try {
    send_pending();
  } catch (...) {
    return -1;
  }
  return 0;
}

socket_iostream::socket_iostream(socket_fd& socket, std::size_t input_size,
                                 std::size_t output_size)
    : std::iostream(nullptr), buffer_(socket, input_size, output_size) {
  // The base is built before the member buffer exists, so the buffer is attached here.
  std::iostream::rdbuf(&buffer_);
}

}  // namespace sockets
