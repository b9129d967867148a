// The options that every program answers alike, --help (also -h) and --version: each is
// recognised only as the sole argument, before the program looks at its command line.
#pragma once

#include <cerrno>
#include <iostream>
#include <string_view>
#include <system_error>

#include "sockets/version.h"

namespace programs {

// When the command line is the one argument --help or -h, writes help; when it is
// --version, writes "<name> (sockets) <version>" and a line end. Either goes to standard
// output, flushed, and the result is true: the program then ends with status 0 and does
// nothing else. Any other command line (such an option among other arguments included)
// is the program's own, and the result is false. Standard output that cannot take the
// text (a full device, a pipe whose reader has gone, with SIGPIPE ignored) raises
// std::system_error with the system's reason, EIO when the write left none.
[[nodiscard]] inline bool answered_standard_option(int argc, char** argv, std::string_view name,
                                                   std::string_view help) {
  if (argc != 2) {
    return false;
  }
  const std::string_view option = argv[1];
  errno = 0;
  if (option == "--help" || option == "-h") {
    std::cout << help << std::flush;
  } else if (option == "--version") {
    std::cout << name << " (sockets) " << SOCKETS_VERSION_STRING << '\n' << std::flush;
  } else {
    return false;
  }
  if (!std::cout) {
    const int reason = errno != 0 ? errno : EIO;
    throw std::system_error(reason, std::generic_category(), "Unable to write to standard output");
  }
  return true;
}

}  // namespace programs
