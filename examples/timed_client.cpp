// timed_client: sends one line to a line-based server and prints the line that comes
// back, waiting a bounded time for each step.
//
//   timed_client host port line [limit-ms]
//
// It shows the limits of sockets/timeouts.h: a connect that gives up (a full listen
// queue, a host that does not answer), receive and send limits on the connection, and a
// timeout that is not the end of the connection: it waits up to three limits for the
// answer, and the buffered get_line keeps the part of the line that came in between.
// line_echo_server serves it.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/sockets.h"
#include "sockets/timeouts.h"

// A whole decimal number in text.
std::int32_t number_argument(std::string_view text, std::string_view what) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error(std::string(what) + " is not a number: " + std::string(text));
  }
  return value;
}

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 4 && argc != 5) {
      throw sockets::constraint_error("usage: timed_client host port line [limit-ms]");
    }
    const std::chrono::milliseconds limit(argc == 5 ? number_argument(argv[4], "the limit") : 500);

    // Each address of the host has the limit to connect; when the last one has not
    // answered in time, timeout_error names the host, the port and that address. A
    // refusal is connection_refused; a negative limit is a constraint_error.
    sockets::owned_socket sock =
        sockets::connect_to(argv[1], number_argument(argv[2], "the port"), limit);
    sockets::set_receive_timeout(sock, limit);
    sockets::set_send_timeout(sock, limit);
    sockets::set_buffer(sock, 4096);

    sockets::put_line(sock, argv[3]);
    for (int attempt = 1;; ++attempt) {
      try {
        std::cout << sockets::get_line(sock) << '\n';
        break;
      } catch (const sockets::timeout_error& e) {
        // The connection is still usable: the characters of the line received so far
        // stay in the buffer for the next get_line.
        if (attempt == 3) {
          throw;  // run_main reports it: "raised SOCKETS.TIMEOUT_ERROR : Receive timed out..."
        }
        std::cout << "still waiting: " << e.what() << std::endl;
      }
    }
  });
}
