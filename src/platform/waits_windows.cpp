// The platform calls under the library's waits, on Winsock: select for the handle beside
// the thread's wake handle, a UDP socket of the library's own on loopback that is connected
// to itself (a wake is a byte sent to it), and the time the wake is set for kept here, as
// Windows has no timer handle a socket wait could watch.
#include "platform/waits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "sockets/constants.h"
#include "platform/call.h"
#include "platform/native.h"

namespace sockets::platform {

namespace {

using clock = std::chrono::steady_clock;

std::mutex wake_times_lock;
// The steady_clock ticks each wake handle is set to turn readable at.
std::unordered_map<int, std::int64_t> wake_times;

// The time wake_handle is set for, or none (the clock's last moment).
clock::time_point wake_time(int wake_handle) noexcept {
  if (wake_handle < 0) {
    return clock::time_point::max();
  }
  const std::lock_guard lock(wake_times_lock);
  const auto found = wake_times.find(wake_handle);
  return found == wake_times.end() ? clock::time_point::max()
                                   : clock::time_point(clock::duration(found->second));
}

::timeval timeval_of(int timeout_ms) noexcept {
  return ::timeval{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
}

// Whether s is a stream socket that neither listens nor is connected. Linux's poll reports
// one at once (POLLHUP), so that its accept or receive fails (EINVAL, ENOTCONN); select
// never reports it, and a wait for it would never end.
bool stream_without_peer(SOCKET s) noexcept {
  ::sockaddr_storage peer{};
  int length = sizeof peer;
  if (::getpeername(s, reinterpret_cast<::sockaddr*>(&peer), &length) == 0 ||
      ::WSAGetLastError() != WSAENOTCONN) {
    return false;
  }
  BOOL listening = FALSE;
  int type = 0;
  int listening_length = sizeof listening;
  int type_length = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                      &listening_length) == 0 &&
         !listening &&
         ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &type_length) ==
             0 &&
         type == SOCK_STREAM;
}

}  // namespace

int make_wake_handle() noexcept {
  return platform_call([] {
    const int fd = from_socket(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (fd < 0) {
      return -1;
    }
    ::sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    const SOCKET s = to_socket(fd);
    if (::bind(s, reinterpret_cast<::sockaddr*>(&self), sizeof self) == SOCKET_ERROR ||
        ::getsockname(s, reinterpret_cast<::sockaddr*>(&self), &length) == SOCKET_ERROR ||
        ::connect(s, reinterpret_cast<::sockaddr*>(&self), sizeof self) == SOCKET_ERROR ||
        set_native_nonblocking(fd, true) == -1) {
      const int saved = ::WSAGetLastError();
      ::closesocket(s);
      ::WSASetLastError(saved);
      return -1;
    }
    return fd;
  });
}

void wake(int wake_handle) noexcept {
  const char byte = 1;
  // A full queue is woken already.
  (void)handle_call(wake_handle, [&] {
    return ::send(to_socket(wake_handle), &byte, 1, 0) == SOCKET_ERROR ? -1 : 0;
  });
}

void set_wake_time(int wake_handle, std::int64_t ticks) noexcept {
  try {
    const std::lock_guard lock(wake_times_lock);
    wake_times[wake_handle] = ticks;
  } catch (...) {
    // Without memory for it the deadline is still read after every turn of the wait.
  }
}

void wake_cleared(int wake_handle) noexcept {
  {
    const std::lock_guard lock(wake_times_lock);
    wake_times.erase(wake_handle);
  }
  char bytes[64];
  while (handle_call(wake_handle, [&] {
           return ::recv(to_socket(wake_handle), bytes, sizeof bytes, 0) == SOCKET_ERROR ? -1 : 0;
         }) == 0) {
  }
}

void wake_handle_closed(int wake_handle) noexcept {
  {
    const std::lock_guard lock(wake_times_lock);
    wake_times.erase(wake_handle);
  }
  note_nonblocking(wake_handle, false);
  (void)handle_call(wake_handle,
                    [&] { return ::closesocket(to_socket(wake_handle)) == SOCKET_ERROR ? -1 : 0; });
}

void close_at_thread_end(int wake_handle) noexcept {
  // Here a thread_local destructor does it: the allocator has no arena per thread to spare.
  struct closer {
    closer() = default;
    closer(const closer&) = delete;
    closer& operator=(const closer&) = delete;
    ~closer() {
      if (handle >= 0) {
        wake_handle_closed(handle);
      }
    }
    int handle = -1;
  };
  thread_local closer at_end;
  at_end.handle = wake_handle;
}

int poll_beside(int fd, std::int16_t events, int wake_handle, int timeout_ms, wait_order order,
                bool& fd_ready) noexcept {
  fd_ready = false;
  // The wake's time shortens the wait; once it has come the wake handle counts as readable.
  const clock::time_point woken_at = wake_time(wake_handle);
  if (woken_at != clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(woken_at - clock::now());
    const int until = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
    timeout_ms = timeout_ms < 0 ? until : std::min(timeout_ms, until);
  }
  return handle_call(fd, [&] {
    ::fd_set readable;
    ::fd_set writable;
    ::fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    const SOCKET s = to_socket(fd);
    if ((events & constants::pollin) != 0) {
      if (order == wait_order::before_any_call && stream_without_peer(s)) {
        fd_ready = true;
        return 1;
      }
      FD_SET(s, &readable);
    }
    if ((events & constants::pollout) != 0) {
      FD_SET(s, &writable);
      FD_SET(s, &failed);  // a connect that failed
    }
    if (wake_handle >= 0) {
      FD_SET(to_socket(wake_handle), &readable);
    }
    ::timeval limit = timeval_of(std::max(timeout_ms, 0));
    const int ready = ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
      return -1;
    }
    fd_ready = FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed);
    if (ready == 0 && woken_at != clock::time_point::max() && clock::now() >= woken_at) {
      return 1;  // the wake's time has come
    }
    return ready;
  });
}

