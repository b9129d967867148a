// Passing descriptors over Unix-domain sockets (SCM_RIGHTS).
#include <limits>
#include <string>
#include <vector>

#include "sockets/constants.h"
#include "sockets/local.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/deadline_wait.h"
#include "core/socket_access.h"
#include "platform/thin_wait.h"
#include "core/time_limits.h"

namespace sockets {

namespace {

// The checks before a platform call, in the order of send and receive: a shut direction or
// a closed handle first, as those report it.
void check_local_socket(const socket_fd& sock, bool shut, const char* operation) {
  if (shut || sock.handle_closed()) {
    throw connection_closed();
  }
  if (!detail::is_local(sock)) {
    throw constraint_error(std::string(operation) + " needs a Unix-domain socket");
  }
}

int call_length(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(size);
}

}  // namespace

descriptors_truncated::descriptors_truncated(stream_element_count stored_length,
                                             std::size_t room)
    : socket_error("more descriptors came than the room for " + std::to_string(room) +
                   "; those that arrived are closed"),
      stored_length_(stored_length),
      room_(room) {}

void send_descriptors(socket_fd& sock, std::span<const stream_element> data,
                      std::span<const int> descriptors) {
  check_local_socket(sock, sock.shut_down.send, "send_descriptors");
  if (!descriptors.empty() && data.empty()) {
    throw constraint_error("descriptors travel with at least one byte of data");
  }
  if (descriptors.size() > max_passed_descriptors) {
    throw constraint_error("more than " + std::to_string(max_passed_descriptors) +
                           " descriptors in one message");
  }
  const bool whole_message = detail::is_datagram(sock);
  if (whole_message && data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    utils::raise_with_error_number("Send error", constants::emsgsize);
  }
  // The descriptors go with the first call; on a stream the rest of the bytes follow.
  std::size_t sent = 0;
  const int* attached = descriptors.data();
  int count = static_cast<int>(descriptors.size());
  // On a handle the library opened, each call waits first for room, in a wait that a
  // change of the deadline ends; the call itself takes no flags, so it blocks should the
  // room be gone by then. A handle its owner made non-blocking is not waited for.
  const bool waits = detail::wakeable(sock) && detail::handle_blocks(detail::platform_handle(sock));
  do {
    detail::deadline_between_calls(sock, "Send");
    if (waits) {
      detail::await(sock, static_cast<std::int16_t>(constants::pollout),
                    detail::platform_limit(sock, constants::so_sndtimeo), "Send", "Send error");
    }
    const int result = thin::send_rights(detail::platform_handle(sock), data.data() + sent,
                                         call_length(data.size() - sent), attached, count);
    if (result == thin::failure) {
      detail::raise_transfer_failure(sock, constants::so_sndtimeo, "Send", "Send error");
    }
    sent += static_cast<std::size_t>(result);
    attached = nullptr;
    count = 0;
  } while (sent < data.size());
}

received_descriptors receive_descriptors(socket_fd& sock, std::span<stream_element> area,
                                         std::size_t max_descriptors) {
  check_local_socket(sock, sock.shut_down.receive, "receive_descriptors");
  const std::size_t room =
      max_descriptors < max_passed_descriptors ? max_descriptors : max_passed_descriptors;
  received_descriptors result;
  // Room for every descriptor before any arrives: once they are open nothing may fail
  // before each has its owner.
  result.descriptors.reserve(room);
  std::vector<int> arrived(room);
  const int length = call_length(area.size());
  int count = 0;
  int flags = 0;
  // With MSG_TRUNC a datagram's or a record's whole length comes back, so a message
  // longer than the area shows; a stream socket takes no notice of the flag.
  // A handle the library opened is received from without blocking and waited for when
  // nothing is there, in a wait that a change of its deadline ends.
  const bool without_blocking = detail::wakeable(sock);
  const int receive_flags =
      constants::msg_trunc | (without_blocking ? constants::msg_dontwait : 0);
  int received = thin::failure;
  for (;;) {
    detail::deadline_between_calls(sock, "Receive");
    received = thin::receive_rights(detail::platform_handle(sock), area.data(), length,
                                    receive_flags, arrived.data(), static_cast<int>(room),
                                    &count, &flags);
    if (received != thin::failure) {
      break;
    }
    if (!detail::wait_to_retry(sock, without_blocking,
                               static_cast<std::int16_t>(constants::pollin),
                               constants::so_rcvtimeo, "Receive", "Receive error")) {
      detail::raise_transfer_failure(sock, constants::so_rcvtimeo, "Receive", "Receive error");
    }
  }
  for (int i = 0; i < count; ++i) {
    result.descriptors.emplace_back(arrived[static_cast<std::size_t>(i)]);
  }
  const int stored = received > length ? length : received;
  if ((flags & constants::msg_ctrunc) != 0) {
    throw descriptors_truncated(stored, room);
  }
  if (received > length) {
    throw datagram_truncated(received, length);  // the descriptors close with result
  }
  if (received == 0 && count == 0 && !detail::is_datagram(sock)) {
    throw connection_closed();
  }
  result.length = received;
  return result;
}

}  // namespace sockets
