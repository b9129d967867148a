// iostream_echo: a client of a line echo service written with standard streams. It sends
// each line of its standard input, waits for the line that comes back and prints it.
//
//   iostream_echo host port
//
// It shows socket_iostream: << and std::getline over a connection, the flush that a
// request needs before its answer is awaited, the CR that std::getline keeps, and the
// peer's close as the end of the stream. line_echo_server serves it.
//
//   line_echo_server 0 &     (prints its port)
//   iostream_echo 127.0.0.1 <port>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/iostream.h"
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
      throw sockets::constraint_error("usage: iostream_echo host port");
    }
    sockets::owned_socket sock = sockets::connect_to(argv[1], port_argument(argv[2]));

    std::size_t echoed = 0;
    {
      sockets::socket_iostream stream(sock);  // refers to sock, which must outlive it
      // A failed send or receive (a reset, say) then raises the library's own error,
      // which run_main reports, instead of only setting badbit.
      stream.exceptions(std::ios::badbit);
      for (std::string line; std::getline(std::cin, line); ++echoed) {
        stream << line << "\r\n" << std::flush;  // nothing is sent before a flush
        std::string reply;
        if (!std::getline(stream, reply)) {  // end of file: the server has closed
          throw sockets::connection_closed();
        }
        if (!reply.empty() && reply.back() == '\r') {
          reply.pop_back();  // std::getline ends at the LF and keeps the CR before it
        }
        std::cout << reply << '\n';
      }
    }  // the stream's destructor flushes; it never closes the connection
    sock.shutdown(sockets::shutdown_type::both);  // that is the owner's part (or its scope's end)
    std::cout << echoed << " lines echoed\n";
  });
}
