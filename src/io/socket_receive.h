// socket_fd's own receive and the way the class-wide operations call the virtual receive
// and send. The receive is defined here so that the character-at-a-time paths of text
// input call it directly when the descriptor is exactly a socket_fd, without the virtual
// call: one system call per character, and after a system call every return through a
// further layer shows in the figures.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include "core/loop.h"
#include "core/socket_access.h"
#include "platform/transfers.h"
#include "sockets/sockets.h"

namespace sockets::detail {

// The largest request one platform call takes.
[[nodiscard]] inline int request_size(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(size);
}

// The end of a stream's receive: the peer's orderly close, connection_closed; or, on a
// connection reset just after its connect completed, that reset (socket_error "Receive
// error (errno is 104)"), which the connect read and kept for it. Out of line, so that the
// error's source location is the library's source file, not this header.
[[noreturn]] void raise_receive_closed(const socket_fd& socket);
// A failed receive: socket_error "Receive error" with the error number.
[[noreturn]] void raise_receive_error();

inline constexpr operation receive_kind{.direction = way::receive,
                                       .wait_failure = "Receive error",
                                       .hinted = true};

// The body of socket_fd::receive, also called directly where the descriptor is known to be
// exactly a socket_fd: one platform receive through the loop. The sender's endpoint is
// never used, so none is asked for.
[[nodiscard]] inline stream_element_count platform_receive(socket_fd& socket,
                                                           std::span<stream_element> into) {
  if (socket.shut_down.receive) [[unlikely]] {
    raise_closed();
  }
  const int received = transfer(socket, receive_kind, [&](int handle, int flags) {
    return platform::receive_from(handle, into.data(), request_size(into.size()), flags,
                                  nullptr, nullptr);
  });
  if (received > 0) [[likely]] {
    return received;
  }
  if (received < 0) {
    raise_receive_error();
  }
  if (!is_datagram(socket)) {
    raise_receive_closed(socket);
  }
  return 0;  // an empty datagram
}

// A class-wide operation's receive: the deadline checked, the virtual receive called and
// its count checked.
[[nodiscard]] inline stream_element_count receive_through(socket_fd& socket,
                                                          std::span<stream_element> area) {
  deadline_between_calls(socket, "Receive");
  return checked_count(socket, socket.receive(area), area.size());
}

// A class-wide operation's send: the deadline checked, the virtual send called.
inline void send_through(socket_fd& socket, std::span<const stream_element> data) {
  deadline_between_calls(socket, "Send");
  socket.send(data);
}

}  // namespace sockets::detail
