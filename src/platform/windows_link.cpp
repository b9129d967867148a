// The platform service start-up, run once per process before the first platform call.
#include "sockets/windows_link.h"

#include <atomic>

namespace sockets::windows_link {

wsadata wsainfo;

namespace {

std::atomic<bool> service_started{false};

// Linux has no socket service to start: the start-up succeeds without a call.
void start_platform() noexcept {
  wsainfo.wversion = 0x0101;
  wsainfo.whighversion = 0x0101;
  service_started.store(true, std::memory_order_release);
}

}  // namespace

void start_up() noexcept {
  // A function-local static: initialised once, by the first caller, while any other
  // caller waits for it.
  static const bool once = (start_platform(), true);
  (void)once;
}

bool started() noexcept { return service_started.load(std::memory_order_acquire); }

void socketpair() { throw function_unsupported_on_win32(); }

}  // namespace sockets::windows_link
