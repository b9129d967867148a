// The platform calls on an ordinary file that the library writes on a user's request (a
// TLS key log): opened for appending only, written, closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sockets::platform {

// Opens the file at path for writing at its end only (every write lands at the end then,
// whatever another writer of the file has added), close-on-exec, made with the permission
// bits mode (less the umask) when it does not exist; an existing file keeps its own. The
// handle, or -1 with errno.
[[nodiscard]] int open_appending(const char* path, std::uint32_t mode) noexcept;

// Writes all size bytes at data to the appending handle fd, in one platform write unless
// the platform takes fewer. 0, or -1 with errno.
[[nodiscard]] int append_all(int fd, const void* data, std::size_t size) noexcept;

// Closes a handle of open_appending.
void close_appending(int fd) noexcept;

}  // namespace sockets::platform
