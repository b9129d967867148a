// Datagrams addressed one by one, and multicast membership.
#include "sockets/datagrams.h"

#include <limits>
#include <string>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/loop.h"
#include "io/datagram_calls.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"
#include "platform/transfers.h"
#include "platform/unix_files.h"
#include "platform/waits.h"
#include "sockets/owned.h"

namespace sockets {

namespace {

std::string truncation_message(stream_element_count datagram_length,
                               stream_element_count stored_length) {
  return "datagram of " + std::to_string(datagram_length) + " bytes longer than the area of " +
         std::to_string(stored_length) + " bytes";
}

// The same for the forms with an IP endpoint: a socket that the library knows for a
// Unix-domain one is refused, since its senders' records are not IP endpoints.
void check_ip_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  detail::check_datagram_socket(sock, shut, operation);
  if (const auto& state = detail::socket_access::state(sock); state && state->local) {
    throw constraint_error(std::string(operation) + " of an IP endpoint needs an IP socket");
  }
}

// The same for the forms with an IPv4 address and a port, whose endpoints an IPv6 socket
// would not give back whole.
void check_ipv4_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  check_ip_datagram_socket(sock, shut, operation);
  if (detail::is_inet6(sock)) {
    throw constraint_error(std::string(operation) + " needs an IPv4 socket");
  }
}

// The record of to as sock sends to it: an IPv6 socket reaches an IPv4 address in its
// mapped form (unless it is IPv6-only); an IPv4 socket cannot reach an IPv6 address.
detail::socket_address destination(const socket_fd& sock, const naming::endpoint& to) {
  if (detail::is_inet6(sock)) {
    return {detail::as_address6(to.address), to.port};
  }
  if (to.address.family() == socket_domain::af_inet6) {
    throw constraint_error("send_to an IPv6 endpoint needs an IPv6 socket");
  }
  return detail::socket_address(to);
}

// IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP of group on interface.
void membership(socket_fd& sock, const naming::address& group, const naming::address& interface,
                int option, const char* failure) {
  if (!is_multicast(group)) {
    throw constraint_error("group " + naming::image(group) +
                           " is not a multicast address (224.0.0.0 to 239.255.255.255)");
  }
  thin::ip_mreq request{};
  request.imr_multiaddr = naming::to_in_addr(group);
  request.imr_interface = naming::to_in_addr(interface);
  if (thin::setsockopt(detail::platform_handle(sock), constants::ipproto_ip, option, &request,
                       sizeof request) == thin::failure) {
    utils::raise_with_message(failure, true);
  }
}

}  // namespace

// The checks that send_to and receive_from make before their platform call, in this
// order: a shut direction or a closed handle is what send and receive report for it; a
// stream socket is refused because its calls would mean something else there (a
// MSG_TRUNC receive on TCP discards the bytes instead of reading them).
void detail::check_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  if (shut) {
    throw connection_closed();
  }
  check_open(sock);
  if (!is_datagram(sock)) {
    throw constraint_error(std::string(operation) + " needs a datagram socket");
  }
}

namespace {

constexpr detail::operation datagram_send{detail::way::send, "Send error"};
constexpr detail::operation datagram_receive{
    .direction = detail::way::receive, .wait_failure = "Receive error", .hinted = true};

}  // namespace

