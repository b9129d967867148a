// The deadline's part under the operations: the one place that decides whether a
// deadline has passed, and the platform transfers, accept and connect made under one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "sockets/sockets.h"
#include "sockets/thin.h"
#include "core/socket_access.h"
#include "core/socket_address.h"

namespace sockets::detail {

// Raises timeout_error "<operation> stopped at the deadline".
[[noreturn]] void raise_deadline(std::string_view operation);

// Raises the deadline's timeout_error for operation when socket's deadline has passed.
void check_deadline(const socket_fd& socket, std::string_view operation);

// Before each call of the virtual receive or send by a class-wide operation: a derived
// class's own transfers (which need not wait under the deadline) are then still bounded
// between their calls, so that the composed operation ends at the deadline as a whole.
inline void deadline_between_calls(const socket_fd& socket, std::string_view operation) {
  if (deadline_set(socket)) [[unlikely]] {
    check_deadline(socket, operation);
  }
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

// Waits until socket's handle is ready for events (constants::pollin or pollout), within
// limit (zero: none) and the deadline; raises timeout_error "<operation> timed out after
// <limit>" or the deadline's, socket_error "<failure>" with the error number when the
// poll fails.
void await(const socket_fd& socket, std::int16_t events, std::chrono::microseconds limit,
           std::string_view operation, std::string_view failure);

// Whether socket's accept, connect and descriptor passing wait in the library's own wait,
// which a change of the deadline from another thread reaches: those of every handle the
// library opened. They are made without blocking, and the thread waits (wait_to_retry)
// only once a call would block. The other transfers do so under a deadline only
// (blocking_call.h).
[[nodiscard]] inline bool wakeable(const socket_fd& socket) noexcept {
  return socket_access::state(socket) != nullptr;
}

// After a platform transfer failed, made without blocking when made_without_blocking:
// an interrupted call (EINTR, reported by a call the wake signal may interrupt) is to be
// made again, true at once; one that would have blocked (EAGAIN, made without blocking)
// on a handle that blocks waits for the handle (events: constants::pollin or pollout)
// within the deadline and the per-wait limit that option (so_rcvtimeo or so_sndtimeo)
// holds, raising each one's timeout_error, or socket_error "<failure>" with the error
// number when the wait fails, and true once the handle is ready. connection_closed when
// the library closed the handle meanwhile. False, the error number kept, for every other
// failure and for a handle its owner made non-blocking: the caller reports the failure as
// the platform's call would.
[[nodiscard]] bool wait_to_retry(const socket_fd& socket, bool made_without_blocking,
                                 std::int16_t events, int option, std::string_view operation,
                                 std::string_view failure);

// Before socket_fd's accept on a wakeable handle that blocks: waits for a connection within
// the deadline and the per-wait limit (so_rcvtimeo) as the platform's accept would wait,
// raising socket_error "Accept system call failed" with EAGAIN once that limit passes.
// Nothing for a handle its owner made non-blocking: its accept answers at once.
void accept_wait(const socket_fd& socket);

// The one platform connect of every connect, timed or not: socket to where, within limit
// (zero: none) and within the socket's deadline; 0, or the error number of the failure,
// ETIMEDOUT when the limit passed; timeout_error when the deadline passed first. Without
// a limit, within the send limit as the platform's blocking connect (EINPROGRESS once it
// passes). A wakeable handle's connect is made without blocking and waited for; any
// other, and a non-blocking one's without a limit, is the platform layer's connect or
// timed connect.
[[nodiscard]] int connect_within_limits(const socket_fd& socket, const socket_address& where,
                                        std::chrono::nanoseconds limit);

}  // namespace sockets::detail
