/// The endpoint queries of a socket: the addresses and ports of its two ends. They sit above
/// the socket core and name resolution, so neither of those includes the other. The
/// endpoint type itself is in sockets/addresses.h, which this header includes.
/// @file
#pragma once

#include <cstdint>
#include <string>

#include "sockets/addresses.h"
#include "sockets/export.h"
#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "sockets/thin.h"

namespace sockets::naming {

/// @name Endpoint queries
/// One platform call each, no lock. Failure: naming_error through raise_naming_error with
/// the platform's error number and an empty subject ("Unknown error 107: "), code() that
/// number (a closed handle: 9, with no platform call). These take
/// IPv4 endpoints only: on an IPv6 socket each raises naming_error
/// "Not an IPv4 endpoint: AF_INET6" (peer_endpoint and local_endpoint take both), on a
/// Unix-domain one "Not an IPv4 endpoint: AF_UNIX".
/// @{

/// The peer's endpoint (getpeername).
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IPv4 endpoint: AF_INET6" on an IPv6 socket.
[[nodiscard]] SOCKETS_API thin::sockaddr_in get_peer(const socket_fd& socket);
/// The local endpoint (getsockname).
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IPv4 endpoint: AF_INET6" on an IPv6 socket.
[[nodiscard]] SOCKETS_API thin::sockaddr_in get_sock(const socket_fd& socket);

/// The peer's address: as an address, or (the platform record) into result.
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IPv4 endpoint: AF_INET6" on an IPv6 socket.
[[nodiscard]] SOCKETS_API address get_peer_addr(const socket_fd& socket);
/// The peer's address, the platform record, into result.
/// @throws naming_error as the form that returns the address; result is unchanged.
SOCKETS_API void get_peer_addr(const socket_fd& socket, thin::in_addr& result);
/// The peer's port in host order.
/// @throws naming_error as get_peer.
/// @throws constraint_error port 0.
[[nodiscard]] SOCKETS_API std::int32_t get_peer_port(const socket_fd& socket);

/// The local address: as an address, or (the platform record) into result.
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IPv4 endpoint: AF_INET6" on an IPv6 socket.
[[nodiscard]] SOCKETS_API address get_sock_addr(const socket_fd& socket);
/// The local address, the platform record, into result.
/// @throws naming_error as the form that returns the address; result is unchanged.
SOCKETS_API void get_sock_addr(const socket_fd& socket, thin::in_addr& result);
/// The local port in host order.
/// @throws naming_error as get_sock.
/// @throws constraint_error port 0 (a socket not bound).
[[nodiscard]] SOCKETS_API std::int32_t get_sock_port(const socket_fd& socket);

/// @}

/// @name Endpoint queries of either family
/// One platform call each, no lock; failure as for get_peer. An IPv4 peer of a dual-stack
/// IPv6 socket is given as its IPv4 address, not in its mapped form \::ffff:a.b.c.d. The
/// port may be 0 (the local end of a socket not bound yet).
/// @{

/// The peer's endpoint (getpeername).
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IP endpoint: AF_UNIX" on a Unix-domain socket (whose ends
///   local_unix_address and peer_unix_address of sockets/local.h give).
[[nodiscard]] SOCKETS_API endpoint peer_endpoint(const socket_fd& socket);
/// The local endpoint (getsockname).
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code()), or "Not an IP endpoint: AF_UNIX" on a Unix-domain socket.
[[nodiscard]] SOCKETS_API endpoint local_endpoint(const socket_fd& socket);
/// @}

}  // namespace sockets::naming
