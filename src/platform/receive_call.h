// The platform receive of the character-at-a-time paths, defined here so that it inlines
// into them: with one system call per character, every further call layer between the
// library's function and the system call shows in the figures (each return after a system
// call costs a mispredicted branch on the machines measured).
//
// This is the one system call of the library made outside the platform layer (thin), the
// measured exception to its rule. It keeps that layer's rules itself: its caller runs the
// platform start-up first and passes no handle the library has closed (it raises
// connection_closed for one before), and an interrupted receive is made again here.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>

namespace sockets::detail {

// thin::recvfrom(fd, into, size, flags, nullptr, nullptr) without its call layer: one
// platform receive of at most size bytes (size >= 0), resumed after EINTR when resume
// says so; the count, or -1 with errno set. The caller has run windows_link::start_up()
// before (the platform layer's rule for every platform call).
[[nodiscard]] inline int receive_call(int fd, void* into, int size, int flags,
                                      bool resume) noexcept {
  for (;;) {
    const ssize_t received =
        ::recvfrom(fd, into, static_cast<std::size_t>(size), flags, nullptr, nullptr);
    if (received != -1 || errno != EINTR || !resume) {
      return static_cast<int>(received);
    }
  }
}

}  // namespace sockets::detail
