// Connecting by name, whatever the family.
#include "sockets/connect_to.h"

#include <chrono>
#include <string>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "socket_access.h"
#include "socket_address.h"
#include "time_limits.h"

namespace sockets {

namespace {

// One platform connect of sock to add and port, within limit unless it is zero; 0, or the
// error number of the failure (ETIMEDOUT when the limit passed).
int connect_once(const socket_fd& sock, const naming::ip_address& add, std::int32_t port,
                 std::chrono::nanoseconds limit) {
  const detail::socket_address where(add, port);
  const int handle = detail::platform_handle(sock);
  const int result =
      limit == std::chrono::nanoseconds::zero()
          ? thin::connect_endpoint(handle, where.data(), where.size())
          : thin::connect_endpoint_within(handle, where.data(), where.size(),
                                          detail::platform_time(limit));
  return result == thin::failure ? thin::errno_() : 0;
}

[[noreturn]] void raise_failure(std::string_view host, std::int32_t port,
                                const naming::ip_address& last, int error_number,
                                std::chrono::nanoseconds limit) {
  if (error_number == constants::etimedout && limit != std::chrono::nanoseconds::zero()) {
    throw timeout_error("Connect timed out after " +
                        detail::limit_text(detail::whole_milliseconds(limit)) +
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
  detail::check_limit(limit);
  const std::vector<naming::ip_address> addresses =
      detail::traced_lookup(host, port, naming::resolve);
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
    detail::trace("3");
    last_error = connect_once(sock, add, port, limit);
    if (last_error == 0) {
      return sock;
    }
  }
  raise_failure(host, port, addresses.back(), last_error, limit);
}

}  // namespace sockets
