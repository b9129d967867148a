// Deadlines per handle, and the waits made under them.
#include "sockets/deadlines.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "sockets/constants.h"
#include "sockets/utils.h"
#include "deadline_wait.h"
#include "socket_access.h"
#include "socket_address.h"
#include "socket_receive.h"
#include "thin_wait.h"
#include "time_limits.h"

namespace sockets {
namespace detail {
namespace {

using clock = deadline_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The wake handle of the calling thread, made at its first wait under a deadline and
// closed when the thread ends. -1 when it cannot be made: the thread then waits without
// one, still bounded by the deadline it saw as the wait began.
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
  state.deadline.store(ticks, std::memory_order_release);
  const std::lock_guard lock(state.waiters_lock);
  for (const int wake_handle : state.waiters) {
    wake(wake_handle);
  }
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
    bool fd_ready = false;
    const int ready = wait_in_turns(std::min(end, limit_end), [&](int wait) {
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

stream_element_count receive_by_deadline(socket_fd& socket, std::span<stream_element> into) {
  for (;;) {
    check_deadline(socket, "Receive");
    const int received =
        receive_now(platform_handle(socket), into.data(), request_size(into.size()));
    if (received >= 0) {
      if (received == 0 && !is_datagram(socket)) {
        raise_receive_closed();  // the peer's orderly close
      }
      return received;
    }
    if (thin::errno_() != constants::eagain) {
      utils::raise_with_message("Receive error", true);
    }
    await(socket, static_cast<std::int16_t>(constants::pollin),
          platform_limit(socket, constants::so_rcvtimeo), "Receive", "Receive error");
  }
}

void send_by_deadline(socket_fd& socket, std::span<const stream_element> data) {
  const bool empty_datagram = data.empty() && is_datagram(socket);
  const stream_element* next = data.data();
  std::size_t rest = data.size();
  while (rest > 0 || empty_datagram) {
    check_deadline(socket, "Send");
    const int sent = send_now(platform_handle(socket), next, request_size(rest));
    if (sent > 0 || (sent == 0 && empty_datagram)) {
      if (empty_datagram) {
        return;
      }
      next += sent;
      rest -= static_cast<std::size_t>(sent);
      continue;
    }
    const int number = thin::errno_();
    if (sent < 0 && number == constants::eagain) {
      await(socket, static_cast<std::int16_t>(constants::pollout),
            platform_limit(socket, constants::so_sndtimeo), "Send", "Send failed");
      continue;
    }
    // The connection's end, as a blocking send reports it.
    if (sent < 0) {
      throw connection_closed(number);
    }
    throw connection_closed();
  }
}

void deadline_wait(const socket_fd& socket, std::int16_t events, int option,
                   std::string_view operation, std::string_view failure) {
  await(socket, events, platform_limit(socket, option), operation, failure);
}

void accept_wait(const socket_fd& socket) {
  await(socket, static_cast<std::int16_t>(constants::pollin), microseconds::zero(), "Accept",
        "Accept system call failed");
}

int connect_within_limits(const socket_fd& socket, const socket_address& where,
                          std::chrono::nanoseconds limit) {
  const int handle = platform_handle(socket);
  if (!deadline_set(socket)) {
    const int result =
        limit == std::chrono::nanoseconds::zero()
            ? thin::connect_endpoint(handle, where.data(), where.size())
            : thin::connect_endpoint_within(handle, where.data(), where.size(),
                                            platform_time(limit));
    return result == thin::failure ? thin::errno_() : 0;
  }
  check_deadline(socket, "Connect");
  if (start_connect(handle, where.data(), where.size()) == 0) {
    return 0;
  }
  if (const int number = thin::errno_(); number != EINPROGRESS) {
    return number;
  }
  switch (wait_for(socket, static_cast<std::int16_t>(constants::pollout),
                   std::chrono::ceil<milliseconds>(limit), "Connect")) {
    case waited::ready:
      return connect_outcome(handle) == 0 ? 0 : thin::errno_();
    case waited::limit_passed:
      return constants::etimedout;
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
