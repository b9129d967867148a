// line_echo_server: sends each line a client sends back to it, ended with CR LF, until
// the client closes; a thread serves each client. iostream_echo and timed_client are its
// clients.
//
//   line_echo_server port [count]   (port 0: the system chooses one; either way it is
//                                    printed; with a count it ends after that many clients)
//
// It shows the short way of a server: listen_on (every address of both families), accept
// that hands back an owned_socket, which closes the connection when its thread ends, and
// a bound on each line, since a client may be anyone.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"

namespace {

// A whole decimal number; listen_on itself refuses a port outside 0..65535.
std::int32_t number_argument(std::string_view text) {
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("not a number: " + std::string(text));
  }
  return number;
}

void serve(sockets::owned_socket client) {
  sockets::set_buffer(client, 4096);  // one receive for many short lines
  try {
    for (;;) {
      sockets::put_line(client, sockets::get_line(client, 65536));
    }
  } catch (const sockets::error&) {
    // connection_closed: the client has gone. line_too_long or socket_error: it is dropped.
  }
}  // client closes the connection

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 2 && argc != 3) {
      throw sockets::constraint_error("usage: line_echo_server port [count]");
    }
    const std::int32_t count = argc == 3 ? number_argument(argv[2]) : -1;
    sockets::owned_socket listener = sockets::listen_on(number_argument(argv[1]));
    std::cout << "listening on port " << sockets::naming::local_endpoint(listener).port
              << std::endl;
    std::vector<std::jthread> served;  // joined at the end, when a count is given
    for (std::int32_t n = 0; count < 0 || n < count; ++n) {
      served.emplace_back(serve, sockets::accept(listener));
    }
  });
}
