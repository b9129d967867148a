/// The platform's numeric constants as compile-time 32-bit integers: the Linux values of
/// the named socket constants, and the library's own poll bits and lookup-failure codes.
/// @file
#pragma once

#include <cstdint>

#include "sockets/detail/language.h"

/// The platform's numeric constants.
namespace sockets::constants {

/// @name Address family and socket types
/// @{
inline constexpr std::int32_t af_inet = 2;       ///< AF_INET
inline constexpr std::int32_t af_inet6 = 10;     ///< AF_INET6
inline constexpr std::int32_t sock_stream = 1;   ///< SOCK_STREAM
inline constexpr std::int32_t sock_dgram = 2;    ///< SOCK_DGRAM
/// Added to a socket type: the new socket is non-blocking (SOCK_NONBLOCK).
inline constexpr std::int32_t sock_nonblock = 2048;
inline constexpr std::int32_t af_unix = 1;       ///< AF_UNIX (AF_LOCAL)
inline constexpr std::int32_t sock_seqpacket = 5;  ///< SOCK_SEQPACKET
/// @}

/// @name Option levels and options
/// @{
inline constexpr std::int32_t sol_socket = 1;          ///< SOL_SOCKET
inline constexpr std::int32_t ipproto_ip = 0;          ///< IPPROTO_IP
inline constexpr std::int32_t ipproto_ipv6 = 41;       ///< IPPROTO_IPV6
inline constexpr std::int32_t ipv6_v6only = 26;        ///< IPV6_V6ONLY
inline constexpr std::int32_t so_reuseaddr = 2;        ///< SO_REUSEADDR
inline constexpr std::int32_t so_sndbuf = 7;           ///< SO_SNDBUF
inline constexpr std::int32_t so_rcvbuf = 8;           ///< SO_RCVBUF
inline constexpr std::int32_t so_type = 3;             ///< SO_TYPE (read only)
inline constexpr std::int32_t so_domain = 39;          ///< SO_DOMAIN (read only)
inline constexpr std::int32_t so_rcvtimeo = 20;        ///< SO_RCVTIMEO (a timeval)
inline constexpr std::int32_t so_sndtimeo = 21;        ///< SO_SNDTIMEO (a timeval)
inline constexpr std::int32_t so_peercred = 17;        ///< SO_PEERCRED (read only)
inline constexpr std::int32_t ip_multicast_ttl = 33;   ///< IP_MULTICAST_TTL
inline constexpr std::int32_t ip_multicast_loop = 34;  ///< IP_MULTICAST_LOOP
inline constexpr std::int32_t ip_add_membership = 35;  ///< IP_ADD_MEMBERSHIP
inline constexpr std::int32_t ip_drop_membership = 36; ///< IP_DROP_MEMBERSHIP
/// @}

/// @name TCP, socket and IPv6 options of the typed setters (sockets/options.h)
/// @{
inline constexpr std::int32_t ipproto_tcp = 6;             ///< IPPROTO_TCP
inline constexpr std::int32_t tcp_nodelay = 1;             ///< TCP_NODELAY
inline constexpr std::int32_t tcp_cork = 3;                ///< TCP_CORK
inline constexpr std::int32_t tcp_keepidle = 4;            ///< TCP_KEEPIDLE
inline constexpr std::int32_t tcp_keepintvl = 5;           ///< TCP_KEEPINTVL
inline constexpr std::int32_t tcp_keepcnt = 6;             ///< TCP_KEEPCNT
inline constexpr std::int32_t tcp_user_timeout = 18;       ///< TCP_USER_TIMEOUT
inline constexpr std::int32_t tcp_fastopen = 23;           ///< TCP_FASTOPEN
inline constexpr std::int32_t tcp_notsent_lowat = 25;      ///< TCP_NOTSENT_LOWAT
inline constexpr std::int32_t tcp_fastopen_connect = 30;   ///< TCP_FASTOPEN_CONNECT
inline constexpr std::int32_t so_error = 4;                ///< SO_ERROR (read only)
inline constexpr std::int32_t so_broadcast = 6;            ///< SO_BROADCAST
inline constexpr std::int32_t so_keepalive = 9;            ///< SO_KEEPALIVE
inline constexpr std::int32_t so_linger = 13;              ///< SO_LINGER (a linger record)
inline constexpr std::int32_t so_reuseport = 15;           ///< SO_REUSEPORT
inline constexpr std::int32_t so_bindtodevice = 25;        ///< SO_BINDTODEVICE (a name)
inline constexpr std::int32_t ip_tos = 1;                  ///< IP_TOS
inline constexpr std::int32_t ipv6_unicast_hops = 16;      ///< IPV6_UNICAST_HOPS
inline constexpr std::int32_t ipv6_multicast_if = 17;      ///< IPV6_MULTICAST_IF
inline constexpr std::int32_t ipv6_multicast_hops = 18;    ///< IPV6_MULTICAST_HOPS
inline constexpr std::int32_t ipv6_multicast_loop = 19;    ///< IPV6_MULTICAST_LOOP
inline constexpr std::int32_t ipv6_join_group = 20;        ///< IPV6_JOIN_GROUP
inline constexpr std::int32_t ipv6_leave_group = 21;       ///< IPV6_LEAVE_GROUP
inline constexpr std::int32_t ipv6_tclass = 67;            ///< IPV6_TCLASS
/// @}

/// The error number of an argument the platform refuses (EINVAL).
inline constexpr std::int32_t einval = 22;  // EINVAL

/// @name Shutdown directions
/// @{
inline constexpr std::int32_t shut_rd = 0;    ///< SHUT_RD
inline constexpr std::int32_t shut_wr = 1;    ///< SHUT_WR
inline constexpr std::int32_t shut_rdwr = 2;  ///< SHUT_RDWR
/// @}

/// The error number of an operation on a handle that is not open.
inline constexpr std::int32_t ebadf = 9;  // EBADF
/// The error number of a call that a signal handler interrupted (EINTR).
inline constexpr std::int32_t eintr = 4;  // EINTR
/// The error number of a process at its limit on open descriptors (EMFILE).
inline constexpr std::int32_t emfile = 24;  // EMFILE
/// The error number of a datagram too large to send, or to receive into an area.
inline constexpr std::int32_t emsgsize = 90;  // EMSGSIZE

/// Receive flag: the call returns the datagram's whole length, also when the area held
/// less of it.
inline constexpr std::int32_t msg_trunc = 32;  // MSG_TRUNC
/// Receive and send flag: the call does not block; where it would, it fails with EAGAIN.
inline constexpr std::int32_t msg_dontwait = 64;  // MSG_DONTWAIT
/// Message flag of a receive: the control data was cut (descriptors dropped).
inline constexpr std::int32_t msg_ctrunc = 8;  // MSG_CTRUNC
/// The error number of a connect to a Unix-domain socket file that nobody listens on, or of
/// a TCP port without a listener (ECONNREFUSED).
inline constexpr std::int32_t econnrefused = 111;  // ECONNREFUSED
/// The error number of a bind to an address in use (EADDRINUSE).
inline constexpr std::int32_t eaddrinuse = 98;  // EADDRINUSE
/// The error number of a blocking receive or send that ran out of time (EAGAIN, which is
/// also EWOULDBLOCK), and of a non-blocking one that found nothing to do.
inline constexpr std::int32_t eagain = 11;  // EAGAIN
/// The error number of a connection not made in time (ETIMEDOUT).
inline constexpr std::int32_t etimedout = 110;  // ETIMEDOUT
/// The error number of a non-blocking connect still under way (EINPROGRESS).
inline constexpr std::int32_t einprogress = 115;  // EINPROGRESS

/// @name The error numbers of a proxy's refusals (connect_via)
/// @{
inline constexpr std::int32_t eacces = 13;         ///< EACCES: not allowed
inline constexpr std::int32_t eproto = 71;         ///< EPROTO: not the protocol's reply
inline constexpr std::int32_t eopnotsupp = 95;     ///< EOPNOTSUPP: command not supported
inline constexpr std::int32_t eafnosupport = 97;   ///< EAFNOSUPPORT: address type not supported
inline constexpr std::int32_t enetunreach = 101;   ///< ENETUNREACH: network unreachable
inline constexpr std::int32_t econnaborted = 103;  ///< ECONNABORTED: the proxy failed
inline constexpr std::int32_t econnreset = 104;    ///< ECONNRESET: closed in the handshake
inline constexpr std::int32_t ehostunreach = 113;  ///< EHOSTUNREACH: host unreachable
/// @}

/// @name Poll bits
/// The library's own poll bits (c_poll), not the platform's POLLIN/POLLPRI/POLLOUT.
/// @{
inline constexpr std::int32_t pollin = 1;   ///< Readable, at its end, or failed.
inline constexpr std::int32_t pollpri = 2;  ///< Urgent (out-of-band) data to read.
inline constexpr std::int32_t pollout = 4;  ///< Writable, or failed.
/// @}

/// @name Lookup-failure codes
/// The library's own lookup-failure codes; the resolver maps the platform's h_errno
/// conditions onto them.
/// @{
inline constexpr std::int32_t host_not_found = 11001;  ///< No such host (HOST_NOT_FOUND).
inline constexpr std::int32_t try_again = 11002;       ///< A passing failure (TRY_AGAIN).
inline constexpr std::int32_t no_recovery = 11003;     ///< A lasting failure (NO_RECOVERY).
inline constexpr std::int32_t no_data = 11004;         ///< A name without address (NO_DATA).
/// @}

}  // namespace sockets::constants
