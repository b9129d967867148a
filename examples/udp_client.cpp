// udp_client: a client of udp_echo_server. Sends each line of its standard input as one
// datagram and prints the answer.
//
//   udp_client host port
//
// It shows send_to without connect, and receive_from used to pass over datagrams from
// anyone but the server: an unconnected socket takes datagrams from every sender. A
// datagram may be lost, so the client waits for each answer for a limited time only
// (c_poll), instead of blocking for ever in the receive. Text goes out as it is and the
// answer comes into chars (sockets/simple.h: no cast).
#include <charconv>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/constants.h"
#include "sockets/datagrams.h"
#include "sockets/naming.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"
#include "sockets/thin.h"

namespace {

// A port given as a whole decimal number; send_to itself refuses one outside 1..65535.
std::int32_t port_argument(std::string_view text) {
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("the port is not a number: " + std::string(text));
  }
  return port;
}

constexpr int answer_wait_ms = 2000;

// Waits for a datagram to come, at most answer_wait_ms.
void await_datagram(const sockets::socket_fd& sock) {
  sockets::thin::pollfd entry{sock.fd, sockets::constants::pollin, 0};
  if (sockets::thin::c_poll(&entry, 1, answer_wait_ms) == 0) {
    throw std::runtime_error("no answer within " + std::to_string(answer_wait_ms) + " ms");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 3) {
      throw sockets::constraint_error("usage: udp_client host port");
    }
    const sockets::naming::address server = sockets::naming::address_of(argv[1]);
    const std::int32_t server_port = port_argument(argv[2]);
    sockets::owned_socket sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    std::vector<char> answer(65536);  // room for the longest datagram
    for (std::string line; std::getline(std::cin, line);) {
      // The first send binds the socket to a port of the system's choice.
      sockets::send_to(sock, line, server, server_port);
      for (;;) {
        await_datagram(sock);
        sockets::naming::address from;
        std::int32_t from_port = 0;
        const auto length = sockets::receive_from(sock, answer, from, from_port);
        if (from == server && from_port == server_port) {
          std::cout.write(answer.data(), static_cast<std::streamsize>(length)) << std::endl;
          break;
        }
        // Someone else's datagram: not the answer.
      }
    }
  });
}
