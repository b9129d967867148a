// A platform transfer on a handle the library opened that may block: made without
// blocking while the handle has a deadline, and otherwise the platform's blocking call,
// which the wake signal (set_wake_signal), once the program has chosen one, may interrupt
// when another thread changes the handle's deadline.
#pragma once

#include <atomic>
#include <cstdint>

#include "sockets/constants.h"
#include "sockets/sockets.h"
#include "core/socket_access.h"

namespace sockets::detail {

// The wake signal's number; 0 while the program has chosen none.
extern std::atomic<int> wake_signal_number;

// A thread as the wake signal sees it (wake_signal.cpp).
struct blocked_thread;

// Marks the calling thread as blocked in a call on state's handle; null when the thread
// cannot be known (no memory for its record), and its call is then not interrupted.
[[nodiscard]] blocked_thread* enter_blocking_call(const handle_state& state) noexcept;
// Ends the mark.
void leave_blocking_call(blocked_thread* thread) noexcept;
// Interrupts, with the wake signal, each thread marked as blocked in a call on state's
// handle, again until it has left that call (within a bound, for a thread that blocks the
// signal). For a change of the deadline, after it is stored.
void interrupt_blocked_calls(const handle_state& state) noexcept;

// One platform transfer on socket. Made before the call; once the call has returned, the
// caller ends it with left(), or, on the receive path that counts every branch after the
// system call, with left() inside the one test of the outcome that it makes anyway
// (marked()). Nothing between the two may raise while marked(): the deadline's check
// raises only under a deadline, when the thread is never marked.
class blocking_call {
public:
  explicit blocking_call(const socket_fd& socket) noexcept {
    const auto& state = socket_access::state(socket);
    if (!state) {
      return;
    }
    by_deadline_ = state->deadline.load(std::memory_order_relaxed) != handle_state::no_deadline;
    if (!by_deadline_ && wake_signal_number.load(std::memory_order_relaxed) != 0) [[unlikely]] {
      thread_ = enter_blocking_call(*state);
      // The mark comes before this second look: a deadline set meanwhile is either seen
      // here, or its setter sees the mark and interrupts the call.
      by_deadline_ = state->deadline.load(std::memory_order_seq_cst) != handle_state::no_deadline;
    }
  }
  blocking_call(const blocking_call&) = delete;
  blocking_call& operator=(const blocking_call&) = delete;
  ~blocking_call() = default;

  // Whether the handle has a deadline: the call is then made without blocking.
  [[nodiscard]] bool by_deadline() const noexcept { return by_deadline_; }
  // The call's flags: constants::msg_dontwait under a deadline.
  [[nodiscard]] int flags() const noexcept { return by_deadline_ ? constants::msg_dontwait : 0; }
  // Whether an interrupted call is made again at once (false: it reports EINTR, and the
  // operation reads the deadline again before it calls again).
  [[nodiscard]] bool resume() const noexcept { return thread_ == nullptr; }
  // Whether the thread is marked as in the call (a wake signal was chosen).
  [[nodiscard]] bool marked() const noexcept { return thread_ != nullptr; }
  // Ends the mark, if any; the call has returned.
  void left() noexcept {
    if (thread_ != nullptr) {
      leave_blocking_call(thread_);
      thread_ = nullptr;
    }
  }

private:
  bool by_deadline_ = false;
  blocked_thread* thread_ = nullptr;
};

}  // namespace sockets::detail
