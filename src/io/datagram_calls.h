// The one datagram send and the one datagram receive under every form of send_to and
// receive_from, the IP ones of this layer and the Unix-domain ones above it.
#pragma once

#include <span>

#include "naming/socket_address.h"
#include "sockets/sockets.h"

namespace sockets::detail {

// The checks that send_to and receive_from make before their platform call, in this
// order: a shut direction (shut) or a closed handle is what send and receive report for it;
// a stream socket is refused because its calls would mean something else there (a
// MSG_TRUNC receive on TCP discards the bytes instead of reading them).
void check_datagram_socket(const socket_fd& sock, bool shut, const char* operation);

// One datagram, to the record where, once the socket has passed its checks.
// @throws socket_error "Send error" with the error number (90 for one too large).
// @throws timeout_error the send limit or the deadline.
void send_datagram(socket_fd& sock, std::span<const stream_element> data,
                   const socket_address& where);

// One datagram into the start of area and its sender's record into sender, once the
// socket has passed its checks; returns the datagram's whole length, which is above room
// (area's size as the call takes it) for one cut short.
// @throws socket_error "Receive error" with the error number.
// @throws timeout_error the receive limit or the deadline.
[[nodiscard]] int receive_datagram(socket_fd& sock, std::span<stream_element> area,
                                   socket_address& sender, int& room);

}  // namespace sockets::detail
