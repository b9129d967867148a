// A record of the socket calls a test process makes. Test executables link a library that
// stands in for these calls (platform_calls.cpp), so every call, the library's and the
// test's own, passes through it on its way to the platform; it is written down only while
// a recorder exists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

struct platform_call {
  std::string name;       // the POSIX name: "close", "send", "setsockopt", ...
  int fd = -1;            // the descriptor it was made on (-1 for socket and poll)
  std::thread::id thread;
  std::string address;    // bind and connect: the IPv4 endpoint as "a.b.c.d:port"
};

// Records from construction to destruction; one recorder at a time.
class platform_calls {
public:
  platform_calls();
  ~platform_calls();
  platform_calls(const platform_calls&) = delete;
  platform_calls& operator=(const platform_calls&) = delete;

  [[nodiscard]] std::vector<platform_call> calls() const;
  // Calls with that name (on any thread, on any descriptor).
  [[nodiscard]] std::size_t count(std::string_view name) const;
  // Calls made on descriptor fd, whatever their name.
  [[nodiscard]] std::size_t count_on(int fd) const;
  // Every call since construction or the last clear, by every thread.
  [[nodiscard]] std::size_t total() const;
  void clear();
};

}  // namespace support
