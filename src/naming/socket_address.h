// The socket address: the platform's record of an endpoint, of any family the library
// knows, as every bind, connect, datagram, endpoint query and lookup hands it to the
// platform or takes it back. The IP families are made and read here; the Unix-domain family
// in the Unix-domain unit (local/unix_record.h), over the same record.
#pragma once

#include <cstdint>

#include "sockets/addresses.h"
#include "sockets/thin.h"

namespace sockets::detail {

class socket_address {
public:
  // No endpoint yet: room for the platform to fill (data() and capacity()), size() 0.
  socket_address() noexcept : storage_{} {}
  // The record of address and port, of the address's family.
  socket_address(const naming::ip_address& address, std::int32_t port) noexcept;
  // A copy of the size bytes of a record the platform made (at most capacity()).
  socket_address(const thin::sockaddr* record, int size) noexcept;
  // The record of end, of its address's family.
  explicit socket_address(const naming::endpoint& end) noexcept
      : socket_address(end.address, end.port) {}

  // The record as the platform takes it, and its length in bytes.
  [[nodiscard]] const thin::sockaddr* data() const noexcept { return &general_; }
  [[nodiscard]] thin::sockaddr* data() noexcept { return &general_; }
  [[nodiscard]] int size() const noexcept { return size_; }
  // The room for a record the platform fills, and the length it reported.
  [[nodiscard]] static constexpr int capacity() noexcept { return sizeof(thin::sockaddr_storage); }
  void resize(int size) noexcept { size_ = size; }

  // The family the record says (constants::af_inet, af_inet6, ...).
  [[nodiscard]] int family() const noexcept { return general_.sa_family; }
  // The record read as an IPv4 one, whatever its family says.
  [[nodiscard]] const thin::sockaddr_in& v4() const noexcept { return in_; }
  // The address as the record holds it: an IPv6 one for af_inet6, else an IPv4 one.
  [[nodiscard]] naming::ip_address address() const noexcept;
  // The port in host order.
  [[nodiscard]] std::int32_t port() const noexcept;
  // The endpoint the record names; an IPv4 peer of a dual-stack IPv6 socket, which the
  // platform gives in the mapped form ::ffff:a.b.c.d, as its IPv4 address.
  [[nodiscard]] naming::endpoint endpoint() const noexcept;

private:
  // A member for each family; storage_ keeps the room for any.
  union {
    thin::sockaddr general_;
    thin::sockaddr_in in_;
    thin::sockaddr_in6 in6_;
    thin::sockaddr_un un_;
    thin::sockaddr_storage storage_;
  };
  int size_ = 0;
};

// The address an IPv6 socket uses for add: add itself, or an IPv4 address in its mapped
// form (reached only while the socket is not IPv6-only).
[[nodiscard]] inline naming::address6 as_address6(const naming::ip_address& add) noexcept {
  return add.family() == socket_domain::af_inet6 ? add.v6() : naming::v4_mapped(add.v4());
}

}  // namespace sockets::detail
