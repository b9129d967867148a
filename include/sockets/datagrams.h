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
/// endpoint: constraint_error "send_to an IPv6 endpoint needs an IPv6 socket", no call; a
/// Unix-domain socket that the library opened: constraint_error "send_to of an IP endpoint
/// needs an IP socket", no call (sockets/local.h has the form for Unix-domain addresses).
/// Every other failure, and a send limit that passes, as for the IPv4 form below.
SOCKETS_API void send_to(socket_fd& sock, std::span<const stream_element> data,
                         const naming::endpoint& to);

/// Sends data as one datagram to address:port, on a datagram socket, connected or not
/// (an unbound socket is bound to a port of the platform's choice by its first send).
/// Empty data sends one empty datagram. The datagram goes whole or the call fails: the
/// platform never sends part of one.
///
/// Unlike send, a failure is a socket_error, not connection_closed: a datagram socket has
/// no connection whose end it could report.
///
/// @throws constraint_error port outside 1..65535, before any call; a stream socket, or
///   an af_inet6 one, with no call (asked of the platform, SO_TYPE and SO_DOMAIN, only for
///   a handle assigned by hand).
/// @throws connection_closed send direction shut, or the handle closed, as send, with no
///   call.
/// @throws socket_error "Send error (errno is 90)" for a datagram too large for the
///   platform (above 65507 bytes over IPv4); "Send error" with its error number for any
///   other failure (an unreachable network, a full buffer of a non-blocking socket, ...).
///   Nothing is sent.
/// @throws timeout_error a send limit (set_send_timeout) that passes; nothing sent.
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
/// @throws datagram_truncated a datagram longer than area, as above.
/// @throws connection_closed receive direction shut, or the handle closed, as receive,
///   with no call.
/// @throws constraint_error a stream socket, or an af_inet6 one, with no call (asked of
///   the platform, SO_TYPE and SO_DOMAIN, only for a handle assigned by hand).
/// @throws socket_error "Receive error" with the error number, as receive.
/// @throws timeout_error a receive limit (set_receive_timeout) that passes. After it or
///   a socket_error, from_address and from_port are unchanged.
[[nodiscard]] SOCKETS_API stream_element_count receive_from(socket_fd& sock,
                                                            std::span<stream_element> area,
                                                            naming::address& from_address,
                                                            std::int32_t& from_port);

/// Receives one datagram, as the IPv4 form above does, on a datagram socket of either
/// family, and stores the sender's endpoint in from: an IPv4 sender of a dual-stack IPv6
/// socket as its IPv4 address, not in its mapped form. The checks and failures are those
/// of the IPv4 form, except that an af_inet6 socket is taken; after a failure other than
/// datagram_truncated, from is unchanged. A Unix-domain socket that the library opened:
/// constraint_error "receive_from of an IP endpoint needs an IP socket", no call.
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
/// @throws constraint_error a group that is not a multicast address (is_multicast),
///   before any call.
/// @throws socket_error "Join group failed (errno is 9)" for a closed handle, with no
///   call; "Join group failed" with the error number for any other failure: for instance
///   98 for a group the socket has joined already on that interface, 19 when no route
///   leads to the group, 71 on a stream socket. The socket's memberships are unchanged.
///
/// The time to live and the loop-back of the datagrams the socket sends to a group are
/// the options ip_multicast_ttl and ip_multicast_loop of setsockopt.
SOCKETS_API void join_group(socket_fd& sock, const naming::address& group,
                            const naming::address& interface = naming::any_address());

/// Ends the socket's membership of the group on that interface (IP_DROP_MEMBERSHIP).
/// @throws constraint_error as join_group.
/// @throws socket_error as join_group, with "Leave group failed"; for instance 99 for a
///   group the socket has not joined there.
SOCKETS_API void leave_group(socket_fd& sock, const naming::address& group,
                             const naming::address& interface = naming::any_address());

// ---- IPv6 multicast ------------------------------------------------------------------

/// Whether address is an IPv6 multicast group, ff00::/8 (its first byte 0xff).
[[nodiscard]] SOCKETS_API bool is_ipv6_multicast(const naming::address6& address) noexcept;

/// Makes an af_inet6 socket a member of the IPv6 multicast group on the interface with
/// index interface_index (IPV6_JOIN_GROUP); 0 lets the platform pick the interface its
/// routes give for the group. A socket bound to the group's port then receives the
/// datagrams sent to the group there. Joining sends a membership report (MLD) onto that
/// interface's network. Leaving, or closing the socket, ends the membership. Linux also
/// hands a socket bound to the port what comes for groups other sockets of this host
/// joined, unless its IPV6_MULTICAST_ALL is off. The index has no default, so that a braced IPv4 group ({239, 1, 2, 3}) still means the IPv4
/// join_group.
///
/// A group that is not an IPv6 multicast address (is_ipv6_multicast): constraint_error
/// before any call. The handle closed: socket_error "Join group failed (errno is 9)", no
/// call. Failure: socket_error "Join group failed" with the error number: for instance
/// 98 for a group the socket has joined already on that interface, 19 for an index no
/// interface has or when no route leads to the group, 92 on an af_inet socket.
///
/// The hop limit, loop-back and outgoing interface of the multicast the socket sends are
/// set_ipv6_multicast_hops, set_ipv6_multicast_loop and set_ipv6_multicast_interface
/// (sockets/options.h).
SOCKETS_API void join_group(socket_fd& sock, const naming::address6& group,
                            std::uint32_t interface_index);

/// Ends the socket's membership of the IPv6 group on that interface (IPV6_LEAVE_GROUP).
/// As join_group, with "Leave group failed"; for instance 99 for a group the socket has
/// not joined there.
SOCKETS_API void leave_group(socket_fd& sock, const naming::address6& group,
                             std::uint32_t interface_index);

}  // namespace sockets
