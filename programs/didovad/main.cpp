// didovad: fetches the page of one web server, shows the reply's header on the console
// and copies the body into a file.  Usage: didovad [host [port [output-file]]]
#include <iostream>
#include <string>
#include <vector>

#include "didovad.h"
#include "programs/platform_program.h"
#include "programs/standard_options.h"
#include "sockets/sockets.h"

namespace {

// The --help text, with the defaults this build fetches from and writes to.
std::string help() {
  // An empty argument list takes settings_from down its usual path with nothing to replace, so the
  // help shows what a bare run would use: the built-in host, port 80 (TLS is off here) and the
  // default output file. A default changed in didovad.cpp therefore shows here without an edit.
  const didovad::settings defaults = didovad::settings_from({});
  // Adjacent literals are joined before any + is applied, so each + must have a std::string on one
  // side: the three defaults are spliced in that way. Only those three follow the code. The 443
  // for --tls and the range 1..65535 are plain text, to be kept in step by hand with
  // default_tls_port and port_from.
  return "Usage: didovad [-v] [--proxy URL | --proxy-from-env] [--tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE]] [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]\n"
         "       didovad --help | -h | --version\n"
         "\n"
         "Fetches the page of one web server (GET / HTTP/2.0), shows each line of the\n"
         "reply's header and the size of each piece of the body on standard output, and\n"
         "copies the body into output-file, created anew.\n"
         "\n"
         "  host         the server, also named in the Host: line (default: " +
         defaults.host + ")\n"
         "  port         1..65535 (default: " + std::to_string(defaults.port) + ")\n"
         "  output-file  where the body goes (default: " + defaults.output_file + ")\n"
         "  --timeout SECONDS\n"
         "               give up when the connect, or any receive or send, waits longer\n"
         "               than SECONDS (a positive number, fractions allowed: 0.5);\n"
         "               default: no limit\n"
         "  --max-time SECONDS\n"
         "               give up when the whole run (the host lookup, the connect over\n"
         "               every address, the request, the header, the body) takes longer\n"
         "               than SECONDS; the body received by then stays in output-file.\n"
         "               Both options may be given; default: no limit\n"
         "  --tls        fetch over HTTPS (TLS 1.2 or later), the server's certificate\n"
         "               verified for host; port 443 unless one is given\n"
         "  --ca-file FILE\n"
         "               with --tls: trust the CAs in FILE (PEM) instead of the\n"
         "               system's certificates\n"
         "  --tls-cert FILE, --tls-key FILE\n"
         "               with --tls: present the client certificate chain in FILE\n"
         "               and its private key (PEM) to a server that asks for one;\n"
         "               both or neither\n"
         "  --tls-keylog FILE\n"
         "               with --tls: append the connection's TLS secrets to FILE (NSS\n"
         "               key log format, a new file of mode 600), so that a capture\n"
         "               can be decrypted; whoever reads FILE can read the traffic\n"
         "  --tls-keylog-from-env\n"
         "               with --tls: the same, to the file SSLKEYLOGFILE names (none\n"
         "               when it is unset or empty); without it SSLKEYLOGFILE is not\n"
         "               read\n"
         "  --proxy URL  connect through the proxy URL names: socks5://HOST:PORT\n"
         "               (SOCKS5, host looked up here), socks5h://HOST:PORT (SOCKS5,\n"
         "               host looked up by the proxy) or http://HOST:PORT (HTTP\n"
         "               CONNECT), each with an optional USER:PASSWORD@ before HOST;\n"
         "               the request, the header and the body are as without it.\n"
         "               It may stand anywhere among the options\n"
         "  --proxy-from-env\n"
         "               the same, through the proxy the environment names for host:\n"
         "               http_proxy (with --tls: https_proxy or HTTPS_PROXY), else\n"
         "               all_proxy or ALL_PROXY, none for a host that no_proxy or\n"
         "               NO_PROXY lists; without it those variables are not read\n"
         "  -v, --verbose\n"
         "               write on standard error each connect attempt (its address,\n"
         "               outcome and time), over TLS the version, cipher, session and\n"
         "               verification agreed, the proxy and its tunnel, and how the\n"
         "               run ended; standard output and the request stay the same. It\n"
         "               may stand anywhere among the options\n"
         "  -h, --help   print this help and exit\n"
         "  --version    print the version and exit\n"
         "\n"
         "Exit status: 0 once the server has closed after the body, 1 on any error (over\n"
         "TLS, a close without close_notify, which may have cut the body, is one).\n"
         "See didovad(1).\n";
}

}  // namespace

int main(int argc, char** argv) {
  // This stands before anything that opens a socket or a file. On POSIX systems a new descriptor
  // takes the lowest free number, so with standard output closed at the start, the socket or the
  // output file could become descriptor 1 and receive the console text.
  programs::platform::open_closed_standard_descriptors();
  // A write of the output file to a FIFO whose reader has gone then fails with EPIPE,
  // and is reported as every failed write of the file is.
  programs::platform::ignore_broken_pipe_signal();
  // This program shows the progress of connect (host, "2", "3"); no other program does.
  sockets::set_connect_trace(true);
  // Parsing and fetching both run inside the lambda, so a constraint_error from settings_from and
  // whatever fetch rethrows reach run_main as exceptions. Its result is the exit status.
  return sockets::run_main([&] {
    // The help text is an argument, so it is built on every run, even when no help is asked for.
    if (programs::answered_standard_option(argc, argv, "didovad", help())) {
      // Nothing has been connected and the output file is untouched at this point.
      return;
    }
    // The program name is left out, because settings_from expects only the words after it. For
    // "didovad localhost 8080", argc is 3 and args holds "localhost" and "8080": host and port are
    // replaced, the output file keeps its default. With argc 1 the range is empty and every
    // default stands.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The whole command line is read before fetch starts, so a refused argument opens no
    // connection. fetch creates the output file only after the request is sent, so a failed
    // connect leaves an earlier file of that name as it was.
    didovad::fetch(didovad::settings_from(args));
  });
}
