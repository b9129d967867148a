// The owning socket.
#include "sockets/owned.h"

#include <utility>

#include "socket_access.h"

namespace sockets {

// Overwrites target without ending its handle, so a caller whose target may hold one calls
// end_handle first. source ends with fd -1, which makes its own end_handle do nothing.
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

// Leaves the fields as they are; the caller then overwrites or drops them.
void detail::socket_access::end_handle(socket_fd& socket) noexcept {
  if (socket.fd < 0 || (socket.shut_down.receive && socket.shut_down.send) ||
      socket.handle_closed()) {
    return;
  }
  try {
    // The qualified name calls socket_fd's own shutdown, never an override in a derived class.
    socket.socket_fd::shutdown(shutdown_type::both);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an end of life must not throw
  }
}

owned_socket::owned_socket(owned_socket&& other) noexcept {
  detail::socket_access::transfer(*this, other);
}

owned_socket& owned_socket::operator=(owned_socket&& other) noexcept {
  // Without this test a self-move would shut down its own socket and then drop its buffer and
  // state.
  if (this != &other) {
    detail::socket_access::end_handle(*this);
    detail::socket_access::transfer(*this, other);
  }
  return *this;
}

owned_socket::~owned_socket() { detail::socket_access::end_handle(*this); }

void owned_socket::on_new_handle() noexcept { detail::socket_access::end_handle(*this); }

int owned_socket::release() noexcept {
  // Read before the reset, which sets fd to -1 and drops the state. Afterwards the destructor
  // finds no handle to end, and the caller owns the one returned.
  const int handle = handle_closed() ? -1 : fd;
  detail::socket_access::reset(*this);
  return handle;
}

}  // namespace sockets
