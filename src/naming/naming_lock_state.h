// The state behind naming_lock_type: the mutex and the queue of waiting callers. Private to
// the library, except that its tests include it to see how many callers are queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sockets/naming.h"

namespace sockets::detail {

struct naming_lock_state {
  // A caller queued in lock(), living on that caller's stack.
  struct waiter {
    std::condition_variable turn;
    // Set by unlock() under mutex; read without it by a waiter that spins, which may then
    // return (and end this record) at once, so it is the last thing unlock() touches.
    std::atomic<bool> admitted{false};
    // Set under mutex once the caller is one of the first two in line; read by its spin,
    // which then goes on past the usual bound, since its turn is at most one lookup away.
    std::atomic<bool> near_turn{false};
    bool sleeping = false;  // under mutex: waits on turn, so unlock() must notify it
    bool nudged = false;    // under mutex: woken ahead of its turn, to spin for it
    int cpu = -1;           // under mutex: where the caller last ran
    waiter* next = nullptr;
  };

  mutable std::mutex mutex;
  bool locked = false;
  waiter* first = nullptr;
  waiter* last = nullptr;
  std::uint64_t queued = 0;
  // The CPU the holder last ran on (-1: unknown). A waiter on the same CPU does not spin:
  // the holder could only finish once the spinner gave up its time slice.
  std::atomic<int> holder_cpu{-1};
};

// The library's access to the private part of a naming_lock_type, which befriends it.
struct naming_lock_access {
  // The state of lock, made by the first caller (std::bad_alloc when there is no memory).
  [[nodiscard]] static naming_lock_state& state(naming::naming_lock_type& lock);

  // How many callers are queued in lock() behind the one whose turn it is. For tests that
  // check the order of admission; the answer may be stale as soon as it is returned.
  // Inline, so that a test compiles it itself, against the shared library too.
  [[nodiscard]] static std::uint64_t waiting(const naming::naming_lock_type& lock) {
    const naming_lock_state* state = lock.state_.load(std::memory_order_acquire);
    if (state == nullptr) {
      return 0;  // never locked
    }
    const std::lock_guard<std::mutex> guard(state->mutex);
    return state->queued;
  }
};

}  // namespace sockets::detail
