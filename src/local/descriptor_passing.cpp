// Passing descriptors over Unix-domain sockets (SCM_RIGHTS).
#include <limits>
#include <string>
#include <vector>

#include "sockets/constants.h"
#include "sockets/local.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/loop.h"
#include "core/socket_access.h"

namespace sockets {

namespace {

// The checks before a platform call, in the order of send and receive: a shut direction or
// a closed handle first, as those report it.
void check_local_socket(const socket_fd& sock, bool shut, const char* operation) {
  if (shut) {
    throw connection_closed();
  }
  detail::check_open(sock);
  if (!detail::is_local(sock)) {
    throw constraint_error(std::string(operation) + " needs a Unix-domain socket");
  }
}

int call_length(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(size);
}

constexpr detail::operation descriptors_sent{
    .direction = detail::way::send, .wait_failure = "Send error", .off_hot_path = true};
constexpr detail::operation descriptors_received{
    .direction = detail::way::receive, .wait_failure = "Receive error", .off_hot_path = true};

}  // namespace

descriptors_truncated::descriptors_truncated(stream_element_count stored_length,
                                             std::size_t room)
    : socket_error("more descriptors came than the room for " + std::to_string(room) +
                   "; those that arrived are closed"),
      stored_length_(stored_length),
      room_(room) {}

// Made while the process is out of descriptors: as the base's constructor with an error
// number (errors.cpp), it skips the sanitizer's check of the dynamic type, whose probe needs
// a descriptor.
__attribute__((no_sanitize("vptr")))
descriptors_truncated::descriptors_truncated(stream_element_count stored_length,
                                             std::size_t room, int error_number)
    : socket_error("descriptors came that this process had no room to open (errno is " +
                       std::to_string(error_number) + "); those that arrived are closed",
                   error_number),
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
  do {
    detail::deadline_between_calls(sock, "Send");
    const int result = detail::transfer(sock, descriptors_sent, [&](int handle, int flags) {
      return thin::send_rights(handle, data.data() + sent, call_length(data.size() - sent),
                               attached, count, flags);
    });
    if (result == thin::failure) {
      utils::raise_with_message("Send error", true);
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
  int flags_out = 0;
  // With MSG_TRUNC a datagram's or a record's whole length comes back, so a message
  // longer than the area shows; a stream socket takes no notice of the flag.
  const int received = detail::transfer(sock, descriptors_received, [&](int handle, int flags) {
    return thin::receive_rights(handle, area.data(), length, constants::msg_trunc | flags,
                                arrived.data(), static_cast<int>(room), &count, &flags_out);
  });
  if (received == thin::failure) {
    utils::raise_with_message("Receive error", true);
  }
  const int stored = received > length ? length : received;
  if ((flags_out & constants::msg_ctrunc) != 0) {
    // Those that arrived are closed. Fewer than the room: the platform could not open the
    // rest here (this process's limit on open descriptors), not a lack of room.
    if (static_cast<std::size_t>(count) < room) {
      throw descriptors_truncated(stored, room, constants::emfile);
    }
    throw descriptors_truncated(stored, room);
  }
  for (int i = 0; i < count; ++i) {
    result.descriptors.emplace_back(arrived[static_cast<std::size_t>(i)]);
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
