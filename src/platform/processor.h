// The processor calls of the naming lock's spinning: the processor the calling thread runs
// on, and a yield of it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace sockets::platform {

// The number of the processor the calling thread runs on now.
[[nodiscard]] inline int current_processor() noexcept {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessorNumber());
#else
  return ::sched_getcpu();
#endif
}

// Gives the processor to another thread that is ready to run.
inline void yield_processor() noexcept {
#ifdef _WIN32
  (void)::SwitchToThread();
#else
  (void)::sched_yield();
#endif
}

}  // namespace sockets::platform
