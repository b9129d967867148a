// The deadline's part under the operations: the one place that decides whether a
// deadline has passed, and the platform transfers, accept and connect made under one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "sockets/sockets.h"
#include "sockets/thin.h"
#include "socket_access.h"
#include "socket_address.h"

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

// socket_fd's platform receive and send while a deadline is set (the handle open, the
// direction not shut): made without blocking, waiting under the deadline only when they
// would block.
[[nodiscard]] stream_element_count receive_by_deadline(socket_fd& socket,
                                                       std::span<stream_element> into);
void send_by_deadline(socket_fd& socket, std::span<const stream_element> data);

// A platform transfer of a unit's own (the datagrams') under the deadline, while one is
// set: before each call, deadline_before_call raises once the deadline has passed; the
// call is made with constants::msg_dontwait; once it would have blocked (EAGAIN),
// deadline_wait waits for the handle (events: constants::pollin or pollout) within the
// deadline and the per-wait limit that option (so_rcvtimeo or so_sndtimeo) holds, and the
// call is made again.
void deadline_wait(const socket_fd& socket, std::int16_t events, int option,
                   std::string_view operation, std::string_view failure);

// Before socket_fd's accept while a deadline is set: waits for a connection under it.
void accept_wait(const socket_fd& socket);

// The one platform connect of every connect, timed or not: socket to where, within limit
// (zero: none) and within the socket's deadline when it has one; 0, or the error number
// of the failure, ETIMEDOUT when the limit passed; timeout_error when the deadline passed
// first. Without a deadline, the platform layer's connect or timed connect.
[[nodiscard]] int connect_within_limits(const socket_fd& socket, const socket_address& where,
                                        std::chrono::nanoseconds limit);

}  // namespace sockets::detail
