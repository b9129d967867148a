// The wake signal: the threads blocked in a platform call on a handle, known to the thread
// that changes the handle's deadline, which interrupts their calls.
#include "core/blocking_call.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "sockets/deadlines.h"
#include "sockets/errors.h"
#include "sockets/utils.h"
#include "platform/thin_wait.h"

namespace sockets {
namespace detail {

std::atomic<int> wake_signal_number{0};

struct blocked_thread {
  pthread_t thread = ::pthread_self();
  // The state of the handle whose call the thread is blocked in; null between calls.
  std::atomic<const handle_state*> on{nullptr};
  // The calls ended, so that a later call on the same handle is told from the one seen.
  std::atomic<std::uint64_t> calls{0};
};

namespace {

// The threads that have made a blocking call while there was a wake signal. Never
// destroyed: a thread may end after the process's static objects have gone.
struct thread_registry {
  std::mutex lock;
  std::vector<blocked_thread*> threads;  // guarded by lock
};

thread_registry& registry() {
  static auto* const all = new thread_registry;
  return *all;
}

// The calling thread's record, in the registry from its first blocking call to its end.
class registered_thread {
public:
  registered_thread() noexcept {
    try {
      thread_registry& all = registry();
      const std::lock_guard lock(all.lock);
      all.threads.push_back(&record_);
      known_ = true;
    } catch (const std::bad_alloc&) {
      known_ = false;
    }
  }
  registered_thread(const registered_thread&) = delete;
  registered_thread& operator=(const registered_thread&) = delete;
  ~registered_thread() {
    if (known_) {
      thread_registry& all = registry();
      const std::lock_guard lock(all.lock);
      all.threads.erase(std::find(all.threads.begin(), all.threads.end(), &record_));
    }
  }
  [[nodiscard]] blocked_thread* record() noexcept { return known_ ? &record_ : nullptr; }

private:
  blocked_thread record_;
  bool known_ = false;
};

thread_local registered_thread this_thread;

extern "C" void on_wake_signal(int /*number*/) {}

// How often, and how far apart, a thread still in the call seen is signalled again: a
// signal that arrives just before the call blocks is lost to it.
constexpr int most_rounds = 2000;
constexpr std::chrono::microseconds between_rounds{50};

}  // namespace

blocked_thread* enter_blocking_call(const handle_state& state) noexcept {
  blocked_thread* thread = this_thread.record();
  if (thread != nullptr) {
    thread->on.store(&state, std::memory_order_seq_cst);
  }
  return thread;
}

void leave_blocking_call(blocked_thread* thread) noexcept {
  thread->on.store(nullptr, std::memory_order_release);
  thread->calls.fetch_add(1, std::memory_order_release);
}

void interrupt_blocked_calls(const handle_state& state) noexcept {
  const int number = wake_signal_number.load(std::memory_order_relaxed);
  if (number == 0) {
    return;
  }
  struct target {
    blocked_thread* thread;
    std::uint64_t calls;
  };
  try {
    thread_registry& all = registry();
    const std::lock_guard lock(all.lock);  // no record ends while it is signalled
    std::vector<target> targets;
    for (blocked_thread* thread : all.threads) {
      if (thread->on.load(std::memory_order_seq_cst) == &state) {
        targets.push_back({thread, thread->calls.load(std::memory_order_acquire)});
      }
    }
    for (int round = 0; round < most_rounds && !targets.empty(); ++round) {
      std::erase_if(targets, [&](const target& t) {
        const bool same_call = t.thread->calls.load(std::memory_order_acquire) == t.calls &&
                               t.thread->on.load(std::memory_order_acquire) == &state;
        return !same_call || signal_thread(t.thread->thread, number) != 0;
      });
      if (!targets.empty()) {
        std::this_thread::sleep_for(between_rounds);
      }
    }
  } catch (const std::bad_alloc&) {
    // No room to list the threads: they are not interrupted, as without a wake signal.
  }
}

}  // namespace detail

void set_wake_signal(int number) {
  if (number < 0 || number >= NSIG || number == SIGKILL || number == SIGSTOP) {
    throw constraint_error("wake signal " + std::to_string(number) +
                           " is not a signal that a handler can take");
  }
  static std::mutex choice_lock;
  const std::lock_guard lock(choice_lock);
  if (number != 0) {
    bool other_handler = false;
    if (detail::install_handler(number, detail::on_wake_signal, other_handler) != 0) {
      utils::raise_with_message("Wake signal handler failed", true);
    }
    if (other_handler) {
      throw socket_error("Wake signal " + std::to_string(number) +
                             " already has a handler of the program's",
                         EBUSY);
    }
  }
  detail::wake_signal_number.store(number, std::memory_order_seq_cst);
}

int wake_signal() noexcept { return detail::wake_signal_number.load(std::memory_order_relaxed); }

}  // namespace sockets
