// The platform's endpoint records of either family, made from and read into the library's
// address types; shared by the socket core (bind, connect) and the endpoint queries.
#pragma once

#include <cstdint>
#include <cstring>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"

namespace sockets::detail {

// An endpoint record with family AF_INET6, the address and the port in network order.
inline thin::sockaddr_in6 endpoint6(const naming::address6& address, std::int32_t port) noexcept {
  thin::sockaddr_in6 record{};
  record.sin6_family = static_cast<std::uint16_t>(constants::af_inet6);
  std::memcpy(record.sin6_addr.s6_bytes, address.bytes.data(), address.bytes.size());
  record.sin6_port = utils::port_to_network(port);
  return record;
}

// The address an IPv6 socket uses for add: add itself, or an IPv4 address in its mapped
// form (reached only while the socket is not IPv6-only).
inline naming::address6 as_address6(const naming::ip_address& add) noexcept {
  return add.family() == socket_domain::af_inet6 ? add.v6() : naming::v4_mapped(add.v4());
}

// The address an IPv6 socket would use for host: its first IPv6 address, else the mapped
// form of its first IPv4 address. Lookup failures pass through.
inline naming::address6 address6_of(std::string_view host) {
  const auto addresses = naming::resolve(host);
  for (const naming::ip_address& add : addresses) {
    if (add.family() == socket_domain::af_inet6) {
      return add.v6();
    }
  }
  return as_address6(addresses.front());
}

}  // namespace sockets::detail
