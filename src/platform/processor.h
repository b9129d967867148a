// The processor call of the naming lock's spinning: a yield of the processor.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace sockets::platform {

// Gives the processor to another thread that is ready to run.
inline void yield_processor() noexcept {
#ifdef _WIN32
  (void)::SwitchToThread();
#else
  (void)::sched_yield();
#endif
}

}  // namespace sockets::platform
