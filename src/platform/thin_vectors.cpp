// The transfers the library supplies: c_read, c_write and the vector transfers.
#include "sockets/thin.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

namespace sockets::thin {

int c_read(int fildes, void* buf, int nbyte) noexcept { return recv(fildes, buf, nbyte, 0); }

int c_write(int fildes, const void* buf, int nbyte) noexcept {
  return send(fildes, buf, nbyte, 0);
}

namespace {

// One vector at a time; a short transfer goes on within the same vector.
template <typename Transfer>
int transfer_vectors(const iovec* iov, int iovcnt, Transfer transfer) noexcept {
  if (iovcnt < 0) {
    errno = EINVAL;  // as readv and writev refuse it
    return failure;
  }
  if (iov == nullptr) {
    return failure;
  }
  int total = 0;
  for (int v = 0; v < iovcnt; ++v) {
    auto* base = static_cast<std::byte*>(iov[v].iov_base);
    const std::size_t length = iov[v].iov_len;
    std::size_t progress = 0;
    while (progress < length) {
      // The count is an int: a transfer stops once it has moved 2147483647 bytes.
      const std::size_t room = static_cast<std::size_t>(std::numeric_limits<int>::max() - total);
      if (room == 0) {
        return total;
      }
      const int chunk = static_cast<int>(std::min(length - progress, room));
      const int moved = transfer(base + progress, chunk);
      if (moved < 0) {
        return total != 0 ? total : failure;
      }
      if (moved == 0) {
        return total;  // the peer has closed: nothing more will come
      }
      progress += static_cast<std::size_t>(moved);
      total += moved;
    }
  }
  return total;
}

}  // namespace

int c_readv(int fildes, const iovec* iov, int iovcnt) noexcept {
  return transfer_vectors(iov, iovcnt,
                          [fildes](std::byte* at, int n) { return recv(fildes, at, n, 0); });
}

int c_writev(int fildes, const iovec* iov, int iovcnt) noexcept {
  return transfer_vectors(iov, iovcnt,
                          [fildes](std::byte* at, int n) { return send(fildes, at, n, 0); });
}

}  // namespace sockets::thin
