// http_get: fetches one path from a web server with HTTP/1.1 and prints the status line
// and the size of the body.
//
//   http_get host port path        e.g.  http_get localhost 8080 /index.html
//
// It shows connect_to (the addresses of the host raced; a refusal names the host, the
// port and each address with its reason), text output, buffered line input and reading to the end of a
// stream, on an owned_socket that closes itself at the end of its scope. The body
// is counted as it arrives until the server closes the connection (the request asks it to):
// the reply's Content-Length and a chunked encoding are not looked at, so a chunked body
// would be counted with its chunk framing.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/sockets.h"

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
    if (argc != 4) {
      throw sockets::constraint_error("usage: http_get host port path");
    }
    const std::string host = argv[1];
    const std::int32_t port = port_argument(argv[2]);
    const std::string path = argv[3];

    // connection_refused when nobody listens there: "Unable to connect to <host> port
    // <port>: <address>:<port> refused (errno is 111)", and e.code() is the error number.
    sockets::owned_socket sock = sockets::connect_to(host, port);

    // The whole request in one send: put_line would send each line on its own, which is
    // correct but costs a system call (and a packet) per line.
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    request += "Host: " + host + (port == 80 ? "" : ":" + std::to_string(port)) + "\r\n";
    request += "Connection: close\r\n\r\n";
    sockets::put(sock, request);

    // With a buffer, get_line takes its characters from memory instead of making one
    // receive per character; the buffer may then hold the first bytes of the body too.
    sockets::set_buffer(sock, 4096);

    // get_line drops the CR of each CR LF. A bound on the line keeps a server that never
    // ends its line from filling our memory (line_too_long).
    std::cout << sockets::get_line(sock, 8192) << '\n';  // "HTTP/1.1 200 OK"
    while (!sockets::get_line(sock, 8192).empty()) {
      // The header fields are not needed here; the empty line ends them.
    }

    // The body, to the end of the stream: get returns what the buffer already holds, then
    // one receive at a time. The server's orderly close is connection_closed, which marks
    // the end here, also when the body is empty; a reset or another failure is
    // socket_error, which run_main reports.
    std::int64_t body_size = 0;
    try {
      for (;;) {
        body_size += static_cast<std::int64_t>(sockets::get(sock).size());
      }
    } catch (const sockets::connection_closed&) {
    }
    std::cout << "body: " << body_size << " bytes\n";
    // sock closes the connection at the end of its scope.
  });
}
