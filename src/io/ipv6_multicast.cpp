// IPv6 multicast membership: IPV6_JOIN_GROUP and IPV6_LEAVE_GROUP with an interface index.
#include "sockets/datagrams.h"

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/socket_access.h"

#include <algorithm>
#include <string>

namespace sockets {

namespace {

// Does the work for both join_group and leave_group, which differ in the option and the failure
// text. The group is checked before the platform call, so a wrong address raises constraint_error,
// while a setsockopt that fails raises an error that begins from failure.
void membership6(socket_fd& sock, const naming::address6& group, std::uint32_t interface_index,
                 int option, const char* failure) {
  if (!is_ipv6_multicast(group)) {
    throw constraint_error("group " + naming::image(group) +
                           " is not an IPv6 multicast address (ff00::/8)");
  }
  thin::ipv6_mreq request{};
  std::copy(group.bytes.begin(), group.bytes.end(), request.ipv6mr_multiaddr.s6_bytes);
  // The interface is named by its index, not by an address as in IPv4; index 0 leaves the choice
  // to the system.
  request.ipv6mr_interface = interface_index;
  if (thin::setsockopt(detail::platform_handle(sock), constants::ipproto_ipv6, option, &request,
                       sizeof request) == thin::failure) {
    utils::raise_with_message(failure, true);
  }
}

}  // namespace

bool is_ipv6_multicast(const naming::address6& address) noexcept {
  // The first byte alone decides: ff02::1 passes, fe80::1 does not.
  return address.bytes[0] == 0xff;
}

void join_group(socket_fd& sock, const naming::address6& group, std::uint32_t interface_index) {
  membership6(sock, group, interface_index, constants::ipv6_join_group, "Join group failed");
}

void leave_group(socket_fd& sock, const naming::address6& group,
                 std::uint32_t interface_index) {
  membership6(sock, group, interface_index, constants::ipv6_leave_group, "Leave group failed");
}

}  // namespace sockets
