// The appending file through POSIX.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/call.h"

namespace sockets::platform {

int open_appending(const char* path, std::uint32_t mode) noexcept {
  return platform_call([&] {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                  static_cast<mode_t>(mode));
  });
}

int append_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = handle_call(fd, [&] { return ::write(fd, at, size); });
    if (written == -1) {
      return -1;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

void close_appending(int fd) noexcept {
  // A close that a signal interrupts has still released the handle (Linux): never again.
  (void)handle_call<interrupted::report>(fd, [&] { return ::close(fd); });
}

}  // namespace sockets::platform
