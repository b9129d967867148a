// The page fetcher didovad: its settings and command line, the body loop, and one run
// (request, header on the console, body into a file, sizes and total on the console).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sockets/sockets.h"

namespace didovad {

// What one run fetches: the server, its port and the file the body goes to.
struct settings {
  std::string host;
  std::int32_t port = 80;
  std::string output_file;
};

// The fixed settings (the build's DIDOVAD_HOST, port 80, the file "c:\rapatrie.html" in
// the working directory), each replaced by the argument given for it, in the order
// host, port, output file. The port may have blanks around it. A port that is not a
// number in 1..65535, or more than three arguments: constraint_error.
[[nodiscard]] settings settings_from(const std::vector<std::string>& args);

// The body loop. For each piece that get delivers: announces its size on out, adds it
// to total and writes it to file. Any error ends the loop and is not passed on (the
// normal end is connection_closed, when the server has closed). A piece that would take
// the total past 2147483647 is announced, neither counted nor written, and ends the
// loop. Returns the total.
std::int32_t copy_body(sockets::socket_fd& sock, std::FILE* file, std::ostream& out,
                       std::int32_t total);

// One run, reporting on standard output. Errors other than those of the body loop pass
// through; a file that cannot be created or closed is a std::system_error naming it.
void fetch(const settings& run);

}  // namespace didovad
