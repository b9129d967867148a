// The socket calls behind support::platform_calls. This shared library defines them
// itself and comes before the C library in every test executable's search order, so the
// dynamic linker binds the calls of the executable and of the library under test (linked
// statically or shared) to these definitions. Each writes the call down when a recorder
// exists, then makes the call through the next definition in the search order (the C
// library's, or a sanitizer's) and runs nothing after it, so that its errno reaches the
// caller intact. The faults of platform_calls.h act here too, between the note and the
// call: a failing call sets errno and returns without making the call.
//
// Under ThreadSanitizer these definitions run inside its interceptors, and inside those of
// blocking calls (poll, recv, ...) it does not see the locks taken (std::mutex, the guard of
// a function-local static), only atomic operations. So everything shared here is guarded
// by atomics alone.
#include "support/platform_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <netdb.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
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

// ---- Fault state (see platform_calls.h), atomics only -----------------------------------

// failing_call: the name (written before failing_errno is set, read after it is seen).
char failing_name[32] = {};
std::atomic<int> failing_errno{0};
std::atomic<int> failing_fd{-1};

// The error number the call name on fd is to fail with, or 0.
int injected(const char* name, int fd) {
  const int number = failing_errno.load(std::memory_order_acquire);
  if (number == 0 || std::strcmp(name, failing_name) != 0) {
    return 0;
  }
  const int only = failing_fd.load(std::memory_order_relaxed);
  return only < 0 || only == fd ? number : 0;
}

struct transfer_state {
  std::atomic<bool> armed{false};
  std::atomic<std::size_t> limit{0};
  std::atomic<int> fail_at{-1};
  std::atomic<int> fail_errno{0};
  spin_lock lock;
  std::vector<transfer_call> calls;  // guarded by lock
};
transfer_state send_fault;
transfer_state recv_fault;

transfer_state& state_of(transfer_fault::on call) {
  return call == transfer_fault::on::send ? send_fault : recv_fault;
}

// The length to pass on for this call of a transfer; -1 (errno set) when it is to fail.
long long transfer_length(transfer_state& fault, const void* buf, std::size_t len, int flags) {
  if (!fault.armed.load(std::memory_order_acquire)) {
    return static_cast<long long>(len);
  }
  std::size_t index = 0;
  {
    const std::lock_guard lock(fault.lock);
    index = fault.calls.size();
    fault.calls.push_back({buf, len, flags});
  }
  if (static_cast<int>(index) == fault.fail_at.load()) {
    errno = fault.fail_errno.load();
    return -1;
  }
  const std::size_t limit = fault.limit.load();
  return static_cast<long long>(limit != 0 ? std::min(len, limit) : len);
}

std::atomic<bool> stranger_armed{false};
std::atomic<int> stranger_fd{-1};
std::atomic<int> stranger_result{-1};

std::atomic<bool> poll_never_waits{false};
std::atomic<int> poll_late_ms{0};

std::atomic<void (*)(void*)> bind_step{nullptr};
std::atomic<void*> bind_step_context{nullptr};

std::atomic<int> lookups_now{0};
std::atomic<int> lookups_most{0};
std::atomic<int> lookups_made{0};

void note_most(std::atomic<int>& most, int now) {
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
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

failing_call::failing_call(std::string_view name, int error_number, int fd) {
  const std::size_t n = std::min(name.size(), sizeof failing_name - 1);
  std::copy_n(name.data(), n, failing_name);
  failing_name[n] = '\0';
  failing_fd.store(fd, std::memory_order_relaxed);
  failing_errno.store(error_number, std::memory_order_release);
}

failing_call::~failing_call() { failing_errno.store(0, std::memory_order_release); }

transfer_fault::transfer_fault(on call, std::size_t limit, int fail_at, int fail_errno)
    : call_(call) {
  transfer_state& fault = state_of(call);
  fault.limit.store(limit);
  fault.fail_at.store(fail_at);
  fault.fail_errno.store(fail_errno);
  {
    const std::lock_guard lock(fault.lock);
    fault.calls.clear();
  }
  fault.armed.store(true, std::memory_order_release);
}

transfer_fault::~transfer_fault() { state_of(call_).armed.store(false, std::memory_order_release); }

std::vector<transfer_call> transfer_fault::calls() const {
  transfer_state& fault = state_of(call_);
  const std::lock_guard lock(fault.lock);
  return fault.calls;
}

stranger_connects_first::stranger_connects_first() {
  stranger_fd.store(-1);
  stranger_result.store(-1);
  stranger_armed.store(true, std::memory_order_release);
}

stranger_connects_first::~stranger_connects_first() {
  stranger_armed.store(false, std::memory_order_release);
  const int fd = stranger_fd.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
}

int stranger_connects_first::fd() const { return stranger_fd.load(); }
int stranger_connects_first::result() const { return stranger_result.load(); }

polls_do_not_wait::polls_do_not_wait() { poll_never_waits.store(true, std::memory_order_release); }
polls_do_not_wait::~polls_do_not_wait() {
  poll_never_waits.store(false, std::memory_order_release);
}

polls_start_late::polls_start_late(std::chrono::milliseconds delay) {
  poll_late_ms.store(static_cast<int>(delay.count()), std::memory_order_release);
}
polls_start_late::~polls_start_late() { poll_late_ms.store(0, std::memory_order_release); }

after_bind::after_bind(void (*step)(void*), void* context) {
  bind_step_context.store(context, std::memory_order_relaxed);
  bind_step.store(step, std::memory_order_release);
}
after_bind::~after_bind() { bind_step.store(nullptr, std::memory_order_release); }

lookup_watch::lookup_watch() {
  lookups_made.store(0);
  lookups_most.store(0);
}
int lookup_watch::made() const { return lookups_made.load(); }
int lookup_watch::most_at_once() const { return lookups_most.load(); }

}  // namespace support

