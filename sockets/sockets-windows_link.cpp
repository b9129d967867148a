// The platform service start-up, run once before main.
#include "sockets/sockets-windows_link.h"

namespace sockets::windows_link {

wsadata wsainfo;

namespace {

// Linux has no socket service to start: the start-up succeeds without a call, so
// wsavernotsupported is never raised here.
bool start_up() {
  wsainfo.wversion = 0x0101;
  wsainfo.whighversion = 0x0101;
  return true;
}

const bool service_started = start_up();

}  // namespace

bool started() noexcept { return service_started; }

void socketpair() { throw function_unsupported_on_win32(); }

}  // namespace sockets::windows_link
