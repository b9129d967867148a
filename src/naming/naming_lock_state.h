// The state behind naming_lock_type: a ticket lock whose waiters spin for their turn and,
// past a bound, sleep until unlock() hands it to them. Private to the library, except that
// its tests include it to see how many callers are queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sockets/naming.h"

namespace sockets::detail {

struct naming_lock_state {
  // A caller asleep in lock(), living on that caller's stack; listed under mutex.
  struct sleeper {
    std::condition_variable turn;
    std::uint64_t ticket = 0;
    bool nudged = false;  // under mutex: woken ahead of its turn, to spin for it
    sleeper* next = nullptr;
  };

  // Each caller draws the next ticket as it arrives; the holder is the one whose ticket
  // serving shows, and unlock() moves serving on to the next. So callers are admitted one
  // at a time in the order of their tickets, and no later arrival can overtake.
  alignas(64) std::atomic<std::uint64_t> next_ticket{0};
  alignas(64) std::atomic<std::uint64_t> serving{0};
  // How many callers sleep; unlock() takes mutex only when there are some.
  std::atomic<std::uint32_t> sleeping{0};
  mutable std::mutex mutex;
  sleeper* sleepers = nullptr;  // under mutex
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
    // serving first: it never passes the tickets drawn before it was read.
    const std::uint64_t serving = state->serving.load(std::memory_order_acquire);
    const std::uint64_t drawn = state->next_ticket.load(std::memory_order_acquire);
    return drawn > serving ? drawn - serving - 1 : 0;
  }
};

}  // namespace sockets::detail
