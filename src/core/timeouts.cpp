// Receive and send limits over SO_RCVTIMEO and SO_SNDTIMEO, and connect and accept with a
// limit of their own.
#include "sockets/timeouts.h"


#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/loop.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"
#include "core/time_limits.h"
#include "platform/waits.h"

namespace sockets {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

void set_limit(socket_fd& socket, int option, nanoseconds limit) {
  detail::check_limit(limit);
  const thin::timeval value = detail::platform_time(limit);
  if (thin::setsockopt(detail::platform_handle(socket), constants::sol_socket, option, &value,
                       sizeof value) == thin::failure) {
    utils::raise_with_message("Setsockopt failed", true);
  }
  // Read back by the next wait that needs it, at the platform's precision.
  if (const auto& state = detail::socket_access::state(socket)) {
    detail::forget_known(*state, false);
  }
}

microseconds limit_of(const socket_fd& socket, int option) {
  thin::timeval value{};
  int length = sizeof value;
  if (thin::getsockopt(detail::platform_handle(socket), constants::sol_socket, option, &value,
                       &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return std::chrono::seconds(value.tv_sec) + microseconds(value.tv_usec);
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

void connect(socket_fd& sock, std::string_view host, std::int32_t port, nanoseconds limit) {
  detail::check_limit(limit);
  if (limit == nanoseconds::zero()) {
    sock.connect(host, port);
    return;
  }
  const detail::socket_address where = detail::connect_address(sock, host, port);
  if (const int number = detail::connect_handle(sock, where, limit); number != 0) {
    throw connection_refused(number);
  }
}

void accept_socket(socket_fd& sock, socket_fd& new_socket, nanoseconds limit) {
  detail::check_limit(limit);
  if (limit > nanoseconds::zero()) {
    // The wait under the limit and the handle's deadline, whichever passes first; then the
    // virtual accept takes the connection.
    const detail::wait_bounds bounds{
        .operation = "Accept",
        .end = platform::later<detail::wait_clock>(detail::wait_clock::now(), limit),
        .end_limit = detail::whole_milliseconds(limit)};
    detail::check_deadline(sock, "Accept");
    if (detail::wait_for(sock, detail::setup_policy(sock),
                         static_cast<std::int16_t>(constants::pollin),
                         bounds) == detail::waited::failed) {
      utils::raise_with_message("Accept system call failed", true);
    }
  }
  sock.accept_socket(new_socket);
}

}  // namespace sockets
