// The platform calls of Unix-domain sockets: the platform's socket pair, messages with
// descriptors attached, and the file calls on socket files.
#include "sockets/thin.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/call.h"

namespace sockets::thin {

using platform::handle_call;
using platform::platform_call;

// As in thin.cpp, a record whose fields lay elsewhere would be read from the wrong bytes without
// any error at run time, so a mismatch stops the build.
static_assert(sizeof(sockaddr_un) == sizeof(::sockaddr_un));
static_assert(offsetof(sockaddr_un, sun_path) == offsetof(::sockaddr_un, sun_path));
static_assert(sizeof(ucred) == sizeof(::ucred));
static_assert(offsetof(ucred, uid) == offsetof(::ucred, uid));
static_assert(offsetof(ucred, gid) == offsetof(::ucred, gid));

namespace {

// The most descriptors one message carries (Linux's SCM_MAX_FD).
constexpr int max_rights = 253;

// Control data with room for max_rights descriptors, aligned as cmsghdr needs.
union rights_buffer {
  // On 64-bit Linux 253 descriptors are 1012 bytes; padded to 1016 and with the 16-byte header,
  // that makes 1032.
  char bytes[CMSG_SPACE(max_rights * sizeof(int))];
  ::cmsghdr align;
};

}  // namespace

int socketpair(int domain, int type, int protocol, two_int* filedes) noexcept {
  // Checked first because the call below dereferences filedes.
  if (filedes == nullptr) {
    errno = EINVAL;
    return failure;
  }
  // Close-on-exec is set in the same call, so no other thread can fork and exec between the
  // creation and the flag.
  return platform_call([&] { return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, *filedes); });
}

// Sends the bytes with the descriptors as one SCM_RIGHTS control message; with count 0 it is a
// plain send. The receiver gets duplicates, so the caller still owns its descriptors and closes
// them itself. On a Linux stream socket descriptors need at least one byte of data to travel with.
int send_rights(int fd, const void* buf, int len, const int* fds, int count,
                int send_flags) noexcept {
  // A negative len would turn into a huge size in the cast below, and a count above max_rights
  // would overrun the control buffer.
  if (len < 0 || count < 0 || count > max_rights || (count > 0 && fds == nullptr)) {
    errno = EINVAL;
    return failure;
  }
  ::iovec area{const_cast<void*>(buf), static_cast<std::size_t>(len)};
  ::msghdr message{};
  message.msg_iov = &area;
  message.msg_iovlen = 1;
  rights_buffer control{};
  if (count > 0) {
    const std::size_t size = static_cast<std::size_t>(count) * sizeof(int);
    message.msg_control = control.bytes;
    // The area's length includes the padding, cmsg_len does not: three descriptors on 64-bit Linux
    // give 32 here and 28 there. It must be set before CMSG_FIRSTHDR, which returns null for an
    // area too short for a header.
    message.msg_controllen = CMSG_SPACE(size);
    ::cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), fds, size);
  }
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
  // process.
  return static_cast<int>(handle_call(fd, [&] { return ::sendmsg(fd, &message, send_flags | MSG_NOSIGNAL); }));
}

// Hands over all the descriptors of a message or none. On success the caller owns the count
// descriptors in fds, unless flags has MSG_CTRUNC: then those numbers are closed already and must
// be neither used nor closed again. After a failure count is 0 and flags is not written.
int receive_rights(int fd, void* buf, int len, int recv_flags, int* fds, int room, int* count,
                   int* flags) noexcept {
  *count = 0;
  if (len < 0 || room < 0 || (room > 0 && fds == nullptr)) {
    errno = EINVAL;
    return failure;
  }
  if (room > max_rights) {
    room = max_rights;
  }
  ::iovec area{buf, static_cast<std::size_t>(len)};
  ::msghdr message{};
  message.msg_iov = &area;
  message.msg_iovlen = 1;
  rights_buffer control{};
  // Without a control area the kernel drops any attached descriptors and reports MSG_CTRUNC.
  if (room > 0) {
    message.msg_control = control.bytes;
    // For room 1 on 64-bit Linux this is 24 bytes, 16 of header and 8 of data, where two
    // descriptors fit.
    message.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(room) * sizeof(int));
  }
  const auto received = handle_call(
      fd, [&] { return ::recvmsg(fd, &message, recv_flags | MSG_CMSG_CLOEXEC); });
  if (received == -1) {
    return failure;
  }
  *flags = message.msg_flags;
  // Every descriptor that arrived is open in this process now: each is either handed to
  // the caller or closed here.
  bool too_many = (message.msg_flags & MSG_CTRUNC) != 0;
  int stored = 0;
  int beyond_room = 0;
  if (message.msg_controllen > 0) {
    for (::cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        continue;
      }
      // CMSG_LEN(0) is the header alone: a cmsg_len of 28 less 16 leaves 12 bytes, three
      // descriptors.
      const std::size_t bytes = header->cmsg_len - CMSG_LEN(0);
      const auto* data = CMSG_DATA(header);
      for (std::size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
        int arrived = -1;
        std::memcpy(&arrived, data + at, sizeof arrived);
        // The control area's alignment can leave room for one more than asked for.
        if (stored < room) {
          fds[stored++] = arrived;
        } else {
          too_many = true;
          ++beyond_room;
          closesocket(arrived);
        }
      }
    }
  }
  if (too_many) {
    // The closes may change errno, which the caller should find as the receive left it.
    const int saved = errno;
    for (int i = 0; i < stored; ++i) {
      closesocket(fds[i]);
    }
    errno = saved;
    // With room 3 and four arrived, 3 stored and 1 beyond give a count of 4. Descriptors the
    // kernel itself dropped are not in it.
    stored += beyond_room;  // how many arrived, every one closed now
    *flags |= MSG_CTRUNC;
  }
  *count = stored;
  return static_cast<int>(received);
}

int file_status(const char* path, file_identity* identity) noexcept {
  struct ::stat status {};
  // lstat looks at the path itself, so a symbolic link to a socket is not reported as a socket. On
  // failure identity is left as it was.
  if (platform_call([&] { return ::lstat(path, &status); }) == -1) {
    return failure;
  }
  identity->device = status.st_dev;
  identity->inode = status.st_ino;
  identity->is_socket = S_ISSOCK(status.st_mode);
  return success;
}

// Removes the name only; a socket bound to it stays open until its descriptor is closed.
int unlink(const char* path) noexcept {
  return platform_call([&] { return ::unlink(path); });
}

// Follows a symbolic link to its target, unlike file_status.
int chmod(const char* path, std::uint32_t mode) noexcept {
  return platform_call([&] { return ::chmod(path, static_cast<mode_t>(mode)); });
}

}  // namespace sockets::thin
