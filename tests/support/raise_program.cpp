// A tiny program for the escaped-error tests: runs its body through sockets::run_main and
// raises the error that its first argument names (the second argument is the message).
#include <cerrno>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sockets/errors.h"
#include "sockets/utils.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string message = argc > 2 ? argv[2] : "";
  return sockets::run_main([&] {
    // Written without a line end: the report must still come after it, as a line of its own.
    std::cout << "started";
    if (what == "constraint_error") {
      throw sockets::constraint_error(message);
    }
    if (what == "connection_closed") {
      throw sockets::connection_closed();
    }
    if (what == "socket_error") {
      errno = 98;
      sockets::utils::raise_with_message(message, true);
    }
    if (what == "bad_alloc") {
      throw std::bad_alloc();
    }
    if (what == "system_error") {
      throw std::system_error(ENOENT, std::generic_category(), message);
    }
    if (what == "runtime_error") {
      throw std::runtime_error(message);
    }
    if (what == "int") {
      throw 42;
    }
  });
}
