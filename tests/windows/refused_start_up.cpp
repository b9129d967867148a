// A program with the programs' start-up before main, built to ask Winsock for version 0.0,
// which it refuses: the program must end before main, with the escaped-error report.
#include <cstdio>

int main() {
  std::puts("main ran");
  return 0;
}
