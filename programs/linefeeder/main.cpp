// linefeeder: connects to a host and port (or, with --unix, to a Unix-domain socket file),
// then sends every line typed on the console to it as a string (bounds, then characters),
// in pieces of at most 200 characters.
#include "programs/connect_host.h"
#include "programs/linefeeder/console_reader.h"
#include "programs/port_argument.h"
#include "programs/platform_program.h"
#include "programs/proxy_option.h"
#include "programs/standard_options.h"
#include "programs/timeout_argument.h"
#include "programs/tls_client.h"
#include "programs/verbose.h"
#include "sockets/deadlines.h"
#include "sockets/local.h"
#include "sockets/stream_io.h"
#include "sockets/sockets.h"
#include "sockets/timeouts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// What a run has done, for the last line of -v: whether it connected, and how many
// strings it has sent.
struct progress {
  bool connected = false;
  std::size_t sent = 0;
};

void feed_lines(sockets::stream_io::socket_stream_type& stream, progress& done);

constexpr std::string_view help =
    "Usage: linefeeder [-v] [--proxy URL | --proxy-from-env] [--tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE] [--tls-name NAME]] [--timeout SECONDS] remotehost remoteport\n"
    "       linefeeder [-v] --unix PATH [--tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE] [--tls-name NAME]]\n"
    "       linefeeder --help | -h | --version\n"
    "\n"
    "Connects to remotehost at remoteport, then prompts \"Type a string> \" and sends\n"
    "each line typed on standard input as one string, in pieces of at most 200\n"
    "characters, until the end of input.\n"
    "\n"
    "  remotehost  a host name, a dotted-quad IPv4 address or an IPv6 address\n"
    "  remoteport  1..65535\n"
    "  --unix PATH connect to the Unix-domain stream socket at PATH instead (at\n"
    "              most 107 bytes), as echoserve --unix PATH serves one; the TLS\n"
    "              options may come before it or after PATH\n"
    "  --timeout SECONDS\n"
    "              give up when the connect waits longer than SECONDS (a positive\n"
    "              number, fractions allowed: 0.5); default: no limit; with --tls\n"
    "              the handshake too\n"
    "  --tls       speak TLS (1.2 or later), the server's certificate verified for\n"
    "              remotehost (echoserve --tls-cert FILE --tls-key FILE)\n"
    "  --ca-file FILE\n"
    "              with --tls: trust the CAs in FILE (PEM) instead of the system's\n"
    "              certificates\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "              with --tls: present the client certificate chain in FILE and its\n"
    "              private key (PEM) to a server that asks for one (echoserve\n"
    "              --tls-client-ca FILE); both or neither. At the end of input the\n"
    "              server's answer is then awaited (its close, or --timeout SECONDS,\n"
    "              else 10 seconds), so that a refused certificate is an error\n"
    "  --tls-name NAME\n"
    "              with --tls: verify the server's certificate for NAME (and send it\n"
    "              as SNI) instead of remotehost; over --unix PATH, default: localhost\n"
    "  --tls-keylog FILE\n"
    "              with --tls: append the connection's TLS secrets to FILE (NSS key\n"
    "              log format, a new file of mode 600), so that a capture can be\n"
    "              decrypted; whoever reads FILE can read the traffic\n"
    "  --tls-keylog-from-env\n"
    "              with --tls: the same, to the file SSLKEYLOGFILE names (none when\n"
    "              it is unset or empty); without it SSLKEYLOGFILE is not read\n"
    "  --proxy URL connect through the proxy URL names: socks5://HOST:PORT\n"
    "              (SOCKS5, remotehost looked up here), socks5h://HOST:PORT\n"
    "              (SOCKS5, looked up by the proxy) or http://HOST:PORT (HTTP\n"
    "              CONNECT), each with an optional USER:PASSWORD@ before HOST;\n"
    "              what is sent is as without it. It may stand anywhere among\n"
    "              the options; not with --unix PATH\n"
    "  --proxy-from-env\n"
    "              the same, through the proxy all_proxy or ALL_PROXY names, none\n"
    "              for a remotehost that no_proxy or NO_PROXY lists; without it\n"
    "              those variables are not read\n"
    "  -v, --verbose\n"
    "              write on standard error each connect attempt (its address,\n"
    "              outcome and time), with --tls the version, cipher, session and\n"
    "              verification agreed, the proxy and its tunnel, and how the run\n"
    "              ended; standard output and what is sent stay the same. It may\n"
    "              stand anywhere among the options\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 at the end of input, 1 on any error.\n"
    "See linefeeder(1).\n";

