// The platform socket service's start-up and the library's own, each run once per process.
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

std::atomic<bool> library_started{false};

#ifdef _WIN32
// Winsock 2.2: what the library needs (getaddrinfo, IPv6, WSAPoll), asked for apart from
// the service's start-up, since Winsock counts its start-ups and lets each ask for its own
// version. A refusal (WSAVERNOTSUPPORTED, WSASYSNOTREADY) leaves the library unstarted:
// every platform call then fails with WSANOTINITIALISED, and started() says so.
void start_platform() noexcept {
  ::WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return;
  }
  if (data.wVersion != MAKEWORD(2, 2)) {
    ::WSACleanup();
    return;
  }
  library_started.store(true, std::memory_order_release);
}

// The platform's answer, as far as the record's fields hold it; each text keeps its NUL.
void keep_answer(const ::WSADATA& data) noexcept {
  wsainfo.wversion = data.wVersion;
  wsainfo.whighversion = data.wHighVersion;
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
}
#else
// Linux has no socket service to start: the start-up succeeds without a call, with the
// record of the version that the interface keeps.
void keep_linux_answer() noexcept {
  wsainfo.wversion = 0x0101;
  wsainfo.whighversion = 0x0101;
}

void start_platform() noexcept {
  keep_linux_answer();
  library_started.store(true, std::memory_order_release);
}
#endif

}  // namespace

void start_up() noexcept {
  // A function-local static: initialised once, by the first caller, while any other
  // caller waits for it.
  static const bool once = (start_platform(), true);
  (void)once;
}

void start_service(std::uint16_t version) {
#ifdef _WIN32
  ::WSADATA data{};
  if (::WSAStartup(version, &data) != 0) {
    throw wsavernotsupported();
  }
  keep_answer(data);
#else
  (void)version;
  keep_linux_answer();
#endif
}

bool started() noexcept { return library_started.load(std::memory_order_acquire); }

void socketpair() { throw function_unsupported_on_win32(); }

}  // namespace sockets::windows_link
