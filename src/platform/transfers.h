// The platform's transfer calls, made here once for the whole library: send, sendto, recv
// and recvfrom with the platform layer's rules (the start-up, a closed handle refused, a
// negative length refused, MSG_NOSIGNAL on every send, an interrupted call made again).
// thin's send, recv, sendto and recvfrom are these; the socket core calls them inline, so
// that a character read one system call at a time pays for no call layer above the system
// call (each return through one more layer after a system call shows in those figures).
#pragma once

#include <cerrno>
#include <algorithm>
#include <cstddef>

#ifdef _WIN32
#include "platform/native.h"
#include "sockets/constants.h"
#else
#include <sys/socket.h>
#endif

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

#ifdef _WIN32
// Winsock has no MSG_NOSIGNAL (it raises no signal) and no MSG_DONTWAIT: a call that must
// not block on a blocking handle sets it non-blocking for the call (FIONBIO) and back.
template <typename Transfer>
[[nodiscard]] inline int winsock_transfer(int fd, int flags, Transfer transfer) noexcept {
  const bool dontwait = (flags & constants::msg_dontwait) != 0 && !noted_nonblocking(fd);
  const int native_flags = native_message_flags(flags);
  return handle_call(fd, [&] {
    u_long on = 1;
    if (dontwait && ::ioctlsocket(to_socket(fd), FIONBIO, &on) == SOCKET_ERROR) {
      return -1;
    }
    const int moved = transfer(to_socket(fd), native_flags);
    // A blocking call that its limit (SO_RCVTIMEO, SO_SNDTIMEO) ended is WSAETIMEDOUT on
    // Winsock, EAGAIN on Linux: the library's is Linux's.
    if (moved == SOCKET_ERROR && ::WSAGetLastError() == WSAETIMEDOUT) {
      ::WSASetLastError(WSAEWOULDBLOCK);
    }
    if (dontwait) {
      const int number = ::WSAGetLastError();
      u_long off = 0;
      (void)::ioctlsocket(to_socket(fd), FIONBIO, &off);
      ::WSASetLastError(number);
    }
    return moved == SOCKET_ERROR ? -1 : moved;
  });
}

[[nodiscard]] inline int send(int fd, const void* buf, int len, int flags) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  return winsock_transfer(fd, flags, [&](SOCKET s, int native_flags) {
    return ::send(s, static_cast<const char*>(buf), len, native_flags);
  });
}

[[nodiscard]] inline int send_to(int fd, const void* buf, int len, int flags,
                                 const thin::sockaddr* to, int tolen) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  native_record record;
  const bool addressed = to != nullptr;
  if (addressed && !to_native_record(to, tolen, record)) {
    take_last_error();
    return thin::failure;
  }
  return winsock_transfer(fd, flags, [&](SOCKET s, int native_flags) {
    return ::sendto(s, static_cast<const char*>(buf), len, native_flags,
                    addressed ? record.data() : nullptr, addressed ? record.length : 0);
  });
}

[[nodiscard]] inline int receive(int fd, void* buf, int len, int flags) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  return winsock_transfer(fd, flags, [&](SOCKET s, int native_flags) {
    return ::recv(s, static_cast<char*>(buf), len, native_flags);
  });
}

// recvfrom; Winsock has no MSG_TRUNC: a datagram longer than the area fails with
// WSAEMSGSIZE (EMSGSIZE), its first len bytes in the area.
[[nodiscard]] inline int receive_from(int fd, void* buf, int len, int flags, thin::sockaddr* from,
                                      int* fromlen) noexcept {
  if (negative_length(len)) {
    return thin::failure;
  }
  int length = fromlen != nullptr ? *fromlen : 0;
  const int received = winsock_transfer(fd, flags, [&](SOCKET s, int native_flags) {
    return ::recvfrom(s, static_cast<char*>(buf), len, native_flags,
                      reinterpret_cast<::sockaddr*>(from), fromlen != nullptr ? &length : nullptr);
  });
  if (received != thin::failure && fromlen != nullptr) {
    to_library_record(from, std::min(length, *fromlen));
    *fromlen = length;
  }
  return received;
}
#else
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

#endif

}  // namespace sockets::platform
