/// Typed socket options: a setter and a getter for each option that server and client
/// authors tune (TCP no delay, keepalive, user timeout, cork, fast open; reuse port,
/// linger, broadcast, buffer sizes, the device, the type of service; the IPv6 hop limits
/// and multicast loop), each one platform option, beside the int-valued setsockopt and
/// getsockopt of sockets/sockets.h.
///
/// Nothing here is set on a socket unless the caller asks: a new socket keeps the
/// platform's defaults. Every function makes its range checks first (constraint_error,
/// no platform call), then refuses a handle the library has closed with socket_error
/// "Setsockopt failed (errno is 9)" or "Getsockopt failed (errno is 9)", also without a
/// call. A platform refusal is socket_error "Setsockopt failed" or "Getsockopt failed"
/// with its error number, which is also the error's code(): for instance 92
/// (ENOPROTOOPT) for setting a TCP option on a datagram socket (95, EOPNOTSUPP, for
/// reading one) or an IPv6 option on an IPv4 socket, 22 (EINVAL) for a value the platform
/// does not take. A failed setter leaves the
/// option as it was. Each call blocks only for its platform call.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sockets/export.h"
#include "sockets/sockets.h"

namespace sockets {

// ---- TCP -----------------------------------------------------------------------------

/// Sends small writes at once (on) instead of holding them back while earlier data is
/// unacknowledged (off, the default: Nagle's algorithm). TCP_NODELAY; takes effect at
/// once, on any TCP socket.
SOCKETS_API void set_no_delay(socket_fd& socket, bool on);
/// Whether TCP_NODELAY is on.
[[nodiscard]] SOCKETS_API bool no_delay(const socket_fd& socket);

/// Keepalive probes of an idle TCP connection: whether they are sent and, where given,
/// their timing. A field left empty keeps the platform's value (Linux's
/// net.ipv4.tcp_keepalive_time, _intvl and _probes: 7200 s, 75 s and 9 by default).
struct tcp_keepalive {
  bool on = false;  ///< Whether probes are sent (SO_KEEPALIVE); off by default.
  /// How long the connection is idle before the first probe (TCP_KEEPIDLE), 1..32767 s.
  std::optional<std::chrono::seconds> idle{};
  /// The time between probes (TCP_KEEPINTVL), 1..32767 s.
  std::optional<std::chrono::seconds> interval{};
  /// How many probes go unanswered before the connection is dropped (TCP_KEEPCNT),
  /// 1..127.
  std::optional<std::int32_t> probes{};
  /// Every field equal.
  friend bool operator==(const tcp_keepalive&, const tcp_keepalive&) = default;
};

/// Sets the given timings (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, in that order),
/// then switches the probes on or off (SO_KEEPALIVE); takes effect at once. A field out
/// of its range: constraint_error before any call. A platform refusal stops at that
/// option: the ones set before it stay set (on a datagram socket the first timing is
/// refused with 92 and nothing changes; with no timing given, SO_KEEPALIVE alone is set,
/// which the platform takes on any socket).
SOCKETS_API void set_keepalive(socket_fd& socket, const tcp_keepalive& settings);
/// Whether probes are sent, and the timings in force (every field given). On a datagram
/// socket "Getsockopt failed (errno is 95)".
[[nodiscard]] SOCKETS_API tcp_keepalive keepalive(const socket_fd& socket);

/// The longest time sent data may stay unacknowledged (and keepalive probes
/// unanswered) before the platform drops the connection; a blocked or later send or
/// receive then fails with 110 (ETIMEDOUT). Zero restores the platform's own retry
/// schedule (the default). TCP_USER_TIMEOUT, whole milliseconds 0..2147483647 (others:
/// constraint_error); takes effect at once.
SOCKETS_API void set_user_timeout(socket_fd& socket, std::chrono::milliseconds limit);
/// The user timeout; zero when none is set.
[[nodiscard]] SOCKETS_API std::chrono::milliseconds user_timeout(const socket_fd& socket);

/// How many bytes not yet sent the send buffer may hold: above the mark the socket does
/// not count as writable (poll) and a blocking send waits, so that less data waits in the
/// platform. 0 restores the platform's value (net.ipv4.tcp_notsent_lowat, unlimited by
/// default). TCP_NOTSENT_LOWAT, bytes 0..2147483647; takes effect at once.
SOCKETS_API void set_not_sent_low_water(socket_fd& socket, std::int32_t bytes);
/// The not-sent low-water mark; 0 when the platform's value is in force.
[[nodiscard]] SOCKETS_API std::int32_t not_sent_low_water(const socket_fd& socket);

/// Holds back partial segments while on, sending only full ones, for at most 200 ms;
/// switching it off sends what is held at once. TCP_CORK; off by default.
SOCKETS_API void set_cork(socket_fd& socket, bool on);
/// Whether TCP_CORK is on.
[[nodiscard]] SOCKETS_API bool cork(const socket_fd& socket);

/// A listener's fast open queue: how many connections whose first bytes came with the
/// SYN may wait for their handshake to finish; 0 switches fast open off for the
/// listener. Before listen. The platform also has to allow it (the bit 0x2 of
/// net.ipv4.tcp_fastopen, off by default on Linux); without that the option is stored
/// and has no effect. TCP_FASTOPEN, 0..2147483647.
SOCKETS_API void set_fast_open(socket_fd& socket, std::int32_t queue_length);
/// The fast open queue length; 0 when fast open is off.
[[nodiscard]] SOCKETS_API std::int32_t fast_open(const socket_fd& socket);

/// A client's fast open: before connect. With it on, connect returns at once when the
/// platform holds a fast open cookie of the server, and the first send carries its bytes
/// with the SYN; the first connection to a server fetches the cookie and connects as
/// usual. The bit 0x1 of net.ipv4.tcp_fastopen (on by default on Linux) has to allow it,
/// else the platform refuses the option with 95 (EOPNOTSUPP). TCP_FASTOPEN_CONNECT; off
/// by default.
SOCKETS_API void set_fast_open_connect(socket_fd& socket, bool on);
/// Whether TCP_FASTOPEN_CONNECT is on.
[[nodiscard]] SOCKETS_API bool fast_open_connect(const socket_fd& socket);

// ---- The socket ----------------------------------------------------------------------

/// Lets several sockets bind the same address and port when each of them set it before
/// its bind (and all belong to the same user); the platform spreads incoming connections
/// (or datagrams) over the listeners. Before bind: it decides nothing for a bound socket.
/// SO_REUSEPORT; off by default.
SOCKETS_API void set_reuse_port(socket_fd& socket, bool on);
/// Whether SO_REUSEPORT is on.
[[nodiscard]] SOCKETS_API bool reuse_port(const socket_fd& socket);

/// What the close of a TCP socket does with unsent data. Empty (the default): the close
/// returns at once and the platform keeps sending in the background. A time: the close
/// (the shutdown that closes the handle) blocks until the data is sent and acknowledged
/// or the time has passed. Zero seconds: the abortive close; unsent data is dropped and
/// the peer gets a reset instead of an orderly end. But shutdown shuts the send direction
/// on the platform before it closes, which sends the orderly end (FIN) first: the peer's
/// receive then sees the end (connection_closed) and only its next send fails (32, EPIPE).
/// For the reset alone, so that the peer's receive fails with 104 (ECONNRESET), close
/// with abortive_close. SO_LINGER, seconds 0..2147483647; takes effect at the close.
SOCKETS_API void set_linger(socket_fd& socket, std::optional<std::chrono::seconds> time);
/// The linger time, or empty when linger is off.
[[nodiscard]] SOCKETS_API std::optional<std::chrono::seconds> linger(const socket_fd& socket);

/// The abortive close: sets SO_LINGER to zero and closes the handle without shutting its
/// directions first, so the platform drops unsent data and sends the peer a reset (its
/// next receive fails with 104, ECONNRESET, its next send with 104 or 32). Both
/// directions are then marked shut and the input buffer let go, as a shutdown that closes
/// leaves them. As shutdown, it closes the handle once whatever the number of copies, and
/// a handle already closed is left alone with no platform call; the platform's failures
/// are ignored (the handle is closed all the same).
SOCKETS_API void abortive_close(socket_fd& socket) noexcept;

/// Allows a datagram socket to send to a broadcast address (255.255.255.255, a subnet's
/// broadcast address); without it such a send_to fails with 13 (EACCES). SO_BROADCAST;
/// off by default; takes effect at once.
SOCKETS_API void set_broadcast(socket_fd& socket, bool on);
/// Whether SO_BROADCAST is on.
[[nodiscard]] SOCKETS_API bool broadcast(const socket_fd& socket);

/// Asks for a receive buffer of bytes (SO_RCVBUF, 0..2147483647). Linux caps the request
/// at net.core.rmem_max and then doubles it for its own bookkeeping, so
/// receive_buffer_size reports twice what was set (and at least the platform's minimum).
/// For a TCP socket, before listen or connect, so that the window it offers fits.
SOCKETS_API void set_receive_buffer_size(socket_fd& socket, std::int32_t bytes);
/// The receive buffer size as the platform reports it: twice what was set.
[[nodiscard]] SOCKETS_API std::int32_t receive_buffer_size(const socket_fd& socket);
/// Asks for a send buffer of bytes (SO_SNDBUF, 0..2147483647), capped at
/// net.core.wmem_max and doubled as for the receive buffer; takes effect at once.
SOCKETS_API void set_send_buffer_size(socket_fd& socket, std::int32_t bytes);
/// The send buffer size as the platform reports it: twice what was set.
[[nodiscard]] SOCKETS_API std::int32_t send_buffer_size(const socket_fd& socket);

/// Binds the socket to the network interface named device ("lo", "eth0"): it sends and
/// receives through that interface only. The empty name removes the binding (the
/// default). SO_BINDTODEVICE; a name longer than 15 characters or holding a NUL:
/// constraint_error; an unknown name: 19 (ENODEV); without CAP_NET_RAW: 1 (EPERM). For a
/// listener or a datagram socket before bind; for a client before connect.
SOCKETS_API void set_bind_device(socket_fd& socket, std::string_view device);
/// The name of the interface the socket is bound to; empty when none.
[[nodiscard]] SOCKETS_API std::string bind_device(const socket_fd& socket);

/// The type of service byte of the packets the socket sends: IP_TOS on an af_inet
/// socket, the traffic class IPV6_TCLASS on an af_inet6 one (whose IPv4 traffic, on a
/// dual-stack socket, keeps IP_TOS's value). 0..255, the default 0; takes effect on the
/// next packet. On a TCP socket the two low bits (ECN) stay the platform's.
SOCKETS_API void set_type_of_service(socket_fd& socket, std::int32_t value);
/// The type of service (af_inet) or traffic class (af_inet6) byte.
[[nodiscard]] SOCKETS_API std::int32_t type_of_service(const socket_fd& socket);

/// The socket's pending error (SO_ERROR), read and cleared: the error number of an
/// asynchronous failure (a connection reset, an ICMP error on a connected datagram
/// socket, the outcome of a non-blocking connect), in std::system_category(); an empty
/// code (value 0) when there is none. A second call gives an empty code.
[[nodiscard]] SOCKETS_API std::error_code take_error(socket_fd& socket);

// ---- IPv6 ----------------------------------------------------------------------------

/// The hop limit of the unicast packets an af_inet6 socket sends (IPV6_UNICAST_HOPS),
/// 1..255, or -1 for the route's default (64 on Linux). On an af_inet socket: 92.
SOCKETS_API void set_ipv6_unicast_hops(socket_fd& socket, std::int32_t hops);
/// The unicast hop limit in force (the route's default when -1 was set).
[[nodiscard]] SOCKETS_API std::int32_t ipv6_unicast_hops(const socket_fd& socket);
/// The hop limit of the multicast packets an af_inet6 socket sends
/// (IPV6_MULTICAST_HOPS), 0..255 (0 keeps them on this host), or -1 for the default, 1.
SOCKETS_API void set_ipv6_multicast_hops(socket_fd& socket, std::int32_t hops);
/// The multicast hop limit in force.
[[nodiscard]] SOCKETS_API std::int32_t ipv6_multicast_hops(const socket_fd& socket);
/// Whether the multicast an af_inet6 socket sends is also delivered to this host's
/// members of the group (IPV6_MULTICAST_LOOP; on by default).
SOCKETS_API void set_ipv6_multicast_loop(socket_fd& socket, bool on);
/// Whether IPV6_MULTICAST_LOOP is on.
[[nodiscard]] SOCKETS_API bool ipv6_multicast_loop(const socket_fd& socket);
/// The interface, by index, through which an af_inet6 socket sends multicast
/// (IPV6_MULTICAST_IF); 0 (the default) lets the routes decide. An index above
/// 2147483647: constraint_error; one no interface has: 19 (ENODEV).
SOCKETS_API void set_ipv6_multicast_interface(socket_fd& socket, std::uint32_t interface_index);
/// The index of the interface set for outgoing multicast; 0 when none is.
[[nodiscard]] SOCKETS_API std::uint32_t ipv6_multicast_interface(const socket_fd& socket);

}  // namespace sockets
