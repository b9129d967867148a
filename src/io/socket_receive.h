// The platform receive under socket_fd::receive, defined here so that the
// character-at-a-time paths of text input call it directly, without the virtual call.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#include "sockets/constants.h"
#include "sockets/sockets.h"
#include "sockets/windows_link.h"
#include "core/blocking_call.h"
#include "core/deadline_wait.h"
#include "platform/receive_call.h"
#include "core/socket_access.h"

namespace sockets::detail {

// The largest request one platform call takes.
inline int request_size(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(size);
}

// Raises connection_closed for a receive: out of line, so that the error's source location
// is the library's source file, not this header.
[[noreturn]] void raise_receive_closed();

// After the platform receive failed (made without blocking when by_deadline): waits and
// receives again while wait_to_retry says so, else raises what the failure is. Out of
// line, so that the receive stays small.
[[nodiscard]] stream_element_count receive_after_failure(socket_fd& socket,
                                                         std::span<stream_element> into,
                                                         bool by_deadline);
// The rest of platform_receive once received (the platform's count, or -1) is not simply
// a count, or call marked the thread: the mark ended, the count checked or the failure
// taken on.
[[nodiscard]] stream_element_count receive_after_call(socket_fd& socket,
                                                      std::span<stream_element> into,
                                                      int received, blocking_call& call);

// The body of socket_fd::receive, also called directly where the descriptor is known to be
// exactly a socket_fd.
inline stream_element_count platform_receive(socket_fd& socket, std::span<stream_element> into) {
  if (socket.shut_down.receive || socket.handle_closed()) {
    raise_receive_closed();
  }
  // The sender's endpoint is never used, so none is asked for: the platform then skips
  // copying it out, which is a measurable part of a 1-byte receive. The call is made
  // inline (thin::recvfrom's work without its call layer).
  windows_link::start_up();
  blocking_call call(socket);
  if (call.by_deadline()) [[unlikely]] {
    check_deadline(socket, "Receive");
  }
  const int received = detail::receive_call(socket.fd, into.data(), request_size(into.size()),
                                            call.flags(), call.resume());
  // One test after the call on the way of a count: every branch after a system call
  // shows in the one-character figures.
  if ((received < 0) | call.marked()) [[unlikely]] {
    return receive_after_call(socket, into, received, call);
  }
  if (received == 0 && !detail::is_datagram(socket)) {
    raise_receive_closed();  // the peer's orderly close
  }
  return received;
}

}  // namespace sockets::detail