#if SOCKETS_PROGRAMS_TLS
// How long the end of input waits for the server's end over TLS, without --timeout.
constexpr std::chrono::seconds verdict_wait{10};

// Over TLS, the server's verdict on the client. A TLS 1.3 server checks a client
// certificate (or its absence, where it requires one) after the client's side of the
// handshake has ended, and tells a refusal in an alert that only a receive meets, while
// sends go on as if all were well until its close. So at the end of input the
// close_notify goes first, and whatever the server sends is read and dropped until its
// own close (with or without close_notify: nothing read can be cut) or until limit has
// passed: an alert is the run's TLS error.
void await_verdict(sockets::tls::tls_socket& secured, std::chrono::nanoseconds limit) {
  secured.shutdown(sockets::shutdown_type::send);
  sockets::set_deadline(secured, limit);
  std::array<sockets::stream_element, 4096> dropped{};
  try {
    for (;;) {
      (void)secured.receive(dropped);
    }
  } catch (const sockets::connection_closed&) {
    // the server's end
  } catch (const sockets::timeout_error&) {
    // no word against the client within the limit
  }
}

// The TLS connection over sock, verified for name, and the lines sent through it; then
// the server's verdict, also when a send has found the connection closed (the alert that
// says why comes before the close).
void feed_over_tls(sockets::owned_socket&& sock, const std::string& name,
                   const programs::tls_client_options& tls, std::chrono::nanoseconds timeout,
                   const programs::verbose_report& verbose, progress& done) {
  std::chrono::nanoseconds took{0};
  sockets::tls::tls_socket secured =
      programs::tls_connection(std::move(sock), name, tls, timeout, &took, true);
  verbose.line("TLS handshake done in " + programs::milliseconds_text(took) + ": " +
               programs::tls_summary(secured));
  const std::chrono::nanoseconds limit = timeout > std::chrono::nanoseconds::zero()
                                             ? timeout
                                             : std::chrono::nanoseconds(verdict_wait);
  sockets::tls::tls_stream_type stream(secured);
  try {
    feed_lines(stream, done);
  } catch (const sockets::connection_closed&) {
    await_verdict(secured, limit);
    throw;
  }
  await_verdict(secured, limit);
}
#endif

// The name a server on a Unix-domain socket is verified for without --tls-name.
constexpr std::string_view unix_tls_name = "localhost";

