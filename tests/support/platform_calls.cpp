// The link-time wrappers behind support::platform_calls. Each __wrap_X is what the
// process's own code calls for X (ld --wrap=X); it writes the call down when a recorder
// exists, before the real call, so that the real call's errno reaches the caller intact.
#include "support/platform_calls.h"

#include <algorithm>
#include <atomic>
#include <mutex>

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

using support::note;

extern "C" {

int __real_socket(int domain, int type, int protocol);
int __real_bind(int fd, const sockaddr* name, socklen_t length);
int __real_listen(int fd, int backlog);
int __real_accept4(int fd, sockaddr* name, socklen_t* length, int flags);
int __real_connect(int fd, const sockaddr* name, socklen_t length);
int __real_shutdown(int fd, int how);
int __real_close(int fd);
ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
ssize_t __real_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                      socklen_t tolen);
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);
ssize_t __real_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                        socklen_t* fromlen);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* length);
int __real_getsockname(int fd, sockaddr* name, socklen_t* length);
int __real_getpeername(int fd, sockaddr* name, socklen_t* length);
int __real_poll(pollfd* fds, nfds_t nfds, int timeout);

int __wrap_socket(int domain, int type, int protocol) {
  note("socket", -1);
  return __real_socket(domain, type, protocol);
}
int __wrap_bind(int fd, const sockaddr* name, socklen_t length) {
  note("bind", fd, name, length);
  return __real_bind(fd, name, length);
}
int __wrap_listen(int fd, int backlog) {
  note("listen", fd);
  return __real_listen(fd, backlog);
}
int __wrap_accept4(int fd, sockaddr* name, socklen_t* length, int flags) {
  note("accept4", fd);
  return __real_accept4(fd, name, length, flags);
}
int __wrap_connect(int fd, const sockaddr* name, socklen_t length) {
  note("connect", fd, name, length);
  return __real_connect(fd, name, length);
}
int __wrap_shutdown(int fd, int how) {
  note("shutdown", fd);
  return __real_shutdown(fd, how);
}
int __wrap_close(int fd) {
  note("close", fd);
  return __real_close(fd);
}
ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
  note("send", fd);
  return __real_send(fd, buf, len, flags);
}
ssize_t __wrap_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                      socklen_t tolen) {
  note("sendto", fd, to, tolen);
  return __real_sendto(fd, buf, len, flags, to, tolen);
}
ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
  note("recv", fd);
  return __real_recv(fd, buf, len, flags);
}
ssize_t __wrap_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                        socklen_t* fromlen) {
  note("recvfrom", fd);
  return __real_recvfrom(fd, buf, len, flags, from, fromlen);
}
int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  note("setsockopt", fd);
  return __real_setsockopt(fd, level, name, value, length);
}
int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  note("getsockopt", fd);
  return __real_getsockopt(fd, level, name, value, length);
}
int __wrap_getsockname(int fd, sockaddr* name, socklen_t* length) {
  note("getsockname", fd);
  return __real_getsockname(fd, name, length);
}
int __wrap_getpeername(int fd, sockaddr* name, socklen_t* length) {
  note("getpeername", fd);
  return __real_getpeername(fd, name, length);
}
int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout) {
  note("poll", -1);
  return __real_poll(fds, nfds, timeout);
}

}  // extern "C"
