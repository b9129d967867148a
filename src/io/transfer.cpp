// Transfer (send, receive) and text output (put, put_line, new_line).
#include "sockets/sockets.h"

#include <chrono>
#include <limits>
#include <string>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/loop.h"
#include "core/socket_access.h"
#include "io/socket_receive.h"
#include "platform/transfers.h"

namespace sockets {

namespace {

constexpr std::string_view crlf = "\r\n";

std::span<const stream_element> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const stream_element*>(text.data()), text.size()};
}

}  // namespace

stream_element_count detail::unusual_count(const socket_fd& socket, stream_element_count count,
                                           std::size_t size) {
  if (count == 0 && is_datagram(socket)) {
    return 0;
  }
  throw constraint_error("receive reported " + std::to_string(count) +
                         " bytes for an area of " + std::to_string(size) +
                         (count == 0 ? " on a stream socket" : ""));
}

namespace {

// A send that failed or moved nothing: the connection's end, a stream's send fails only
// once the connection is unusable. A failure carries its error number (the reset that
// ended the connection just after its connect completed, when there was one); a send
// that moved nothing has none. Out of line, so that the send loop stays small.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void send_failed(const socket_fd& socket,
                                                              int sent) {
  if (sent < 0) {
    int number = thin::errno_();
    if (const auto& state = detail::socket_access::state(socket)) {
      if (const int reset = state->reset_after_connect.exchange(0); reset != 0) {
        number = reset;
      }
    }
    throw connection_closed(number);
  }
  throw connection_closed();
}

constexpr detail::operation send_kind{detail::way::send, "Send failed"};

}  // namespace

void detail::raise_receive_closed(const socket_fd& socket) {
  if (const auto& state = socket_access::state(socket)) {
    if (const int reset = state->reset_after_connect.exchange(0); reset != 0) {
      utils::raise_with_error_number("Receive error", reset);
    }
  }
  throw connection_closed();
}

void detail::raise_receive_error() { utils::raise_with_message("Receive error", true); }

void socket_fd::send(std::span<const stream_element> data) {
  if (shut_down.send) {
    throw connection_closed();
  }
  if (data.empty()) {
    detail::check_open(*this);  // a closed handle fails even with nothing to send
  }
  const bool empty_datagram = data.empty() && detail::is_datagram(*this);
  const stream_element* next = data.data();
  std::size_t rest = data.size();
  // An empty datagram is a datagram; on a stream there is nothing to send.
  while (rest > 0 || empty_datagram) {
    const int sent = detail::transfer(*this, send_kind, [&](int handle, int flags) {
      return platform::send(handle, next, detail::request_size(rest), flags);
    });
    if (sent > 0 || (sent == 0 && empty_datagram)) [[likely]] {
      if (empty_datagram) {
        return;
      }
      next += sent;
      rest -= static_cast<std::size_t>(sent);
      continue;
    }
    send_failed(*this, sent);
  }
}

stream_element_count socket_fd::receive(std::span<stream_element> into) {
  return detail::platform_receive(*this, into);
}

// ---- Data transfer -------------------------------------------------------------------

stream_element_array receive(socket_fd& socket, stream_element_count max) {
  if (max < 0) {
    throw constraint_error("max out of range 0..2147483647");
  }
  stream_element_array area(stream_element_array::for_overwrite{}, max);
  area.truncate(detail::receive_through(socket, area));
  return area;
}

void receive(socket_fd& socket, std::span<stream_element> data) {
  while (!data.empty()) {
    const stream_element_count n = detail::receive_through(socket, data);
    data = data.subspan(static_cast<std::size_t>(n));  // an empty datagram moves nothing
  }
}

void receive_some(socket_fd& socket, stream_element_array& data, stream_element_offset& last) {
  const stream_element_count n = detail::receive_through(socket, data);
  const std::int64_t end = std::int64_t{data.first()} + n - 1;
  if (end < std::numeric_limits<stream_element_offset>::min()) {
    throw constraint_error("an empty datagram has no last index before the lowest index");
  }
  last = static_cast<stream_element_offset>(end);
}

void put(socket_fd& socket, std::string_view str) { detail::send_through(socket, as_bytes(str)); }

void put_line(socket_fd& socket, std::string_view str) {
  std::string line;
  line.reserve(str.size() + crlf.size());
  line.append(str).append(crlf);
  put(socket, line);
}

void new_line(socket_fd& socket, std::int32_t count) {
  if (count < 0) {
    throw constraint_error("count out of range 0..2147483647");
  }
  std::string lines;
  lines.reserve(static_cast<std::size_t>(count) * crlf.size());
  for (std::int32_t i = 0; i < count; ++i) {
    lines.append(crlf);
  }
  put(socket, lines);
}

}  // namespace sockets
