// Deadlines per handle, and the waits made under them.
#include "sockets/deadlines.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "sockets/constants.h"
#include "sockets/utils.h"
#include "core/blocking_call.h"
#include "core/deadline_wait.h"
#include "core/socket_access.h"
#include "core/socket_address.h"
#include "io/socket_receive.h"
#include "platform/thin_wait.h"
#include "core/time_limits.h"

namespace sockets {
namespace detail {
namespace {

using clock = deadline_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The wake handle of the calling thread, made at its first wait and closed when the thread
// ends. -1 when it cannot be made (no descriptor is left, say): it is asked for again at
// the next wait, and this one is made in turns of unwoken_turn, the deadline read again
// after each, so that a change of it still takes effect, if late.
class thread_wake {
public:
  thread_wake() = default;
  thread_wake(const thread_wake&) = delete;
  thread_wake& operator=(const thread_wake&) = delete;
  ~thread_wake() {
    if (handle_ >= 0) {
      wake_handle_closed(handle_);
    }
  }
  int handle() noexcept {
    if (handle_ < 0) {
      handle_ = make_wake_handle();
    }
    return handle_;
  }

private:
  int handle_ = -1;
};

thread_local thread_wake this_thread_wake;

constexpr milliseconds unwoken_turn{100};

// A thread's wake handle in a handle's list of waiters, for the time of one wait.
class registration {
public:
  registration(handle_state* state, int wake) : state_(wake >= 0 ? state : nullptr), wake_(wake) {
    if (state_ != nullptr) {
      const std::lock_guard lock(state_->waiters_lock);
      state_->waiters.push_back(wake_);
    }
  }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  ~registration() {
    if (state_ != nullptr) {
      const std::lock_guard lock(state_->waiters_lock);
      auto& list = state_->waiters;
      list.erase(std::find(list.begin(), list.end(), wake_));
    }
  }

private:
  handle_state* state_;
  int wake_;
};

clock::time_point as_time(std::int64_t ticks) noexcept {
  return clock::time_point(clock::duration(ticks));
}

// A new deadline in place, and every thread waiting under the old one woken to see it.
// The store comes before the lock: a waiter registers (under the lock) before it reads the
// deadline, so it either reads the new one or is in the list when the wake is sent.
void change_deadline(handle_state& state, std::int64_t ticks) noexcept {
  state.deadline.store(ticks, std::memory_order_seq_cst);
  {
    const std::lock_guard lock(state.waiters_lock);
    for (const int wake_handle : state.waiters) {
      wake(wake_handle);
    }
  }
  interrupt_blocked_calls(state);  // the blocking calls, when there is a wake signal
}

// The outcome of a wait that did not raise.
enum class waited : std::uint8_t { ready, limit_passed, failed };

// The wait under the deadline and the limit (zero: none); raises the deadline's
// timeout_error for operation, reports the rest. When both have passed, the one that
// came first decides.
waited wait_for(const socket_fd& socket, std::int16_t events, microseconds limit,
                std::string_view operation) {
  const std::shared_ptr<handle_state> state = socket_access::state(socket);
  const auto start = clock::now();
  const auto limit_end = limit > microseconds::zero() ? start + limit : clock::time_point::max();
  const int wake_handle = state ? this_thread_wake.handle() : -1;
  const registration registered(state.get(), wake_handle);
  const int handle = platform_handle(socket);
  for (;;) {
    const auto now = clock::now();
    const std::int64_t ticks =
        state ? state->deadline.load(std::memory_order_acquire) : handle_state::no_deadline;
    const auto end = ticks == handle_state::no_deadline ? clock::time_point::max()
                                                        : as_time(ticks);
    if (now >= end && end <= limit_end) {
      raise_deadline(operation);
    }
    if (now >= limit_end) {
      return waited::limit_passed;
    }
    // Until the first of the two (the wait is made again after a signal for the time
    // left), or until another thread changes the deadline.
    auto until = std::min(end, limit_end);
    if (wake_handle < 0 && state) {
      until = std::min(until, now + unwoken_turn);
    }
    bool fd_ready = false;
    const int ready = wait_in_turns(until, [&](int wait) {
      return poll_beside(handle, events, wake_handle, wait, fd_ready);
    });
    if (ready < 0) {
      return waited::failed;
    }
    if (fd_ready) {
      return waited::ready;
    }
    if (ready > 0) {
      wake_cleared(wake_handle);  // woken: the deadline is read again
    }
  }
}

}  // namespace

void raise_deadline(std::string_view operation) {
  std::string text(operation);
  text += " stopped at the deadline";
  throw timeout_error(text);
}

void check_deadline(const socket_fd& socket, std::string_view operation) {
  if (const auto& state = socket_access::state(socket)) {
    const std::int64_t ticks = state->deadline.load(std::memory_order_acquire);
    if (ticks != handle_state::no_deadline && clock::now() >= as_time(ticks)) {
      raise_deadline(operation);
    }
  }
}

void await(const socket_fd& socket, std::int16_t events, microseconds limit,
           std::string_view operation, std::string_view failure) {
  switch (wait_for(socket, events, limit, operation)) {
    case waited::ready:
      return;
    case waited::limit_passed:
      raise_timeout(operation, limit);
    case waited::failed:
      utils::raise_with_message(failure, true);
  }
}

bool wait_to_retry(const socket_fd& socket, bool made_without_blocking, std::int16_t events,
                   int option, std::string_view operation, std::string_view failure) {
  const int number = thin::errno_();
  if (socket.handle_closed()) {
    throw connection_closed();  // closed by the library on another thread meanwhile
  }
  if (number == EINTR) {
    return true;
  }
  if (number != constants::eagain || !made_without_blocking) {
    return false;
  }
  if (!handle_blocks(platform_handle(socket))) {
    errno = EAGAIN;  // the would-block is the caller's to report
    return false;
  }
  await(socket, events, platform_limit(socket, option), operation, failure);
  if (socket.handle_closed()) {
    throw connection_closed();
  }
  return true;
}

void accept_wait(const socket_fd& socket) {
  const int handle = platform_handle(socket);
  if (handle < 0) {
    return;  // the accept refuses a closed handle, without a wait
  }
  if (!handle_blocks(handle)) {
    check_deadline(socket, "Accept");
    return;
  }
  switch (wait_for(socket, static_cast<std::int16_t>(constants::pollin),
                   platform_limit(socket, constants::so_rcvtimeo), "Accept")) {
    case waited::ready:
      return;
    case waited::limit_passed:
      errno = EAGAIN;  // what the platform's accept reports once its limit passes
      break;
    case waited::failed:
      break;
  }
  utils::raise_with_message("Accept system call failed", true);
}

int connect_within_limits(const socket_fd& socket, const socket_address& where,
                          std::chrono::nanoseconds limit) {
  const int handle = platform_handle(socket);
  const bool limited = limit > std::chrono::nanoseconds::zero();
  if (!wakeable(socket) || (!limited && !handle_blocks(handle))) {
    const int result =
        limited ? thin::connect_endpoint_within(handle, where.data(), where.size(),
                                                platform_time(limit))
                : thin::connect_endpoint(handle, where.data(), where.size());
    return result == thin::failure ? thin::errno_() : 0;
  }
  check_deadline(socket, "Connect");
  if (start_connect(handle, where.data(), where.size()) == 0) {
    return 0;
  }
  if (const int number = thin::errno_(); number != EINPROGRESS) {
    return number;
  }
  // Without a limit of its own, the connect waits as the platform's blocking one does:
  // within the send limit, after which it goes on in the background (EINPROGRESS).
  const microseconds wait_limit = limited ? std::chrono::ceil<milliseconds>(limit)
                                          : platform_limit(socket, constants::so_sndtimeo);
  switch (wait_for(socket, static_cast<std::int16_t>(constants::pollout), wait_limit,
                   "Connect")) {
    case waited::ready:
      return connect_outcome(handle) == 0 ? 0 : thin::errno_();
    case waited::limit_passed:
      return limited ? constants::etimedout : EINPROGRESS;
    case waited::failed:
      break;
  }
  return thin::errno_();
}

}  // namespace detail

void set_deadline(socket_fd& socket, deadline_clock::time_point when) {
  const auto& state = detail::socket_access::state(socket);
  if (!state) {
    throw socket_error("Deadline needs a handle the library opened", EINVAL);
  }
  auto ticks = static_cast<std::int64_t>(when.time_since_epoch().count());
  if (ticks == detail::handle_state::no_deadline) {
    ++ticks;  // the earliest deadline there is, passed long ago
  }
  detail::change_deadline(*state, ticks);
}

void set_deadline(socket_fd& socket, std::chrono::nanoseconds from_now) {
  const auto now = deadline_clock::now();
  const auto room = deadline_clock::time_point::max() - now;
  const auto later = std::chrono::duration_cast<deadline_clock::duration>(from_now);
  if (later >= room) {
    set_deadline(socket, deadline_clock::time_point::max());
  } else if (later <= -now.time_since_epoch()) {
    set_deadline(socket, deadline_clock::time_point{});  // long passed
  } else {
    set_deadline(socket, now + later);
  }
}

void clear_deadline(socket_fd& socket) noexcept {
  if (const auto& state = detail::socket_access::state(socket)) {
    detail::change_deadline(*state, detail::handle_state::no_deadline);
  }
}

std::optional<deadline_clock::time_point> deadline(const socket_fd& socket) noexcept {
  if (const auto& state = detail::socket_access::state(socket)) {
    const std::int64_t ticks = state->deadline.load(std::memory_order_acquire);
    if (ticks != detail::handle_state::no_deadline) {
      return detail::as_time(ticks);
    }
  }
  return std::nullopt;
}

void await_ready(const socket_fd& socket, readiness what, std::string_view operation) {
  if (socket.fd < 0 || socket.handle_closed()) {
    throw connection_closed();
  }
  detail::check_deadline(socket, operation);  // before the limit is asked for
  const bool reading = what == readiness::readable;
  const auto limit =
      detail::platform_limit(socket, reading ? constants::so_rcvtimeo : constants::so_sndtimeo);
  const auto events = static_cast<std::int16_t>(reading ? constants::pollin : constants::pollout);
  std::string failure(operation);
  failure += " wait failed";
  detail::await(socket, events, limit, operation, failure);
}

}  // namespace sockets
