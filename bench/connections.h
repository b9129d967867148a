// Loopback connections for the figures: raw pairs and listeners made with plain POSIX
// calls, pairs made with the library's own calls, and the line source that feeds the
// text-input figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <utility>

#include "sockets/sockets.h"

namespace bench {

using namespace std::chrono_literals;

// A raw handle closed at the end of its scope.
class raw_fd {
public:
  explicit raw_fd(int fd = -1) noexcept : fd_(fd) {}
  ~raw_fd();
  raw_fd(const raw_fd&) = delete;
  raw_fd& operator=(const raw_fd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now (the peer's next send or receive fails or sees the end).
  void close() noexcept;

private:
  int fd_;
};

// A raw TCP listener on 127.0.0.1 with a port of the platform's choice.
class raw_listener {
public:
  explicit raw_listener(int queue = 16);
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] int fd() const noexcept { return socket_.get(); }
  // The next connection, waiting at most timeout; -1 when none came.
  [[nodiscard]] int accept(std::chrono::milliseconds timeout = 10s) const;

private:
  raw_fd socket_;
  int port_ = 0;
};

// A raw connection to 127.0.0.1:port; throws std::runtime_error on failure.
[[nodiscard]] int raw_connect(int port);

// Both ends of a raw loopback connection: connecting end, accepted end.
[[nodiscard]] std::pair<int, int> raw_pair();

// Both ends of a loopback connection made with the library (socket, bind, listen,
// connect, accept_socket); both are shut down when the pair goes.
struct library_pair {
  library_pair();
  ~library_pair();
  library_pair(const library_pair&) = delete;
  library_pair& operator=(const library_pair&) = delete;
  sockets::socket_fd client;
  sockets::socket_fd server;
};

// TCP_NODELAY on a platform handle (the library has no option for it).
void set_nodelay(int fd);

// Every byte sent (MSG_NOSIGNAL); false once the peer has gone.
bool send_all(int fd, const void* bytes, std::size_t size) noexcept;
// Exactly size bytes received, in as many calls as it takes; false at the end or an error.
bool receive_all(int fd, void* bytes, std::size_t size) noexcept;

// The text of the line figures: 80-character lines, each ended by CR LF, as many as fit in
// 64 KiB.
inline constexpr std::size_t line_characters = 80;
[[nodiscard]] const std::string& line_block();
[[nodiscard]] std::int64_t lines_per_block() noexcept;

// Waits for go, then sends line blocks on fd until the peer goes.
void send_lines(int fd, std::latch& go);

// Lines of another length for the line-length figures: each of `characters` characters
// ended by CR LF, as many as fit in 64 KiB (at least one).
[[nodiscard]] std::string lines_of(std::size_t characters);
// Waits for go, then sends block on fd, again and again, until the peer goes.
void send_block(int fd, std::latch& go, const std::string& block);

}  // namespace bench
