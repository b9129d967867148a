// Connecting by name, whatever the family.
#include "sockets/connect_to.h"

#include <chrono>
#include <string>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "deadline_wait.h"
#include "socket_access.h"
#include "socket_address.h"
#include "time_limits.h"

namespace sockets {

namespace {

// A null last means that no address had been tried yet, and the message then ends after the port.
[[noreturn]] void raise_deadline(std::string_view host, std::int32_t port,
                                 const naming::ip_address* last) {
  std::string text = "Connect stopped at the deadline: " + std::string(host) + " port " +
                     std::to_string(port);
  if (last != nullptr) {
    text += ", last address " + naming::image(*last);
  }
  throw timeout_error(text);
}

// Only the last address tried is reported, since each failure replaces the one before: if the
// first address is refused and the second times out under a limit, the caller gets timeout_error.
[[noreturn]] void raise_failure(std::string_view host, std::int32_t port,
                                const naming::ip_address& last, int error_number,
                                std::chrono::nanoseconds limit) {
  // Without a limit, etimedout is the platform's own timeout, so it is raised as
  // connection_refused with its number, like other failures.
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

// connect_to with a deadline (when is not null) or without.
owned_socket connect_by_name(std::string_view host, std::int32_t port,
                             std::chrono::nanoseconds limit,
                             const deadline_clock::time_point* when) {
  // Without a deadline this is false at each check, so one loop serves both forms of connect_to.
  const auto passed = [when] { return when != nullptr && deadline_clock::now() >= *when; };
  detail::check_limit(limit);
  // A port below 1 does not end here, even past the deadline, but goes on to traced_lookup.
  if (passed() && port >= 1) {
    raise_deadline(host, port, nullptr);  // before the lookup, which nothing bounds
  }
  const std::vector<naming::ip_address> addresses =
      detail::traced_lookup(host, port, naming::resolve);
  int last_error = 0;
  for (const naming::ip_address& add : addresses) {
    if (passed()) {
      // The address named is the one tried before this one: if the deadline passes before the
      // third, the message names the second. Before the first there is none to name.
      raise_deadline(host, port, &add == addresses.data() ? nullptr : &add - 1);
    }
    // A new socket for each address, so a failed attempt leaves nothing behind for the next.
    owned_socket sock;
    try {
      sock.socket(add.family(), socket_type::sock_stream);
    } catch (const socket_error& failure) {
      // No socket of this family here (a host without IPv6, say): the next address may
      // be of the other.
      last_error = failure.code().value();
      continue;
    }
    // Set before the connect, so that the deadline bounds this attempt too.
    if (when != nullptr) {
      set_deadline(sock, *when);
    }
    detail::trace("3");
    try {
      // The limit starts afresh for each address: three silent addresses under a limit of 2 s can
      // take about 6 s, besides the lookup.
      last_error = detail::connect_within_limits(sock, detail::socket_address(add, port), limit);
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

// The deadline spans all the addresses, while limit bounds each attempt.
owned_socket connect_to(std::string_view host, std::int32_t port,
                        deadline_clock::time_point when, std::chrono::nanoseconds limit) {
  return connect_by_name(host, port, limit, &when);
}

}  // namespace sockets
