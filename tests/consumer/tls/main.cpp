// A TLS client against a peer that answers its ClientHello with plain text: the handshake
// fails with tls_error, whose image it prints. So the library, OpenSSL underneath and the
// system's trust store all load and work from the installed package.
#include <iostream>
#include <thread>

#include "sockets/owned.h"
#include "sockets/tls.h"

int main() {
  const sockets::tls::client_context context;  // the system's CAs
  sockets::owned_socket server_end;
  sockets::owned_socket client_end;
  server_end.socketpair(client_end, sockets::socket_domain::af_inet,
                        sockets::socket_type::sock_stream);
  std::thread server([&] {
    try {
      (void)sockets::receive(server_end, 4096);  // the ClientHello
      sockets::put(server_end, "HTTP/1.1 400 Bad Request\r\n\r\n");
    } catch (const sockets::error&) {
    }
    server_end.shutdown(sockets::shutdown_type::both);
  });
  try {
    sockets::tls::tls_socket sock(context, std::move(client_end), "localhost");
    std::cout << "handshake passed\n";
  } catch (const sockets::tls::tls_error& e) {
    std::cout << e.image() << '\n';
  }
  server.join();
}
