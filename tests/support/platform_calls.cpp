// The socket calls behind support::platform_calls. This shared library defines them
// itself and comes before the C library in every test executable's search order, so the
// dynamic linker binds the calls of the executable and of the library under test (linked
// statically or shared) to these definitions. Each writes the call down when a recorder
// exists, then makes the call through the next definition in the search order (the C
// library's, or a sanitizer's) and runs nothing after it, so that its errno reaches the
// caller intact. A test executable may define some of these calls itself (to inject faults): its
// definitions come first, and reach these ones as their next definition.
#include "support/platform_calls.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <dlfcn.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {
namespace {

std::mutex record_mutex;
std::vector<platform_call> record;  // guarded by record_mutex
std::atomic<bool> recording{false};

std::string endpoint_text(const sockaddr* name, socklen_t length) {
  if (name == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
      name->sa_family != AF_INET) {
    return {};
  }
  sockaddr_in in{};
  std::copy_n(reinterpret_cast<const unsigned char*>(name), sizeof in,
              reinterpret_cast<unsigned char*>(&in));
  const auto* b = reinterpret_cast<const unsigned char*>(&in.sin_addr);
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
         std::to_string(b[3]) + ':' + std::to_string(ntohs(in.sin_port));
}

void note(const char* name, int fd, const sockaddr* address = nullptr, socklen_t length = 0) {
  if (!recording.load(std::memory_order_acquire)) {
    return;
  }
  platform_call call{name, fd, std::this_thread::get_id(), endpoint_text(address, length)};
  const std::lock_guard lock(record_mutex);
  record.push_back(std::move(call));
}

// The definition of the call name that comes after this library's in the search order.
template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

platform_calls::platform_calls() {
  clear();
  recording.store(true, std::memory_order_release);
}

platform_calls::~platform_calls() { recording.store(false, std::memory_order_release); }

std::vector<platform_call> platform_calls::calls() const {
  const std::lock_guard lock(record_mutex);
  return record;
}

std::size_t platform_calls::count(std::string_view name) const {
  const std::lock_guard lock(record_mutex);
  return static_cast<std::size_t>(
      std::count_if(record.begin(), record.end(), [&](const auto& c) { return c.name == name; }));
}

std::size_t platform_calls::count_on(int fd) const {
  const std::lock_guard lock(record_mutex);
  return static_cast<std::size_t>(
      std::count_if(record.begin(), record.end(), [&](const auto& c) { return c.fd == fd; }));
}

std::size_t platform_calls::total() const {
  const std::lock_guard lock(record_mutex);
  return record.size();
}

void platform_calls::clear() {
  const std::lock_guard lock(record_mutex);
  record.clear();
}

}  // namespace support

using support::next_definition;
using support::note;

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
  static auto* const next = next_definition<int(int, int, int)>("socket");
  note("socket", -1);
  return next(domain, type, protocol);
}
int bind(int fd, const sockaddr* name, socklen_t length) noexcept {
  static auto* const next = next_definition<int(int, const sockaddr*, socklen_t)>("bind");
  note("bind", fd, name, length);
  return next(fd, name, length);
}
int listen(int fd, int backlog) noexcept {
  static auto* const next = next_definition<int(int, int)>("listen");
  note("listen", fd);
  return next(fd, backlog);
}
int accept4(int fd, sockaddr* name, socklen_t* length, int flags) {
  static auto* const next = next_definition<int(int, sockaddr*, socklen_t*, int)>("accept4");
  note("accept4", fd);
  return next(fd, name, length, flags);
}
int connect(int fd, const sockaddr* name, socklen_t length) {
  static auto* const next = next_definition<int(int, const sockaddr*, socklen_t)>("connect");
  note("connect", fd, name, length);
  return next(fd, name, length);
}
int shutdown(int fd, int how) noexcept {
  static auto* const next = next_definition<int(int, int)>("shutdown");
  note("shutdown", fd);
  return next(fd, how);
}
int close(int fd) {
  static auto* const next = next_definition<int(int)>("close");
  note("close", fd);
  return next(fd);
}
ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static auto* const next = next_definition<ssize_t(int, const void*, size_t, int)>("send");
  note("send", fd);
  return next(fd, buf, len, flags);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
              socklen_t tolen) {
  static auto* const next = next_definition<ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  note("sendto", fd, to, tolen);
  return next(fd, buf, len, flags, to, tolen);
}
ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static auto* const next = next_definition<ssize_t(int, void*, size_t, int)>("recv");
  note("recv", fd);
  return next(fd, buf, len, flags);
}
ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                socklen_t* fromlen) {
  static auto* const next = next_definition<ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  note("recvfrom", fd);
  return next(fd, buf, len, flags, from, fromlen);
}
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  static auto* const next = next_definition<int(int, int, int, const void*, socklen_t)>("setsockopt");
  note("setsockopt", fd);
  return next(fd, level, name, value, length);
}
int getsockopt(int fd, int level, int name, void* value, socklen_t* length) noexcept {
  static auto* const next = next_definition<int(int, int, int, void*, socklen_t*)>("getsockopt");
  note("getsockopt", fd);
  return next(fd, level, name, value, length);
}
int getsockname(int fd, sockaddr* name, socklen_t* length) noexcept {
  static auto* const next = next_definition<int(int, sockaddr*, socklen_t*)>("getsockname");
  note("getsockname", fd);
  return next(fd, name, length);
}
int getpeername(int fd, sockaddr* name, socklen_t* length) noexcept {
  static auto* const next = next_definition<int(int, sockaddr*, socklen_t*)>("getpeername");
  note("getpeername", fd);
  return next(fd, name, length);
}
int poll(pollfd* fds, nfds_t nfds, int timeout) {
  static auto* const next = next_definition<int(pollfd*, nfds_t, int)>("poll");
  note("poll", -1);
  return next(fds, nfds, timeout);
}

}  // extern "C"
