// The one loop under every operation on a handle. Each operation (receive, send, the
// datagrams, accept, connect, descriptor passing, TLS records and the TLS handshake) is a
// platform call made here under the handle's rules, in one order: the closed handle, the
// deadline passed, the call, a call that would block, the wait (the handle beside the
// thread's wake handle, bounded by the earlier of the per-wait limit and the deadline),
// again. This is the one place that knows a deadline and a handle's limits.
//
// Two policies, each written once: the platform's own blocking call (the kernel waits,
// within the handle's limit), and the library's wait (a call that does not block, then the
// wait, which a change of the deadline from another thread ends). Which one an operation
// takes is decided in one place, below.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/private_api.h"
#include "core/socket_access.h"
#include "platform/call.h"
#include "sockets/thin.h"
#include "sockets/constants.h"
#include "sockets/sockets.h"

namespace sockets::detail {

using wait_clock = std::chrono::steady_clock;

// The two ways an operation waits.
enum class wait_policy : std::uint8_t {
  platform,  // the platform's own blocking call
  library    // a call that does not block, then the library's wait
};

// The one place that decides how an operation waits.
//
// The transfers (receive, send, the datagrams, TLS records) take the handle's policy: the
// library's wait while the handle has a deadline or its owner made it wakeable
// (set_wakeable), the platform's call otherwise, so that a handle without either runs at
// the platform's speed.
[[nodiscard]] inline wait_policy transfer_policy(const socket_fd& socket) noexcept {
  const handle_state* state = socket_access::state(socket).get();
  return state != nullptr && state->library_wait.load(std::memory_order_relaxed)
             ? wait_policy::library
             : wait_policy::platform;
}
// The operations off the hot path (accept, connect, the TLS handshake, descriptor passing)
// take the library's wait on every handle the library opened, so that a deadline set from
// another thread reaches them. A handle assigned by hand has no deadline that could, and
// takes the platform's call.
[[nodiscard]] inline wait_policy setup_policy(const socket_fd& socket) noexcept {
  return socket_access::state(socket) ? wait_policy::library : wait_policy::platform;
}

// The way a transfer moves bytes, which decides what its wait waits for, which per-wait
// limit bounds it and how its messages name it.
enum class way : std::uint8_t { receive, send };

[[nodiscard]] constexpr std::int16_t events_of(way direction) noexcept {
  return static_cast<std::int16_t>(direction == way::receive ? constants::pollin
                                                             : constants::pollout);
}
[[nodiscard]] constexpr std::string_view name_of(way direction) noexcept {
  return direction == way::receive ? "Receive" : "Send";
}

// ---- The handle's rules ----------------------------------------------------------------

// Raises connection_closed: a transfer on a handle the library has closed (no call made).
[[noreturn]] SOCKETS_PRIVATE_API void raise_closed();
// The loop's first step on its own, for an operation that may end before any call (a send
// of nothing): connection_closed for a handle the library has closed.
inline void check_open(const socket_fd& socket) {
  if (refused_as_closed(socket, platform_handle(socket))) [[unlikely]] {
    raise_closed();
  }
}
// Raises timeout_error "<operation> stopped at the deadline".
[[noreturn]] void raise_deadline(std::string_view operation);
// Raises the deadline's timeout_error for operation when socket's deadline has passed.
// Returns the time it was checked at (time_point{} for a handle without a deadline, which
// needs no clock), for a wait that follows to start from.
SOCKETS_PRIVATE_API wait_clock::time_point check_deadline(const socket_fd& socket,
                                                         std::string_view operation);

// Before each call of the virtual receive or send by a class-wide operation: a derived
// class's own transfers (which need not wait under the deadline) are then still bounded
// between their calls, so that the composed operation ends at the deadline as a whole.
inline void deadline_between_calls(const socket_fd& socket, std::string_view operation) {
  if (transfer_policy(socket) == wait_policy::library) [[unlikely]] {
    check_deadline(socket, operation);
  }
}

// The per-wait limit of direction on socket's handle (zero: none), as the platform holds it.
// Read from the platform once and kept in the handle's state (see handle_state); read every
// time for a handle assigned by hand.
[[nodiscard]] SOCKETS_PRIVATE_API std::chrono::microseconds known_limit(const socket_fd& socket,
                                                                         way direction) noexcept;
// Whether socket's owner made its handle non-blocking (O_NONBLOCK), kept as known_limit is.
[[nodiscard]] SOCKETS_PRIVATE_API bool made_nonblocking(const socket_fd& socket) noexcept;
// Makes what the state keeps of the handle unknown again: the limits (all: true) or the
// blocking mode too.
void forget_known(handle_state& state, bool all) noexcept;

// ---- The wait ----------------------------------------------------------------------

// What bounds a wait besides the handle's deadline, and how each bound that passes is told.
struct wait_bounds {
  // The operation, as the deadline's message names it: "<operation> stopped at the
  // deadline"; also the message of the operation's own end.
  std::string_view operation;
  // The per-wait limit, counted from since (zero: none).
  std::chrono::microseconds limit{};
  // How its passing is told: timeout_error "<limit_name> timed out after <limit>"; empty:
  // the wait returns waited::limit_passed and the caller reports it as its platform call
  // would (accept's EAGAIN, connect's EINPROGRESS).
  std::string_view limit_name{};
  // When the per-wait limit started: the start of the wait unless the caller says so (the
  // first wait of a call that waits several times, so that the limit bounds them together).
  wait_clock::time_point since{};
  // The operation's own end (the limit of a timed connect or accept, the handshake limit),
  // as a point in time, and as its message gives it: "<operation> timed out after
  // <end_limit>".
  wait_clock::time_point end = wait_clock::time_point::max();
  std::chrono::microseconds end_limit{};
  // Whether the wait follows a call on the handle that would have blocked for the events,
  // so that the handle can turn ready for them (platform::wait_order); false for a wait
  // before any call (an accept, a wait for readiness).
  bool after_would_block = false;
};

// How a wait that did not raise ended.
enum class waited : std::uint8_t {
  ready,         // the handle is ready (or has an error or hang-up for the next call to see)
  limit_passed,  // the per-wait limit passed, and its bounds said to return
  failed         // the wait itself failed: errno says why
};

// Waits until socket's handle (or wait_fd, when not negative) is ready for events
// (constants::pollin or pollout). The library's wait registers the thread's wake handle
// with the handle, so that a change of the deadline from another thread wakes it, and
// ends at the deadline; the platform's is one plain poll of the handle within the limits.
// A signal resumes the wait for the time left. Of the deadline, the operation's end and the
// per-wait limit, the one that passes first ends the wait with its own message.
// @throws timeout_error as bounds say.
[[nodiscard]] waited wait_for(const socket_fd& socket, wait_policy policy, std::int16_t events,
                              const wait_bounds& bounds, int wait_fd = -1);

// After a change of state's deadline or wakeable switch, stored before: whether the
// transfers wait in the library, what the state keeps of the handle made unknown (the owner
// may have changed its flags or limits with the platform's own calls since), and every
// thread waiting on the handle in the library's wait woken to see the change: one write to
// each one's wake handle, under a lock that no waiter holds across its wait. A waiter
// registers under that lock before it reads the deadline, so it either reads the new one
// or is in the list when the wake is sent.
void waits_changed(handle_state& state) noexcept;

// ---- The calls of an operation -------------------------------------------------------

// What the loop needs of an operation beyond its call.
struct operation {
  // The way its call moves bytes: what its wait waits for, unless the call says otherwise
  // (wait_target), and the per-wait limit that bounds each wait (receive_timeout or
  // send_timeout), whose message names the way the wait was for ("Receive timed out after
  // N ms").
  way direction = way::receive;
  // The text of a failed wait, socket_error "<wait_failure> (errno is N)"; empty: the
  // loop returns -1 with the wait's error number for the caller to report.
  std::string_view wait_failure{};
  // Off the hot path (descriptor passing, the TLS handshake): the library's wait on every
  // handle the library opened, whatever the handle's policy.
  bool off_hot_path = false;
  // Its call never blocks, whatever the policy (a TLS layer's calls under OpenSSL): the
  // loop waits itself under either policy, the platform's one being a plain poll of the
  // handle within its limit.
  bool calls_do_not_block = false;
  // A receive of a stream or datagrams, whose next calls wait first once one had to wait
  // (handle_state::receive_waits_first).
  bool hinted = false;
  // Its name in the deadline's message ("<name> stopped at the deadline"); empty: its way's
  // ("Receive", "Send").
  std::string_view name{};
  // Its own end (the handshake limit), as a point in time and as its message gives it:
  // "<name> timed out after <end_limit>".
  wait_clock::time_point end = wait_clock::time_point::max();
  std::chrono::microseconds end_limit{};

