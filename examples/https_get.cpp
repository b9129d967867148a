// https_get: fetches one path from a web server over HTTPS and prints the status line and
// the size of the body.
//
//   https_get host port path [ca-file]     e.g.  https_get example.org 443 /
//
// It shows a TLS client: connect as for a plain socket, then hand the connected socket and
// the host's name to a tls_socket, which makes the handshake and verifies the server's
// certificate for that name (against the system's CAs, or those of ca-file). Every
// class-wide operation then speaks TLS through it: put, set_buffer, get_line, get.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"

// A port given as a whole decimal number; connect_to itself refuses one outside 1..65535.
std::int32_t port_argument(std::string_view text) {
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("the port is not a number: " + std::string(text));
  }
  return port;
}

int main(int argc, char** argv) {
  return sockets::run_main([&] {
    if (argc != 4 && argc != 5) {
      throw sockets::constraint_error("usage: https_get host port path [ca-file]");
    }
    const std::string host = argv[1];
    const std::int32_t port = port_argument(argv[2]);
    const std::string path = argv[3];

    // One context serves every connection of a program; verification is always on.
    sockets::tls::client_config config;
    if (argc == 5) {
      config.ca_files = {argv[4]};
    }
    const sockets::tls::client_context context(config);

    // The handshake happens here: a tls_error names what failed (for a certificate, the
    // verifier's reason and the name checked), and no request byte has left by then.
    sockets::tls::tls_socket sock(context, sockets::connect_to(host, port), host);

    std::string request = "GET " + path + " HTTP/1.1\r\n";
    request += "Host: " + host + (port == 443 ? "" : ":" + std::to_string(port)) + "\r\n";
    request += "Connection: close\r\n\r\n";
    sockets::put(sock, request);

    sockets::set_buffer(sock, 4096);
    std::cout << sockets::get_line(sock, 8192) << '\n';  // "HTTP/1.1 200 OK"
    while (!sockets::get_line(sock, 8192).empty()) {
    }

    // The server's close_notify is connection_closed, the end of the body; a close
    // without it (a cut body) is tls_error, which run_main reports with status 1.
    std::int64_t body_size = 0;
    try {
      for (;;) {
        body_size += static_cast<std::int64_t>(sockets::get(sock).size());
      }
    } catch (const sockets::connection_closed&) {
    }
    std::cout << "body: " << body_size << " bytes\n";
    // sock's end of life sends close_notify and closes the connection.
  });
}
