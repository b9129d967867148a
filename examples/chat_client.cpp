// chat_client: a client of chat_server. Sends each line of its standard input and prints
// each line the server sends as it comes.
//
//   chat_client host port
//
// It shows one connection used by two threads at once, one sending and one receiving, and
// a half close: at the end of its input the client shuts only its sending direction and
// goes on reading until the server closes the connection. The owned_socket that connect_to
// hands back closes the connection at the end; the receiving thread reads through a
// socket_fd copy, which shares the connection and owns nothing.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "sockets/connect_to.h"
#include "sockets/sockets.h"

// A port given as a whole decimal number; connect_to itself refuses one outside 1..65535.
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
    sockets::owned_socket sock = sockets::connect_to(argv[1], port_argument(argv[2]));

    // The receiving thread works on a copy: copies share the connection. A jthread is
    // joined by its destructor (before sock closes the connection), also when a send
    // below raises.
    std::jthread receiver([reader = sockets::socket_fd(sock)]() mutable {
      sockets::set_buffer(reader, 4096);  // this copy's buffer: fewer receives per line
      try {
        for (;;) {
          std::cout << sockets::get_line(reader) << std::endl;  // endl: shown at once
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
    // the receiver. Only then does sock close the socket, at the end of its scope.
    sock.shutdown(sockets::shutdown_type::send);
    receiver.join();
  });
}