  [[nodiscard]] constexpr std::string_view named() const noexcept {
    return name.empty() ? name_of(direction) : name;
  }
  [[nodiscard]] wait_policy policy(const socket_fd& socket) const noexcept {
    return off_hot_path ? setup_policy(socket) : transfer_policy(socket);
  }
};

// Where a call that would block waits: the handle itself (fd -1) or another handle that
// tells when it would not (a Unix-domain datagram receiver's probe), for the way given; or
// cannot_wait, when nothing can tell: the call's would-block is then its answer. Asked
// before a call that would wait first, no_wait_needed says that the call has what it
// needs already (a TLS engine holding a record).
struct wait_target {
  int fd = -1;
  way direction = way::receive;
};
inline constexpr int cannot_wait = -2;
inline constexpr int no_wait_needed = -3;

// After a call's failure under the platform's policy, where the call blocked: EAGAIN on a
// handle whose limit of that way is set is that limit passing, timeout_error "<Receive|
// Send> timed out after N"; anything else is returned, -1 with the error number kept
// (EAGAIN too, for a handle its owner made non-blocking).
[[nodiscard]] SOCKETS_PRIVATE_API int transfer_failed(const socket_fd& socket, way direction);

// The wait of an operation's call that would block, for target, under policy: within the
// per-wait limit of the target's way, the operation's own end and the deadline. It comes
// after a call that would have blocked (a hinted receive's wait first, after an earlier
// one on the handle), so the platform need not ask whether the handle can turn ready at
// all (wait_bounds::after_would_block). Returns false for a failed wait whose operation
// has no wait_failure (errno tells why).
// @throws timeout_error the limit, the operation's end, the deadline.
// @throws socket_error "<wait_failure>" with the error number, for a failed wait.
// @throws connection_closed a handle closed by the library meanwhile.
[[nodiscard]] SOCKETS_PRIVATE_API bool operation_wait(const socket_fd& socket,
                                                      const operation& op, wait_policy policy,
                                                      wait_clock::time_point since,
                                                      const wait_target& target);

// The loop of an operation whose calls do not block (transfer calls it under the library's
// policy, or for calls_do_not_block). target(handle) says where a call that would block
// waits. A hinted receive that had to wait once waits first for the next few
// (handle_state::receive_waits_first).
template <typename Call, typename Target>
[[gnu::noinline]] int transfer_waiting(const socket_fd& socket, const operation& op,
                                       wait_policy policy, Call& call, Target& target) {
  handle_state* const state = socket_access::state(socket).get();
  const bool hinted = op.hinted && state != nullptr;
  if (hinted) {
    if (const std::uint8_t first = state->receive_waits_first.load(std::memory_order_relaxed);
        first > 0) {
      state->receive_waits_first.store(first - 1, std::memory_order_relaxed);
      check_open(socket);
      const wait_clock::time_point now = check_deadline(socket, op.named());
      const wait_target where = target(platform_handle(socket));
      if (where.fd != cannot_wait && where.fd != no_wait_needed &&
          !operation_wait(socket, op, policy, now, where)) {
        return thin::failure;
      }
    }
  }
  wait_clock::time_point since{};
  for (;;) {
    check_open(socket);
    const wait_clock::time_point now = check_deadline(socket, op.named());
    const int handle = platform_handle(socket);
    const int result = call(handle, constants::msg_dontwait);
    if (result >= 0) {
      return result;
    }
    const int number = thin::errno_();
    if (number != constants::eagain ||
        (!op.calls_do_not_block && made_nonblocking(socket))) {
      platform::set_last_error(number);
      return result;  // the platform's answer, as its own call gives it
    }
    if (hinted) {
      state->receive_waits_first.store(handle_state::waits_first, std::memory_order_relaxed);
    }
    // The per-wait limit counts from the call's first wait, whatever else bounds it: a
    // call that has to wait several times (a TLS record that comes in pieces) is bounded
    // by it as a whole, as the platform bounds all the waits of one blocking call.
    if (since == wait_clock::time_point{}) {
      since = now != wait_clock::time_point{} ? now : wait_clock::now();
    }
    const wait_target where = target(handle);
    if (where.fd == cannot_wait) {
      platform::set_last_error(number);
      return result;
    }
    if (!operation_wait(socket, op, policy, since, where)) {
      return thin::failure;
    }
  }
}

// The platform call(handle, flags) of operation op on socket (flags: 0, or
// constants::msg_dontwait under the library's wait), made under the handle's rules: its
// count, or -1 with errno for a failure the caller reports as its operation does.
// @throws connection_closed a handle the library has closed, with no call.
// @throws timeout_error the deadline, or the per-wait limit.
// @throws socket_error "<wait_failure>" with the error number, for a failed wait.
template <typename Call, typename Target>
[[gnu::always_inline]] inline int transfer(const socket_fd& socket, const operation& op,
                                           Call&& call, Target&& target) {
  const wait_policy policy = op.policy(socket);
  if (policy == wait_policy::library || op.calls_do_not_block) [[unlikely]] {
    return transfer_waiting(socket, op, policy, call, target);
  }
  const int handle = platform_handle(socket);
  if (refused_as_closed(socket, handle)) [[unlikely]] {
    raise_closed();
  }
  const int result = call(handle, 0);
  if (result >= 0) [[likely]] {
    return result;
  }
  return transfer_failed(socket, op.direction);
}

// transfer, waiting on the handle itself for the operation's way.
template <typename Call>
[[gnu::always_inline]] inline int transfer(const socket_fd& socket, const operation& op,
                                           Call&& call) {
  return transfer(socket, op, call, [&op](int) { return wait_target{-1, op.direction}; });
}

// One platform call of a layer that moves its own bytes (TLS records under OpenSSL, whose
// callbacks must not raise): a receive or send of size bytes at data on socket's handle
// that does not block (MSG_DONTWAIT), under the platform layer's rules: the count, or -1
// with the error number (EAGAIN: it would block; EBADF, with no call: a handle the library
// has closed). The layer waits with transfer or operation_wait, outside its engine.
[[nodiscard]] SOCKETS_PRIVATE_API int call_without_waiting(const socket_fd& socket,
                                                           way direction, void* data,
                                                           std::size_t size) noexcept;

// ---- The operations off the hot path -------------------------------------------------

// The one accept: socket's next connection's handle, or -1 with errno (a closed handle:
// EBADF, with no call; the receive limit passing: EAGAIN, as the platform's blocking
// accept reports it). A library handle waits for a connection first, then takes it with the
// platform's accept, which has no form that does not block without changing the flags
// that every user of the listener shares: an accept that loses the connection to another
// thread then waits in the platform for the next one.
// @throws timeout_error the deadline.
[[nodiscard]] int accept_handle(const socket_fd& socket);

// The one connect of every connect on a descriptor, to where, within limit (zero: none)
// and the deadline: 0, or the error number of the failure (a closed handle: EBADF, with no
// call). A library handle's connect is started without waiting and waited for; without a
// limit of its own it waits within the send limit, as the platform's blocking connect
// does, and answers EINPROGRESS after it. A handle its owner made non-blocking answers at
// once. A Unix-domain connect to a full listen queue waits for room in the platform's
// blocking connect, in turns.
// @throws timeout_error the deadline; "Connect timed out after N ms" for limit.
[[nodiscard]] int connect_handle(const socket_fd& socket, const socket_address& where,
                                 std::chrono::nanoseconds limit);

}  // namespace sockets::detail
