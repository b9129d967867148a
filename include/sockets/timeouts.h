/// Limits on how long a blocking operation waits: receive and send limits held by the
/// platform for a socket, and connect and accept_socket with a limit of their own.
///
/// Limits are std::chrono durations; any integral one converts implicitly (50ms, 2s). A
/// limit of zero means no limit, as without this unit; a negative one is a
/// constraint_error before any platform call. The platform counts in microseconds: a
/// nonzero limit is rounded up to whole microseconds, so that a tiny limit never becomes
/// no limit, and Linux may round it up further, to its clock tick.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/sockets.h"

namespace sockets {

/// @name Receive and send limits
/// @{

/// Limits every later platform receive on the handle (SO_RCVTIMEO), in every copy of the
/// descriptor: a receive that waits longer raises timeout_error "Receive timed out after
/// N ms" (the limit the platform holds) instead of blocking on. So does every class-wide
/// operation that receives, each leaving taken what it had taken:
/// - the function receive, receive_some, get and get_char take nothing;
/// - the filling receive keeps the bytes it stored before (at the start of the area; how
///   many is not reported);
/// - get_line with an input buffer puts the characters of the unfinished line (their CRs
///   dropped) back into the buffer when they fit in it (set_buffer's length + 1), so the
///   next get_line returns the whole line; longer ones, and without a buffer every
///   character read, are lost, as after any error in the middle of a line;
/// - the stream adapter's reads keep in the item the bytes received before (a typed value
///   read half is lost to the reader, and the stream is out of step after it);
/// - socket_iostream: see socket_streambuf (badbit, the timeout_error rethrown when
///   exceptions() include badbit).
/// A limit of zero removes the limit.
/// @throws constraint_error a negative limit, before any call.
/// @throws socket_error "Setsockopt failed (errno is 9)" for a closed handle, without a
///   call; "Setsockopt failed" with the error number for any other failure. The limit
///   held before stays.
SOCKETS_API void set_receive_timeout(socket_fd& socket, std::chrono::nanoseconds limit);
/// Limits every later platform send on the handle (SO_SNDTIMEO): a send that cannot hand
/// its bytes to the platform within the limit (a peer that does not read) raises
/// timeout_error "Send timed out after N ms" instead of blocking on, also through put,
/// put_line, new_line, the stream adapter and the iostreams. The bytes the platform took
/// before stay sent: the peer receives a prefix of the data, of a length not reported.
/// @throws constraint_error a negative limit, before any call.
/// @throws socket_error as set_receive_timeout raises it.
SOCKETS_API void set_send_timeout(socket_fd& socket, std::chrono::nanoseconds limit);
/// The receive limit the platform holds (zero: none), at its precision: what was set,
/// rounded up to the platform's clock tick.
/// @throws socket_error "Getsockopt failed (errno is 9)" for a closed handle, without a
///   call; "Getsockopt failed" with the error number for any other failure.
[[nodiscard]] SOCKETS_API std::chrono::microseconds receive_timeout(const socket_fd& socket);
/// The send limit the platform holds (zero: none), as receive_timeout.
/// @throws socket_error as receive_timeout raises it.
[[nodiscard]] SOCKETS_API std::chrono::microseconds send_timeout(const socket_fd& socket);
/// @}

/// @name Connect and accept with a limit
/// @{

/// As sock.connect(host, port), giving up after limit: the host lookup, the port checks
/// and the connect trace are those of socket_fd::connect, in its order, and take no part
/// of the limit (the deadline bounds an IPv6 socket's lookup, as socket_fd::connect's). The socket is blocking again afterwards, whatever the outcome.
///
/// After a timeout the socket is open but not connected, and its attempt goes on in the
/// background: it cannot be connected again (another connect is connection_refused).
/// Shut it down and make a new one. A limit of zero calls sock.connect(host, port), the
/// virtual one; any other limit makes the platform calls itself, so a connect replaced by
/// a derived class is not used.
/// @throws constraint_error a negative limit, before anything else; a port as
///   socket_fd::connect checks it.
/// @throws naming_error a host that cannot be resolved.
/// @throws timeout_error "Connect timed out after N ms" (the limit in milliseconds,
///   rounded up): no connection within the limit (a server whose listen queue is full, a
///   host that does not answer), also when the platform gives up first.
/// @throws connection_refused a refused connection and any other failure, the error
///   number as code(); a closed handle, without a call.
SOCKETS_API void connect(socket_fd& sock, std::string_view host, std::int32_t port,
                         std::chrono::nanoseconds limit);

/// As sock.accept_socket(new_socket), waiting at most limit for a connection to arrive.
/// Once one is there, the virtual accept_socket takes it (a connection that the client
/// resets in between may leave that accept waiting for the next one). A limit of zero
/// waits without a limit.
/// @throws constraint_error a negative limit, before any call.
/// @throws timeout_error "Accept timed out after N ms" (the limit in milliseconds,
///   rounded up) when no connection has come by then; new_socket is unchanged.
/// @throws socket_error "Accept system call failed (errno is 9)" for a closed handle,
///   without a call; "Accept system call failed" with the error number for a failed
///   wait or accept; new_socket is unchanged.
SOCKETS_API void accept_socket(socket_fd& sock, socket_fd& new_socket,
                               std::chrono::nanoseconds limit);
/// @}

}  // namespace sockets
