// Connecting by name, whatever the family.
#include "sockets/connect_to.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "ip_records.h"
#include "socket_access.h"

namespace sockets {

namespace {

// The connect trace, as socket_fd::connect writes it.
void trace(std::string_view text) {
  if (connect_trace()) {
    std::cout << text << std::flush;
  }
}

// Rounded up, so that a nonzero limit stays nonzero (zero is no limit to the platform).
thin::timeval platform_time(std::chrono::nanoseconds limit) noexcept {
  const auto whole = std::chrono::ceil<std::chrono::microseconds>(limit);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(whole);
  return {static_cast<long>(seconds.count()), static_cast<long>((whole - seconds).count())};
}

// One platform connect of sock to add and port, within limit unless it is zero; 0, or the
// error number of the failure (ETIMEDOUT when the limit passed).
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
  const int result =
      limit == std::chrono::nanoseconds::zero()
          ? thin::connect_endpoint(sock.fd, name, length)
          : thin::connect_endpoint_within(sock.fd, name, length, platform_time(limit));
  return result == thin::failure ? thin::errno_() : 0;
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

owned_socket connect_to(std::string_view host, std::int32_t port,
                        std::chrono::nanoseconds limit) {
  if (limit < std::chrono::nanoseconds::zero()) {
    throw constraint_error("timeout limit is negative");
  }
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
    last_error = connect_once(sock, add, port, limit);
    if (last_error == 0) {
      return sock;
    }
  }
  raise_failure(host, port, addresses.back(), last_error, limit);
}

}  // namespace sockets
