// The appending file through the C runtime's descriptors, in binary mode.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

namespace sockets::platform {

// The C runtime's calls leave their error in errno themselves, and Winsock plays no part:
// not through the socket calls' wrapper, which reads Winsock's error. A file on Windows has
// no permission bits: mode is not used, and the file is the user's as every file is.

int open_appending(const char* path, std::uint32_t) noexcept {
  return ::_open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

int append_all(int fd, const void* data, std::size_t size) noexcept {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const unsigned piece = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int written = ::_write(fd, at, piece);
    if (written == -1) {
      return -1;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

void close_appending(int fd) noexcept {
  if (fd >= 0) {
    (void)::_close(fd);
  }
}

}  // namespace sockets::platform
