// The platform calls of Unix-domain sockets on Windows, which has AF_UNIX stream sockets on
// paths and nothing more: no socket pair, no descriptor passing (operation_not_supported),
// and socket files that are reparse points, with no permission bits of their own.
#include "sockets/thin.h"

#include <cerrno>

#include "sockets/constants.h"
#include "platform/call.h"
#include "platform/native.h"

namespace sockets::thin {

using platform::library_errno::eopnotsupp;

namespace {

int unsupported() noexcept {
  windows_link::start_up();
  errno = eopnotsupp;
  return failure;
}

// The library's number for a failed Win32 file call.
int file_failure() noexcept {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = platform::library_errno::enoent;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = 13;  // EACCES
      break;
    default:
      errno = constants::einval;
      break;
  }
  return failure;
}

}  // namespace

int socketpair(int, int, int, two_int*) noexcept { return unsupported(); }

int send_rights(int, const void*, int, const int*, int, int) noexcept { return unsupported(); }

int receive_rights(int, void*, int, int, int*, int, int* count, int*) noexcept {
  *count = 0;
  return unsupported();
}

int file_status(const char* path, file_identity* identity) noexcept {
  // The file itself, not what a link (or the socket's reparse point) leads to.
  const HANDLE file = ::CreateFileA(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return file_failure();
  }
  ::BY_HANDLE_FILE_INFORMATION information{};
  const bool read = ::GetFileInformationByHandle(file, &information) != 0;
  ::CloseHandle(file);
  if (!read) {
    return file_failure();
  }
  identity->device = information.dwVolumeSerialNumber;
  identity->inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  // An AF_UNIX socket file is a reparse point of its own kind.
  identity->is_socket = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return success;
}

int unlink(const char* path) noexcept {
  return ::DeleteFileA(path) != 0 ? success : file_failure();
}

int chmod(const char*, std::uint32_t) noexcept { return unsupported(); }

}  // namespace sockets::thin
