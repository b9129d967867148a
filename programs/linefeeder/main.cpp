// linefeeder: connects to a host and port, then sends every line typed on the console to
// it as a string (bounds, then characters), in pieces of at most 200 characters.
#include "programs/linefeeder/console_reader.h"
#include "programs/port_argument.h"
#include "programs/standard_descriptors.h"
#include "sockets/stream_io.h"
#include "sockets/sockets.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view prompt = "Type a string> ";

void run(int argc, char** argv) {
  if (argc != 3) {
    const std::string command = argc > 0 ? argv[0] : "linefeeder";
    throw sockets::constraint_error("Usage: " + command + " remotehost remoteport");
  }
  sockets::socket_fd sock;
  sockets::stream_io::socket_stream_type stream;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  const std::int32_t port = programs::port_argument(argv[2], 1);
  // Ports above 65535 are refused here, after the host has been resolved.
  sock.connect(argv[1], port);
  stream.initialize(sock);

  linefeeder::line_buffer buffer;
  for (;;) {
    // Flushed, so that the prompt is seen before the read waits, even on a pipe.
    std::cout << prompt << std::flush;
    const auto count = linefeeder::read_piece(std::cin, buffer);
    if (!count) {
      break;
    }
    // A server that has gone makes a send fail: connection_closed ends the program
    // (sends never raise SIGPIPE).
    sockets::stream_io::output_string(stream, std::string_view(buffer.data(), *count));
  }
  // The connection is not shut down: it goes with the process.
}

}  // namespace

int main(int argc, char** argv) {
  programs::open_closed_standard_descriptors();
  return sockets::run_main([&] { run(argc, argv); });
}
