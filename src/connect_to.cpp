// Connecting by name, whatever the family.
#include "sockets/connect_to.h"

#include <iostream>
#include <string>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "ip_records.h"

namespace sockets {

namespace {

// The connect trace, as socket_fd::connect writes it.
void trace(std::string_view text) {
  if (connect_trace()) {
    std::cout << text << std::flush;
  }
}

// One platform connect of sock to add and port; 0, or the error number of the failure.
int connect_once(const socket_fd& sock, const naming::ip_address& add, std::int32_t port) {
  if (add.family() == socket_domain::af_inet6) {
    const thin::sockaddr_in6 record = detail::endpoint6(add.v6(), port);
    return thin::connect_endpoint(sock.fd, reinterpret_cast<const thin::sockaddr*>(&record),
                                  sizeof record) == thin::failure
               ? thin::errno_()
               : 0;
  }
  thin::sockaddr_in record{};
  record.sin_family = static_cast<std::uint16_t>(constants::af_inet);
  record.sin_addr = naming::to_in_addr(add.v4());
  record.sin_port = utils::port_to_network(port);
  return thin::connect(sock.fd, &record, sizeof record) == thin::failure ? thin::errno_() : 0;
}

[[noreturn]] void raise_refused(std::string_view host, std::int32_t port,
                                const naming::ip_address& last, int error_number) {
  throw connection_refused("Unable to connect to " + std::string(host) + " port " +
                               std::to_string(port) + ": last address " + naming::image(last) +
                               " (errno is " + std::to_string(error_number) + ")",
                           error_number);
}

}  // namespace

owned_socket connect_to(std::string_view host, std::int32_t port) {
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  trace(host);
  const std::vector<naming::ip_address> addresses = naming::resolve(host);
  trace("2");
  if (port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  int last_error = 0;
  for (const naming::ip_address& add : addresses) {
    owned_socket sock;
    try {
      sock.socket(add.family(), socket_type::sock_stream);
    } catch (const socket_error& failure) {
      // No socket of this family here (a host without IPv6, say): the next address may
      // be of the other.
      last_error = failure.code().value();
      continue;
    }
    trace("3");
    last_error = connect_once(sock, add, port);
    if (last_error == 0) {
      return sock;
    }
  }
  raise_refused(host, port, addresses.back(), last_error);
}

}  // namespace sockets
