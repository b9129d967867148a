// A user's shared library that uses the sockets library, and catches one of its errors.
#include <string>

#include "sockets/sockets.h"

__attribute__((visibility("default"))) std::string consumer_module_report() {
  sockets::socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sock.shutdown(sockets::shutdown_type::both);
  try {
    sockets::put(sock, "x");
  } catch (const sockets::connection_closed& e) {
    return std::string(e.image());
  }
  return "no error";
}
