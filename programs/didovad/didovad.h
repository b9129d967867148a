// The page fetcher didovad: its settings and command line, the body loop, and one run
// (request, header on the console, body into a file, sizes and total on the console).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "programs/proxy_option.h"
#include "sockets/sockets.h"

namespace didovad {

// What one run fetches: the server, its port and the file the body goes to.
struct settings {
  std::string host;
  std::int32_t port = 80;
  std::string output_file;
  // The limit of the connect and of each receive and send; zero: none.
  std::chrono::nanoseconds timeout{0};
  // The limit of the whole run, from the connect to the body's end; zero: none.
  std::chrono::nanoseconds max_time{0};
  // HTTPS (--tls): the server verified against host; trusting ca_file when it is not
  // empty (--ca-file FILE), else the system's certificates.
  bool tls = false;
  std::string ca_file;
  // The client certificate chain and its key presented to a server that asks for one
  // (--tls-cert FILE --tls-key FILE); both empty: none.
  std::string certificate_file;
  std::string key_file;
  // -v (--verbose): each connect attempt, the TLS agreed and the end of the run, on
  // standard error.
  bool verbose = false;
  // Over TLS, the file the connection's secrets are appended to (--tls-keylog FILE, or
  // SSLKEYLOGFILE with --tls-keylog-from-env); empty: none.
  std::string key_log_file;
  // --proxy URL or --proxy-from-env (the environment's proxy for http, or https with
  // --tls): the connection made through it; neither: a direct one.
  programs::proxy_request proxy{};
};

// The fixed settings (the build's DIDOVAD_HOST, port 80, the file "c:\rapatrie.html" in
// the working directory, no limit), each replaced by the argument given for it, in the
// order host, port, output file, after the options "--timeout SECONDS" and "--max-time
// SECONDS", each at most once, in either order. The port may have blanks around it. A
// port that is not a number in 1..65535, SECONDS that is not a positive number (or is
// missing), an option given twice, or more than three other arguments: constraint_error.
// Before all of them, "--tls", "--ca-file FILE" and "--tls-cert FILE --tls-key FILE" (in
// any order) ask for HTTPS, whose port is 443 unless one is given; --ca-file, --tls-cert
// or --tls-key without FILE or without --tls, or --tls-cert and --tls-key not both given:
// constraint_error. Among them "--tls-keylog FILE" or "--tls-keylog-from-env" name the
// key log (see programs/tls_client.h). "-v" or "--verbose" may stand anywhere among the
// options; it is taken
// out before the rest is read, which is then read (and refused) as without it; so are
// "--proxy URL" and "--proxy-from-env" after it (programs/proxy_option.h).
[[nodiscard]] settings settings_from(const std::vector<std::string>& args);

// The longest header line taken, in characters (CRs not counted): 100 KiB, as widely
// used HTTP clients bound theirs. Body bytes have no bound.
constexpr sockets::stream_element_count max_header_line = 102400;

// The body loop. For each piece that get delivers: announces its size on out, adds it
// to total and writes it to file (unbuffered in fetch, so that every byte received
// before a failure is in the file, and a failed write shows at its piece). Only connection_closed (the server's orderly close) ends the
// loop, and then it returns the total. Every other error passes through: those of the
// receive as raised, a failed write as a std::system_error naming path (the file's
// path) with the system's reason. A total past 9223372036854775807 (unreachable from 0
// in practice) is a constraint_error before the piece is counted or written.
std::int64_t copy_body(sockets::socket_fd& sock, std::FILE* file, const std::string& path,
                       std::ostream& out, std::int64_t total);

// The lines that end a run whose body has been copied: "Connection closed...", then the
// total right-aligned in 11 characters (wider for a total of more than 11 digits).
[[nodiscard]] std::string closing_report(std::int64_t total);

// One run, reporting on standard output. With a limit, the connect gives up after it and
// so does each receive and send (timeout_error), the TLS handshake's included; with a
// maximum time, the whole run ends by then (a deadline on the socket from before the
// connect: timeout_error "... stopped at the deadline", the body received so far in the
// file); without either, nothing is limited. Both bound a name's lookups too (connect_to's,
// made in the background).
// Over TLS the server's certificate must verify for the host (tls_error otherwise, before
// the request), and a body that ends without the server's close_notify is a truncation:
// tls_error, the bytes received before it kept in the file. Every
// error passes through: a header line
// longer than max_header_line is line_too_long, raised as soon as its character beyond
// the bound arrives; a file that cannot be created, written or closed is a
// std::system_error naming it. After an error the closing report is not printed.
// Verbose, it writes on standard error, as "didovad: ..." lines, each connect attempt
// (address, port, outcome, time), over TLS what the handshake agreed, and the end: "done:
// <n> bytes of body, the server closed the connection", or after an error where it
// stopped (the error's own report follows). Standard output and the bytes sent are the
// same either way.
void fetch(const settings& run);

}  // namespace didovad
