// The appending file over the platform's file calls.
#include "core/appending_file.h"

#include <cstring>
#include <string>

#include "platform/files.h"
#include "sockets/thin.h"

namespace sockets::detail {

appending_file::~appending_file() {
  if (fd_ >= 0) {
    platform::close_appending(fd_);
  }
}

int appending_file::open(const char* path, std::uint32_t mode) noexcept {
  const int fd = platform::open_appending(path, mode);
  if (fd < 0) {
    return thin::errno_();
  }
  const std::scoped_lock hold(lock_);
  if (fd_ >= 0) {
    platform::close_appending(fd_);
  }
  fd_ = fd;
  return 0;
}

bool appending_file::append_line(std::string_view line) noexcept {
  // A key log line is about 200 bytes; a longer one is written through a string.
  char room[512];
  const std::size_t size = line.size() + 1;
  std::string longer;
  char* whole = room;
  if (size > sizeof room) {
    try {
      longer.resize(size);
    } catch (...) {
      return false;
    }
    whole = longer.data();
  }
  std::memcpy(whole, line.data(), line.size());
  whole[line.size()] = '\n';
  const std::scoped_lock hold(lock_);
  return fd_ >= 0 && platform::append_all(fd_, whole, size) == 0;
}

}  // namespace sockets::detail
