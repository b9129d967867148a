// chat_server: a line-based chat. Each line a client sends goes to every other client
// connected at the time; a thread serves each client.
//
//   chat_server port        (port 0: the system chooses one; either way it is printed)
//
// listen_on makes the listener and accept hands back each client as an owned_socket,
// which closes the connection when its thread ends. A socket_fd is a value whose copies
// share the connection: the list of clients holds such copies, which own nothing, for the
// senders to write to, while each client's thread reads through its owner.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"

namespace {

std::mutex clients_mutex;               // guards clients and standard output
std::list<sockets::socket_fd> clients;  // a copy of each connected client

// A port given as a whole decimal number; listen_on itself refuses one outside 0..65535.
std::int32_t port_argument(std::string_view text) {
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("the port is not a number: " + std::string(text));
  }
  return port;
}

// Sends line, with CR LF, to every client but the sender, with clients_mutex held so that
// the lines of two senders never mix. A client that has gone is passed over: its own thread
// sees the close and removes it. (A client that stops reading stalls everyone here once its
// socket's buffers are full; a larger server would give each client a queue of its own.)
void broadcast(std::list<sockets::socket_fd>::iterator sender, const std::string& line) {
  for (auto client = clients.begin(); client != clients.end(); ++client) {
    try {
      if (client != sender) sockets::put_line(*client, line);  // one send
    } catch (const sockets::error&) {
    }
  }
}

void serve(sockets::owned_socket client) {
  sockets::set_buffer(client, 4096);  // only this thread reads from this client
  std::list<sockets::socket_fd>::iterator self;
  {
    const std::lock_guard lock(clients_mutex);
    self = clients.insert(clients.end(), client);
    std::cout << "joined: " << clients.size() << " connected" << std::endl;
  }
  try {
    for (;;) {
      const std::string line = sockets::get_line(client, 1000);  // a bound, for strangers' lines
      const std::lock_guard lock(clients_mutex);
      broadcast(self, line);
    }
  } catch (const sockets::error&) {
    // connection_closed: the client has left. line_too_long or socket_error: it is dropped.
  }
  {  // Gone from the list before the close, so that no sender still uses the socket.
    const std::lock_guard lock(clients_mutex);
    clients.erase(self);
    std::cout << "left: " << clients.size() << " connected" << std::endl;
  }
}  // client, the owner, closes the connection

}  // namespace

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 2) {
      throw sockets::constraint_error("usage: chat_server port");
    }
    // Loopback only; "" for every address of both families. A restarted server may bind
    // its port again at once, while old connections linger (listen_on sets SO_REUSEADDR).
    sockets::owned_socket listener = sockets::listen_on(port_argument(argv[1]), "127.0.0.1", 16);
    std::cout << "listening on port " << sockets::naming::get_sock_port(listener) << std::endl;
    for (;;) {
      std::thread(serve, sockets::accept(listener)).detach();  // it ends when its client leaves
    }
  });
}
