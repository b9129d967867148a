// The platform service start-up, run once per process before the first platform call.
#include "sockets/windows_link.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#ifdef _WIN32
#include "platform/native.h"
#endif

namespace sockets::windows_link {

wsadata wsainfo;

namespace {

std::atomic<bool> service_started{false};

#ifdef _WIN32
// Winsock 2.2: what the library needs (getaddrinfo, IPv6, WSAPoll). A refusal
// (WSAVERNOTSUPPORTED, WSASYSNOTREADY) leaves the service unstarted: every platform call
// then fails with WSANOTINITIALISED, and started() says so.
void start_platform() noexcept {
  ::WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return;
  }
  if (data.wVersion != MAKEWORD(2, 2)) {
    ::WSACleanup();
    return;
  }
  wsainfo.wversion = data.wVersion;
  wsainfo.whighversion = data.wHighVersion;
  // The texts as far as both arrays hold them; the record's last byte stays its NUL.
  const auto copy = [](char* to, std::size_t room, const char* from, std::size_t length) {
    std::memcpy(to, from, std::min(room - 1, strnlen(from, length)));
  };
  copy(wsainfo.szdescription, sizeof wsainfo.szdescription, data.szDescription,
       sizeof data.szDescription);
  copy(wsainfo.szsystemstatus, sizeof wsainfo.szsystemstatus, data.szSystemStatus,
       sizeof data.szSystemStatus);
  wsainfo.imaxsockets = data.iMaxSockets;
  wsainfo.imaxudpdg = data.iMaxUdpDg;
  wsainfo.lpvendorinfo = data.lpVendorInfo;
  service_started.store(true, std::memory_order_release);
}
#else
// Linux has no socket service to start: the start-up succeeds without a call.
void start_platform() noexcept {
  wsainfo.wversion = 0x0101;
  wsainfo.whighversion = 0x0101;
  service_started.store(true, std::memory_order_release);
}
#endif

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
