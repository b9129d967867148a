// The short way: listening, accepting and sending text, on the operations of the core.
#include "sockets/simple.h"

#include <string>
#include <system_error>
#include <vector>

#include "sockets/addresses.h"

namespace sockets {

namespace {

// A listening socket of domain on port of host (empty: every local address of domain).
owned_socket listening(socket_domain domain, std::int32_t port, std::string_view host,
                       std::int32_t backlog) {
  owned_socket sock;
  sock.socket(domain, socket_type::sock_stream);
  setsockopt(sock, socket_level::sol_socket, socket_option::so_reuseaddr, 1);
  sock.bind(port, host);
  sock.listen(backlog);
  return sock;
}

// Whether a failure to make or bind an IPv6 socket on `::` says that the platform has no
// IPv6 (the module absent, or switched off), so that IPv4 alone is the answer.
bool no_ipv6(const socket_error& failure) {
  return failure.code() == std::errc::address_family_not_supported ||
         failure.code() == std::errc::address_not_available;
}

}  // namespace

owned_socket listen_on(std::int32_t port, std::string_view host, std::int32_t backlog) {
  if (port < 0 || port > 65535) {
    throw constraint_error("port out of range 0..65535");
  }
  if (backlog < 1) {
    throw constraint_error("backlog below 1");
  }
  if (host.empty()) {
    try {
      return listening(socket_domain::af_inet6, port, "", backlog);
    } catch (const socket_error& failure) {
      if (!no_ipv6(failure)) {
        throw;
      }
    }
    return listening(socket_domain::af_inet, port, "", backlog);
  }
  const naming::ip_address first = naming::resolve(host).front();
  return listening(first.family(), port, naming::image(first), backlog);
}

owned_socket accept(socket_fd& listener) {
  owned_socket accepted;
  listener.accept_socket(accepted);
  return accepted;
}

void send(socket_fd& sock, std::string_view text) {
  sock.send({reinterpret_cast<const stream_element*>(text.data()), text.size()});  // NOLINT
}

void send_to(socket_fd& sock, std::string_view text, const naming::address& address,
             std::int32_t port) {
  send_to(sock, {reinterpret_cast<const stream_element*>(text.data()), text.size()},  // NOLINT
          address, port);
}

void send_to(socket_fd& sock, std::string_view text, const naming::endpoint& to) {
  send_to(sock, {reinterpret_cast<const stream_element*>(text.data()), text.size()},  // NOLINT
          to);
}

}  // namespace sockets
