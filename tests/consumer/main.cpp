// A user's program built against the installed sockets package: it opens and closes a
// socket, then prints the wildcard address and the version of the headers.
#include <iostream>

#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "sockets/version.h"

int main() {
  return sockets::run_main([] {
    sockets::socket_fd sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    sock.shutdown(sockets::shutdown_type::both);
    std::cout << sockets::naming::image(sockets::naming::any_address()) << ' '
              << SOCKETS_VERSION_STRING << '\n';
  });
}
