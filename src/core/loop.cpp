// The one loop under every operation on a handle: the handle's rules, the library's wait
// with its wake handles, and the operations off the hot path (accept, connect).
#include "core/loop.h"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "core/time_limits.h"
#include "platform/call.h"
#include "platform/connects.h"
#include "platform/transfers.h"
#include "platform/waits.h"
#include "sockets/errors.h"
#include "sockets/thin.h"
#include "sockets/utils.h"

namespace sockets::detail {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

wait_clock::time_point as_time(std::int64_t ticks) noexcept {
  return wait_clock::time_point(wait_clock::duration(ticks));
}

// The handle's deadline, or none (time_point::max()).
wait_clock::time_point deadline_of(const handle_state* state) noexcept {
  if (state == nullptr) {
    return wait_clock::time_point::max();
  }
  const std::int64_t ticks = state->deadline.load(std::memory_order_acquire);
  return ticks == handle_state::no_deadline ? wait_clock::time_point::max() : as_time(ticks);
}

}  // namespace

// The wake handle of a thread, made at its first wait and closed when the thread ends, and
// the time it is set for. -1 when it cannot be made (no descriptor is left, say): it is
// asked for again at the next wait, and this one is made in turns of unwoken_turn, the
// deadline read again after each, so that a change of it still takes effect, if late.
// Trivially destroyed: the platform closes the handle at the thread's end, so that a
// thread's first wait registers no destructor, which would allocate on the thread.
struct thread_wake {
  int made() noexcept {
    if (handle < 0) {
      handle = platform::make_wake_handle();
      if (handle >= 0) {
        platform::close_at_thread_end(handle);
      }
    }
    return handle;
  }

  int handle = -1;
  // The deadline (steady_clock ticks) the handle is set to turn readable at; not_set when
  // it is set for no time (or one another thread's wake replaced). Written under the
  // waiters' lock of the handle the thread waits on, by it or by the thread that wakes it.
  static constexpr std::int64_t not_set = handle_state::no_deadline;
  std::atomic<std::int64_t> set_for{not_set};
};

namespace {

constinit thread_local thread_wake this_thread_wake;

constexpr milliseconds unwoken_turn{100};

}  // namespace

// A thread's wake in a handle's list of waiters, for the time of one wait.
struct wait_registration {
  wait_registration(handle_state* state, thread_wake* wake) : state_(state), wake_(wake) {
    if (state_ != nullptr) {
      const std::lock_guard lock(state_->waiters_lock);
      next_ = state_->waiters;
      if (next_ != nullptr) {
        next_->previous_ = this;
      }
      state_->waiters = this;
    }
  }
  wait_registration(const wait_registration&) = delete;
  wait_registration& operator=(const wait_registration&) = delete;
  ~wait_registration() {
    if (state_ != nullptr) {
      const std::lock_guard lock(state_->waiters_lock);
      (previous_ != nullptr ? previous_->next_ : state_->waiters) = next_;
      if (next_ != nullptr) {
        next_->previous_ = previous_;
      }
    }
  }

  handle_state* state_;
  thread_wake* wake_;
  wait_registration* previous_ = nullptr;  // under the waiters' lock
  wait_registration* next_ = nullptr;      // under the waiters' lock
};

namespace {

// The handle's deadline read, and the waiting thread's wake set to turn readable at it:
// under the waiters' lock, so that a change of the deadline from another thread, which
// wakes the waiters under the same lock, is either read here or comes after the wake's
// time is set (and so is not overwritten by it). Needs the lock only when the wake is not
// set for that deadline already.
wait_clock::time_point read_deadline(handle_state& state, thread_wake& wake) {
  const std::int64_t ticks = state.deadline.load(std::memory_order_seq_cst);
  if (ticks != handle_state::no_deadline && ticks == wake.set_for.load(std::memory_order_relaxed)) {
    return as_time(ticks);
  }
  const std::lock_guard lock(state.waiters_lock);
  const std::int64_t now_set = state.deadline.load(std::memory_order_seq_cst);
  if (now_set != handle_state::no_deadline &&
      now_set != wake.set_for.load(std::memory_order_relaxed)) {
    platform::set_wake_time(wake.handle, now_set);
    wake.set_for.store(now_set, std::memory_order_relaxed);
  }
  return now_set == handle_state::no_deadline ? wait_clock::time_point::max() : as_time(now_set);
}

// The value kept for a limit, or the one read from the platform (and kept) when unknown.
microseconds kept_limit(std::atomic<std::int64_t>& kept, int fd, int option) noexcept {
  std::int64_t value = kept.load(std::memory_order_relaxed);
  if (value == handle_state::unknown) {
    value = platform::platform_limit(fd, option).count();
    kept.store(value, std::memory_order_relaxed);
  }
  return microseconds(value);
}

}  // namespace

