// The stream adapter over a TLS socket.
#include "sockets/tls/stream.h"

namespace sockets::tls {

stream_element_offset tls_stream_type::read(stream_element_array& item) {
  if (socket_ == nullptr) {
    return socket_stream_type::read(item);
  }
  receive(*socket_, item.bytes());
  return item.last();
}

void tls_stream_type::write(const stream_element_array& item) {
  if (socket_ == nullptr) {
    socket_stream_type::write(item);
    return;
  }
  socket_->send(item);
}

void tls_stream_type::initialize(const socket_fd& socket) {
  if (const auto* tls = dynamic_cast<const tls_socket*>(&socket); tls != nullptr) {
    // The stream reads and writes through the object it was given, which is not const.
    socket_ = const_cast<tls_socket*>(tls);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return;
  }
  socket_ = nullptr;
  socket_stream_type::initialize(socket);
}

}  // namespace sockets::tls
