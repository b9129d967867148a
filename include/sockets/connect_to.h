/// Connecting by name, whatever the family: one call that resolves a host, tries each of
/// its addresses in turn and hands back a connected socket that owns its handle. This is
/// what a client program should use.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "sockets/deadlines.h"
#include "sockets/export.h"
#include "sockets/owned.h"

namespace sockets {

/// A stream socket connected to port on host, of the family of the address that took the
/// connection. host is an address text of either family or a name (naming::resolve: no
/// lock, every address of both families in the platform's order). Each address is tried
/// in that order, on a socket of its own family, until one connects; the sockets of the
/// addresses that failed are closed at once.
///
/// A nonzero limit bounds each address's connect on its own, as connect(sock, host, port,
/// limit) of sockets/timeouts.h does (the lookup takes no part of it): an address that
/// does not answer within it counts as failed, and the next one is tried. Zero: no limit.
///
/// With the connect trace on (set_connect_trace) it writes what connect writes: the host
/// text before the lookup, "2" after it, "3" before each platform connect.
///
/// @throws constraint_error a negative limit, before anything else; port below 1, before
///   the lookup; above 65535, once the host is resolved.
/// @throws naming_error a failed lookup, as naming::resolve raises it.
/// @throws connection_refused every address failed: "Unable to connect to <host> port
///   <port>: last address <address> (errno is <n>)", the error number of the last
///   failure as code(). No socket is left open.
/// @throws timeout_error the last address timed out: "Connect timed out after <n> ms:
///   <host> port <port>, last address <address>", as a single timed connect reports its
///   timeout. No socket is left open.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    std::string_view host, std::int32_t port,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

/// As connect_to(host, port, limit), all of it by the deadline when: each address's socket
/// gets that deadline (sockets/deadlines.h) before its connect, so the addresses are
/// tried in turn until one connects or the deadline passes, and the socket handed back
/// keeps the deadline for what follows (clear_deadline lifts it). The host lookup cannot
/// be bounded (the platform's resolver offers no way): the deadline is checked before it
/// and after it. A deadline that passes (also before the lookup): timeout_error "Connect
/// stopped at the deadline: <host> port <port>", then ", last address <address>" once an
/// address was tried, code() std::errc::timed_out. The other errors are connect_to's.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    std::string_view host, std::int32_t port, deadline_clock::time_point when,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

}  // namespace sockets
