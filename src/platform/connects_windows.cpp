// Starting a connect without waiting and reading its outcome, on Winsock.
#include "platform/connects.h"

#include <cerrno>

#include "sockets/constants.h"
#include "platform/call.h"
#include "platform/native.h"

namespace sockets::platform {

int start_connect(int fd, const thin::sockaddr* name, int namelen, bool make_nonblocking,
                  bool& was_nonblocking) noexcept {
  was_nonblocking = !make_nonblocking || noted_nonblocking(fd);
  const int result = handle_call<interrupted::report>(fd, [&] {
    native_record record;
    if (!to_native_record(name, namelen, record)) {
      return -1;
    }
    if (!was_nonblocking && set_native_nonblocking(fd, true) == -1) {
      return -1;
    }
    const int outcome =
        ::connect(to_socket(fd), record.data(), record.length) == SOCKET_ERROR ? -1 : 0;
    const int number = ::WSAGetLastError();
    if (!was_nonblocking) {
      (void)set_native_nonblocking(fd, false);
    }
    ::WSASetLastError(number);
    return outcome;
  });
  // A non-blocking connect under way is WSAEWOULDBLOCK on Winsock, EINPROGRESS to the library.
  if (result == -1 && errno == constants::eagain) {
    errno = constants::einprogress;
  }
  return result;
}

int connect_outcome(int fd, std::int16_t revents, int& reset_after) noexcept {
  reset_after = 0;
  int pending = 0;
  // A closed handle is refused even where the outcome needs no call.
  if (handle_call(fd, [&] {
        if (revents == linux_pollout) {
          return 0;
        }
        int length = sizeof pending;
        return ::getsockopt(to_socket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                            &length) == SOCKET_ERROR
                   ? -1
                   : 0;
      }) == -1) {
    return -1;
  }
  if (pending == 0) {
    return 0;
  }
  if (pending == WSAECONNRESET || pending == WSAESHUTDOWN) {
    reset_after = library_error(pending);
    return 0;
  }
  // Winsock cannot dissolve a failed connect's association (no connect to AF_UNSPEC): the
  // socket is closed by its owner, as Windows asks of one whose connect failed.
  errno = library_error(pending);
  return -1;
}

int connect_within_turn(int fd, const thin::sockaddr* name, int namelen,
                        std::chrono::microseconds) noexcept {
  // Windows' AF_UNIX listener refuses a connect at once when its queue is full; there is
  // no blocking wait for room to bound.
  return handle_call<interrupted::report>(fd, [&] {
    native_record record;
    if (!to_native_record(name, namelen, record)) {
      return -1;
    }
    return ::connect(to_socket(fd), record.data(), record.length) == SOCKET_ERROR ? -1 : 0;
  });
}

}  // namespace sockets::platform
