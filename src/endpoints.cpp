// The endpoint queries.
#include "sockets/endpoints.h"

#include <cstring>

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
  // An IPv6 endpoint does not fit the record: what came is its first bytes only.
  if (record.sin_family == constants::af_inet6) {
    throw naming_error("Not an IPv4 endpoint: AF_INET6");
  }
  return record;
}

template <typename Query>
endpoint query_any_endpoint(const socket_fd& socket, Query query) {
  thin::sockaddr_storage record{};
  int length = sizeof record;
  if (socket.handle_closed()) {
    raise_naming_error(constants::ebadf, "");  // as the platform fails for a closed handle
  }
  if (query(socket.fd, reinterpret_cast<thin::sockaddr*>(&record), &length) == thin::failure) {
    raise_naming_error(thin::errno_(), "");
  }
  if (record.ss_family == constants::af_inet6) {
    thin::sockaddr_in6 in6{};
    std::memcpy(static_cast<void*>(&in6), &record, sizeof in6);
    address6 add;
    std::memcpy(add.bytes.data(), in6.sin6_addr.s6_bytes, add.bytes.size());
    const std::int32_t port = utils::port_to_network(in6.sin6_port);
    if (is_v4_mapped(add)) {
      return {address{add.bytes[12], add.bytes[13], add.bytes[14], add.bytes[15]}, port};
    }
    return {add, port};
  }
  thin::sockaddr_in in{};
  std::memcpy(static_cast<void*>(&in), &record, sizeof in);
  return {to_address(in.sin_addr), utils::port_to_network(in.sin_port)};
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

std::string image(const endpoint& end) {
  const std::string address = image(end.address);
  const std::string port = ":" + std::to_string(end.port);
  return end.address.family() == socket_domain::af_inet6 ? "[" + address + "]" + port
                                                         : address + port;
}

endpoint peer_endpoint(const socket_fd& socket) {
  return query_any_endpoint(socket, thin::getpeername_endpoint);
}

endpoint local_endpoint(const socket_fd& socket) {
  return query_any_endpoint(socket, thin::getsockname_endpoint);
}

}  // namespace sockets::naming
