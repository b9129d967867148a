// A file that whole lines are appended to from any number of threads, for what the TLS
// library writes on a user's request (its key log). Private to the libraries.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/private_api.h"

namespace sockets::detail {

class SOCKETS_PRIVATE_API appending_file {
public:
  appending_file() = default;
  appending_file(const appending_file&) = delete;
  appending_file& operator=(const appending_file&) = delete;
  ~appending_file();

  // Opens path for appending, made with mode when it does not exist (see
  // platform::open_appending). 0, or the platform's error number (nothing open then).
  [[nodiscard]] int open(const char* path, std::uint32_t mode) noexcept;

  // Appends line and a line end, under a lock, so that the lines of two threads never mix
  // (and in one platform write, so that another writer of the file cannot come between
  // their bytes either). A write that fails loses that line only: false.
  bool append_line(std::string_view line) noexcept;

private:
  std::mutex lock_;
  int fd_ = -1;
};

}  // namespace sockets::detail
