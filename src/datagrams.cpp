// Datagrams addressed one by one, and multicast membership.
#include "sockets/datagrams.h"

#include <limits>
#include <string>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "socket_access.h"

namespace sockets {

namespace {

std::string truncation_message(stream_element_count datagram_length,
                               stream_element_count stored_length) {
  return "datagram of " + std::to_string(datagram_length) + " bytes longer than the area of " +
         std::to_string(stored_length) + " bytes";
}

// An endpoint record with family AF_INET, the address and the port in network order.
thin::sockaddr_in endpoint(const naming::address& address, std::int32_t port) noexcept {
  thin::sockaddr_in record{};
  record.sin_family = static_cast<std::uint16_t>(constants::af_inet);
  record.sin_addr = naming::to_in_addr(address);
  record.sin_port = utils::port_to_network(port);
  return record;
}

// The checks that send_to and receive_from make before their platform call, in this
// order: a shut direction or a closed handle is what send and receive report for it; a
// stream socket is refused because its calls would mean something else there (a
// MSG_TRUNC receive on TCP discards the bytes instead of reading them).
void check_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  if (shut || sock.handle_closed()) {
    throw connection_closed();
  }
  if (!detail::is_datagram(sock)) {
    throw constraint_error(std::string(operation) + " needs a datagram socket");
  }
  // Their endpoints are IPv4 records: an IPv6 socket would refuse one, or fill one cut
  // short with a sender's IPv6 endpoint.
  if (detail::is_inet6(sock)) {
    throw constraint_error(std::string(operation) + " needs an IPv4 socket");
  }
}

// IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP of group on interface.
void membership(socket_fd& sock, const naming::address& group, const naming::address& interface,
                int option, const char* failure) {
  if (!is_multicast(group)) {
    throw constraint_error("group " + naming::image(group) +
                           " is not a multicast address (224.0.0.0 to 239.255.255.255)");
  }
  if (sock.handle_closed()) {
    utils::raise_with_error_number(failure, constants::ebadf);
  }
  thin::ip_mreq request{};
  request.imr_multiaddr = naming::to_in_addr(group);
  request.imr_interface = naming::to_in_addr(interface);
  if (thin::setsockopt(sock.fd, constants::ipproto_ip, option, &request, sizeof request) ==
      thin::failure) {
    utils::raise_with_message(failure, true);
  }
}

}  // namespace

// The condition is the one the platform calls EMSGSIZE: code() is std::errc::message_size.
datagram_truncated::datagram_truncated(stream_element_count datagram_length,
                                       stream_element_count stored_length)
    : socket_error(truncation_message(datagram_length, stored_length), constants::emsgsize),
      datagram_length_(datagram_length),
      stored_length_(stored_length) {}

void send_to(socket_fd& sock, std::span<const stream_element> data,
             const naming::address& address, std::int32_t port) {
  if (port < 1 || port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  check_datagram_socket(sock, sock.shut_down.send, "send_to");
  // A length the platform call cannot take is a datagram too large, refused as the
  // platform refuses one; cutting it to fit would send part of a datagram.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    utils::raise_with_error_number("Send error", constants::emsgsize);
  }
  const thin::sockaddr_in record = endpoint(address, port);
  if (thin::sendto(sock.fd, data.data(), static_cast<int>(data.size()), 0, &record,
                   sizeof record) == thin::failure) {
    detail::raise_transfer_failure(sock, constants::so_sndtimeo, "Send", "Send error");
  }
}

stream_element_count receive_from(socket_fd& sock, std::span<stream_element> area,
                                  naming::address& from_address, std::int32_t& from_port) {
  check_datagram_socket(sock, sock.shut_down.receive, "receive_from");
  // An area beyond what the call takes is cut to it; no datagram is that long.
  const int room = area.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                       ? std::numeric_limits<int>::max()
                       : static_cast<int>(area.size());
  thin::sockaddr_in sender{};
  int sender_length = sizeof sender;
  // With MSG_TRUNC the platform returns the datagram's whole length, not the part it
  // stored, so a datagram longer than the area shows.
  const int length = thin::recvfrom(sock.fd, area.data(), room, constants::msg_trunc, &sender,
                                    &sender_length);
  if (length < 0) {
    detail::raise_transfer_failure(sock, constants::so_rcvtimeo, "Receive", "Receive error");
  }
  from_address = naming::to_address(sender.sin_addr);
  from_port = utils::port_to_network(sender.sin_port);
  if (length > room) {
    throw datagram_truncated(length, room);
  }
  return length;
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
