// chat_client: a client of chat_server. Sends each line of its standard input and prints
// each line the server sends as it comes.
//
//   chat_client host port
//
// It shows one connection used by two threads at once, one sending and one receiving, and
// a half close: at the end of its input the client shuts only its sending direction and
// goes on reading until the server closes the connection.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "sockets/sockets.h"

// A port given as a whole decimal number; connect itself refuses one outside 1..65535.
std::int32_t port_argument(std::string_view text) {
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("the port is not a number: " + std::string(text));
  }
  return port;
}

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 3) {
      throw sockets::constraint_error("usage: chat_client host port");
    }
    sockets::socket_fd sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    sock.connect(argv[1], port_argument(argv[2]));

    // The receiving thread works on a copy: copies share the connection. A jthread is
    // joined by its destructor, also when a send below raises.
    std::jthread receiver([sock]() mutable {
      sockets::set_buffer(sock, 4096);  // this copy's buffer: fewer receives per line
      try {
        for (;;) {
          std::cout << sockets::get_line(sock) << std::endl;  // endl: shown at once
        }
      } catch (const sockets::connection_closed&) {
        // The server has closed the connection: nothing more will come.
      } catch (const sockets::error& e) {
        std::cerr << "receiving failed: " << e.what() << '\n';
      }
    });

    for (std::string line; std::getline(std::cin, line);) {
      sockets::put_line(sock, line);  // connection_closed once the server has gone
    }
    // End of input: the server sees our close, removes us and closes its end, which ends
    // the receiver. Only then is the socket closed.
    sock.shutdown(sockets::shutdown_type::send);
    receiver.join();
    sock.shutdown(sockets::shutdown_type::both);
  });
}