using support::injected;
using support::next_definition;
using support::note;

// Fails the call (errno set, result -1) when a failing_call names it.
#define SUPPORT_FAULT(name, fd)                     \
  if (const int number = injected(name, fd)) {      \
    errno = number;                                 \
    return -1;                                      \
  }

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
  static std::atomic<decltype(&socket)> next_socket{nullptr};
  auto* const next = next_definition(next_socket, "socket");
  note("socket", -1);
  SUPPORT_FAULT("socket", -1)
  return next(domain, type, protocol);
}
int bind(int fd, const sockaddr* name, socklen_t length) noexcept {
  static std::atomic<decltype(&bind)> next_bind{nullptr};
  auto* const next = next_definition(next_bind, "bind");
  note("bind", fd, name, length);
  SUPPORT_FAULT("bind", fd)
  const int result = next(fd, name, length);
  if (result == 0) {
    if (auto* step = support::bind_step.load(std::memory_order_acquire)) {
      const int saved = errno;
      step(support::bind_step_context.load(std::memory_order_relaxed));
      errno = saved;
    }
  }
  return result;
}
int listen(int fd, int backlog) noexcept {
  static std::atomic<decltype(&listen)> next_listen{nullptr};
  auto* const next = next_definition(next_listen, "listen");
  note("listen", fd);
  SUPPORT_FAULT("listen", fd)
  return next(fd, backlog);
}
int accept4(int fd, sockaddr* name, socklen_t* length, int flags) {
  static std::atomic<decltype(&accept4)> next_accept4{nullptr};
  auto* const next = next_definition(next_accept4, "accept4");
  note("accept4", fd);
  SUPPORT_FAULT("accept4", fd)
  return next(fd, name, length, flags);
}
int connect(int fd, const sockaddr* name, socklen_t length) {
  static std::atomic<decltype(&connect)> next_connect{nullptr};
  auto* const next = next_definition(next_connect, "connect");
  note("connect", fd, name, length);
  SUPPORT_FAULT("connect", fd)
  if (support::stranger_armed.exchange(false)) {
    const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    support::stranger_fd.store(stranger);
    support::stranger_result.store(next(stranger, name, length));
  }
  return next(fd, name, length);
}
int shutdown(int fd, int how) noexcept {
  static std::atomic<decltype(&shutdown)> next_shutdown{nullptr};
  auto* const next = next_definition(next_shutdown, "shutdown");
  note("shutdown", fd);
  SUPPORT_FAULT("shutdown", fd)
  return next(fd, how);
}
int close(int fd) {
  static std::atomic<decltype(&close)> next_close{nullptr};
  auto* const next = next_definition(next_close, "close");
  note("close", fd);
  SUPPORT_FAULT("close", fd)
  return next(fd);
}
ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static std::atomic<decltype(&send)> next_send{nullptr};
  auto* const next = next_definition(next_send, "send");
  note("send", fd);
  SUPPORT_FAULT("send", fd)
  const long long pass = support::transfer_length(support::send_fault, buf, len, flags);
  if (pass < 0) {
    return -1;
  }
  return next(fd, buf, static_cast<size_t>(pass), flags);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
              socklen_t tolen) {
  static std::atomic<decltype(&sendto)> next_sendto{nullptr};
  auto* const next = next_definition(next_sendto, "sendto");
  note("sendto", fd, to, tolen);
  SUPPORT_FAULT("sendto", fd)
  return next(fd, buf, len, flags, to, tolen);
}
ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static std::atomic<decltype(&recv)> next_recv{nullptr};
  auto* const next = next_definition(next_recv, "recv");
  note("recv", fd);
  SUPPORT_FAULT("recv", fd)
  const long long pass = support::transfer_length(support::recv_fault, buf, len, flags);
  if (pass < 0) {
    return -1;
  }
  return next(fd, buf, static_cast<size_t>(pass), flags);
}
ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                socklen_t* fromlen) {
  static std::atomic<decltype(&recvfrom)> next_recvfrom{nullptr};
  auto* const next = next_definition(next_recvfrom, "recvfrom");
  note("recvfrom", fd);
  SUPPORT_FAULT("recvfrom", fd)
  return next(fd, buf, len, flags, from, fromlen);
}
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  static std::atomic<decltype(&setsockopt)> next_setsockopt{nullptr};
  auto* const next = next_definition(next_setsockopt, "setsockopt");
  note("setsockopt", fd);
  SUPPORT_FAULT("setsockopt", fd)
  return next(fd, level, name, value, length);
}
int getsockopt(int fd, int level, int name, void* value, socklen_t* length) noexcept {
  static std::atomic<decltype(&getsockopt)> next_getsockopt{nullptr};
  auto* const next = next_definition(next_getsockopt, "getsockopt");
  note("getsockopt", fd);
  SUPPORT_FAULT("getsockopt", fd)
  return next(fd, level, name, value, length);
}
int getsockname(int fd, sockaddr* name, socklen_t* length) noexcept {
  static std::atomic<decltype(&getsockname)> next_getsockname{nullptr};
  auto* const next = next_definition(next_getsockname, "getsockname");
  note("getsockname", fd);
  SUPPORT_FAULT("getsockname", fd)
  return next(fd, name, length);
}
int getpeername(int fd, sockaddr* name, socklen_t* length) noexcept {
  static std::atomic<decltype(&getpeername)> next_getpeername{nullptr};
  auto* const next = next_definition(next_getpeername, "getpeername");
  note("getpeername", fd);
  SUPPORT_FAULT("getpeername", fd)
  return next(fd, name, length);
}
int poll(pollfd* fds, nfds_t nfds, int timeout) {
  // Spelt out: the attributes of poll's declaration cannot go into a template argument.
  static std::atomic<int (*)(pollfd*, nfds_t, int)> next_poll{nullptr};
  auto* const next = next_definition(next_poll, "poll");
  note("poll", -1);
  SUPPORT_FAULT("poll", -1)
  if (const int late = support::poll_late_ms.load(std::memory_order_acquire); late > 0) {
    const timespec pause{late / 1000, (late % 1000) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
  return next(fds, nfds, support::poll_never_waits.load() ? 0 : timeout);
}
// The lookups are not recorded. Those by name are counted; each can be failed on demand
// without reaching the name service.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                addrinfo** result) {
  static std::atomic<decltype(&getaddrinfo)> next_getaddrinfo{nullptr};
  auto* const next = next_definition(next_getaddrinfo, "getaddrinfo");
  if (const int number = injected("getaddrinfo", -1)) {
    return number;
  }
  return next(node, service, hints, result);
}
int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_length,
                char* service, socklen_t service_length, int flags) {
  static std::atomic<decltype(&getnameinfo)> next_getnameinfo{nullptr};
  auto* const next = next_definition(next_getnameinfo, "getnameinfo");
  if (const int number = injected("getnameinfo", -1)) {
    return number;
  }
  return next(address, length, host, host_length, service, service_length, flags);
}
int gethostbyaddr_r(const void* address, socklen_t length, int type, hostent* result_buf,
                    char* buf, size_t buflen, hostent** result, int* h_errnop) {
  static std::atomic<decltype(&gethostbyaddr_r)> next_lookup{nullptr};
  auto* const next = next_definition(next_lookup, "gethostbyaddr_r");
  if (const int number = injected("gethostbyaddr_r", -1)) {
    *result = nullptr;
    *h_errnop = number;
    return 0;
  }
  return next(address, length, type, result_buf, buf, buflen, result, h_errnop);
}
int gethostbyname_r(const char* name, hostent* result_buf, char* buf, size_t buflen,
                    hostent** result, int* h_errnop) {
  static std::atomic<decltype(&gethostbyname_r)> next_lookup{nullptr};
  auto* const next = next_definition(next_lookup, "gethostbyname_r");
  if (const int number = injected("gethostbyname_r", -1)) {
    *result = nullptr;
    *h_errnop = number;
    return 0;
  }
  support::lookups_made.fetch_add(1);
  support::note_most(support::lookups_most, support::lookups_now.fetch_add(1) + 1);
  const int status = next(name, result_buf, buf, buflen, result, h_errnop);
  support::lookups_now.fetch_sub(1);
  return status;
}

}  // extern "C"
