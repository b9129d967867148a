// The platform calls under the library's waits, behind the platform layer's one way into
// the platform (thin_call.h).
#include "platform/thin_wait.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/thin_call.h"

namespace sockets::detail {

// The counter starts at 0, so a new handle is not readable until wake adds to it. Being
// non-blocking matters to wake_cleared: its read of a counter that is already 0 fails with EAGAIN
// instead of holding up the thread.
int make_wake_handle() noexcept {
  return thin::platform_call([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
}

void wake(int wake_handle) noexcept {
  // An eventfd takes writes of eight bytes and adds the value to its counter. Three wakes before
  // the next wake_cleared make it 3 and one read takes it back to 0, so several wakes merge into
  // one.
  const std::uint64_t one = 1;
  // A counter that is full (never reached) is readable all the same: no wake is lost.
  (void)thin::handle_call(wake_handle, [&] { return ::write(wake_handle, &one, sizeof one); });
}

void wake_cleared(int wake_handle) noexcept {
  std::uint64_t value = 0;
  (void)thin::handle_call(wake_handle, [&] { return ::read(wake_handle, &value, sizeof value); });
}

// A close is not made again after EINTR: Linux has released the descriptor by then, and another
// thread may already have been given the same number.
void wake_handle_closed(int wake_handle) noexcept {
  (void)thin::handle_call<thin::interrupted::report>(wake_handle,
                                                     [&] { return ::close(wake_handle); });
}

int poll_beside(int fd, std::int16_t events, int wake_handle, int timeout_ms,
                bool& fd_ready) noexcept {
  ::pollfd entries[2] = {{fd, events, 0}, {wake_handle, POLLIN, 0}};
  const int ready = thin::handle_call<thin::interrupted::report>(fd, [&] {
    return ::poll(entries, wake_handle >= 0 ? 2 : 1, timeout_ms);
  });
  // The count may come from the wake handle alone, so fd's own entry decides. With only the wake
  // handle signalled, ready is 1 and fd_ready is false.
  fd_ready = ready > 0 && entries[0].revents != 0;
  return ready;
}

bool handle_blocks(int fd) noexcept {
  const int flags = thin::handle_call(fd, [&] { return ::fcntl(fd, F_GETFL); });
  return flags == -1 || (flags & O_NONBLOCK) == 0;
}

namespace {

// A call on fd, made again after EINTR when resume says so.
template <typename Call>
int interruptible(int fd, bool resume, Call call) noexcept {
  const auto result = resume ? thin::handle_call(fd, call)
                             : thin::handle_call<thin::interrupted::report>(fd, call);
  // The native calls return ssize_t. Their sizes come from an int, so a byte count fits in one
  // again.
  return static_cast<int>(result);
}

}  // namespace

int send_call(int fd, const void* data, int size, int flags, bool resume) noexcept {
  return interruptible(fd, resume, [&] {
    return ::send(fd, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL);
  });
}

int send_to_call(int fd, const void* data, int size, int flags, const thin::sockaddr* to,
                 int to_length, bool resume) noexcept {
  return interruptible(fd, resume, [&] {
    return ::sendto(fd, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL,
                    reinterpret_cast<const ::sockaddr*>(to), static_cast<socklen_t>(to_length));
  });
}

int receive_from_call(int fd, void* into, int size, int flags, thin::sockaddr* from,
                      int* from_length, bool resume) noexcept {
  // The length goes in and out through a socklen_t copy, so from_length must not be null. After a
  // failure the caller's value still holds the room it gave.
  socklen_t length = static_cast<socklen_t>(*from_length);
  const int received = interruptible(fd, resume, [&] {
    return ::recvfrom(fd, into, static_cast<std::size_t>(size), flags,
                      reinterpret_cast<::sockaddr*>(from), &length);
  });
  if (received != -1) {
    *from_length = static_cast<int>(length);
  }
  return received;
}

int install_handler(int number, signal_handler handler, bool& other_handler) noexcept {
  struct sigaction current {};
  if (::sigaction(number, nullptr, &current) == -1) {
    return -1;
  }
  // A handler set with SA_SIGINFO shares its storage with sa_handler, so the flag is tested as
  // well as the two values that stand for no handler.
  const bool runs_handler = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  other_handler = runs_handler && current.sa_handler != handler;
  // When handler is installed already this returns 0 without a second sigaction, so repeated calls
  // change nothing. A default or ignored action goes on to be replaced.
  if (other_handler || current.sa_handler == handler) {
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return ::sigaction(number, &action, nullptr);
}

int signal_thread(pthread_t thread, int number) noexcept { return ::pthread_kill(thread, number); }

int start_connect(int fd, const thin::sockaddr* name, int namelen) noexcept {
  return thin::handle_call<thin::interrupted::report>(fd, [&] {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
      return -1;
    }
    const int result = ::connect(fd, reinterpret_cast<const ::sockaddr*>(name), static_cast<socklen_t>(namelen));
    // A non-blocking connect goes on in the background after EINTR as after EINPROGRESS.
    const int number = result == -1 && errno == EINTR ? EINPROGRESS : errno;
    ::fcntl(fd, F_SETFL, flags);
    // The fcntl that puts the flags back may itself change errno, so the number of the connect is
    // kept before it and set again here.
    errno = number;
    return result == 0 ? 0 : -1;
  });
}

int connect_outcome(int fd) noexcept {
  int pending = 0;
  socklen_t length = sizeof pending;
  const auto ask = [&] { return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length); };
  if (thin::handle_call(fd, ask) == -1) {
    return -1;
  }
  // getsockopt succeeds even when the connection failed; the failure is in pending. Reading
  // SO_ERROR also clears it, so the outcome has to be taken from the first call.
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  return 0;
}

}  // namespace sockets::detail
