// Connecting by name, whatever the family.
#include "sockets/connect_to.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "ip_records.h"
#include "deadline_wait.h"
#include "socket_access.h"

namespace sockets {

namespace {

// The connect trace, as socket_fd::connect writes it.
void trace(std::string_view text) {
  if (connect_trace()) {
    std::cout << text << std::flush;
  }
}

// One platform connect of sock to add and port, within limit unless it is zero and within
// the socket's deadline; 0, or the error number of the failure (ETIMEDOUT when the limit
// passed).
int connect_once(const socket_fd& sock, const naming::ip_address& add, std::int32_t port,
                 std::chrono::nanoseconds limit) {
  thin::sockaddr_storage record{};
  int length = 0;
  if (add.family() == socket_domain::af_inet6) {
    const thin::sockaddr_in6 in6 = detail::endpoint6(add.v6(), port);
    std::memcpy(static_cast<void*>(&record), &in6, sizeof in6);
    length = sizeof in6;
  } else {
    thin::sockaddr_in in{};
    in.sin_family = static_cast<std::uint16_t>(constants::af_inet);
    in.sin_addr = naming::to_in_addr(add.v4());
    in.sin_port = utils::port_to_network(port);
    std::memcpy(static_cast<void*>(&record), &in, sizeof in);
    length = sizeof in;
  }
  const auto* name = reinterpret_cast<const thin::sockaddr*>(&record);
  return detail::connect_under_deadline(sock, name, length, limit);
}

[[noreturn]] void raise_deadline(std::string_view host, std::int32_t port,
                                 const naming::ip_address* last) {
  std::string text = "Connect stopped at the deadline: " + std::string(host) + " port " +
                     std::to_string(port);
  if (last != nullptr) {
    text += ", last address " + naming::image(*last);
  }
  throw timeout_error(text);
}

[[noreturn]] void raise_failure(std::string_view host, std::int32_t port,
                                const naming::ip_address& last, int error_number,
                                std::chrono::nanoseconds limit) {
  if (error_number == constants::etimedout && limit != std::chrono::nanoseconds::zero()) {
    throw timeout_error("Connect timed out after " +
                        detail::limit_text(std::chrono::ceil<std::chrono::milliseconds>(limit)) +
                        ": " + std::string(host) + " port " + std::to_string(port) +
                        ", last address " + naming::image(last));
  }
  throw connection_refused("Unable to connect to " + std::string(host) + " port " +
                               std::to_string(port) + ": last address " + naming::image(last) +
                               " (errno is " + std::to_string(error_number) + ")",
                           error_number);
}

}  // namespace

namespace {

// connect_to with a deadline (when is not null) or without.
owned_socket connect_by_name(std::string_view host, std::int32_t port,
                             std::chrono::nanoseconds limit,
                             const deadline_clock::time_point* when) {
  const auto passed = [when] { return when != nullptr && deadline_clock::now() >= *when; };
  if (limit < std::chrono::nanoseconds::zero()) {
    throw constraint_error("timeout limit is negative");
  }
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  if (passed()) {
    raise_deadline(host, port, nullptr);
  }
  trace(host);
  const std::vector<naming::ip_address> addresses = naming::resolve(host);
  trace("2");
  if (port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  int last_error = 0;
  for (const naming::ip_address& add : addresses) {
    if (passed()) {
      raise_deadline(host, port, &add == addresses.data() ? nullptr : &add - 1);
    }
    owned_socket sock;
    try {
      sock.socket(add.family(), socket_type::sock_stream);
    } catch (const socket_error& failure) {
      // No socket of this family here (a host without IPv6, say): the next address may
      // be of the other.
      last_error = failure.code().value();
      continue;
    }
    if (when != nullptr) {
      set_deadline(sock, *when);
    }
    trace("3");
    try {
      last_error = connect_once(sock, add, port, limit);
    } catch (const timeout_error&) {
      raise_deadline(host, port, &add);  // the only timeout_error a connect raises
    }
    if (last_error == 0) {
      return sock;
    }
  }
  raise_failure(host, port, addresses.back(), last_error, limit);
}

}  // namespace

owned_socket connect_to(std::string_view host, std::int32_t port,
                        std::chrono::nanoseconds limit) {
  return connect_by_name(host, port, limit, nullptr);
}

owned_socket connect_to(std::string_view host, std::int32_t port,
                        deadline_clock::time_point when, std::chrono::nanoseconds limit) {
  return connect_by_name(host, port, limit, &when);
}

}  // namespace sockets
