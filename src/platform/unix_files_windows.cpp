// What Windows tells of Unix-domain sockets and their files: no table of the sockets bound
// to files, no permission bits of a socket file, no datagram receivers to probe. Each call
// is refused with EOPNOTSUPP (operation_not_supported).
#include "platform/unix_files.h"

#include <cerrno>

#include "platform/native.h"

namespace sockets::platform {

namespace {

int unsupported() noexcept {
  errno = library_errno::eopnotsupp;
  return -1;
}

}  // namespace

int socket_file_in_use(const thin::file_identity&) noexcept { return unsupported(); }

int bound_file_of(int, thin::file_identity*) noexcept { return unsupported(); }

int set_socket_file_mode(const char*, const thin::file_identity&, std::uint32_t) noexcept {
  return unsupported();
}

int set_mode_before_bind(int, std::uint32_t) noexcept { return unsupported(); }

int open_receiver_probe(const thin::sockaddr*, int) noexcept { return unsupported(); }

}  // namespace sockets::platform
