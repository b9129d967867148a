// The platform socket service's start-up, run before main in every program (it is compiled
// into each of them). A refusal ends the program there, with the report of an escaped
// error and the exit status of one, as run_main would end it: main never runs.
#include <cstdlib>
#include <exception>

#include "programs/platform_program.h"
#include "sockets/errors.h"
#include "sockets/windows_link.h"

// The version asked for: Windows Sockets 1.1. A test build asks for one that the platform
// refuses, to see the program end before main.
#ifndef SOCKETS_PROGRAMS_SERVICE_VERSION
#define SOCKETS_PROGRAMS_SERVICE_VERSION 0x0101
#endif

namespace {

[[maybe_unused]] const bool service_started = [] {
  try {
    sockets::windows_link::start_service(SOCKETS_PROGRAMS_SERVICE_VERSION);
  } catch (...) {
    (void)programs::platform::write_console(
        programs::platform::console_stream::error,
        sockets::escaped_error_report(std::current_exception()));
    std::_Exit(1);
  }
  return true;
}();

}  // namespace
