/// The enumerations that name what a socket is and does: its domain (address family), its
/// type, the levels and options of setsockopt and getsockopt, and the directions of a
/// shutdown, each stored in one byte, with their upper-case images. The socket core
/// (sockets/sockets.h) translates them into the platform's numbers; the addresses of
/// sockets/addresses.h name their family by socket_domain.
/// @file
#pragma once

#include <cstdint>
#include <string_view>

#include "sockets/export.h"

namespace sockets {

/// The address family of a socket.
enum class socket_domain : std::uint8_t {
  af_inet,  ///< IPv4 (AF_INET).
  af_inet6,  ///< IPv6 (AF_INET6); dual-stack unless set_ipv6_only says otherwise.
  af_unix    ///< Unix-domain sockets on this host (AF_UNIX); addresses in sockets/local.h.
};
/// The kind of a socket.
enum class socket_type : std::uint8_t {
  sock_stream,  ///< A TCP connection (SOCK_STREAM).
  sock_dgram,     ///< UDP datagrams (SOCK_DGRAM); on af_unix, local datagrams.
  sock_seqpacket  ///< Messages in order over a connection, boundaries kept (SOCK_SEQPACKET;
                  ///< af_unix only). A receive returns one message; 0 is the peer's close.
};
/// The level an option belongs to.
enum class socket_level : std::uint8_t {
  sol_socket,  ///< The socket itself (SOL_SOCKET): the so_ options.
  ipproto_ip   ///< IPv4 (IPPROTO_IP): the ip_ options.
};
/// The options of setsockopt and getsockopt; the caller pairs each with its level.
enum class socket_option : std::uint8_t {
  so_reuseaddr,        ///< SO_REUSEADDR: reuse of a local address; an int, not 0 for on.
  ip_multicast_ttl,    ///< IP_MULTICAST_TTL: hop limit of sent multicast, 0..255 (one byte).
  ip_add_membership,   ///< IP_ADD_MEMBERSHIP: refused by setsockopt and getsockopt.
  ip_drop_membership,  ///< IP_DROP_MEMBERSHIP: refused by setsockopt and getsockopt.
  ip_multicast_loop,   ///< IP_MULTICAST_LOOP: own multicast looped back, 0..255 (one byte).
  so_sndbuf,           ///< SO_SNDBUF: the platform's send buffer size in bytes; an int.
  so_rcvbuf            ///< SO_RCVBUF: the platform's receive buffer size in bytes; an int.
};
/// The direction(s) that shutdown shuts.
enum class shutdown_type : std::uint8_t {
  receive,  ///< The receive direction.
  send,     ///< The send direction.
  both      ///< Both directions: the handle is closed.
};

/// @name Images of the enumerators
/// @{

/// Upper-case images of the enumerators ("AF_INET", "AF_INET6", "AF_UNIX", "SOCK_SEQPACKET",
/// "SO_REUSEADDR", "BOTH", ...).
[[nodiscard]] SOCKETS_API std::string_view image(socket_domain value) noexcept;
[[nodiscard]] SOCKETS_API std::string_view image(socket_type value) noexcept;
[[nodiscard]] SOCKETS_API std::string_view image(socket_level value) noexcept;
[[nodiscard]] SOCKETS_API std::string_view image(socket_option value) noexcept;
[[nodiscard]] SOCKETS_API std::string_view image(shutdown_type value) noexcept;
/// @}

}  // namespace sockets
