// The platform receive under socket_fd::receive, defined here so that the
// character-at-a-time paths of text input call it directly, without the virtual call.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#include "sockets/constants.h"
#include "sockets/sockets.h"
#include "sockets/windows_link.h"
#include "blocking_call.h"
#include "deadline_wait.h"
#include "receive_call.h"
#include "socket_access.h"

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
  int received = 0;
  bool by_deadline = false;
  {
    const blocking_call call(socket);
    by_deadline = call.by_deadline();
    if (by_deadline) [[unlikely]] {
      check_deadline(socket, "Receive");
    }
    received = detail::receive_call(socket.fd, into.data(), request_size(into.size()),
                                    call.flags(), call.resume());
  }
  if (received < 0) [[unlikely]] {
    return receive_after_failure(socket, into, by_deadline);
  }
  if (received == 0 && !detail::is_datagram(socket)) {
    raise_receive_closed();  // the peer's orderly close
  }
  return received;
}

}  // namespace sockets::detail
