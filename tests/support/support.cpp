// Test support over raw POSIX calls.
#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

sockets::socket_fd adopt(int handle) {
  sockets::socket_fd s;
  s.fd = handle;
  return s;
}

raw_listener::raw_listener() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in a = loopback(0);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(fd, 64) == 0, "listen");
  socklen_t len = sizeof a;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  port = ntohs(a.sin_port);
}

raw_listener::~raw_listener() { ::close(fd); }

int raw_listener::accept(std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd, std::chrono::steady_clock::now() + timeout)) {
    return -1;
  }
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::pair<int, int> make_raw_tcp_pair() {
  raw_listener listener;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(client >= 0, "socket");
  sockaddr_in a = loopback(listener.port);
  check(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  const int server = listener.accept();
  check(server >= 0, "accept");
  return {client, server};
}

std::pair<sockets::socket_fd, sockets::socket_fd> make_tcp_pair() {
  const auto [client, server] = make_raw_tcp_pair();
  return {adopt(client), adopt(server)};
}

int refused_port() {
  raw_listener probe;
  return probe.port;  // closed when probe goes: nothing listens there any more
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string le32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
          static_cast<char>(bits >> 24)};
}

std::string string_bytes(std::string_view text) {
  return le32(1) + le32(static_cast<std::int32_t>(text.size())) + std::string(text);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char chunk[65536];
  while (got.size() < n && wait_readable(fd, deadline)) {
    const ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    got.append(chunk, static_cast<std::size_t>(r));
  }
  return got;
}

std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  return read_exactly(fd, std::string::npos, timeout);
}

void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void close_fd(int fd) { ::close(fd); }

scripted_socket::scripted_socket(std::vector<std::string> script) : pieces(std::move(script)) {
  fd = -1;
}

sockets::stream_element_count scripted_socket::receive(std::span<sockets::stream_element> into) {
  receive_sizes.push_back(into.size());
  if (shut_down.receive || next_ >= pieces.size()) {
    throw sockets::connection_closed();
  }
  std::string& piece = pieces[next_];
  const std::size_t n = std::min(into.size(), piece.size());
  if (n == 0) {
    ++next_;
    throw sockets::connection_closed();
  }
  std::memcpy(into.data(), piece.data(), n);
  piece.erase(0, n);
  if (piece.empty()) {
    ++next_;
  }
  return static_cast<sockets::stream_element_count>(n);
}

void scripted_socket::send(std::span<const sockets::stream_element> data) {
  if (shut_down.send) {
    throw sockets::connection_closed();
  }
  sent.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string program_path(std::string_view name) {
  return std::string(SOCKETS_BINARY_DIR) + "/programs/" + std::string(name) + "/" +
         std::string(name);
}

namespace {

struct spawned {
  int pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

spawned spawn(const std::string& path, const std::vector<std::string>& args,
              const std::string& cwd, bool with_stdin) {
  int in[2];
  int out[2];
  int err[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(with_stdin ? in[0] : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!with_stdin) {
    ::close(in[1]);
  }
  return {pid, with_stdin ? in[1] : -1, out[0], err[0]};
}

void decode_status(int status, int& exit_status, int& signal) {
  if (WIFEXITED(status)) {
    exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  }
}

}  // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       std::string_view input, std::chrono::milliseconds timeout,
                       const std::string& cwd) {
  spawned child = spawn(path, args, cwd, true);
  run_result result;
  // Feed standard input from a thread, so that a program that does not read cannot block us.
  std::string feed(input);
  std::thread feeder([fd = child.in_fd, feed] {
    // A child that exits before reading must not take the test binary down with SIGPIPE:
    // blocked in this thread, the write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string_view rest = feed;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  int open_pipes = 2;
  char chunk[65536];
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  feeder.join();
  decode_status(status, result.exit_status, result.signal);
  return result;
}

background_program::background_program(const std::string& path,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd) {
  const spawned child = spawn(path, args, cwd, false);
  pid_ = child.pid;
  out_fd_ = child.out_fd;
  err_fd_ = child.err_fd;
}

background_program::~background_program() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

void background_program::drain(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
    return;
  }
  char chunk[65536];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & POLLIN) != 0) {
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
}

bool background_program::wait_for_output(std::string_view text, std::size_t count,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t seen = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos;
         at = out_.find(text, at + text.size())) {
      ++seen;
    }
    if (seen >= count) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    drain(20ms);
  }
}

bool background_program::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      int sig = 0;
      decode_status(status, exit_status_, sig);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    drain(20ms);
  }
  drain(0ms);
  drain(0ms);
  return true;
}

void background_program::signal(int signo) const { ::kill(pid_, signo); }

std::string background_program::out() {
  drain(0ms);
  return out_;
}

std::string background_program::err() {
  drain(0ms);
  return err_;
}

std::size_t count_lines(std::string_view text, std::string_view line) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (text.substr(start, end - start) == line) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

}  // namespace support
