// unix_echo: a line echo service over a Unix-domain socket file, server and client.
//
//   unix_echo serve PATH   serve connections one after another until a client says "quit"
//   unix_echo send PATH    send each line of standard input, print the line that comes back
//
// It shows a Unix-domain listener made in one call (listen_on) that replaces a stale socket
// file left by a server that died, sets the file's mode at bind, tells who connected
// (peer_credentials) and removes its file when it ends (the owned_socket it returns); and a
// client made by connect_to, whose failure names the path and the reason ("Unable to
// connect to /tmp/echo.sock: no such file (errno is 2)").
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/local.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"

namespace {

// Echoes the lines of one connection; true when the client asked the server to stop.
bool echo_lines(sockets::socket_fd& connection) {
  try {
    for (;;) {
      const std::string line = sockets::get_line(connection);
      if (line == "quit") {
        return true;
      }
      sockets::put_line(connection, line);
    }
  } catch (const sockets::connection_closed&) {
    return false;  // the client has gone
  }
}

void serve(const sockets::unix_address& address) {
  // Owner and group may connect, nobody else, whatever the umask says.
  sockets::owned_socket listener =
      sockets::listen_on(address, {.remove_stale_file = true, .mode = 0660}, 8);
  std::cout << "listening on " << sockets::image(address) << std::endl;
  for (bool stop = false; !stop;) {
    sockets::owned_socket connection = sockets::accept(listener);
    const sockets::credentials peer = sockets::peer_credentials(connection);
    std::cout << "connection from pid " << peer.pid << " uid " << peer.uid << " gid "
              << peer.gid << std::endl;
    sockets::set_buffer(connection, 4096);
    stop = echo_lines(connection);
  }
  // listener's end of life closes it and removes the socket file.
}

void send(const sockets::unix_address& address) {
  sockets::owned_socket connection = sockets::connect_to(address);
  sockets::set_buffer(connection, 4096);
  for (std::string line; std::getline(std::cin, line);) {
    sockets::put_line(connection, line);
    if (line == "quit") {
      break;
    }
    std::cout << sockets::get_line(connection) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    const std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "serve" && mode != "send") {
      throw sockets::constraint_error("usage: unix_echo serve|send PATH");
    }
    // A path of at most 107 bytes; a longer one is refused here, never cut.
    const sockets::unix_address address = sockets::unix_address::from_path(argv[2]);
    if (mode == "serve") {
      serve(address);
    } else {
      send(address);
    }
  });
}
