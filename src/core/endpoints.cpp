// The endpoint queries.
#include "sockets/endpoints.h"

#include "sockets/constants.h"
#include "sockets/utils.h"
#include "core/endpoint_query.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"

namespace sockets {

detail::socket_address detail::query_endpoint(const socket_fd& socket,
                                              int (*query)(int, thin::sockaddr*, int*) noexcept) {
  socket_address record;
  // Goes in as the room in record and comes back as the length the platform wrote, which differs
  // by family; resize then cuts the record to it.
  int length = socket_address::capacity();
  if (query(platform_handle(socket), record.data(), &length) == thin::failure) {
    // Taken first, since building the message may change the error number.
    const int number = thin::errno_();
    throw naming::naming_error(naming::error_message(number) + ": ", number);
  }
  record.resize(length);
  return record;
}

// Returns string literals, so the caller has nothing to free, and the default keeps the result
// non-null for a family not named here.
const char* detail::family_image(const socket_address& record) noexcept {
  switch (record.family()) {
    case constants::af_inet:
      return "AF_INET";
    case constants::af_inet6:
      return "AF_INET6";
    case constants::af_unix:
      return "AF_UNIX";
    default:
      return "another family";
  }
}

namespace naming {

namespace {

using detail::family_image;
using detail::query_endpoint;

// The record of an IPv4 end; one of another family does not fit the IPv4 queries' record.
thin::sockaddr_in ipv4_endpoint(const detail::socket_address& record) {
  if (record.family() != constants::af_inet) {
    throw naming_error(std::string("Not an IPv4 endpoint: ") + family_image(record));
  }
  return record.v4();
}

// The endpoint of an IP end; a Unix-domain one has no address and port.
endpoint ip_endpoint(const detail::socket_address& record) {
  if (record.family() != constants::af_inet && record.family() != constants::af_inet6) {
    throw naming_error(std::string("Not an IP endpoint: ") + family_image(record));
  }
  return record.endpoint();
}

std::int32_t positive_port(const thin::sockaddr_in& record) {
  // The byte swap is its own inverse, so the same call turns network order back: on a
  // little-endian host port 80 is held as 0x5000 and comes out as 0x0050.
  const std::int32_t port = utils::port_to_network(record.sin_port);
  // An IPv4 socket not bound yet has local port 0, so get_sock_port ends here rather than
  // returning 0.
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
  // Assigned only after get_peer has returned, so result keeps its value when the query throws.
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

// Unlike get_peer, accepts an IPv6 peer as well as an IPv4 one; a Unix-domain peer is refused.
endpoint peer_endpoint(const socket_fd& socket) {
  return ip_endpoint(query_endpoint(socket, thin::getpeername_endpoint));
}

endpoint local_endpoint(const socket_fd& socket) {
  return ip_endpoint(query_endpoint(socket, thin::getsockname_endpoint));
}

}  // namespace naming

}  // namespace sockets
