// A program that uses the sockets library only through the user's shared library.
#include <iostream>
#include <string>

std::string consumer_module_report();

int main() { std::cout << consumer_module_report() << '\n'; }
