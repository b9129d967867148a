// Loopback connections for the figures.
#include "connections.h"

#include "harness.h"
#include "sockets/endpoints.h"

#include <stdexcept>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace bench {
namespace {

// Builds loopback TCP connections and drives timed traffic over them. The raw side goes from a
// listener on a kernel-chosen port through a connect to an accept, and hands back bare descriptors
// that the caller must own; library_pair takes the same path through the library's calls. The
// measuring loops run two bodies through run_two: one side sends or echoes until its peer closes,
// the other counts and times, then closes its end to stop the first. Such a run therefore uses up
// its connection, and the next one needs a fresh pair.
sockaddr_in loopback(int port) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// One byte from fd: a blocking recv, or with timer (a timerfd, never armed) a poll of both
// and a recv that does not block.
bool receive_byte(int fd, char& byte, int timer) noexcept {
  if (timer < 0) {
    return ::recv(fd, &byte, 1, 0) == 1;
  }
  // The unarmed timer never becomes readable, so only fd can end this unlimited poll. A closed
  // peer also ends it: recv then yields 0 and the result is false.
  pollfd fds[2] = {{fd, POLLIN, 0}, {timer, POLLIN, 0}};
  return ::poll(fds, 2, -1) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
}

}  // namespace

raw_fd::~raw_fd() { close(); }

void raw_fd::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second close harmless: the loops below close early and the
    // destructor runs later, when the number could already belong to another descriptor.
    fd_ = -1;
  }
}

// socket_ is a complete member before the body runs, so a throw from here still closes the
// descriptor.
raw_listener::raw_listener(int queue) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (socket_.get() < 0) {
    fail("socket failed");
  }
  // Port 0 lets the kernel choose; getsockname then overwrites address with the port really bound.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.get(), queue) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listener set-up failed");
  }
  port_ = ntohs(address.sin_port);
}

int raw_listener::accept(std::chrono::milliseconds timeout) const {
  pollfd entry{socket_.get(), POLLIN, 0};
  // Poll gives 0 on timeout and -1 on error, and both come back as -1.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
    return -1;
  }
  return ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int raw_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket failed");
  }
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail("connect failed");
  }
  return fd;
}

std::pair<int, int> raw_pair() {
  const raw_listener listener(1);
  // One thread can do both ends because the kernel completes the handshake from the listen queue,
  // before accept is called.
  const int client = raw_connect(listener.port());
  const int server = listener.accept();
  if (server < 0) {
    ::close(client);
    fail("accept failed");
  }
  return {client, server};
}

library_pair::library_pair() {
  using namespace sockets;
  socket_fd listener;
  listener.socket(socket_domain::af_inet, socket_type::sock_stream);
  // Declared after listener, so it runs first on leaving the scope, also when a later call throws.
  const bench::scope_exit close_listener([&] { listener.shutdown(shutdown_type::both); });
  listener.bind(0, "127.0.0.1");
  listener.listen(1);
  client.socket(socket_domain::af_inet, socket_type::sock_stream);
  client.connect("127.0.0.1", naming::get_sock_port(listener));
  listener.accept_socket(server);
}

library_pair::~library_pair() {
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

void set_nodelay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    fail("TCP_NODELAY failed");
  }
}

bool send_all(int fd, const void* bytes, std::size_t size) noexcept {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, next, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    next += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(int fd, void* bytes, std::size_t size) noexcept {
  auto* next = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = ::recv(fd, next, size, 0);
    if (got <= 0) {
      return false;
    }
    next += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

const std::string& line_block() {
  static const std::string block = [] {
    std::string line;
    for (std::size_t i = 0; i < line_characters; ++i) {
      // With 80 characters this runs from '!' to 'p', so no CR, LF or space falls inside a line.
      line.push_back(static_cast<char>('!' + i % 90));
    }
    line += "\r\n";
    std::string text;
    // Whole lines only: 82 bytes each gives 799 lines, 65518 bytes, since one more would make
    // 65600.
    while (text.size() + line.size() <= 65536) {
      text += line;
    }
    return text;
  }();
  return block;
}

std::int64_t lines_per_block() noexcept {
  return static_cast<std::int64_t>(line_block().size() / (line_characters + 2));
}

void send_lines(int fd, std::latch& go) { send_block(fd, go, line_block()); }

std::string lines_of(std::size_t characters, std::string_view line_end) {
  std::string line;
  for (std::size_t i = 0; i < characters; ++i) {
    line.push_back(static_cast<char>('!' + i % 90));
  }
  line += line_end;
  // The first line goes in unconditionally, so a line longer than 64 KiB still yields one.
  std::string text = line;
  while (text.size() + line.size() <= 65536) {
    text += line;
  }
  return text;
}

void send_block(int fd, std::latch& go, const std::string& block) {
  go.wait();
  while (send_all(fd, block.data(), block.size())) {
  }
}

double raw_bulk(placement where, const budget& b, raw_fd& client, raw_fd& server) {
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(bulk_block, 'x');
        go.wait();
        while (send_all(client.get(), block.data(), block.size())) {
        }
      },
      [&] {
        // Closing the server's end makes the client's send fail, the only way its loop stops; it
        // runs on every exit from this body.
        const scope_exit close([&] { server.close(); });
        std::vector<char> area(bulk_block);
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        // Released only once the buffer and deadline exist, so set-up stays out of the timed span.
        go.count_down();
        const auto start = clock_type::now();
        while (bytes < b.count && !end.passed()) {
          const ssize_t got = ::recv(server.get(), area.data(), area.size(), 0);
          if (got <= 0) {
            break;
          }
          // The count is checked between receives, so the total may pass b.count by less than one
          // block.
          bytes += got;
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

double raw_round_trip(placement where, const budget& b, raw_fd& client, raw_fd& server,
                      bool poll_first) {
  const auto timer = [poll_first] {
    // Without poll_first the handle is -1, which makes receive_byte choose the plain blocking
    // recv.
    return raw_fd(poll_first ? ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1);
  };
  return run_two(
      where,
      [&] {
        const raw_fd own = timer();
        char byte = 0;
        while (receive_byte(server.get(), byte, own.get()) && send_all(server.get(), &byte, 1)) {
        }
      },
      [&] {
        const scope_exit close([&] { client.close(); });
        const raw_fd own = timer();
        char byte = 'x';
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          // A trip counts only when its echo is back; a failure ends the run and the rate covers
          // the completed trips.
          if (!send_all(client.get(), &byte, 1) || !receive_byte(client.get(), byte, own.get())) {
            break;
          }
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

}  // namespace bench
