// Connection set-up: connect, bind, listen, accept, and the connect trace.
#include "sockets/sockets.h"

#include <atomic>
#include <iostream>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/lookups.h"
#include "core/loop.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"

namespace sockets {

namespace {

std::atomic<bool> trace_connect{false};

// Where an IPv4 socket goes for host: its address as address_of gives it (locked).
naming::ip_address ipv4_address_of(std::string_view host) { return naming::address_of(host); }

// The address an IPv6 socket takes of addresses: the first IPv6 one, else the mapped form
// of the first IPv4 one.
naming::ip_address ipv6_choice(const std::vector<naming::ip_address>& addresses) {
  for (const naming::ip_address& add : addresses) {
    if (add.family() == socket_domain::af_inet6) {
      return add;
    }
  }
  return detail::as_address6(addresses.front());
}

// Where an IPv6 socket binds for host: ipv6_choice of resolve(host) (no lock). Lookup
// failures pass through.
naming::ip_address ipv6_address_of(std::string_view host) {
  return ipv6_choice(naming::resolve(host));
}

// Where an IPv6 socket connects for host: as ipv6_address_of, the lookup in the background
// under the socket's deadline (woken by a change of it) on a handle the library opened.
naming::ip_address ipv6_connect_address(const socket_fd& socket, std::string_view host) {
  if (!detail::socket_access::state(socket)) {
    return ipv6_address_of(host);
  }
  return ipv6_choice(*detail::bounded_resolve(socket, "Connect", host,
                                              detail::wait_clock::time_point::max()));
}

// The record that connect(host, port) connects to: traced_lookup by the socket's family
// rule, then "3".
template <typename Lookup>
detail::socket_address traced_address(std::string_view host, std::int32_t port, Lookup lookup) {
  const detail::socket_address record(detail::traced_lookup(host, port, lookup), port);
  detail::trace("3");
  return record;
}

// The record that bind(port, host) binds to: every local address of the socket's family
// for the empty host, else host's address by the socket's family rule; a port below 0 is
// refused before the lookup, one above 65535 after it.
detail::socket_address bind_address(const socket_fd& socket, std::int32_t port,
                                    std::string_view host) {
  if (port < 0) {
    throw constraint_error("port out of range 0..65535");
  }
  const bool inet6 = detail::is_inet6(socket);
  naming::ip_address address = inet6 ? naming::ip_address(naming::any_address6())
                                     : naming::ip_address(naming::any_address());
  if (!host.empty()) {
    address = inet6 ? ipv6_address_of(host) : ipv4_address_of(host);
  }
  if (port > 65535) {
    throw constraint_error("port out of range 0..65535");
  }
  return {address, port};
}

}  // namespace

void detail::trace(std::string_view text) {
  if (trace_connect.load(std::memory_order_relaxed)) {
    std::cout << text << std::flush;
  }
}

detail::socket_address detail::connect_address(const socket_fd& socket, std::string_view host,
                                               std::int32_t port) {
  if (!is_inet6(socket)) {
    return traced_address(host, port, ipv4_address_of);
  }
  return traced_address(host, port,
                        [&socket](std::string_view name) { return ipv6_connect_address(socket, name); });
}

void socket_fd::connect(std::string_view host, std::int32_t port) {
  const detail::socket_address where = detail::connect_address(*this, host, port);
  if (const int number = detail::connect_handle(*this, where, std::chrono::nanoseconds::zero());
      number != 0) {
    throw connection_refused(number);
  }
}

void socket_fd::bind(std::int32_t port, std::string_view host) {
  const detail::socket_address where = bind_address(*this, port, host);
  if (thin::bind_endpoint(detail::platform_handle(*this), where.data(), where.size()) ==
      thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
}

void socket_fd::listen(std::int32_t queue_size) {
  if (queue_size < 1) {
    throw constraint_error("queue_size out of range 1..2147483647");
  }
  if (thin::listen(detail::platform_handle(*this), queue_size) == thin::failure) {
    utils::raise_with_message("Listen failed", true);
  }
}

void socket_fd::accept_socket(socket_fd& new_socket) {
  // The accepted socket is of the listener's family. Its peer's endpoint is not asked for:
  // nothing here uses it, and an IPv6 one would not fit an IPv4 record.
  auto state = detail::socket_access::new_state(false, state_ && state_->inet6,
                                                state_ ? state_->local : detail::is_local(*this));
  const int handle = detail::accept_handle(*this);
  if (handle == thin::failure) {
    utils::raise_with_message("Accept system call failed", true);
  }
  detail::socket_access::adopt(new_socket, handle, std::move(state));
}

void set_connect_trace(bool on) noexcept { trace_connect.store(on, std::memory_order_relaxed); }

bool connect_trace() noexcept { return trace_connect.load(std::memory_order_relaxed); }

}  // namespace sockets