// ---- The handle's rules ----------------------------------------------------------------

void raise_closed() { throw connection_closed(); }

void raise_deadline(std::string_view operation) {
  std::string text(operation);
  text += " stopped at the deadline";
  throw timeout_error(text);
}

wait_clock::time_point check_deadline(const socket_fd& socket, std::string_view operation) {
  const wait_clock::time_point end = deadline_of(socket_access::state(socket).get());
  if (end == wait_clock::time_point::max()) {
    return {};
  }
  const wait_clock::time_point now = wait_clock::now();
  if (now >= end) {
    raise_deadline(operation);
  }
  return now;
}

microseconds known_limit(const socket_fd& socket, way direction) noexcept {
  const int option = direction == way::receive ? constants::so_rcvtimeo : constants::so_sndtimeo;
  handle_state* state = socket_access::state(socket).get();
  if (state == nullptr) {
    return platform::platform_limit(socket.fd, option);
  }
  return kept_limit(direction == way::receive ? state->receive_limit : state->send_limit,
                    platform_handle(socket), option);
}

bool made_nonblocking(const socket_fd& socket) noexcept {
  handle_state* state = socket_access::state(socket).get();
  if (state == nullptr) {
    return platform::is_nonblocking(socket.fd);
  }
  std::int8_t value = state->nonblocking.load(std::memory_order_relaxed);
  if (value == handle_state::unknown) {
    value = platform::is_nonblocking(platform_handle(socket)) ? 1 : 0;
    state->nonblocking.store(value, std::memory_order_relaxed);
  }
  return value == 1;
}

void forget_known(handle_state& state, bool all) noexcept {
  state.receive_limit.store(handle_state::unknown, std::memory_order_relaxed);
  state.send_limit.store(handle_state::unknown, std::memory_order_relaxed);
  if (all) {
    state.nonblocking.store(handle_state::unknown, std::memory_order_relaxed);
  }
}

// ---- The wait ----------------------------------------------------------------------

