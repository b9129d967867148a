// The socket address: made from the library's addresses, read back into them.
#include "naming/socket_address.h"

#include <algorithm>
#include <cstring>

#include "sockets/constants.h"
#include "sockets/utils.h"

namespace sockets::detail {

// Zeroing storage_ first leaves the bytes beyond the chosen family's record at zero.
socket_address::socket_address(const naming::ip_address& address, std::int32_t port) noexcept
    : storage_{} {
  if (address.family() == socket_domain::af_inet6) {
    in6_ = thin::sockaddr_in6{};
    in6_.sin6_family = static_cast<std::uint16_t>(constants::af_inet6);
    std::memcpy(in6_.sin6_addr.s6_bytes, address.v6().bytes.data(), address.v6().bytes.size());
    in6_.sin6_port = utils::port_to_network(port);
    size_ = sizeof in6_;
  } else {
    in_ = thin::sockaddr_in{};
    in_.sin_family = static_cast<std::uint16_t>(constants::af_inet);
    in_.sin_addr = naming::to_in_addr(address.v4());
    in_.sin_port = utils::port_to_network(port);
    size_ = sizeof in_;
  }
}

// The clamp runs before the copy: a negative size becomes 0 and a larger one capacity(), so the
// memcpy stays inside the union. record must have size_ readable bytes.
socket_address::socket_address(const thin::sockaddr* record, int size) noexcept
    : storage_{}, size_(std::clamp(size, 0, capacity())) {
  std::memcpy(static_cast<void*>(&storage_), record, static_cast<std::size_t>(size_));
}

naming::ip_address socket_address::address() const noexcept {
  if (family() == constants::af_inet6) {
    naming::address6 add;
    std::memcpy(add.bytes.data(), in6_.sin6_addr.s6_bytes, add.bytes.size());
    return add;
  }
  return naming::to_address(in_.sin_addr);
}

// Swapping two bytes undoes itself, so the function that stored the port also reads it back: 8080
// is 0x1F90, kept as the bytes 1F 90, and comes out as 8080.
std::int32_t socket_address::port() const noexcept {
  // The port lies at the same place in the records of both families.
  return utils::port_to_network(in_.sin_port);
}

naming::endpoint socket_address::endpoint() const noexcept {
  const naming::ip_address add = address();
  if (add.family() == socket_domain::af_inet6 && naming::is_v4_mapped(add.v6())) {
    const auto& bytes = add.v6().bytes;
    return {naming::address{bytes[12], bytes[13], bytes[14], bytes[15]}, port()};
  }
  return {add, port()};
}

}  // namespace sockets::detail
