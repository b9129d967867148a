// What the platform tells of Unix-domain sockets and their files: the kernel's own table
// of Unix sockets (which socket file is bound by a live socket), the mode of a socket file
// set in a way no link can redirect, and a probe of a datagram receiver's queue.
#pragma once

#include <cstdint>

#include "sockets/thin.h"

namespace sockets::platform {

// Whether the kernel's table of Unix sockets (sock_diag, this network namespace's) holds
// a socket bound to the file identity (the device and inode of a socket file): 1 yes, 0
// no, -1 when the table cannot be read (errno set).
[[nodiscard]] int socket_file_in_use(const thin::file_identity& file) noexcept;

// The identity of the file that the Unix-domain socket fd is bound to, from the kernel's
// table: 0 with *file filled, -1 when it cannot be told (errno set; no table, or the socket
// is not bound to a path).
[[nodiscard]] int bound_file_of(int fd, thin::file_identity* file) noexcept;

// Sets the permission bits of the socket file at path to mode (0..07777), when it is the
// file identity says: the file is opened without following a link (O_PATH, O_NOFOLLOW),
// checked to be that socket file, and changed through that open file, so that neither a
// link nor another file put at the path since is changed. 0, or -1 with errno (ELOOP or
// ENOTSOCK for a link or another kind of file, ESTALE for another socket file).
[[nodiscard]] int set_socket_file_mode(const char* path, const thin::file_identity& identity,
                                       std::uint32_t mode) noexcept;

// Sets the permission bits that the Unix-domain socket fd gives the file a later bind
// makes (the bind takes them less the process's umask): a file that starts no more
// permissive than mode. 0, or -1 with errno.
[[nodiscard]] int set_mode_before_bind(int fd, std::uint32_t mode) noexcept;

// A probe of the queue of the Unix-domain datagram receiver at the record to (tolen bytes):
// a new datagram socket connected to it, non-blocking and close-on-exec, whose poll for
// pollout waits until that receiver's queue has room (a poll of an unconnected sender says
// it is writable whatever the receiver holds). The handle, or -1 with errno; the caller
// closes it (thin::closesocket).
[[nodiscard]] int open_receiver_probe(const thin::sockaddr* to, int tolen) noexcept;

}  // namespace sockets::platform