void detail::send_datagram(socket_fd& sock, std::span<const stream_element> data,
                           const socket_address& where) {
  // A length the platform call cannot take is a datagram too large, refused as the
  // platform refuses one; cutting it to fit would send part of a datagram.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    utils::raise_with_error_number("Send error", constants::emsgsize);
  }
  // A Unix-domain sender is writable to a poll whatever the receiver's queue holds: when
  // it is writable and the send would still block, the receiver is full, and the wait is
  // for a probe connected to that receiver, whose poll waits until its queue has room.
  owned_descriptor probe;
  const auto wait_on = [&](int handle) -> detail::wait_target {
    if (!detail::is_local(sock) ||
        !platform::ready_now(handle, static_cast<std::int16_t>(constants::pollout))) {
      return {-1, detail::way::send};  // the sender's own buffer is full: the handle itself
    }
    if (probe.get() < 0) {
      probe.reset(platform::open_receiver_probe(where.data(), where.size()));
    }
    // Without a probe (no descriptor left for it, say) nothing can tell when there is room.
    return {probe.get() >= 0 ? probe.get() : detail::cannot_wait, detail::way::send};
  };
  const int sent = detail::transfer(
      sock, datagram_send,
      [&](int handle, int flags) {
        return platform::send_to(handle, data.data(), static_cast<int>(data.size()), flags,
                                 where.data(), where.size());
      },
      wait_on);
  if (sent == thin::failure) {
    utils::raise_with_message("Send error", true);
  }
}

int detail::receive_datagram(socket_fd& sock, std::span<stream_element> area,
                             socket_address& sender, int& room) {
  // An area beyond what the call takes is cut to it; no datagram is that long.
  room = area.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(area.size());
  int sender_length = 0;
  // With MSG_TRUNC the platform returns the datagram's whole length, not the part it
  // stored, so a datagram longer than the area shows.
  const int length = detail::transfer(sock, datagram_receive, [&](int handle, int flags) {
    sender_length = detail::socket_address::capacity();
    return platform::receive_from(handle, area.data(), room, constants::msg_trunc | flags,
                                  sender.data(), &sender_length);
  });
  if (length == thin::failure) {
    utils::raise_with_message("Receive error", true);
  }
  sender.resize(sender_length);
  return length;
}

// The condition is the one the platform calls EMSGSIZE: code() is std::errc::message_size.
datagram_truncated::datagram_truncated(stream_element_count datagram_length,
                                       stream_element_count stored_length)
    : socket_error(truncation_message(datagram_length, stored_length), constants::emsgsize),
      datagram_length_(datagram_length),
      stored_length_(stored_length) {}

void send_to(socket_fd& sock, std::span<const stream_element> data, const naming::endpoint& to) {
  if (to.port < 1 || to.port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  check_ip_datagram_socket(sock, sock.shut_down.send, "send_to");
  send_datagram(sock, data, destination(sock, to));
}

void send_to(socket_fd& sock, std::span<const stream_element> data,
             const naming::address& address, std::int32_t port) {
  if (port < 1 || port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  check_ipv4_datagram_socket(sock, sock.shut_down.send, "send_to");
  send_to(sock, data, naming::endpoint{address, port});
}

stream_element_count receive_from(socket_fd& sock, std::span<stream_element> area,
                                  naming::endpoint& from) {
  check_ip_datagram_socket(sock, sock.shut_down.receive, "receive_from");
  detail::socket_address sender;
  int room = 0;
  const int length = receive_datagram(sock, area, sender, room);
  from = sender.endpoint();
  if (length > room) {
    throw datagram_truncated(length, room);
  }
  return length;
}

stream_element_count receive_from(socket_fd& sock, std::span<stream_element> area,
                                  naming::address& from_address, std::int32_t& from_port) {
  check_ipv4_datagram_socket(sock, sock.shut_down.receive, "receive_from");
  naming::endpoint from;
  const auto store = [&] {
    from_address = from.address.v4();
    from_port = from.port;
  };
  try {
    const stream_element_count length = receive_from(sock, area, from);
    store();
    return length;
  } catch (const datagram_truncated&) {
    store();  // the sender of a datagram cut short is known too
    throw;
  }
}

bool is_multicast(const naming::address& address) noexcept {
  return address.h1 >= 224 && address.h1 <= 239;
}

void join_group(socket_fd& sock, const naming::address& group, const naming::address& interface) {
  membership(sock, group, interface, constants::ip_add_membership, "Join group failed");
}

void leave_group(socket_fd& sock, const naming::address& group,
                 const naming::address& interface) {
  membership(sock, group, interface, constants::ip_drop_membership, "Leave group failed");
}

}  // namespace sockets
