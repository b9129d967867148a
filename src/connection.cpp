// Connection set-up: connect, bind, listen, accept, and the connect trace.
#include "sockets/sockets.h"

#include <atomic>
#include <iostream>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "ip_records.h"
#include "deadline_wait.h"
#include "socket_access.h"

namespace sockets {

namespace {

std::atomic<bool> trace_connect{false};

void trace(std::string_view text) {
  if (trace_connect.load(std::memory_order_relaxed)) {
    std::cout << text << std::flush;
  }
}

// An endpoint record with family AF_INET, the address and the port in network order.
thin::sockaddr_in endpoint(const thin::in_addr& address, std::int32_t port) noexcept {
  thin::sockaddr_in record{};
  record.sin_family = static_cast<std::uint16_t>(constants::af_inet);
  record.sin_addr = address;
  record.sin_port = utils::port_to_network(port);
  return record;
}


}  // namespace

namespace {

// The endpoint that connect(host, port) connects to, with its checks and trace in their
// order: a port below 1 is outside the parameter's range, refused at the call, before the
// trace and the lookup (host, "2"); one above 65535 is found after the address, before
// "3". lookup gives the host's address, record makes the platform record of it.
template <typename Lookup, typename Record>
auto traced_endpoint(std::string_view host, std::int32_t port, Lookup lookup, Record record) {
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  trace(host);
  const auto address = lookup(host);
  trace("2");
  if (port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  const auto made = record(address, port);
  trace("3");
  return made;
}

}  // namespace

thin::sockaddr_in detail::connect_endpoint(std::string_view host, std::int32_t port) {
  return traced_endpoint(
      host, port, [](std::string_view h) { return naming::address_of(h); },
      [](const naming::address& a, std::int32_t p) { return endpoint(naming::to_in_addr(a), p); });
}

thin::sockaddr_in6 detail::connect_endpoint6(std::string_view host, std::int32_t port) {
  return traced_endpoint(
      host, port, [](std::string_view h) { return detail::address6_of(h); },
      [](const naming::address6& a, std::int32_t p) { return detail::endpoint6(a, p); });
}

void socket_fd::connect(std::string_view host, std::int32_t port) {
  if (detail::is_inet6(*this)) {
    const thin::sockaddr_in6 record = detail::connect_endpoint6(host, port);
    if (handle_closed()) {
      throw connection_refused(constants::ebadf);
    }
    if (const int number = detail::connect_under_deadline(
            *this, reinterpret_cast<const thin::sockaddr*>(&record), sizeof record,
            std::chrono::nanoseconds::zero());
        number != 0) {
      throw connection_refused(number);
    }
    return;
  }
  const thin::sockaddr_in record = detail::connect_endpoint(host, port);
  if (handle_closed()) {
    throw connection_refused(constants::ebadf);  // as the platform fails for a closed handle
  }
  if (detail::deadline_set(*this)) {
    if (const int number = detail::connect_under_deadline(
            *this, reinterpret_cast<const thin::sockaddr*>(&record), sizeof record,
            std::chrono::nanoseconds::zero());
        number != 0) {
      throw connection_refused(number);
    }
    return;
  }
  if (thin::connect(fd, &record, sizeof record) == thin::failure) {
    throw connection_refused(thin::errno_());
  }
}

void socket_fd::bind(std::int32_t port, std::string_view host) {
  // As in connect: below the parameter's range at once, above 65535 after the lookup.
  if (port < 0) {
    throw constraint_error("port out of range 0..65535");
  }
  if (detail::is_inet6(*this)) {
    const naming::address6 address =
        host.empty() ? naming::any_address6() : detail::address6_of(host);
    if (port > 65535) {
      throw constraint_error("port out of range 0..65535");
    }
    const thin::sockaddr_in6 record = detail::endpoint6(address, port);
    if (handle_closed()) {
      utils::raise_with_error_number("Bind failed", constants::ebadf);
    }
    if (thin::bind_endpoint(fd, reinterpret_cast<const thin::sockaddr*>(&record),
                            sizeof record) == thin::failure) {
      utils::raise_with_message("Bind failed", true);
    }
    return;
  }
  thin::in_addr address = thin::inaddr_any;
  if (!host.empty()) {
    address = naming::to_in_addr(naming::address_of(host));
  }
  if (port > 65535) {
    throw constraint_error("port out of range 0..65535");
  }
  const thin::sockaddr_in record = endpoint(address, port);
  if (handle_closed()) {
    utils::raise_with_error_number("Bind failed", constants::ebadf);
  }
  if (thin::bind(fd, &record, sizeof record) == thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
}

void socket_fd::listen(std::int32_t queue_size) {
  if (queue_size < 1) {
    throw constraint_error("queue_size out of range 1..2147483647");
  }
  if (handle_closed()) {
    utils::raise_with_error_number("Listen failed", constants::ebadf);
  }
  if (thin::listen(fd, queue_size) == thin::failure) {
    utils::raise_with_message("Listen failed", true);
  }
}

void socket_fd::accept_socket(socket_fd& new_socket) {
  if (handle_closed()) {
    utils::raise_with_error_number("Accept system call failed", constants::ebadf);
  }
  // The accepted socket is of the listener's family. Its peer's endpoint is not asked for:
  // nothing here uses it, and an IPv6 one would not fit an IPv4 record.
  auto state = detail::socket_access::new_state(false, state_ && state_->inet6);
  if (detail::deadline_set(*this)) {
    detail::accept_wait(*this);
  }
  const int handle = thin::accept(fd, nullptr, nullptr);
  if (handle == thin::failure) {
    utils::raise_with_message("Accept system call failed", true);
  }
  detail::socket_access::adopt(new_socket, handle, std::move(state));
}

void set_connect_trace(bool on) noexcept { trace_connect.store(on, std::memory_order_relaxed); }

bool connect_trace() noexcept { return trace_connect.load(std::memory_order_relaxed); }

}  // namespace sockets
