// The endpoint queries.
#include "sockets/endpoints.h"

#include "sockets/constants.h"
#include "sockets/utils.h"

namespace sockets::naming {

namespace {

// raise_naming_error(number, "") for a platform error number, which is also the code.
[[noreturn]] void raise_platform_naming_error(int number) {
  throw naming_error(error_message(number) + ": ", number);
}

template <typename Query>
thin::sockaddr_in query_endpoint(const socket_fd& socket, Query query) {
  thin::sockaddr_in record{};
  int length = sizeof record;
  if (socket.handle_closed()) {
    raise_platform_naming_error(constants::ebadf);  // as the platform fails for a closed handle
  }
  if (query(socket.fd, &record, &length) == thin::failure) {
    raise_platform_naming_error(thin::errno_());
  }
  return record;
}

std::int32_t positive_port(const thin::sockaddr_in& record) {
  const std::int32_t port = utils::port_to_network(record.sin_port);
  if (port == 0) {
    throw constraint_error("port 0 is not a positive port");
  }
  return port;
}

}  // namespace

thin::sockaddr_in get_peer(const socket_fd& socket) {
  return query_endpoint(socket, thin::getpeername);
}

thin::sockaddr_in get_sock(const socket_fd& socket) {
  return query_endpoint(socket, thin::getsockname);
}

void get_peer_addr(const socket_fd& socket, thin::in_addr& result) {
  result = get_peer(socket).sin_addr;
}

address get_peer_addr(const socket_fd& socket) {
  thin::in_addr record;
  get_peer_addr(socket, record);
  return to_address(record);
}

std::int32_t get_peer_port(const socket_fd& socket) { return positive_port(get_peer(socket)); }

void get_sock_addr(const socket_fd& socket, thin::in_addr& result) {
  result = get_sock(socket).sin_addr;
}

address get_sock_addr(const socket_fd& socket) {
  thin::in_addr record;
  get_sock_addr(socket, record);
  return to_address(record);
}

std::int32_t get_sock_port(const socket_fd& socket) { return positive_port(get_sock(socket)); }

}  // namespace sockets::naming