bool ready_now(int fd, std::int16_t events) noexcept {
  bool ready = false;
  return poll_beside(fd, events, -1, 0, wait_order::before_any_call, ready) > 0 && ready;
}

bool is_nonblocking(int fd) noexcept { return noted_nonblocking(fd); }

std::chrono::microseconds platform_limit(int fd, int option) noexcept {
  DWORD limit = 0;
  int length = sizeof limit;
  const int native = option == constants::so_rcvtimeo ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (handle_call(fd, [&] {
        return ::getsockopt(to_socket(fd), SOL_SOCKET, native, reinterpret_cast<char*>(&limit),
                            &length) == SOCKET_ERROR
                   ? -1
                   : 0;
      }) == -1) {
    return std::chrono::microseconds::zero();
  }
  return std::chrono::milliseconds(limit);
}

int poll_connects(thin::pollfd* fds, std::uint32_t nfds, int timeout_ms) noexcept {
  if (nfds > FD_SETSIZE || (fds == nullptr && nfds > 0)) {
    errno = constants::einval;
    return -1;
  }
  return platform_call([&] {
    ::fd_set readable;
    ::fd_set writable;
    ::fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (std::uint32_t i = 0; i < nfds; ++i) {
      fds[i].revents = 0;
      if (fds[i].events == constants::pollin) {
        FD_SET(to_socket(fds[i].fd), &readable);  // a lookup's wake handle
        continue;
      }
      fds[i].events = constants::pollout;
      FD_SET(to_socket(fds[i].fd), &writable);
      FD_SET(to_socket(fds[i].fd), &failed);  // a connect that failed: WSAPoll misses some
    }
    ::timeval limit = timeval_of(std::max(timeout_ms, 0));
    const int ready =
        ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
      return -1;
    }
    int entries = 0;
    for (std::uint32_t i = 0; i < nfds; ++i) {
      const SOCKET s = to_socket(fds[i].fd);
      if (fds[i].events == constants::pollin) {
        fds[i].revents = FD_ISSET(s, &readable) ? constants::pollin : 0;
      } else if (FD_ISSET(s, &failed)) {
        fds[i].revents = linux_pollout | linux_pollerr;
      } else if (FD_ISSET(s, &writable)) {
        fds[i].revents = linux_pollout;
      }
      entries += fds[i].revents != 0 ? 1 : 0;
    }
    return entries;
  });
}

}  // namespace sockets::platform
