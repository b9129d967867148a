// Starting a connect without waiting, reading its outcome, and a Unix-domain connect
// bounded by a turn.
#include "platform/connects.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/call.h"

namespace sockets::platform {

namespace {

const ::sockaddr* native(const thin::sockaddr* p) noexcept {
  return reinterpret_cast<const ::sockaddr*>(p);
}

// Dissolves the association a failed connect left (connect to AF_UNSPEC), keeping the
// caller's error number.
void dissolve(int fd) noexcept {
  const int saved = errno;
  const ::sockaddr none{AF_UNSPEC, {}};
  (void)handle_call<interrupted::report>(fd, [&] { return ::connect(fd, &none, sizeof none); });
  errno = saved;
}

}  // namespace

int start_connect(int fd, const thin::sockaddr* name, int namelen, bool make_nonblocking,
                  bool& was_nonblocking) noexcept {
  was_nonblocking = !make_nonblocking;
  return handle_call<interrupted::report>(fd, [&] {
    int flags = 0;
    if (make_nonblocking) {
      flags = ::fcntl(fd, F_GETFL);
      if (flags == -1) {
        return -1;
      }
      was_nonblocking = (flags & O_NONBLOCK) != 0;
      if (!was_nonblocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        return -1;
      }
    }
    const int result = ::connect(fd, native(name), static_cast<socklen_t>(namelen));
    // A non-blocking connect goes on in the background after EINTR as after EINPROGRESS.
    const int number = result == -1 && errno == EINTR ? EINPROGRESS : errno;
    if (make_nonblocking && !was_nonblocking) {
      ::fcntl(fd, F_SETFL, flags);
    }
    errno = number;
    return result == 0 ? 0 : -1;
  });
}

int connect_outcome(int fd, std::int16_t revents, int& reset_after) noexcept {
  reset_after = 0;
  int pending = 0;
  // A closed handle is refused even where the outcome needs no call.
  if (handle_call(fd, [&] {
        if (revents == POLLOUT) {
          return 0;
        }
        socklen_t length = sizeof pending;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
      }) == -1) {
    return -1;
  }
  if (pending == 0) {
    return 0;
  }
  // A reset (or a send side the reset shut) can only follow a connection that was made; a
  // connect that never got through is refused (ECONNREFUSED), unreachable or timed out.
  if (pending == ECONNRESET || pending == EPIPE) {
    reset_after = pending;
    return 0;
  }
  errno = pending;
  dissolve(fd);
  return -1;
}

int connect_within_turn(int fd, const thin::sockaddr* name, int namelen,
                        std::chrono::microseconds turn) noexcept {
  return handle_call<interrupted::report>(fd, [&] {
    ::timeval old{};
    socklen_t length = sizeof old;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &old, &length) == -1) {
      return -1;
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(turn);
    const ::timeval bound{static_cast<time_t>(seconds.count()),
                          static_cast<suseconds_t>((turn - seconds).count())};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == -1) {
      return -1;
    }
    const int result = ::connect(fd, native(name), static_cast<socklen_t>(namelen));
    // A signal ends the turn as its passing does: the queue is asked again at once.
    const int number = result == -1 && errno == EINTR ? EAGAIN : errno;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &old, sizeof old);
    errno = number;
    return result;
  });
}

}  // namespace sockets::platform
