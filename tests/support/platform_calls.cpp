// The socket calls behind support::platform_calls. This shared library defines them
// itself and comes before the C library in every test executable's search order, so the
// dynamic linker binds the calls of the executable and of the library under test (linked
// statically or shared) to these definitions. Each writes the call down when a recorder
// exists, then makes the call through the next definition in the search order (the C
// library's, or a sanitizer's) and runs nothing after it, so that its errno reaches the
// caller intact. A test executable may define some of these calls itself (to inject
// faults): its definitions come first, and reach these ones as their next definition.
//
// Under ThreadSanitizer these definitions run inside its interceptors, and inside those of
// blocking calls (poll, recv, ...) it does not see the locks taken (std::mutex, the guard of
// a function-local static), only atomic operations. So everything shared here is guarded
// by atomics alone.
#include "support/platform_calls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <dlfcn.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {
namespace {

// A lock made of an atomic flag (see above), held for a push_back or a copy at most.
class spin_lock {
public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

spin_lock record_mutex;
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

// The definition of the call name that comes after this library's in the search order,
// looked up once and kept in next. Two first callers may both look it up: they find the
// same.
template <typename Function>
Function* next_definition(std::atomic<Function*>& next, const char* name) {
  Function* found = next.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
    next.store(found, std::memory_order_release);
  }
  return found;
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
  static std::atomic<decltype(&socket)> next_socket{nullptr};
  auto* const next = next_definition(next_socket, "socket");
  note("socket", -1);
  return next(domain, type, protocol);
}
int bind(int fd, const sockaddr* name, socklen_t length) noexcept {
  static std::atomic<decltype(&bind)> next_bind{nullptr};
  auto* const next = next_definition(next_bind, "bind");
  note("bind", fd, name, length);
  return next(fd, name, length);
}
int listen(int fd, int backlog) noexcept {
  static std::atomic<decltype(&listen)> next_listen{nullptr};
  auto* const next = next_definition(next_listen, "listen");
  note("listen", fd);
  return next(fd, backlog);
}
int accept4(int fd, sockaddr* name, socklen_t* length, int flags) {
  static std::atomic<decltype(&accept4)> next_accept4{nullptr};
  auto* const next = next_definition(next_accept4, "accept4");
  note("accept4", fd);
  return next(fd, name, length, flags);
}
int connect(int fd, const sockaddr* name, socklen_t length) {
  static std::atomic<decltype(&connect)> next_connect{nullptr};
  auto* const next = next_definition(next_connect, "connect");
  note("connect", fd, name, length);
  return next(fd, name, length);
}
int shutdown(int fd, int how) noexcept {
  static std::atomic<decltype(&shutdown)> next_shutdown{nullptr};
  auto* const next = next_definition(next_shutdown, "shutdown");
  note("shutdown", fd);
  return next(fd, how);
}
int close(int fd) {
  static std::atomic<decltype(&close)> next_close{nullptr};
  auto* const next = next_definition(next_close, "close");
  note("close", fd);
  return next(fd);
}
ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static std::atomic<decltype(&send)> next_send{nullptr};
  auto* const next = next_definition(next_send, "send");
  note("send", fd);
  return next(fd, buf, len, flags);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
              socklen_t tolen) {
  static std::atomic<decltype(&sendto)> next_sendto{nullptr};
  auto* const next = next_definition(next_sendto, "sendto");
  note("sendto", fd, to, tolen);
  return next(fd, buf, len, flags, to, tolen);
}
ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static std::atomic<decltype(&recv)> next_recv{nullptr};
  auto* const next = next_definition(next_recv, "recv");
  note("recv", fd);
  return next(fd, buf, len, flags);
}
ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                socklen_t* fromlen) {
  static std::atomic<decltype(&recvfrom)> next_recvfrom{nullptr};
  auto* const next = next_definition(next_recvfrom, "recvfrom");
  note("recvfrom", fd);
  return next(fd, buf, len, flags, from, fromlen);
}
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  static std::atomic<decltype(&setsockopt)> next_setsockopt{nullptr};
  auto* const next = next_definition(next_setsockopt, "setsockopt");
  note("setsockopt", fd);
  return next(fd, level, name, value, length);
}
int getsockopt(int fd, int level, int name, void* value, socklen_t* length) noexcept {
  static std::atomic<decltype(&getsockopt)> next_getsockopt{nullptr};
  auto* const next = next_definition(next_getsockopt, "getsockopt");
  note("getsockopt", fd);
  return next(fd, level, name, value, length);
}
int getsockname(int fd, sockaddr* name, socklen_t* length) noexcept {
  static std::atomic<decltype(&getsockname)> next_getsockname{nullptr};
  auto* const next = next_definition(next_getsockname, "getsockname");
  note("getsockname", fd);
  return next(fd, name, length);
}
int getpeername(int fd, sockaddr* name, socklen_t* length) noexcept {
  static std::atomic<decltype(&getpeername)> next_getpeername{nullptr};
  auto* const next = next_definition(next_getpeername, "getpeername");
  note("getpeername", fd);
  return next(fd, name, length);
}
int poll(pollfd* fds, nfds_t nfds, int timeout) {
  // Spelt out: the attributes of poll's declaration cannot go into a template argument.
  static std::atomic<int (*)(pollfd*, nfds_t, int)> next_poll{nullptr};
  auto* const next = next_definition(next_poll, "poll");
  note("poll", -1);
  return next(fds, nfds, timeout);
}

}  // extern "C"
