// The programs' first step: descriptors 0, 1 and 2 are the console's, even when the
// parent started the program with one of them closed.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace programs {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the first
// socket would take the free number, and the program would read its own connection as
// console input or write console text onto the wire. Opened in order, so each open gets
// the number it fills (the platform gives the lowest free one). Call it before anything
// else opens a descriptor; a failure leaves the number closed, as it was.
inline void open_closed_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened > fd) {
        ::close(opened);  // fd was opened meanwhile, which is all that matters
      }
    }
  }
}

}  // namespace programs
