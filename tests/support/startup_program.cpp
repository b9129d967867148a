// Shows when the platform start-up runs in a program: whether it has run before any
// platform call, and after the first one, with the version it recorded.
#include <cstdio>

#include "sockets/sockets.h"
#include "sockets/windows_link.h"

int main() {
  const bool before = sockets::windows_link::started();
  sockets::socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  const bool after = sockets::windows_link::started();
  sock.shutdown(sockets::shutdown_type::both);
  std::printf("before: %d, after the first socket: %d, version 0x%x\n", before ? 1 : 0,
              after ? 1 : 0, static_cast<unsigned>(sockets::windows_link::wsainfo.wversion));
  return 0;
}
