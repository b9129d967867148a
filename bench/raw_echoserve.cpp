// raw-echoserve: the benchmark's reference for echoserve, written with plain POSIX calls.
// One thread per connection reads strings item by item as echoserve does (4-byte bounds,
// then one 1-byte receive per character, the string growing as they come) and prints the
// same lines, each in one write under one lock; its listen queue is 5.
//
//   raw-echoserve port
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::mutex console;

void console_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  const std::scoped_lock hold(console);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// 0: the peer closed; -1: an error; 1: filled.
int receive_all(int fd, void* bytes, std::size_t size) {
  auto* next = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = ::recv(fd, next, size, 0);
    if (got == 0) {
      return 0;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    next += got;
    size -= static_cast<std::size_t>(got);
  }
  return 1;
}

int receive_integer(int fd, std::int32_t& value) {
  unsigned char bytes[4];
  const int status = receive_all(fd, bytes, sizeof bytes);
  value = static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                    std::uint32_t{bytes[2]} << 16 |
                                    std::uint32_t{bytes[3]} << 24);
  return status;
}

constexpr std::int64_t string_limit = 1 << 20;

void serve(int fd) {
  for (;;) {
    std::int32_t first = 0;
    std::int32_t last = 0;
    int status = receive_integer(fd, first);
    if (status == 1) {
      status = receive_integer(fd, last);
    }
    const std::int64_t count = last >= first ? std::int64_t{last} - first + 1 : 0;
    if (status == 1 && count > string_limit) {
      status = -1;
    }
    // Grown as the characters come, not as the bounds announce, as echoserve does.
    std::string text;
    for (std::int64_t i = 0; status == 1 && i < count; ++i) {
      char c = 0;
      status = receive_all(fd, &c, 1);
      text.push_back(c);
    }
    if (status == 0) {
      console_line("Connection closed");
    }
    if (status != 1) {
      break;
    }
    console_line("I received: " + text);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  if (argc == 2) {
    const std::string_view text = argv[1];
    std::from_chars(text.data(), text.data() + text.size(), port);
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s port\n", argv[0]);
    return 1;
  }
  // Bounded only by the platform: as many connections as the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 5) != 0) {
    std::perror("raw-echoserve: listener");
    return 1;
  }
  for (;;) {
    console_line("Waiting for new connection");
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      std::perror("raw-echoserve: accept");
      return 1;
    }
    console_line("New connection acknowledged");
    std::thread(serve, fd).detach();
  }
}
