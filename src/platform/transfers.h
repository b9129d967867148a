// The platform's transfer calls, made here once for the whole library: send, sendto, recv
// and recvfrom with the platform layer's rules (the start-up, a closed handle refused, a
// negative length refused, MSG_NOSIGNAL on every send, an interrupted call made again).
// thin's send, recv, sendto and recvfrom are these; the socket core calls them inline, so
// that a character read one system call at a time pays for no call layer above the system
// call (each return through one more layer after a system call shows in those figures).
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>

#include "platform/call.h"
#include "sockets/thin.h"

namespace sockets::platform {

// A negative length would become a huge size_t, and the platform would move bytes far
// beyond the caller's buffer; it is refused before any call, as the platform refuses an
// invalid argument.
[[nodiscard]] inline bool negative_length(int len) noexcept {
  if (len < 0) [[unlikely]] {
    errno = EINVAL;
    return true;
  }
  return false;
}

// The platform's counts never exceed the int length asked for.
[[nodiscard]] inline int count_of(ssize_t n) noexcept { return static_cast<int>(n); }

[[nodiscard]] inline int send(int fd, const void* buf, int len, int flags) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  return count_of(handle_call(fd, [&] {
    return ::send(fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
  }));
}

[[nodiscard]] inline int send_to(int fd, const void* buf, int len, int flags,
                                 const thin::sockaddr* to, int tolen) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  return count_of(handle_call(fd, [&] {
    return ::sendto(fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL,
                    reinterpret_cast<const ::sockaddr*>(to), static_cast<socklen_t>(tolen));
  }));
}

[[nodiscard]] inline int receive(int fd, void* buf, int len, int flags) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  return count_of(
      handle_call(fd, [&] { return ::recv(fd, buf, static_cast<std::size_t>(len), flags); }));
}

// recvfrom; with from null the sender's endpoint is not asked for, and the platform then
// skips copying it out, which is a measurable part of a 1-byte receive.
[[nodiscard]] inline int receive_from(int fd, void* buf, int len, int flags, thin::sockaddr* from,
                                      int* fromlen) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  socklen_t length = fromlen != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
  const int received = count_of(handle_call(fd, [&] {
    return ::recvfrom(fd, buf, static_cast<std::size_t>(len), flags,
                      reinterpret_cast<::sockaddr*>(from), fromlen != nullptr ? &length : nullptr);
  }));
  if (received != thin::failure && fromlen != nullptr) {
    *fromlen = static_cast<int>(length);
  }
  return received;
}

}  // namespace sockets::platform
