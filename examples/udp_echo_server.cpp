// udp_echo_server: answers each datagram with the same bytes, sent back to whoever sent it.
//
//   udp_echo_server port        (port 0: the system chooses one; either way it is printed)
//
// It shows a server without connections: receive_from tells it who asked, and send_to
// answers there. One socket, made in one call (datagram_on), serves both families
// (dual-stack): an IPv4 client is heard, and answered, at its IPv4 address. A request longer than the server's area is
// not cut short silently: the receive reports it (datagram_truncated), and the sender,
// which is known all the same, is told. The answers are text or bytes as they are
// (sockets/simple.h: no cast).
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"

namespace {

// A port given as a whole decimal number; datagram_on itself refuses one outside 0..65535.
std::int32_t port_argument(std::string_view text) {
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("the port is not a number: " + std::string(text));
  }
  return port;
}

constexpr std::size_t longest_request = 512;

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 2) {
      throw sockets::constraint_error("usage: udp_echo_server port");
    }
    // No host: every address of both families (IPv4 alone where the platform has no IPv6).
    sockets::owned_socket sock = sockets::datagram_on(port_argument(argv[1]));
    std::cout << "listening on port " << sockets::naming::local_endpoint(sock).port << std::endl;
    sockets::stream_element request[longest_request];
    for (;;) {
      sockets::naming::endpoint client;
      try {
        const auto length = sockets::receive_from(sock, request, client);
        std::cout << length << " bytes from " << sockets::naming::image(client) << std::endl;
        // An empty request is a datagram too, and gets an empty answer.
        sockets::send_to(sock, std::span(request, static_cast<std::size_t>(length)), client);
      } catch (const sockets::datagram_truncated& e) {
        // The sender is stored even so; the rest of its request is gone.
        std::cout << e.datagram_length() << " bytes from " << sockets::naming::image(client)
                  << ", too long" << std::endl;
        sockets::send_to(sock,
                         "request too long: " + std::to_string(e.datagram_length()) +
                             " bytes (at most " + std::to_string(longest_request) + ")",
                         client);
      }
    }
  });
}
