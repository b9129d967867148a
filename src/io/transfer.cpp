// Transfer (send, receive) and text output (put, put_line, new_line).
#include "sockets/sockets.h"

#include <chrono>
#include <limits>
#include <string>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/blocking_call.h"
#include "core/deadline_wait.h"
#include "core/socket_access.h"
#include "io/socket_receive.h"
#include "platform/thin_wait.h"
#include "core/time_limits.h"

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

// A send that failed or moved nothing. EAGAIN on a handle with a send limit is that
// limit passing (the bytes sent before stay sent); anything else is the connection's end:
// a stream's send fails only once the connection is unusable. Out of line, so that the
// send loop stays small.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void send_failed(const socket_fd& socket,
                                                              int sent) {
  const int number = thin::errno_();  // before the option is read
  if (sent < 0 && number == constants::eagain) {
    if (const auto limit = detail::platform_limit(socket, constants::so_sndtimeo);
        limit.count() > 0) {
      detail::raise_timeout("Send", limit);
    }
  }
  // A failure carries its error number; a send that moved nothing has none.
  if (sent < 0) {
    throw connection_closed(number);
  }
  throw connection_closed();
}

}  // namespace

[[gnu::cold]] void detail::raise_transfer_failure(const socket_fd& socket, int option,
                                                  std::string_view operation,
                                                  std::string_view message) {
  const int number = thin::errno_();  // before the option is read
  if (number == constants::eagain) {
    if (const auto limit = platform_limit(socket, option); limit.count() > 0) {
      raise_timeout(operation, limit);
    }
  }
  utils::raise_with_error_number(message, number);
}

void socket_fd::send(std::span<const stream_element> data) {
  if (shut_down.send || handle_closed()) {
    throw connection_closed();
  }
  const bool empty_datagram = data.empty() && detail::is_datagram(*this);
  const stream_element* next = data.data();
  std::size_t rest = data.size();
  // An empty datagram is a datagram; on a stream there is nothing to send.
  while (rest > 0 || empty_datagram) {
    detail::blocking_call call(*this);
    const bool by_deadline = call.by_deadline();
    if (by_deadline) [[unlikely]] {
      detail::check_deadline(*this, "Send");
    }
    const int sent = detail::send_call(detail::platform_handle(*this), next,
                                       detail::request_size(rest), call.flags(), call.resume());
    call.left();
    if (sent > 0 || (sent == 0 && empty_datagram)) [[likely]] {
      if (empty_datagram) {
        return;
      }
      next += sent;
      rest -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && detail::wait_to_retry(*this, by_deadline,
                                          static_cast<std::int16_t>(constants::pollout),
                                          constants::so_sndtimeo, "Send", "Send failed")) {
      continue;
    }
    send_failed(*this, sent);
  }
}

[[gnu::cold]] void detail::raise_receive_closed() { throw connection_closed(); }

stream_element_count detail::receive_after_call(socket_fd& socket,
                                                std::span<stream_element> into, int received,
                                                blocking_call& call) {
  call.left();
  if (received < 0) {
    return receive_after_failure(socket, into, call.by_deadline());
  }
  if (received == 0 && !is_datagram(socket)) {
    raise_receive_closed();  // the peer's orderly close
  }
  return received;
}

stream_element_count detail::receive_after_failure(socket_fd& socket,
                                                   std::span<stream_element> into,
                                                   bool by_deadline) {
  while (wait_to_retry(socket, by_deadline, static_cast<std::int16_t>(constants::pollin),
                       constants::so_rcvtimeo, "Receive", "Receive error")) {
    blocking_call call(socket);
    by_deadline = call.by_deadline();
    if (by_deadline) {
      check_deadline(socket, "Receive");
    }
    const int received = receive_call(platform_handle(socket), into.data(),
                                      request_size(into.size()), call.flags(), call.resume());
    call.left();
    if (received >= 0) {
      if (received == 0 && !is_datagram(socket)) {
        raise_receive_closed();  // the peer's orderly close
      }
      return received;
    }
  }
  raise_transfer_failure(socket, constants::so_rcvtimeo, "Receive", "Receive error");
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
