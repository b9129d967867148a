// A user's program built against the installed sockets package: it opens and closes a
// socket and prints the wildcard address.
#include <iostream>

#include "sockets/naming.h"
#include "sockets/sockets.h"

int main() {
  return sockets::run_main([] {
    sockets::socket_fd sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    sock.shutdown(sockets::shutdown_type::both);
    std::cout << sockets::naming::image(sockets::naming::any_address()) << '\n';
  });
}
