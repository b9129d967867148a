// linefeeder: connects to a host and port (or, with --unix, to a Unix-domain socket file),
// then sends every line typed on the console to it as a string (bounds, then characters),
// in pieces of at most 200 characters.
#include "programs/connect_host.h"
#include "programs/linefeeder/console_reader.h"
#include "programs/port_argument.h"
#include "programs/standard_descriptors.h"
#include "programs/standard_options.h"
#include "programs/timeout_argument.h"
#include "programs/tls_client.h"
#include "sockets/local.h"
#include "sockets/stream_io.h"
#include "sockets/sockets.h"
#include "sockets/timeouts.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view prompt = "Type a string> ";

// Writes the prompt and flushes it, so that it is seen before the read waits, even on a
// pipe. A console that cannot take it (a full device, a pipe whose reader has gone) raises
// std::system_error with the system's reason: the program must not carry on as if the
// user had been asked. The reason is errno as the failed write left it; it is cleared
// first, so that a failure without a system error is reported as EIO, not with a reason
// left over from an earlier call.
void write_prompt() {
  errno = 0;
  std::cout << prompt << std::flush;
  if (!std::cout) {
    const int reason = errno != 0 ? errno : EIO;
    throw std::system_error(reason, std::generic_category(), "Unable to write to standard output");
  }
}

constexpr std::string_view unix_option = "--unix";

void feed_lines(sockets::stream_io::socket_stream_type& stream);

constexpr std::string_view help =
    "Usage: linefeeder [--tls [--ca-file FILE]] [--timeout SECONDS] remotehost remoteport\n"
    "       linefeeder --unix PATH\n"
    "       linefeeder --help | -h | --version\n"
    "\n"
    "Connects to remotehost at remoteport, then prompts \"Type a string> \" and sends\n"
    "each line typed on standard input as one string, in pieces of at most 200\n"
    "characters, until the end of input.\n"
    "\n"
    "  remotehost  a host name, a dotted-quad IPv4 address or an IPv6 address\n"
    "  remoteport  1..65535\n"
    "  --unix PATH connect to the Unix-domain stream socket at PATH instead (at\n"
    "              most 107 bytes), as echoserve --unix PATH serves one\n"
    "  --timeout SECONDS\n"
    "              give up when the connect waits longer than SECONDS (a positive\n"
    "              number, fractions allowed: 0.5); default: no limit; with --tls\n"
    "              the handshake too\n"
    "  --tls       speak TLS (1.2 or later), the server's certificate verified for\n"
    "              remotehost (echoserve --tls-cert FILE --tls-key FILE)\n"
    "  --ca-file FILE\n"
    "              with --tls: trust the CAs in FILE (PEM) instead of the system's\n"
    "              certificates\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 at the end of input, 1 on any error.\n"
    "See linefeeder(1).\n";

void run(int argc, char** argv) {
  if (programs::answered_standard_option(argc, argv, "linefeeder", help)) {
    return;
  }
  const std::string command = argc > 0 ? argv[0] : "linefeeder";
  if (argc > 1 && argv[1] == unix_option) {
    if (argc != 3) {
      throw sockets::constraint_error("Usage: " + command + " --unix PATH");
    }
    sockets::owned_socket sock = sockets::connect_to(sockets::unix_address::from_path(argv[2]));
    sockets::stream_io::socket_stream_type stream;
    stream.initialize(sock);
    feed_lines(stream);
    return;
  }
  // The TLS options come first; what follows them is the command line as without them.
  const std::string tls_usage =
      "Usage: " + command + " --tls [--ca-file FILE] [--timeout SECONDS] remotehost remoteport";
  programs::tls_client_options tls;
  if (const int taken = programs::take_tls_client_options(argc, argv, 1, tls, tls_usage);
      taken > 0) {
    argv[taken] = argv[0];
    argv += taken;
    argc -= taken;
    if (argc > 1 && argv[1] == unix_option) {
      throw sockets::constraint_error(tls_usage);
    }
  }
  // "--timeout SECONDS" first limits the connect only: the sends that follow wait as
  // long as the server takes, as without the option.
  std::chrono::nanoseconds timeout{0};
  if (argc > 1 && argv[1] == programs::timeout_option) {
    if (argc != 5) {
      throw sockets::constraint_error("Usage: " + command +
                                      " [--timeout SECONDS] remotehost remoteport");
    }
    timeout = programs::timeout_argument(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    throw sockets::constraint_error("Usage: " + command + " remotehost remoteport");
  }
  const std::int32_t port = programs::port_argument(argv[2], 1);
  // Ports above 65535 are refused here, after the host has been resolved. A zero limit
  // is the plain connect.
  sockets::owned_socket sock = programs::connect_host(argv[1], port, timeout);
#if SOCKETS_PROGRAMS_TLS
  if (tls.on) {
    sockets::tls::tls_socket secured = programs::tls_connection(std::move(sock), argv[1], tls, timeout);
    sockets::tls::tls_stream_type stream(secured);
    feed_lines(stream);
    return;
  }
#endif
  sockets::stream_io::socket_stream_type stream;
  stream.initialize(sock);
  feed_lines(stream);
}

// Prompts, reads and sends lines on stream until the end of input.
void feed_lines(sockets::stream_io::socket_stream_type& stream) {
  linefeeder::line_buffer buffer;
  for (;;) {
    write_prompt();
    const auto count = linefeeder::read_piece(std::cin, buffer);
    if (!count) {
      break;
    }
    // A server that has gone makes a send fail: connection_closed ends the program
    // (sends never raise SIGPIPE).
    sockets::stream_io::output_string(stream, std::string_view(buffer.data(), *count));
  }
  // The connection is closed as the caller's socket goes (over TLS after close_notify);
  // nothing is read from it.
}

}  // namespace

int main(int argc, char** argv) {
  programs::open_closed_standard_descriptors();
  // Sends never raise SIGPIPE (the library passes MSG_NOSIGNAL), so only a console write
  // to a pipe whose reader has gone would: ignored, that write fails with EPIPE and ends
  // the program with the report and status 1 instead of a silent death. linefeeder runs
  // no other program, so no child inherits the ignored signal.
  std::signal(SIGPIPE, SIG_IGN);
  return sockets::run_main([&] { run(argc, argv); });
}
