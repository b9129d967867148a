// dual_stack_server: one listener for both families. It tells each client where it came
// from ("you are 127.0.0.1:40312", "you are [::1]:40313"), then closes the connection.
//
//   dual_stack_server port [count]   (port 0: the system chooses one; either way it is
//                                     printed; with a count it ends after that many clients)
//
// It shows listen_on with no host: an IPv6 socket bound to every address, which IPv4
// clients reach as well (it is not IPv6-only), and the endpoint queries of either family:
// an IPv4 client shows as its IPv4 address, not in the mapped form ::ffff:a.b.c.d. Each
// client, an owned_socket from accept, is closed at the end of its turn.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 2 && argc != 3) {
      throw sockets::constraint_error("usage: dual_stack_server port [count]");
    }
    const std::int32_t count = argc == 3 ? number_argument(argv[2]) : -1;
    // No host: every address of both families (IPv4 alone where the platform has no IPv6).
    sockets::owned_socket listener = sockets::listen_on(number_argument(argv[1]));
    std::cout << "listening on " << sockets::naming::image(sockets::naming::local_endpoint(listener))
              << std::endl;
    for (std::int32_t served = 0; count < 0 || served < count; ++served) {
      sockets::owned_socket client = sockets::accept(listener);
      const std::string peer = sockets::naming::image(sockets::naming::peer_endpoint(client));
      std::cout << "client " << peer << std::endl;
      try {
        sockets::put_line(client, "you are " + peer);
      } catch (const sockets::connection_closed&) {
        // The client left before the answer: nothing to tell it.
      }
    }
  });
}
