// The platform calls under the library's waits: a wake handle per thread that another
// thread signals, one wait on a handle beside it, the wait in turns that every limited
// wait makes, and what a wait needs to know of a handle (its blocking mode, its limits).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "sockets/thin.h"

namespace sockets::platform {

// A new wake handle (a Linux timerfd on the monotonic clock, close-on-exec, non-blocking),
// which is two things at once: readable when another thread wakes it, and readable when the
// point in time it is set for has come, so that a wait for a handle until a deadline needs
// no timer of its own in every poll. -1 on failure.
[[nodiscard]] int make_wake_handle() noexcept;
// Makes the wake handle readable at once, until wake_cleared or its next set_wake_time;
// safe from any thread, and one call.
void wake(int wake_handle) noexcept;
// Makes the wake handle readable at ticks (steady_clock ticks since its epoch: the
// monotonic clock's nanoseconds), no longer at any earlier time it was set for.
void set_wake_time(int wake_handle, std::int64_t ticks) noexcept;
// Makes the wake handle unreadable again (its time, when set, counts as passed).
void wake_cleared(int wake_handle) noexcept;
// Closes a wake handle.
void wake_handle_closed(int wake_handle) noexcept;
// Has the calling thread's wake handle closed (wake_handle_closed) when the thread ends; a
// later call for the same thread replaces the handle. Unlike a thread_local object's
// destructor it allocates nothing on the thread, so that a thread that never allocates
// gets no heap arena of its own. A process's first thread ends with the process, which
// closes its handles.
void close_at_thread_end(int wake_handle) noexcept;

// Where a wait stands to its handle's calls: before any (an accept, a wait for readiness),
// or after a call on the handle that would have blocked for the events waited for, which
// shows that the handle can turn ready for them (a stream socket that answers so is
// connected).
enum class wait_order : std::uint8_t { before_any_call, after_would_block };

// One native poll of fd for events (constants::pollin or pollout) beside wake_handle
// (none when negative), at most timeout_ms milliseconds (negative: no limit): the poll's
// count, 0 on time-out, -1 with errno (EINTR included: the caller waits again for the time
// then left). fd_ready says whether fd was reported, an error or hang-up of fd included
// (the call that follows reports those). A stream socket that neither listens nor is
// connected is reported at once, as Linux's poll reports it (POLLHUP), so that its accept
// or receive fails; Windows' select never reports one, and asks the socket for its peer
// first, for a wait before_any_call only (a wait after_would_block needs no question).
// A negative fd: -1 with EBADF, no call.
[[nodiscard]] int poll_beside(int fd, std::int16_t events, int wake_handle, int timeout_ms,
                              wait_order order, bool& fd_ready) noexcept;

// One native poll of the nfds connects under way at fds (one handle an entry) for their
// end, at most timeout_ms milliseconds (negative: no limit): each entry's events set to
// constants::pollout and its revents as Linux's poll sets them (pollout; pollerr or pollhup
// beside it for a connect that failed); an entry given with events constants::pollin (a
// lookup's wake handle) is waited for to be readable instead. The count of entries with
// revents, 0 on time-out,
// -1 with errno (EINTR included: the caller waits again for the time then left). Windows
// waits for at most FD_SETSIZE entries (EINVAL beyond). Every wait for a connect under way
// that thin makes is this one, in turns (wait_in_turns).
[[nodiscard]] int poll_connects(thin::pollfd* fds, std::uint32_t nfds, int timeout_ms) noexcept;

// Whether fd is ready for events now (a poll that does not wait); false when the poll fails.
[[nodiscard]] bool ready_now(int fd, std::int16_t events) noexcept;

// Whether fd's owner made it non-blocking (O_NONBLOCK); false when its flags cannot be
// read, so that the call that follows reports why.
[[nodiscard]] bool is_nonblocking(int fd) noexcept;

// The limit the platform holds for option (constants::so_rcvtimeo or so_sndtimeo) of fd;
// zero for none, and also when it cannot be read.
[[nodiscard]] std::chrono::microseconds platform_limit(int fd, int option) noexcept;

// The moment limit passes after start, saturating: a limit beyond what the clock holds
// (nanoseconds::max(), "forever") is the clock's last moment, never a sum that wraps round
// into the past. Every sum of a time and a limit in the library is this one.
template <typename Clock, typename Duration>
[[nodiscard]] typename Clock::time_point later(typename Clock::time_point start,
                                               Duration limit) noexcept {
  using point = typename Clock::time_point;
  if (limit <= Duration::zero()) {
    return start;
  }
  const auto room = point::max() - start;
  // Compared in the coarser of the two units, so that neither conversion overflows.
  if (std::chrono::duration_cast<std::chrono::duration<double>>(limit) >=
      std::chrono::duration_cast<std::chrono::duration<double>>(room)) {
    return point::max();
  }
  return start + std::chrono::ceil<typename Clock::duration>(limit);
}

// Waits until deadline by calling wait(milliseconds), a poll: one poll waits at most an
// int of milliseconds, so a longer rest takes more turns; a poll that a signal interrupted
// is made again for the time left, and so is one that ended before the deadline without
// anything ready (Windows' select may end a little early). A deadline of the clock's last
// moment is none: each poll is one without a limit (-1). Returns the poll's count of ready
// entries, 0 once the deadline has passed, or -1 for a failed poll (its error number kept).
template <typename Wait>
[[nodiscard]] int wait_in_turns(std::chrono::steady_clock::time_point deadline, Wait wait) {
  using clock = std::chrono::steady_clock;
  constexpr auto most = std::numeric_limits<int>::max();
  const bool unlimited = deadline == clock::time_point::max();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    const int ready = wait(unlimited ? -1
                                     : static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                           left.count(), 0, most)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) {
      return ready;
    }
    if (ready == 0 && clock::now() >= deadline) {
      return 0;  // the whole limit has passed
    }
  }
}

}  // namespace sockets::platform
