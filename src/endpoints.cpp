// The endpoint queries.
#include "sockets/endpoints.h"

#include "sockets/constants.h"
#include "sockets/utils.h"
#include "socket_access.h"
#include "socket_address.h"

namespace sockets::naming {

namespace {

// The one endpoint query under every query of this unit: the record of the peer's or the
// local end (query: thin::getpeername_endpoint or getsockname_endpoint). Failure:
// naming_error "<text of the number>: ", the platform's error number as its code; a
// closed handle fails as the platform fails for one (EBADF, no platform call).
template <typename Query>
detail::socket_address query_endpoint(const socket_fd& socket, Query query) {
  detail::socket_address record;
  int length = detail::socket_address::capacity();
  if (query(detail::platform_handle(socket), record.data(), &length) == thin::failure) {
    const int number = thin::errno_();
    throw naming_error(error_message(number) + ": ", number);
  }
  record.resize(length);
  return record;
}

// The record of an IPv4 end; an IPv6 one does not fit the IPv4 queries' record.
thin::sockaddr_in ipv4_endpoint(const detail::socket_address& record) {
  if (record.family() == constants::af_inet6) {
    throw naming_error("Not an IPv4 endpoint: AF_INET6");
  }
  return record.v4();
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
  return ipv4_endpoint(query_endpoint(socket, thin::getpeername_endpoint));
}

thin::sockaddr_in get_sock(const socket_fd& socket) {
  return ipv4_endpoint(query_endpoint(socket, thin::getsockname_endpoint));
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

endpoint peer_endpoint(const socket_fd& socket) {
  return query_endpoint(socket, thin::getpeername_endpoint).endpoint();
}

endpoint local_endpoint(const socket_fd& socket) {
  return query_endpoint(socket, thin::getsockname_endpoint).endpoint();
}

}  // namespace sockets::naming
