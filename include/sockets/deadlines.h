/// Deadlines: a point in time by which every blocking operation on a handle ends, the
/// composed ones (get_line, the filling receive, put, connect_to, ...) as a whole, and the
/// documented way to wake a thread that waits on the handle.
///
/// A deadline belongs to the handle, as the closed flag does: every copy of the descriptor
/// shares it, on every thread. It stands beside the per-wait limits of sockets/timeouts.h,
/// which bound each single wait and stay as they are; with both, whichever comes first
/// ends the wait, each with its own message.
///
/// Two ways to wait. Every operation on a handle is a platform call made under the
/// handle's rules, and waits one of two ways:
/// - the platform's own blocking call: the kernel waits, within the handle's limit
///   (SO_RCVTIMEO, SO_SNDTIMEO). The receives and sends of a handle with neither a
///   deadline nor set_wakeable take this way, at the platform's speed, and so does every
///   operation on a handle assigned by hand (not opened by the library), which has no
///   deadline;
/// - the library's wait: the call is made without blocking, and only when it would block
///   does the thread wait (a poll of the handle beside the thread's own wake handle), until
///   the handle is ready, the per-wait limit passes, the deadline comes or another thread
///   changes the deadline (set_deadline, clear_deadline). The receives and sends of a
///   handle with a deadline or made wakeable take this way (the datagrams' send_to and
///   receive_from, and the records of a TLS socket, included), and so do accept, connect,
///   descriptor passing and the TLS handshake on every handle the library opened.
/// Where the platform answers differently to a call that does not block, the library's
/// wait gives the blocking call's answer: a connect refused once can be made again; a
/// Unix-domain connect to a listener whose queue is full waits for room (in the platform's
/// blocking connect, in turns of 50 ms, the deadline read after each); a Unix-domain
/// datagram to a receiver whose queue is full waits for room (a poll of a probe connected
/// to that receiver, never a spin); a handle its owner made non-blocking (O_NONBLOCK) is
/// never waited for, and each call answers at once, as the platform's own does (EAGAIN, or
/// EINPROGRESS for a connect). The library learns a handle's limits and blocking mode from
/// the platform at its first wait that needs them and keeps them: set_receive_timeout and
/// set_send_timeout keep them up to date, and set_deadline and set_wakeable read them
/// again; a change made with the platform's own calls in between is seen from then on.
///
/// Once the deadline has passed, the operation raises timeout_error "<operation> stopped
/// at the deadline" (code() std::errc::timed_out), where operation is "Receive", "Send",
/// "Accept", "Connect" or "Handshake"; an operation started after the deadline raises at
/// once, without a platform call. What each operation keeps is what it keeps when a
/// per-wait limit passes (set_receive_timeout): the filling receive the bytes stored
/// before, get_line with a buffer the unfinished line back in the buffer when it fits, and
/// so on. Without a deadline, a limit that passes gives the message the platform's
/// blocking call gives.
///
/// A signal that interrupts a wait resumes it for the time left to the deadline, never
/// for the whole time again.
///
/// Waking a thread: set_deadline to now (or any earlier time) from another thread is the
/// way to end a blocked reader, writer, acceptor, connect or TLS handshake on the handle and
/// keep the connection (clear_deadline, and go on); the operation raises timeout_error as
/// above. Every wait in the library's wait is woken so: through the waiting thread's wake
/// handle (a timerfd, made at its first such wait and kept until it ends, which also turns
/// readable at the deadline, so that a wait under one needs no timer of its own), which
/// set_deadline and clear_deadline make readable, one call for each thread that waits on
/// the handle and no wait for any of them; nothing else of the program sees it. When no
/// descriptor is left for one, the thread waits in turns of 100 ms, reading the deadline
/// after each: a change still takes effect, that much later. A receive or send made in
/// the platform's blocking call (a handle with neither a deadline nor set_wakeable when it
/// began) is not woken: make the handle wakeable, or give it a deadline (a far one does),
/// before the wait. An accept waits for a connection, then takes it with the platform's
/// accept (which has no form that does not block without changing the flags every user of
/// the listener shares): of several threads that accept on one listener, one that loses the
/// connection to another blocks in that accept until the next one comes.
/// shutdown also ends a blocked wait, but for good (the directions stay shut).
///
/// The host lookups of connect_to (sockets/connect_to.h) and of connect on an IPv6 socket
/// are made in the background and end at the deadline too ("Connect stopped at the
/// deadline"), a change of the deadline from another thread waking them as any wait; the
/// lookup given up on finishes in the background, and nothing of it is left
/// once it has. The IPv4 lookups of the classic interface (connect on an IPv4 socket,
/// naming::address_of) are the platform's blocking ones under naming_lock: the deadline is
/// checked before and after them.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sockets/export.h"
#include "sockets/sockets.h"

