// The page fetcher's steps.
#include "didovad.h"

#include "programs/connect_host.h"
#include "programs/port_argument.h"
#include "sockets/addresses.h"
#include "sockets/deadlines.h"
#include "programs/timeout_argument.h"
#include "programs/tls_client.h"
#include "programs/verbose.h"
#include "sockets/timeouts.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace didovad {
namespace {

constexpr std::int32_t default_port = 80;
constexpr std::int32_t default_tls_port = 443;
constexpr const char* default_output_file = "c:\\rapatrie.html";
constexpr std::int64_t largest_total = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t number_width = 11;  // the width of a 32-bit integer's image

// The host as the Host: line names it: an IPv6 address in brackets, as HTTP writes one
// (a name or an IPv4 address as it is).
std::string host_field(const std::string& host) {
  return sockets::naming::is_ipv6_address(host) ? "[" + host + "]" : host;
}

// The request, sent line by line, each with CR LF; the last line is empty.
std::vector<std::string> request_lines(const std::string& host) {
  return {"GET / HTTP/2.0", "Host: " + host_field(host),
          "Accept: jpg, pictures/gif, pics/jpg, pics/gif, image/x-xbitmap, pics/jpeg,"
          "Image/Pjpeg, Image/Png, */*",
          ""};
}

// Decimal, right-aligned in 11 characters, or as wide as its digits.
std::string number_image(std::int64_t n) {
  const std::string digits = std::to_string(n);
  return std::string(number_width - std::min(number_width, digits.size()), ' ') + digits;
}

// The command line's port: as echoserve and linefeeder take theirs, and at most 65535,
// since it is checked before anything is sent.
std::int32_t port_from(const std::string& text) {
  const std::int32_t port = programs::port_argument(text, 1);
  if (port > 65535) {
    throw sockets::constraint_error("port \"" + text + "\" is above 65535");
  }
  return port;
}

struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Creates (or replaces) the output file, unbuffered so that a failing write shows in
// the body loop, at the piece it concerns.
file_handle create_output(const std::string& path) {
  file_handle file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    const int code = errno;  // before anything else can change it
    throw std::system_error(code, std::generic_category(), "Unable to create output file " + path);
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

}  // namespace

settings settings_from(const std::vector<std::string>& given_args) {
  std::vector<std::string> all_args = given_args;
  const bool verbose = programs::take_verbose_option(
      all_args,
      {programs::tls_option, programs::keylog_from_env_option, programs::proxy_from_env_option},
      {programs::ca_file_option, programs::tls_cert_option, programs::tls_key_option,
       programs::keylog_option, programs::timeout_option, programs::max_time_option,
       programs::proxy_option});
  const programs::proxy_request proxy = programs::take_proxy_options(
      all_args, {programs::tls_option, programs::keylog_from_env_option},
      {programs::ca_file_option, programs::tls_cert_option, programs::tls_key_option,
       programs::keylog_option, programs::timeout_option, programs::max_time_option},
      "usage: didovad [--proxy URL | --proxy-from-env] [host [port [output-file]]]");
  // The TLS options come first; what follows them is the command line as without them.
  std::vector<std::string> words = all_args;
  std::vector<char*> pointers;
  pointers.push_back(nullptr);
  for (std::string& word : words) {
    pointers.push_back(word.data());
  }
  programs::tls_client_options tls;
  const int taken = programs::take_tls_client_options(
      static_cast<int>(pointers.size()), pointers.data(), 1, tls,
      "usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host [port [output-file]]]");
  std::vector<std::string> args(all_args.begin() + taken, all_args.end());
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds max_time{0};
  bool timeout_given = false;
  bool max_time_given = false;
  // The usage that names the options given so far.
  const auto usage = [&] {
    if (max_time_given) {
      return sockets::constraint_error(
          "usage: didovad [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]");
    }
    if (timeout_given) {
      return sockets::constraint_error(
          "usage: didovad [--timeout SECONDS] [host [port [output-file]]]");
    }
    return sockets::constraint_error("usage: didovad [host [port [output-file]]]");
  };
  while (!args.empty() &&
         (args[0] == programs::timeout_option || args[0] == programs::max_time_option)) {
    const bool is_timeout = args[0] == programs::timeout_option;
    bool& given = is_timeout ? timeout_given : max_time_given;
    const bool twice = given;
    given = true;
    if (args.size() < 2 || twice) {
      throw usage();
    }
    (is_timeout ? timeout : max_time) = programs::timeout_argument(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() > 3) {
    throw usage();
  }
  settings run{DIDOVAD_HOST, tls.on ? default_tls_port : default_port, default_output_file,
               timeout, max_time, tls.on, tls.ca_file, tls.certificate_file, tls.key_file,
               verbose, tls.key_log_file, proxy};
  if (!args.empty()) {
    run.host = args[0];
  }
  if (args.size() > 1) {
    run.port = port_from(args[1]);
  }
  if (args.size() > 2) {
    run.output_file = args[2];
  }
  return run;
}

std::int64_t copy_body(sockets::socket_fd& sock, std::FILE* file, const std::string& path,
                       std::ostream& out, std::int64_t total) {
  for (;;) {
    std::string piece;
    try {
      piece = sockets::get(sock);
    } catch (const sockets::connection_closed&) {
      return total;  // the server's orderly close: the body is complete
    }
    const auto length = static_cast<std::int64_t>(piece.size());
    out << "We received " << number_image(length) << " octects" << std::endl;
    if (length > largest_total - total) {
      throw sockets::constraint_error("total of octects received past " +
                                      std::to_string(largest_total));
    }
    total += length;
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      // The stream is unbuffered: a short count is the failed write itself, and errno is
      // its reason (EIO should the library not set one).
      const int code = errno != 0 ? errno : EIO;
      throw std::system_error(code, std::generic_category(),
                              "Unable to write output file " + path);
    }
  }
}

std::string closing_report(std::int64_t total) {
  return "Connection closed...\nTotal number of octects received : " + number_image(total) +
         "\n";
}

namespace {

// Where a run has got to, for the line of -v that an error ends it with: the step under
// way, and the bytes of body in the file when the body loop failed (-1: not known).
struct progress {
  const char* step = "in the connect";
  long body_written = -1;
};

// -v's line for a run that an error stopped during at.
std::string stopped_text(const progress& at) {
  std::string text = std::string("stopped by an error ") + at.step;
  if (at.body_written >= 0) {
    text += ", after " + std::to_string(at.body_written) + " bytes of it";
  }
  return text;
}

void fetch_steps(const settings& run, const programs::verbose_report& verbose, progress& at) {
  using enum sockets::shutdown_type;
  std::optional<sockets::deadline_clock::time_point> deadline;
  if (run.max_time > std::chrono::nanoseconds::zero()) {
    deadline = sockets::deadline_clock::now() +
               std::chrono::duration_cast<sockets::deadline_clock::duration>(run.max_time);
  }
  const std::optional<sockets::proxy> through =
      programs::chosen_proxy(run.proxy, run.tls ? "https" : "http", run.host, run.port);
  sockets::owned_socket plain =
      through ? programs::connect_through(*through, run.host, run.port, run.timeout, deadline,
                                          verbose)
              : programs::connect_host(run.host, run.port, run.timeout, deadline,
                                       verbose.attempt_observer());
  if (run.timeout > std::chrono::nanoseconds::zero()) {
    sockets::set_receive_timeout(plain, run.timeout);
    sockets::set_send_timeout(plain, run.timeout);
  }
#if SOCKETS_PROGRAMS_TLS
  sockets::tls::tls_socket secured;
  if (run.tls) {
    at.step = "in the TLS handshake";
    std::chrono::nanoseconds took{0};
    programs::tls_client_options tls;
    tls.on = true;
    tls.ca_file = run.ca_file;
    tls.certificate_file = run.certificate_file;
    tls.key_file = run.key_file;
    tls.key_log_file = run.key_log_file;
    secured = programs::tls_connection(std::move(plain), run.host, tls, run.timeout, &took);
    verbose.line("TLS handshake done in " + programs::milliseconds_text(took) + ": " +
                 programs::tls_summary(secured));
  }
  sockets::socket_fd& sock = run.tls ? static_cast<sockets::socket_fd&>(secured) : plain;
#else
  sockets::socket_fd& sock = plain;
#endif
  at.step = "in the request";
  for (const std::string& line : request_lines(run.host)) {
    sockets::put_line(sock, line);
  }

  at.step = "creating the output file";
  file_handle file = create_output(run.output_file);
  at.step = "in the header";

  // Each line is preceded by a line end: the first one ends the trace of connect. The
  // header's closing empty line is shown too. Lines are flushed as they come.
  for (;;) {
    const std::string line = sockets::get_line(sock, max_header_line);
    std::cout << '\n' << line << std::endl;
    if (line.empty()) {
      break;
    }
  }

  at.step = "in the body";
  std::int64_t total = 0;
  try {
    total = copy_body(sock, file.get(), run.output_file, std::cout, 0);
  } catch (...) {
    // The file is unbuffered: its position is what the body has written of itself (a
    // FIFO has none).
    if (verbose.on()) {
      at.body_written = std::ftell(file.get());
    }
    throw;
  }

  // The file is closed before the socket is shut down.
  at.step = "closing the output file";
  if (std::fclose(file.release()) != 0) {
    const int code = errno;
    throw std::system_error(code, std::generic_category(),
                            "Unable to close output file " + run.output_file);
  }
  sock.shutdown(both);
  std::cout << closing_report(total) << std::flush;
  verbose.line("done: " + std::to_string(total) + " bytes of body, the server closed the connection" +
               (run.tls ? " (close_notify)" : ""));
}

}  // namespace

void fetch(const settings& run) {
  const programs::verbose_report verbose("didovad", run.verbose);
  progress at;
  try {
    fetch_steps(run, verbose, at);
  } catch (...) {
    verbose.line(stopped_text(at));  // the error's own report follows
    throw;
  }
}

}  // namespace didovad
