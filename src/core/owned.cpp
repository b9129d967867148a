// The owning socket.
#include "sockets/owned.h"

#include <utility>

#include "sockets/thin.h"
#include "core/socket_access.h"

namespace sockets {

void detail::socket_access::transfer(socket_fd& target, socket_fd& source) noexcept {
  target.fd = std::exchange(source.fd, -1);
  target.shut_down = std::exchange(source.shut_down, shutdown_array{});
  target.buffer = std::move(source.buffer);
  source.buffer.reset();
  target.state_ = std::move(source.state_);
  source.state_.reset();
}

void detail::socket_access::reset(socket_fd& socket) noexcept {
  socket.fd = -1;
  socket.shut_down = shutdown_array{};
  socket.buffer.reset();
  socket.state_.reset();
}

void detail::socket_access::remove_bound_file(socket_fd& socket) noexcept {
  if (!socket.state_) {
    return;
  }
  std::optional<handle_state::bound_file> file;
  {
    const std::lock_guard<std::mutex> hold(socket.state_->file_lock);
    file.swap(socket.state_->file);
  }
  // Only the file this socket's bind made: another server may have put its own there since.
  thin::file_identity now{};
  if (file && thin::file_status(file->path.c_str(), &now) == thin::success && now.is_socket &&
      now.device == file->identity.device && now.inode == file->identity.inode) {
    thin::unlink(file->path.c_str());
  }
}

void detail::socket_access::end_handle(socket_fd& socket) noexcept {
  // The file goes first, so that no client finds it once the socket has stopped serving.
  remove_bound_file(socket);
  if (socket.fd < 0) {
    return;  // nothing held; a closed handle is shutdown's to leave alone
  }
  try {
    socket.socket_fd::shutdown(shutdown_type::both);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an end of life must not throw
  }
}

owned_socket::owned_socket(owned_socket&& other) noexcept {
  detail::socket_access::transfer(*this, other);
}

owned_socket& owned_socket::operator=(owned_socket&& other) noexcept {
  if (this != &other) {
    detail::socket_access::end_handle(*this);
    detail::socket_access::transfer(*this, other);
  }
  return *this;
}

owned_socket::~owned_socket() { detail::socket_access::end_handle(*this); }

void owned_socket::on_new_handle() noexcept { detail::socket_access::end_handle(*this); }

int owned_socket::release() noexcept {
  const int handle = detail::platform_handle(*this);
  detail::socket_access::reset(*this);
  return handle;
}

owned_descriptor& owned_descriptor::operator=(owned_descriptor&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

owned_descriptor::~owned_descriptor() { reset(); }

void owned_descriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    thin::closesocket(fd_);
  }
  fd_ = fd;
}

}  // namespace sockets
