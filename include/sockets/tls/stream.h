/// The stream adapter over a TLS socket.
/// @file
#pragma once

#include "sockets/stream_io.h"
#include "sockets/tls/export.h"
#include "sockets/tls/socket.h"

namespace sockets::tls {

/// A socket_stream_type whose reads and writes go through a tls_socket's own receive and
/// send, so that the typed values (write_integer, output_string, input_string, ...) travel
/// through TLS. socket_stream_type itself binds to a plain copy of a descriptor, which
/// would bypass TLS. The stream refers to the tls_socket, which must outlive its use; it
/// never shuts down or closes the connection.
class SOCKETS_TLS_API tls_stream_type : public stream_io::socket_stream_type {
public:
  /// Unbound: reads and writes act as socket_stream_type's unbound ones.
  tls_stream_type() = default;
  /// Bound to socket.
  explicit tls_stream_type(tls_socket& socket) noexcept : socket_(&socket) {}

  /// As socket_stream_type::read (the filling receive), through the tls_socket.
  stream_element_offset read(stream_element_array& item) override;
  /// As socket_stream_type::write (one send), through the tls_socket.
  void write(const stream_element_array& item) override;
  /// Binds to socket when it is a tls_socket (by reference), else as socket_stream_type
  /// binds (a plain copy).
  void initialize(const socket_fd& socket) override;

private:
  tls_socket* socket_ = nullptr;
};

}  // namespace sockets::tls
