// The kernel's table of Unix-domain sockets (NETLINK_SOCK_DIAG), the mode of a socket file
// set through a handle opened without following links, and the probe of a datagram
// receiver's queue.
#include "platform/unix_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/call.h"

namespace sockets::platform {

namespace {

// The kernel gives a file's device in its own encoding (major above bit 20), userland in
// glibc's: compared as major and minor.
bool same_device(std::uint32_t kernel_device, std::uint64_t device) noexcept {
  return (kernel_device >> 20) == major(device) && (kernel_device & 0xFFFFF) == minor(device);
}

// Whether h, with left bytes of the answer from it on, is a whole message (NLMSG_OK, its
// lengths compared in one signedness).
bool whole_message(const ::nlmsghdr* h, int left) noexcept {
  return left >= static_cast<int>(sizeof(::nlmsghdr)) && h->nlmsg_len >= sizeof(::nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// Calls found(socket inode, file device, file inode) for each Unix socket of the table that
// is bound to a file, until it returns true; only for the socket whose own inode is
// socket_inode when that is not 0. 1 when found said so, 0 when the table ended, -1 with
// errno when it could not be read.
template <typename Found>
int walk_socket_files(std::uint32_t socket_inode, Found found) noexcept {
  const int table = platform_call([] {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  });
  if (table == -1) {
    return -1;
  }
  struct {
    ::nlmsghdr header;
    ::unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | (socket_inode == 0 ? NLM_F_DUMP : 0);
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_ino = socket_inode;
  ask.request.udiag_cookie[0] = ~0U;  // INET_DIAG_NOCOOKIE: any socket of that inode
  ask.request.udiag_cookie[1] = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_VFS;
  ::sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int outcome = -1;
  if (platform_call([&] {
        return ::sendto(table, &ask, sizeof ask, 0, reinterpret_cast<::sockaddr*>(&kernel),
                        sizeof kernel);
      }) != -1) {
    alignas(::nlmsghdr) char answer[16384];
    for (bool more = true; more;) {
      const ssize_t length =
          platform_call([&] { return ::recv(table, answer, sizeof answer, 0); });
      if (length <= 0) {
        break;
      }
      int left = static_cast<int>(length);
      for (auto* h = reinterpret_cast<::nlmsghdr*>(answer); whole_message(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          outcome = 0;
          more = false;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* failure = static_cast<const ::nlmsgerr*>(NLMSG_DATA(h));
          errno = failure->error < 0 ? -failure->error : EIO;
          outcome = failure->error == 0 ? 0 : -1;
          more = false;
          break;
        }
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(::unix_diag_msg))) {
          continue;  // too short to be a socket's record
        }
        const auto* message = static_cast<const ::unix_diag_msg*>(NLMSG_DATA(h));
        int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (auto* a = reinterpret_cast<const ::rtattr*>(message + 1); RTA_OK(a, attributes);
             a = RTA_NEXT(a, attributes)) {
          if (a->rta_type != UNIX_DIAG_VFS) {
            continue;
          }
          ::unix_diag_vfs file{};
          std::memcpy(&file, RTA_DATA(a), sizeof file);
          if (found(message->udiag_ino, file.udiag_vfs_dev, file.udiag_vfs_ino)) {
            outcome = 1;
            more = false;
          }
        }
        if (!more) {
          break;
        }
        if (socket_inode != 0) {
          outcome = 0;  // a single answer, not a dump
          more = false;
          break;
        }
      }
    }
  }
  const int saved = errno;
  (void)handle_call<interrupted::report>(table, [&] { return ::close(table); });
  errno = saved;
  return outcome;
}

}  // namespace

int socket_file_in_use(const thin::file_identity& file) noexcept {
  return walk_socket_files(0, [&](std::uint32_t, std::uint32_t device, std::uint32_t inode) {
    return inode == file.inode && same_device(device, file.device);
  });
}

int bound_file_of(int fd, thin::file_identity* file) noexcept {
  struct ::stat own {};
  if (handle_call(fd, [&] { return ::fstat(fd, &own); }) == -1) {
    return -1;
  }
  const int outcome = walk_socket_files(
      static_cast<std::uint32_t>(own.st_ino),
      [&](std::uint32_t, std::uint32_t device, std::uint32_t inode) {
        file->device = makedev(device >> 20, device & 0xFFFFF);
        file->inode = inode;
        file->is_socket = true;
        return true;
      });
  if (outcome == 0) {
    errno = ENOENT;  // not bound to a file
  }
  return outcome == 1 ? 0 : -1;
}

int set_socket_file_mode(const char* path, const thin::file_identity& identity,
                         std::uint32_t mode) noexcept {
  const int file = platform_call([&] { return ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (file == -1) {
    return -1;
  }
  int result = -1;
  struct ::stat status {};
  if (platform_call([&] { return ::fstat(file, &status); }) == 0) {
    if (S_ISLNK(status.st_mode)) {
      errno = ELOOP;
    } else if (!S_ISSOCK(status.st_mode)) {
      errno = ENOTSOCK;
    } else if (status.st_dev != identity.device || status.st_ino != identity.inode) {
      errno = ESTALE;
    } else {
      // A file opened with O_PATH has no fchmod of its own; its name under /proc names
      // exactly that file, whatever has been put at the path since.
      char through[32] = "/proc/self/fd/";
      char digits[12];
      int n = 0;
      for (unsigned value = static_cast<unsigned>(file); n == 0 || value != 0; value /= 10) {
        digits[n++] = static_cast<char>('0' + value % 10);
      }
      std::size_t at = std::strlen(through);
      while (n > 0) {
        through[at++] = digits[--n];
      }
      through[at] = '\0';
      result = platform_call([&] { return ::chmod(through, static_cast<mode_t>(mode)); });
    }
  }
  const int saved = errno;
  (void)handle_call<interrupted::report>(file, [&] { return ::close(file); });
  errno = saved;
  return result;
}

int set_mode_before_bind(int fd, std::uint32_t mode) noexcept {
  return handle_call(fd, [&] { return ::fchmod(fd, static_cast<mode_t>(mode)); });
}

int open_receiver_probe(const thin::sockaddr* to, int tolen) noexcept {
  const int probe = platform_call(
      [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  if (probe == -1) {
    return -1;
  }
  if (platform_call<interrupted::report>([&] {
        return ::connect(probe, reinterpret_cast<const ::sockaddr*>(to),
                         static_cast<socklen_t>(tolen));
      }) == -1) {
    const int saved = errno;
    (void)::close(probe);
    errno = saved;
    return -1;
  }
  return probe;
}

}  // namespace sockets::platform
