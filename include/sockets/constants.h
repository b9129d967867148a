/// The platform's numeric constants as compile-time 32-bit integers: the Linux values of
/// the named socket constants, and the library's own poll bits and lookup-failure codes.
/// @file
#pragma once

#include <cstdint>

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
inline constexpr std::int32_t ip_multicast_ttl = 33;   ///< IP_MULTICAST_TTL
inline constexpr std::int32_t ip_multicast_loop = 34;  ///< IP_MULTICAST_LOOP
inline constexpr std::int32_t ip_add_membership = 35;  ///< IP_ADD_MEMBERSHIP
inline constexpr std::int32_t ip_drop_membership = 36; ///< IP_DROP_MEMBERSHIP
/// @}

/// @name Shutdown directions
/// @{
inline constexpr std::int32_t shut_rd = 0;    ///< SHUT_RD
inline constexpr std::int32_t shut_wr = 1;    ///< SHUT_WR
inline constexpr std::int32_t shut_rdwr = 2;  ///< SHUT_RDWR
/// @}

/// The error number of an operation on a handle that is not open.
inline constexpr std::int32_t ebadf = 9;  // EBADF
/// The error number of a datagram too large to send, or to receive into an area.
inline constexpr std::int32_t emsgsize = 90;  // EMSGSIZE

/// Receive flag: the call returns the datagram's whole length, also when the area held
/// less of it.
inline constexpr std::int32_t msg_trunc = 32;  // MSG_TRUNC
/// The error number of a blocking receive or send that ran out of time (EAGAIN, which is
/// also EWOULDBLOCK), and of a non-blocking one that found nothing to do.
inline constexpr std::int32_t eagain = 11;  // EAGAIN
/// The error number of a connection not made in time (ETIMEDOUT).
inline constexpr std::int32_t etimedout = 110;  // ETIMEDOUT
/// The error number of a connection the peer refused (ECONNREFUSED).
inline constexpr std::int32_t econnrefused = 111;  // ECONNREFUSED
/// The error number of a non-blocking connect still under way (EINPROGRESS).
inline constexpr std::int32_t einprogress = 115;  // EINPROGRESS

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
