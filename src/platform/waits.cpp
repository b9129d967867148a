// The platform calls under the library's waits, through the platform layer's one way into
// the platform (call.h).
#include "platform/waits.h"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/call.h"

namespace sockets::platform {

// The monotonic clock is the one std::chrono::steady_clock reads on Linux.
static_assert(std::chrono::steady_clock::duration::period::den == 1'000'000'000);

int make_wake_handle() noexcept {
  return platform_call(
      [] { return ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); });
}

namespace {

void set_time(int wake_handle, int flags, const ::timespec& at) noexcept {
  const ::itimerspec value{{0, 0}, at};
  (void)handle_call(wake_handle,
                    [&] { return ::timerfd_settime(wake_handle, flags, &value, nullptr); });
}

}  // namespace

void wake(int wake_handle) noexcept { set_time(wake_handle, 0, {0, 1}); }

void set_wake_time(int wake_handle, std::int64_t ticks) noexcept {
  // Before the clock's first nanosecond is at once, as a time passed long ago.
  const std::int64_t at = ticks > 0 ? ticks : 1;
  set_time(wake_handle, TFD_TIMER_ABSTIME,
           {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)});
}

void wake_cleared(int wake_handle) noexcept {
  std::uint64_t expirations = 0;
  (void)handle_call(wake_handle,
                    [&] { return ::read(wake_handle, &expirations, sizeof expirations); });
}

void wake_handle_closed(int wake_handle) noexcept {
  (void)handle_call<interrupted::report>(wake_handle, [&] { return ::close(wake_handle); });
}

namespace {

// A thread's wake handle to close as the thread ends, kept as its specific value plus one
// (a value of null is none: the thread has none to close).
void close_kept(void* kept) noexcept {
  wake_handle_closed(static_cast<int>(reinterpret_cast<std::intptr_t>(kept) - 1));
}

}  // namespace

void close_at_thread_end(int wake_handle) noexcept {
  // A key of the process's own, made once; one of the first keys, whose values live in
  // the thread's own record, so that setting one allocates nothing.
  static pthread_key_t key{};
  static const bool made = ::pthread_key_create(&key, close_kept) == 0;
  if (made) {
    (void)::pthread_setspecific(key,
                                reinterpret_cast<void*>(std::intptr_t{wake_handle} + 1));
  }
}

int poll_beside(int fd, std::int16_t events, int wake_handle, int timeout_ms, wait_order,
                bool& fd_ready) noexcept {
  ::pollfd entries[2] = {{fd, events, 0}, {wake_handle, POLLIN, 0}};
  const int ready = handle_call<interrupted::report>(fd, [&] {
    return ::poll(entries, wake_handle >= 0 ? 2 : 1, timeout_ms);
  });
  fd_ready = ready > 0 && entries[0].revents != 0;
  return ready;
}

int poll_connects(thin::pollfd* fds, std::uint32_t nfds, int timeout_ms) noexcept {
  auto* const entries = reinterpret_cast<::pollfd*>(fds);
  for (std::uint32_t i = 0; i < nfds; ++i) {
    entries[i].events = entries[i].events == POLLIN ? POLLIN : POLLOUT;  // POLLIN: a lookup
    entries[i].revents = 0;
  }
  return platform_call<interrupted::report>(
      [&] { return ::poll(entries, static_cast<nfds_t>(nfds), timeout_ms); });
}

bool ready_now(int fd, std::int16_t events) noexcept {
  ::pollfd entry{fd, events, 0};
  return handle_call(fd, [&] { return ::poll(&entry, 1, 0); }) == 1;
}

bool is_nonblocking(int fd) noexcept {
  const int flags = handle_call(fd, [&] { return ::fcntl(fd, F_GETFL); });
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

std::chrono::microseconds platform_limit(int fd, int option) noexcept {
  ::timeval limit{};
  socklen_t length = sizeof limit;
  if (handle_call(fd, [&] { return ::getsockopt(fd, SOL_SOCKET, option, &limit, &length); }) ==
      -1) {
    return std::chrono::microseconds::zero();
  }
  return std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
}

}  // namespace sockets::platform
