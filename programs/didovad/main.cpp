// didovad: fetches the page of one web server, shows the reply's header on the console
// and copies the body into a file.  Usage: didovad [host [port [output-file]]]
#include <iostream>
#include <string>
#include <vector>

#include "didovad.h"
#include "programs/standard_descriptors.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
  programs::open_closed_standard_descriptors();
  // This program shows the progress of connect (host, "2", "3"); no other program does.
  sockets::set_connect_trace(true);
  return sockets::run_main([&] {
    const std::vector<std::string> args(argv + 1, argv + argc);
    didovad::fetch(didovad::settings_from(args));
  });
}