namespace sockets {

/// The clock of deadlines: monotonic, so that a change of the wall-clock time moves none.
using deadline_clock = std::chrono::steady_clock;

/// @name A deadline per handle
/// @{

/// Sets the handle's deadline to when, for every copy of the descriptor, replacing any
/// other; a deadline in the past makes every later operation raise at once. Threads that
/// wait on the handle in the library's wait (see the unit's comment) wake and wait again
/// for the new deadline, or raise timeout_error when it has passed. Makes no platform call
/// but one for each thread that waits on the handle (its wake), and waits for none of
/// them. The handle's receives and sends take the library's wait from then on.
/// @throws socket_error "Deadline needs a handle the library opened" with code() EINVAL,
/// nothing changed, for a handle assigned by hand to fd (without the shared state).
SOCKETS_API void set_deadline(socket_fd& socket, deadline_clock::time_point when);
/// set_deadline(socket, now + from_now); zero or negative: the deadline has passed.
/// @throws socket_error as set_deadline(socket, when) raises it.
SOCKETS_API void set_deadline(socket_fd& socket, std::chrono::nanoseconds from_now);
/// Removes the handle's deadline: operations block for as long as the per-wait limits let
/// them, as without this unit, and the receives and sends take the platform's blocking
/// calls again unless the handle is wakeable. Threads waiting on the handle wait on without
/// one. Nothing for a handle without a deadline (also one assigned by hand).
SOCKETS_API void clear_deadline(socket_fd& socket) noexcept;
/// The handle's deadline; none when unset (also for a handle assigned by hand).
[[nodiscard]] SOCKETS_API std::optional<deadline_clock::time_point> deadline(
    const socket_fd& socket) noexcept;
/// @}

/// @name Wakeable handles
/// @{

/// Makes every later receive and send on the handle wakeable (on), for every copy of the
/// descriptor, or the platform's own blocking calls again (off, the default): a wakeable
/// handle's transfers wait in the library's wait, as under a deadline, so that a change of
/// the deadline from another thread (set_deadline to now, say) ends one that is blocked.
/// A handle with a deadline is wakeable whatever this says. It costs each receive or send
/// that would block one failed call and a poll beside the thread's wake handle (see
/// bench/README.md); accept, connect and receive_descriptors wait so on every handle the
/// library opened. Makes no platform call but one write for each thread that waits on the
/// handle.
/// @throws socket_error "Deadline needs a handle the library opened" with code() EINVAL,
/// nothing changed, for a handle assigned by hand to fd.
SOCKETS_API void set_wakeable(socket_fd& socket, bool on);
/// Whether the handle is wakeable by set_wakeable (false for a handle assigned by hand).
[[nodiscard]] SOCKETS_API bool wakeable(const socket_fd& socket) noexcept;
/// @}

/// @name Waiting for a handle under its limits
/// For transfers of their own made without blocking (a class derived from socket_fd whose
/// send and receive replace its own), the library's wait that socket_fd's own transfers
/// make. (The library's TLS socket waits in the same loop through the core's own
/// interface.)
/// @{

/// What await_ready waits for.
enum class readiness : std::uint8_t {
  readable,  ///< Bytes, a connection or the peer's close to take (poll's POLLIN).
  writable   ///< Room to send (POLLOUT).
};

/// Waits until socket's handle is readable or writable (an error or hang-up counts as
/// both: the call that follows reports it), within the per-wait limit the platform holds
/// for that direction (receive_timeout for readable, send_timeout for writable) and
/// within the handle's deadline, whichever passes first; operation names the caller's
/// operation in the messages. Wakes when another thread changes the deadline; resumed
/// after a signal for the time left.
/// @throws timeout_error "<operation> timed out after N ms" for the limit, "<operation>
/// stopped at the deadline" for the deadline (at once, without a platform call, when it
/// has already passed).
/// @throws connection_closed for a closed handle or none, without a call.
/// @throws socket_error "<operation> wait failed" with the error number of a failed poll.
SOCKETS_API void await_ready(const socket_fd& socket, readiness what,
                             std::string_view operation);
/// @}

}  // namespace sockets