waited wait_for(const socket_fd& socket, wait_policy policy, std::int16_t events,
                const wait_bounds& bounds, int wait_fd) {
  handle_state* const state =
      policy == wait_policy::library ? socket_access::state(socket).get() : nullptr;
  // The wake is registered before the deadline is first read: a change of it made
  // meanwhile is either read below or wakes this wait.
  thread_wake* const wake =
      state != nullptr && this_thread_wake.made() >= 0 ? &this_thread_wake : nullptr;
  const wait_registration registered(wake != nullptr ? state : nullptr, wake);
  const int fd = wait_fd >= 0 ? wait_fd : platform_handle(socket);
  wait_clock::time_point now{};
  wait_clock::time_point limit_end = wait_clock::time_point::max();
  for (bool first = true;; first = false) {
    // Read so that the wake handle turns readable at the deadline: the poll then needs no
    // timer of its own for it.
    const wait_clock::time_point deadline =
        wake != nullptr ? read_deadline(*state, *wake) : deadline_of(state);
    // The clock only where a bound needs it.
    const bool bounded = bounds.limit > microseconds::zero() ||
                         deadline != wait_clock::time_point::max() ||
                         bounds.end != wait_clock::time_point::max();
    if (bounded) {
      now = wait_clock::now();
    }
    if (first && bounds.limit > microseconds::zero()) {
      limit_end = platform::later<wait_clock>(
          bounds.since != wait_clock::time_point{} ? bounds.since : now, bounds.limit);
    }
    // Of the three ends, the one that comes first decides, once it has passed.
    if (bounded) {
      if (now >= deadline && deadline <= limit_end && deadline <= bounds.end) {
        raise_deadline(bounds.operation);
      }
      if (now >= bounds.end && bounds.end <= limit_end) {
        raise_timeout(bounds.operation, bounds.end_limit);
      }
      if (now >= limit_end) {
        if (!bounds.limit_name.empty()) {
          raise_timeout(bounds.limit_name, bounds.limit);
        }
        return waited::limit_passed;
      }
    }
    // Until the first of the three, or until another thread changes the deadline. The wake
    // handle tells the deadline itself; the poll's own timer is for the other two, and for
    // the deadline without a wake handle (a poll waits at most an int of milliseconds, so
    // a longer rest takes more turns; one that a signal interrupts is made again for the
    // time left).
    const wait_clock::time_point timed =
        std::min({wake != nullptr ? wait_clock::time_point::max() : deadline, limit_end,
                  bounds.end});
    int timeout_ms = -1;
    if (timed != wait_clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(timed - now);
      timeout_ms = static_cast<int>(
          std::clamp<milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
    }
    if (state != nullptr && wake == nullptr &&
        (timeout_ms < 0 || timeout_ms > unwoken_turn.count())) {
      timeout_ms = static_cast<int>(unwoken_turn.count());
    }
    bool fd_ready = false;
    const int ready = platform::poll_beside(
        fd, events, wake != nullptr ? wake->handle : -1, timeout_ms,
        bounds.after_would_block ? platform::wait_order::after_would_block
                                 : platform::wait_order::before_any_call,
        fd_ready);
    if (ready < 0 && thin::errno_() != constants::eintr) {
      return waited::failed;
    }
    if (fd_ready) {
      return waited::ready;
    }
    if (ready > 0) {
      // Woken, or the deadline's time has come: the deadline is read again, and the wake set
      // for it again.
      platform::wake_cleared(wake->handle);
      const std::lock_guard lock(state->waiters_lock);
      wake->set_for.store(thread_wake::not_set, std::memory_order_relaxed);
    }
  }
}

void waits_changed(handle_state& state) noexcept {
  const std::lock_guard lock(state.waiters_lock);
  // Worked out under the lock from what the setters stored before it, so that of setters
  // on several threads the last one's answer holds.
  state.library_wait.store(
      state.deadline.load(std::memory_order_seq_cst) != handle_state::no_deadline ||
          state.wakeable.load(std::memory_order_seq_cst),
      std::memory_order_seq_cst);
  forget_known(state, true);
  for (const wait_registration* r = state.waiters; r != nullptr; r = r->next_) {
    thread_wake* const waiter = r->wake_;
    platform::wake(waiter->handle);
    // The wake replaced the time it was set for.
    waiter->set_for.store(thread_wake::not_set, std::memory_order_relaxed);
  }
}

// ---- The transfers -------------------------------------------------------------------

int transfer_failed(const socket_fd& socket, way direction) {
  const int number = thin::errno_();  // before the limit is asked for
  if (number == constants::eagain) {
    if (const microseconds limit = known_limit(socket, direction); limit.count() > 0) {
      raise_timeout(name_of(direction), limit);
    }
  }
  platform::set_last_error(number);
  return thin::failure;
}

bool operation_wait(const socket_fd& socket, const operation& op, wait_policy policy,
                    wait_clock::time_point since, const wait_target& target) {
  const wait_bounds bounds{.operation = op.named(),
                           .limit = known_limit(socket, target.direction),
                           .limit_name = name_of(target.direction),
                           .since = since,
                           .end = op.end,
                           .end_limit = op.end_limit,
                           .after_would_block = true};
  if (wait_for(socket, policy, events_of(target.direction), bounds, target.fd) !=
      waited::failed) {
    return true;
  }
  const int number = thin::errno_();
  if (refused_as_closed(socket, platform_handle(socket))) {
    raise_closed();  // closed by the library on another thread meanwhile
  }
  if (op.wait_failure.empty()) {
    platform::set_last_error(number);
    return false;
  }
  utils::raise_with_error_number(op.wait_failure, number);
}

int call_without_waiting(const socket_fd& socket, way direction, void* data,
                         std::size_t size) noexcept {
  const int handle = platform_handle(socket);
  const int length = size > static_cast<std::size_t>(std::numeric_limits<int>::max())
                         ? std::numeric_limits<int>::max()
                         : static_cast<int>(size);
  return direction == way::receive
             ? platform::receive(handle, data, length, constants::msg_dontwait)
             : platform::send(handle, data, length, constants::msg_dontwait);
}

// ---- The operations off the hot path -------------------------------------------------

int accept_handle(const socket_fd& socket) {
  const int handle = platform_handle(socket);
  if (handle >= 0 && setup_policy(socket) == wait_policy::library) {
    check_deadline(socket, "Accept");
    // A handle its owner made non-blocking is not waited for: its accept answers at once.
    if (!platform::is_nonblocking(handle)) {
      const wait_bounds bounds{.operation = "Accept",
                               .limit = platform::platform_limit(handle, constants::so_rcvtimeo)};
      switch (wait_for(socket, wait_policy::library, static_cast<std::int16_t>(constants::pollin),
                       bounds)) {
        case waited::ready:
          break;
        case waited::limit_passed:
          // What the platform's accept reports once its limit passes.
          platform::set_last_error(constants::eagain);
          return thin::failure;
        case waited::failed:
          return thin::failure;
      }
    }
  }
  return thin::accept(handle, nullptr, nullptr);
}

namespace {

// How long one turn of a Unix-domain connect to a full queue waits in the platform's
// connect, before the deadline is read again.
constexpr microseconds connect_turn{50'000};

// The Unix-domain connect whose listener's queue is full: the platform's blocking connect
// waits for room, in turns, within the send limit (its EAGAIN once it passes), the
// connect's own limit and the deadline.
int connect_in_turns(const socket_fd& socket, int handle, const socket_address& where,
                     wait_clock::time_point end, microseconds end_limit) {
  const wait_clock::time_point start = wait_clock::now();
  const microseconds send_limit = platform::platform_limit(handle, constants::so_sndtimeo);
  const wait_clock::time_point limit_end = send_limit > microseconds::zero()
                                               ? platform::later<wait_clock>(start, send_limit)
                                               : wait_clock::time_point::max();
  for (;;) {
    const wait_clock::time_point now = wait_clock::now();
    const wait_clock::time_point deadline = deadline_of(socket_access::state(socket).get());
    if (now >= deadline && deadline <= limit_end && deadline <= end) {
      raise_deadline("Connect");
    }
    if (now >= end && end <= limit_end) {
      raise_timeout("Connect", end_limit);
    }
    if (now >= limit_end) {
      return constants::eagain;
    }
    const auto left = std::chrono::ceil<microseconds>(std::min({deadline, limit_end, end}) - now);
    const microseconds turn = std::min(left, connect_turn);
    if (platform::connect_within_turn(handle, where.data(), where.size(), turn) == 0) {
      return 0;
    }
    if (const int number = thin::errno_(); number != constants::eagain) {
      return number;
    }
  }
}

}  // namespace

int connect_handle(const socket_fd& socket, const socket_address& where,
                   std::chrono::nanoseconds limit) {
  const int handle = platform_handle(socket);
  const bool limited = limit > std::chrono::nanoseconds::zero();
  if (setup_policy(socket) == wait_policy::platform) {
    if (!limited) {
      return thin::connect_endpoint(handle, where.data(), where.size()) == thin::failure
                 ? thin::errno_()
                 : 0;
    }
    if (thin::connect_endpoint_within(handle, where.data(), where.size(), platform_time(limit)) ==
        thin::failure) {
      const int number = thin::errno_();
      if (number == constants::etimedout) {
        raise_timeout("Connect", whole_milliseconds(limit));
      }
      return number;
    }
    return 0;
  }
  if (handle < 0) {
    return constants::ebadf;  // a closed handle, no call
  }
  check_deadline(socket, "Connect");
  const wait_clock::time_point end =
      limited ? platform::later<wait_clock>(wait_clock::now(), limit) : wait_clock::time_point::max();
  const microseconds end_limit = whole_milliseconds(limit);
  bool was_nonblocking = false;
  if (platform::start_connect(handle, where.data(), where.size(), true, was_nonblocking) == 0) {
    return 0;
  }
  const int number = thin::errno_();
  if (was_nonblocking && !limited) {
    return number;  // the owner's non-blocking handle: the platform's answer at once
  }
  if (number == constants::eagain && socket_access::state(socket)->local && !was_nonblocking) {
    return connect_in_turns(socket, handle, where, end, end_limit);
  }
  if (number != constants::einprogress) {
    return number;
  }
  // Without a limit of its own, the connect waits as the platform's blocking one does:
  // within the send limit, after which it goes on in the background (EINPROGRESS).
  const wait_bounds bounds{
      .operation = "Connect",
      .limit = limited ? microseconds::zero()
                       : platform::platform_limit(handle, constants::so_sndtimeo),
      .end = end,
      .end_limit = end_limit};
  switch (wait_for(socket, wait_policy::library, static_cast<std::int16_t>(constants::pollout),
                   bounds)) {
    case waited::ready:
      break;
    case waited::limit_passed:
      return constants::einprogress;
    case waited::failed:
      return thin::errno_();
  }
  int reset_after = 0;
  if (platform::connect_outcome(handle, 0, reset_after) != 0) {
    return thin::errno_();
  }
  if (reset_after != 0) {
    socket_access::state(socket)->reset_after_connect.store(reset_after,
                                                            std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace sockets::detail
