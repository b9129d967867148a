// The platform calls under the deadline's wait.
#include "thin_wait.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/windows_link.h"

namespace sockets::detail {

// The counter starts at zero, so a new handle is not readable until the first wake. EFD_NONBLOCK
// lets wake_cleared return at once when nothing was written. A failure gives -1, which wait_ready
// takes as no wake handle.
int make_wake_handle() noexcept {
  windows_link::start_up();
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wake(int wake_handle) noexcept {
  const std::uint64_t one = 1;
  // A full counter (never reached) is still readable: nothing is lost.
  while (::write(wake_handle, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

// One read returns the whole count and sets it to zero, so three wakes are cleared by a single
// call.
void wake_cleared(int wake_handle) noexcept {
  std::uint64_t value = 0;
  while (::read(wake_handle, &value, sizeof value) == -1 && errno == EINTR) {
  }
}

void wake_handle_closed(int wake_handle) noexcept { ::close(wake_handle); }

wait_outcome wait_ready(int fd, std::int16_t events, int wake_handle, int timeout_ms) noexcept {
  windows_link::start_up();
  ::pollfd entries[2] = {{fd, events, 0}, {wake_handle, POLLIN, 0}};
  const int ready = ::poll(entries, wake_handle >= 0 ? 2 : 1, timeout_ms);
  if (ready == -1) {
    return errno == EINTR ? wait_outcome::interrupted : wait_outcome::failed;
  }
  if (ready == 0) {
    return wait_outcome::timed_out;
  }
  // The socket is tested first, so it wins when both entries fired, and the wake stays in the
  // counter for a later wait. Poll also reports POLLERR, POLLHUP and POLLNVAL unasked, so ready
  // can mean that the next call will fail.
  if (entries[0].revents != 0) {
    return wait_outcome::ready;
  }
  return wait_outcome::woken;
}

int receive_now(int fd, void* into, int size) noexcept {
  return thin::recv(fd, into, size, MSG_DONTWAIT);
}

int send_now(int fd, const void* data, int size) noexcept {
  return thin::send(fd, data, size, MSG_DONTWAIT);
}

int start_connect(int fd, const thin::sockaddr* name, int namelen) noexcept {
  windows_link::start_up();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    return -1;
  }
  int result = ::connect(fd, reinterpret_cast<const ::sockaddr*>(name),
                         static_cast<socklen_t>(namelen));
  // Saved here because the fcntl that puts the flags back may overwrite errno.
  int number = errno;
  if (result == -1 && number == EINTR) {
    number = EINPROGRESS;  // a non-blocking connect goes on in the background after EINTR
  }
  ::fcntl(fd, F_SETFL, flags);
  errno = number;
  return result == 0 ? 0 : -1;
}

// Reading SO_ERROR also clears it, so a second call no longer reports the same failure.
int connect_outcome(int fd) noexcept {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) {
    return -1;
  }
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  return 0;
}

}  // namespace sockets::detail
