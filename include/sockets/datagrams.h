/// Datagrams addressed one by one: sending to an endpoint without connect, receiving with
/// the sender's endpoint (so that a server can answer whoever asked), the report of a
/// datagram larger than its area, and multicast group membership.
///
/// These operations call the platform directly, not through the virtual send and receive
/// of socket_fd: they need the endpoint, which those do not carry. A class derived from
/// socket_fd that replaces send or receive therefore does not change them.
/// @file
#pragma once

#include <cstdint>
#include <span>

#include "sockets/addresses.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/naming.h"
#include "sockets/sockets.h"

namespace sockets {

/// A datagram longer than the area it was received into. The first stored_length() bytes
/// are in the area and the sender's endpoint is stored; the rest of the datagram is gone
/// (the platform discards it: a datagram is read whole or not at all). Derived from
/// socket_error, so a handler of platform failures catches it too.
class SOCKETS_API datagram_truncated : public socket_error {
public:
  /// The message gives both sizes, as "datagram of 1200 bytes longer than the area of 512
  /// bytes"; code() is std::errc::message_size.
  datagram_truncated(stream_element_count datagram_length, stream_element_count stored_length);
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.DATAGRAM_TRUNCATED";
  }
  /// The length of the whole datagram as it was sent.
  [[nodiscard]] stream_element_count datagram_length() const noexcept { return datagram_length_; }
  /// How many of its bytes were stored: the size of the area.
  [[nodiscard]] stream_element_count stored_length() const noexcept { return stored_length_; }

private:
  stream_element_count datagram_length_;
  stream_element_count stored_length_;
};

// ---- Datagrams -----------------------------------------------------------------------

/// Sends data as one datagram to the endpoint to, of either family, on a datagram socket
/// of either family, connected or not (an unbound socket is bound to a port of the
/// platform's choice by its first send). An IPv6 socket reaches an IPv4 endpoint in its
/// mapped form \::ffff:a.b.c.d, unless it is IPv6-only (set_ipv6_only): then the platform
/// refuses it (socket_error "Send error (errno is 101)"). Empty data sends one empty
/// datagram; the datagram goes whole or the call fails.
///
/// Port outside 1..65535: constraint_error before any call. Send direction shut, or the
/// handle closed: connection_closed, as send, with no call. A stream socket:
/// constraint_error "send_to needs a datagram socket", no call; an IPv4 socket and an IPv6
/// endpoint: constraint_error "send_to an IPv6 endpoint needs an IPv6 socket", no call.
/// Every other failure, and a send limit that passes, as for the IPv4 form below.
SOCKETS_API void send_to(socket_fd& sock, std::span<const stream_element> data,
                         const naming::endpoint& to);

/// Sends data as one datagram to address:port, on a datagram socket, connected or not
/// (an unbound socket is bound to a port of the platform's choice by its first send).
/// Empty data sends one empty datagram. The datagram goes whole or the call fails: the
/// platform never sends part of one.
///
/// Port outside 1..65535: constraint_error before any call. Send direction shut, or the
/// handle closed: connection_closed, as send, with no call. A stream socket, or an
/// af_inet6 one: constraint_error, no call (asked of the platform, SO_TYPE and SO_DOMAIN,
/// only for a handle assigned by hand). A datagram too large for the platform (above 65507 bytes over IPv4): socket_error
/// "Send error (errno is 90)"; any other failure of the platform (an unreachable network,
/// a full buffer of a non-blocking socket, ...): socket_error "Send error" with its error
/// number. Unlike send, a failure is a socket_error, not connection_closed: a datagram
/// socket has no connection whose end it could report. A send limit (set_send_timeout)
/// that passes: timeout_error, nothing sent.
SOCKETS_API void send_to(socket_fd& sock, std::span<const stream_element> data,
                         const naming::address& address, std::int32_t port);

/// Receives one datagram into the start of area and returns its length: 0 for an empty
/// datagram. The sender's endpoint is stored in from_address and from_port (host order).
/// Blocks until a datagram comes; one datagram per call, whatever its length. Never looks
/// at the input buffer (set_buffer).
///
/// A datagram longer than area is not cut silently: its first area.size() bytes are
/// stored, the sender's endpoint too, and datagram_truncated is raised with both lengths;
/// the rest of that datagram is gone, and the next call receives the next datagram.
///
/// Receive direction shut, or the handle closed: connection_closed, as receive, with no
/// call. A stream socket, or an af_inet6 one: constraint_error, no call (asked of the
/// platform, SO_TYPE and SO_DOMAIN, only for a handle assigned by hand). Failure: socket_error "Receive error" with the error
/// number, as receive; a receive limit (set_receive_timeout) that passes: timeout_error.
/// After either, from_address and from_port are unchanged.
[[nodiscard]] SOCKETS_API stream_element_count receive_from(socket_fd& sock,
                                                            std::span<stream_element> area,
                                                            naming::address& from_address,
                                                            std::int32_t& from_port);

/// Receives one datagram, as the IPv4 form above does, on a datagram socket of either
/// family, and stores the sender's endpoint in from: an IPv4 sender of a dual-stack IPv6
/// socket as its IPv4 address, not in its mapped form. The checks and failures are those
/// of the IPv4 form, except that an af_inet6 socket is taken; after a failure other than
/// datagram_truncated, from is unchanged.
[[nodiscard]] SOCKETS_API stream_element_count receive_from(socket_fd& sock,
                                                            std::span<stream_element> area,
                                                            naming::endpoint& from);

// ---- Multicast -----------------------------------------------------------------------

/// Whether address is an IPv4 multicast group, 224.0.0.0 to 239.255.255.255.
[[nodiscard]] SOCKETS_API bool is_multicast(const naming::address& address) noexcept;

/// Makes the socket a member of the multicast group on the local interface with the
/// address interface (IP_ADD_MEMBERSHIP); with the default, any address, the platform
/// picks the interface its routes give for the group. A socket bound to the group's port
/// then receives the datagrams sent to the group there. Joining sends a membership report
/// onto that interface's network. Leaving, or closing the socket, ends the membership.
///
/// A group that is not a multicast address (is_multicast): constraint_error before any
/// call. The handle closed: socket_error "Join group failed (errno is 9)", no call.
/// Failure: socket_error "Join group failed" with the error number: for instance 98 for
/// a group the socket has joined already on that interface, 19 when no route leads to
/// the group, 71 on a stream socket.
///
/// The time to live and the loop-back of the datagrams the socket sends to a group are
/// the options ip_multicast_ttl and ip_multicast_loop of setsockopt.
SOCKETS_API void join_group(socket_fd& sock, const naming::address& group,
                            const naming::address& interface = naming::any_address());

/// Ends the socket's membership of the group on that interface (IP_DROP_MEMBERSHIP).
/// As join_group, with "Leave group failed"; for instance 99 for a group the socket has
/// not joined there.
SOCKETS_API void leave_group(socket_fd& sock, const naming::address& group,
                             const naming::address& interface = naming::any_address());

}  // namespace sockets