// The run after -v has been taken out of the command line (argc, argv).
void connect_and_feed(int argc, char** argv, const programs::proxy_request& proxy,
                      const programs::verbose_report& verbose, progress& done) {
  const std::string command = argc > 0 ? argv[0] : "linefeeder";
  const std::string tls_options_usage =
      " --tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE] [--tls-name NAME]";
  const std::string unix_tls_usage = "Usage: " + command + tls_options_usage + " --unix PATH";
  // The TLS options may come before --unix PATH or after it.
  programs::tls_client_options tls;
  const bool unix_first = argc > 1 && argv[1] == unix_option;
  if (unix_first) {
    const int taken =
        argc > 3 ? programs::take_tls_client_options(argc, argv, 3, tls, unix_tls_usage, true) : 0;
    if (argc < 3 || (taken == 0 && argc != 3)) {
      throw sockets::constraint_error("Usage: " + command + " --unix PATH");
    }
    if (3 + taken != argc) {
      throw sockets::constraint_error(unix_tls_usage);
    }
  }
  // The TLS options come first; what follows them is the command line as without them.
  const std::string tls_usage =
      "Usage: " + command + " --tls [--ca-file FILE] [--timeout SECONDS] remotehost remoteport";
  if (!unix_first) {
    if (const int taken = programs::take_tls_client_options(argc, argv, 1, tls, tls_usage, true);
        taken > 0) {
      argv[taken] = argv[0];
      argv += taken;
      argc -= taken;
      if (argc > 1 && argv[1] == unix_option && argc != 3) {
        throw sockets::constraint_error(tls_usage);
      }
    }
  }
  if (argc > 1 && argv[1] == unix_option) {
    if (proxy.given || proxy.from_env) {
      throw sockets::constraint_error("Usage: " + command + " --unix PATH (no proxy)");
    }
    std::optional<sockets::owned_socket> sock;
    const auto connect = [&] {
      sock.emplace(sockets::connect_to(sockets::unix_address::from_path(argv[2])));
    };
    if (verbose.on()) {
      programs::timed_attempt(connect, [&](sockets::connect_attempt_outcome outcome,
                                           std::error_code code, std::chrono::nanoseconds elapsed) {
        verbose.line(programs::attempt_text(argv[2], outcome, code, elapsed));
      });
    } else {
      connect();
    }
    done.connected = true;
#if SOCKETS_PROGRAMS_TLS
    if (tls.on) {
      feed_over_tls(std::move(*sock), tls.name.empty() ? std::string(unix_tls_name) : tls.name,
                    tls, std::chrono::nanoseconds::zero(), verbose, done);
      return;
    }
#endif
    sockets::stream_io::socket_stream_type stream;
    stream.initialize(*sock);
    feed_lines(stream, done);
    return;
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
  // Through a proxy the port is checked before anything is sent. The environment's proxy
  // is ALL_PROXY's: the lines are no HTTP.
  const std::optional<sockets::proxy> through = programs::chosen_proxy(proxy, "", argv[1], port);
  sockets::owned_socket sock =
      through ? programs::connect_through(*through, argv[1], port, timeout, std::nullopt, verbose)
              : programs::connect_host(argv[1], port, timeout, std::nullopt,
                                       verbose.attempt_observer());
  done.connected = true;
#if SOCKETS_PROGRAMS_TLS
  if (tls.on) {
    feed_over_tls(std::move(sock), tls.name.empty() ? std::string(argv[1]) : tls.name, tls,
                  timeout, verbose, done);
    return;
  }
#endif
  sockets::stream_io::socket_stream_type stream;
  stream.initialize(sock);
  feed_lines(stream, done);
}

// "<n> string(s) sent", for -v.
std::string sent_text(std::size_t sent) {
  return std::to_string(sent) + (sent == 1 ? " string sent" : " strings sent");
}

void run(int argc, char** argv) {
  if (programs::answered_standard_option(argc, argv, "linefeeder", help)) {
    return;
  }
  // -v comes out first; the rest is read, and refused, as without it.
  std::vector<std::string> words;
  if (argc > 1) {
    words.assign(argv + 1, argv + argc);
  }
  const bool verbose_on =
      programs::take_verbose_option(words, {programs::tls_option, programs::keylog_from_env_option,
                                            programs::proxy_from_env_option},
                                    {programs::ca_file_option, programs::tls_cert_option,
                                     programs::tls_key_option, programs::tls_name_option,
                                     programs::keylog_option,
                                     programs::timeout_option, unix_option,
                                     programs::proxy_option});
  // So are the proxy options; what is left is read as without them.
  const programs::proxy_request proxy = programs::take_proxy_options(
      words, {programs::tls_option, programs::keylog_from_env_option},
      {programs::ca_file_option, programs::tls_cert_option, programs::tls_key_option,
       programs::tls_name_option, programs::keylog_option, programs::timeout_option},
      "Usage: linefeeder [--proxy URL | --proxy-from-env] remotehost remoteport");
  std::vector<char*> rest(argv, argv + std::min(argc, 1));
  for (std::string& word : words) {
    rest.push_back(word.data());
  }
  const int rest_count = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  const programs::verbose_report verbose("linefeeder", verbose_on);
  progress done;
  try {
    connect_and_feed(rest_count, rest.data(), proxy, verbose, done);
  } catch (...) {
    // The error's own report follows.
    verbose.line(done.connected ? "stopped by an error after " + sent_text(done.sent)
                                : std::string("stopped by an error, not connected"));
    throw;
  }
  verbose.line("done: end of input, " + sent_text(done.sent));
}

// Prompts, reads and sends lines on stream until the end of input, counting in done the
// strings sent.
void feed_lines(sockets::stream_io::socket_stream_type& stream, progress& done) {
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
    ++done.sent;
  }
  // The connection is closed as the caller's socket goes (over TLS after close_notify);
  // nothing is read from it.
}

}  // namespace

int main(int argc, char** argv) {
  programs::platform::open_closed_standard_descriptors();
  // A console write to a pipe whose reader has gone then fails with EPIPE and ends the
  // program with the report and status 1 instead of a silent death.
  programs::platform::ignore_broken_pipe_signal();
  return sockets::run_main([&] { run(argc, argv); });
}
