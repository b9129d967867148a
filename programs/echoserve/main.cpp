// echoserve: not written yet.
#include "sockets/sockets.h"

int main() {
  return sockets::run_main([] {});
}
