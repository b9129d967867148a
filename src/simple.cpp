// The short way: listening (on a port or a Unix path), a bound datagram socket, accepting
// and sending text, on the operations of the core.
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

// A datagram socket of domain bound on port of host. No SO_REUSEADDR: on a datagram socket
// it would let a second socket share the port and take a part of its datagrams.
owned_socket datagram(socket_domain domain, std::int32_t port, std::string_view host) {
  owned_socket sock;
  sock.socket(domain, socket_type::sock_dgram);
  sock.bind(port, host);
  return sock;
}

// Whether a failure to make or bind an IPv6 socket on `::` says that the platform has no
// IPv6 (the module absent, or switched off), so that IPv4 alone is the answer.
bool no_ipv6(const socket_error& failure) {
  return failure.code() == std::errc::address_family_not_supported ||
         failure.code() == std::errc::address_not_available;
}

void check_port(std::int32_t port) {
  if (port < 0 || port > 65535) {
    throw constraint_error("port out of range 0..65535");
  }
}

// The socket make(domain, host text) makes for host: an empty host is every local address,
// dual-stack on `::` where the platform has IPv6, else IPv4; another host is its first
// address, on a socket of that address's family.
template <typename Make>
owned_socket on_host(std::string_view host, Make make) {
  if (host.empty()) {
    try {
      return make(socket_domain::af_inet6, "");
    } catch (const socket_error& failure) {
      if (!no_ipv6(failure)) {
        throw;
      }
    }
    return make(socket_domain::af_inet, "");
  }
  const naming::ip_address first = naming::resolve(host).front();
  return make(first.family(), naming::image(first));
}

void check_backlog(std::int32_t backlog) {
  if (backlog < 1) {
    throw constraint_error("backlog below 1");
  }
}

}  // namespace

owned_socket listen_on(std::int32_t port, std::string_view host, std::int32_t backlog) {
  check_port(port);
  check_backlog(backlog);
  return on_host(host, [&](socket_domain domain, std::string_view address) {
    return listening(domain, port, address, backlog);
  });
}

owned_socket listen_on(const unix_address& address, const unix_bind_options& options,
                       std::int32_t backlog) {
  check_backlog(backlog);
  owned_socket sock;
  sock.socket(socket_domain::af_unix, socket_type::sock_stream);
  bind(sock, address, options);
  sock.listen(backlog);  // a failure here closes sock, which removes its file
  return sock;
}

owned_socket datagram_on(std::int32_t port, std::string_view host) {
  check_port(port);
  return on_host(host, [&](socket_domain domain, std::string_view address) {
    return datagram(domain, port, address);
  });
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
