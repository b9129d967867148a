// Receive and send limits over SO_RCVTIMEO and SO_SNDTIMEO, and connect and accept with a
// limit of their own.
#include "sockets/timeouts.h"

#include <algorithm>
#include <limits>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "deadline_wait.h"
#include "socket_access.h"

namespace sockets {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Zero passes, since it stands for no limit.
void check(nanoseconds limit) {
  if (limit < nanoseconds::zero()) {
    throw constraint_error("timeout limit is negative");
  }
}

// Rounded up, so that a nonzero limit stays nonzero (zero is no limit to the platform).
thin::timeval platform_time(nanoseconds limit) noexcept {
  // For example, 1 ns becomes 1 us and gives {0, 1}, while 1,500,000,001 ns becomes 1,500,001 us
  // and gives {1, 500001}.
  const auto whole = std::chrono::ceil<microseconds>(limit);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(whole);
  return {static_cast<long>(seconds.count()), static_cast<long>((whole - seconds).count())};
}

// The limit is checked before the handle, so a negative limit on a closed socket raises
// constraint_error and not the EBADF failure.
void set_limit(socket_fd& socket, int option, nanoseconds limit) {
  check(limit);
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Setsockopt failed", constants::ebadf);
  }
  const thin::timeval value = platform_time(limit);
  if (thin::setsockopt(socket.fd, constants::sol_socket, option, &value, sizeof value) ==
      thin::failure) {
    utils::raise_with_message("Setsockopt failed", true);
  }
}

// Gives back what the platform holds, which may differ from the limit that was set: platform_time
// has already rounded it up to whole microseconds. Zero means no limit.
microseconds limit_of(const socket_fd& socket, int option) {
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Getsockopt failed", constants::ebadf);
  }
  thin::timeval value{};
  int length = sizeof value;
  if (thin::getsockopt(socket.fd, constants::sol_socket, option, &value, &length) ==
      thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return std::chrono::seconds(value.tv_sec) + microseconds(value.tv_usec);
}

// The limit as the messages of connect and accept give it: the milliseconds poll waits.
microseconds whole_milliseconds(nanoseconds limit) {
  // A limit of 1,500 us becomes 2 ms and is returned as 2,000 us. Rounding down would turn a limit
  // under a millisecond into zero.
  return std::chrono::ceil<milliseconds>(limit);
}

}  // namespace

void set_receive_timeout(socket_fd& socket, nanoseconds limit) {
  set_limit(socket, constants::so_rcvtimeo, limit);
}

void set_send_timeout(socket_fd& socket, nanoseconds limit) {
  set_limit(socket, constants::so_sndtimeo, limit);
}

microseconds receive_timeout(const socket_fd& socket) {
  return limit_of(socket, constants::so_rcvtimeo);
}

microseconds send_timeout(const socket_fd& socket) {
  return limit_of(socket, constants::so_sndtimeo);
}

// Each limited route leaves its error number in one variable, where 0 means connected, and the end
// of the function turns it into an exception. A zero limit goes to the socket's own connect
// instead.
void connect(socket_fd& sock, std::string_view host, std::int32_t port, nanoseconds limit) {
  check(limit);
  if (limit == nanoseconds::zero()) {
    sock.connect(host, port);
    return;
  }
  int number = 0;
  if (detail::is_inet6(sock)) {
    // The endpoint is built before the handle is tested, so an exception from building it comes
    // ahead of the closed-handle error.
    const thin::sockaddr_in6 record = detail::connect_endpoint6(host, port);
    if (sock.handle_closed()) {
      throw connection_refused(constants::ebadf);
    }
    number = detail::connect_under_deadline(
        sock, reinterpret_cast<const thin::sockaddr*>(&record), sizeof record, limit);
  } else {
    const thin::sockaddr_in record = detail::connect_endpoint(host, port);
    if (sock.handle_closed()) {
      throw connection_refused(constants::ebadf);  // as the platform fails for a closed handle
    }
    // Only an IPv4 socket without a deadline uses connect_within. With a deadline set, or on IPv6,
    // the connect goes through connect_under_deadline, which is given the limit as well.
    if (detail::deadline_set(sock)) {
      number = detail::connect_under_deadline(
          sock, reinterpret_cast<const thin::sockaddr*>(&record), sizeof record, limit);
    } else if (thin::connect_within(sock.fd, &record, sizeof record, platform_time(limit)) ==
               thin::failure) {
      number = thin::errno_();
    }
  }
  if (number != 0) {
    // ETIMEDOUT from either route is reported as a timeout, with the limit in rounded
    // milliseconds. Other numbers go into connection_refused.
    if (number == constants::etimedout) {
      detail::raise_timeout("Connect", whole_milliseconds(limit));
    }
    throw connection_refused(number);
  }
}

void accept_socket(socket_fd& sock, socket_fd& new_socket, nanoseconds limit) {
  check(limit);
  if (sock.handle_closed()) {
    utils::raise_with_error_number("Accept system call failed", constants::ebadf);
  }
  // A zero limit skips this wait and goes straight to the socket's own accept. A limit of 1 ns
  // still waits, as it is rounded up to 1 ms.
  if (limit > nanoseconds::zero()) {
    // The wait under the limit and the handle's deadline, whichever passes first.
    detail::await(sock, static_cast<std::int16_t>(constants::pollin), whole_milliseconds(limit),
                  "Accept", "Accept system call failed");
  }
  sock.accept_socket(new_socket);
}

}  // namespace sockets
