// Loopback connections for the figures: raw pairs and listeners made with plain POSIX
// calls, pairs made with the library's own calls, and the line source that feeds the
// text-input figures.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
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
// ended by line_end (CR LF unless given), as many as fit in 64 KiB (at least one).
[[nodiscard]] std::string lines_of(std::size_t characters, std::string_view line_end = "\r\n");
// Waits for go, then sends block on fd, again and again, until the peer goes.
void send_block(int fd, std::latch& go, const std::string& block);

// ---- The transfer loops that the Unix-domain, TCP and peer figures share ----------------

// The block of the bulk figures.
inline constexpr std::size_t bulk_block = 64 * 1024;

// Bulk transfer over a connected pair of the library's sockets (any type with the
// socket_fd calls): the client sends 64 KiB blocks until the server's end closes, the
// server receives 64 KiB at a time until the budget ends; bytes per second at the server.
// A template, so that each figure's calls are compiled against its own pair's types.
template <typename Pair>
double library_bulk(placement where, const budget& b, Pair& pair) {
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<sockets::stream_element> block(bulk_block, 'x');
        go.wait();
        try {
          for (;;) {
            pair.client.send(block);
          }
        } catch (const sockets::error&) {
          // the receiver has closed its end
        }
      },
      [&] {
        const scope_exit close([&] { pair.server.shutdown(sockets::shutdown_type::both); });
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (bytes < b.count && !end.passed()) {
          bytes += sockets::receive(pair.server, bulk_block).length();
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

// 1-byte round trips over a connected pair of the library's sockets: the server echoes
// each byte until the client's end closes; round trips per second at the client.
template <typename Pair>
double library_round_trip(placement where, const budget& b, Pair& pair) {
  return run_two(
      where,
      [&] {
        try {
          for (;;) {
            pair.server.send(sockets::receive(pair.server, 1));
          }
        } catch (const sockets::error&) {
          // the client has closed its end
        }
      },
      [&] {
        const scope_exit close([&] { pair.client.shutdown(sockets::shutdown_type::both); });
        const std::array<sockets::stream_element, 1> byte = {'x'};
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          pair.client.send(byte);
          keep(sockets::receive(pair.client, 1).length());
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

// library_bulk() written with raw send/recv on a connected pair of platform handles.
double raw_bulk(placement where, const budget& b, raw_fd& client, raw_fd& server);
// library_round_trip() written with raw send/recv on a connected pair of platform handles.
// With poll_first, each end waits for the byte in a poll of its handle beside a timerfd of
// the thread's own and then receives without blocking: the least that any wait another
// thread can end costs, written in raw calls.
double raw_round_trip(placement where, const budget& b, raw_fd& client, raw_fd& server,
                      bool poll_first = false);

}  // namespace bench
