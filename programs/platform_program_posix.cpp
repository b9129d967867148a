// The programs' Linux forms: descriptors, signals, limits, thread names, TCP_INFO and the
// socket file's identity through POSIX.
#include "programs/platform_program.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received, which glibc's copy lacks
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sockets/local.h"

namespace programs::platform {

namespace {

static_assert(reload_request == SIGHUP);

// Whether SIGHUP is held (hold_reload_requests), set before any thread starts.
bool reload_held = false;

// SIGTERM and SIGINT, and SIGHUP once held, blocked in every thread and taken by
// sigtimedwait.
sigset_t stop_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (reload_held) {
    sigaddset(&set, SIGHUP);
  }
  return set;
}

// The remembered socket file: its path and the identity of the file the bind made.
char socket_path[sockets::unix_address::max_length + 1] = {};
dev_t socket_device = 0;
ino_t socket_inode = 0;

// Async-signal-safe: lstat, unlink and raise only.
extern "C" void remove_socket_file_and_end(int signo) {
  struct stat status {};
  if (socket_path[0] != '\0' && ::lstat(socket_path, &status) == 0 && S_ISSOCK(status.st_mode) &&
      status.st_dev == socket_device && status.st_ino == socket_inode) {
    ::unlink(socket_path);
  }
  (void)std::signal(signo, SIG_DFL);
  (void)std::raise(signo);
}

}  // namespace

void open_closed_standard_descriptors() noexcept {
  // Opened in order, so each open gets the number it fills (the platform gives the lowest
  // free one).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened > fd) {
        ::close(opened);  // fd was opened meanwhile, which is all that matters
      }
    }
  }
}

void ignore_broken_pipe_signal() noexcept { (void)std::signal(SIGPIPE, SIG_IGN); }

int write_console(console_stream stream, std::string_view text) noexcept {
  const int fd = stream == console_stream::output ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int error = written < 0 ? errno : 0;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      (void)::poll(&writable, 1, -1);  // a reader that has gone wakes it too (POLLERR)
      continue;
    }
    return error == 0 ? -1 : error;
  }
  return 0;
}

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void name_this_thread(const char* name) noexcept {
  (void)::pthread_setname_np(::pthread_self(), name);
}

bool read_tcp_received(int fd, tcp_received& counts) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return false;
  }
  counts.bytes = info.tcpi_bytes_received;
  counts.quiet = std::chrono::milliseconds(info.tcpi_last_data_recv);
  return true;
}

void hold_stop_requests() noexcept {
  const sigset_t stop = stop_signals();
  (void)::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void hold_reload_requests() noexcept {
  sigset_t reload;
  sigemptyset(&reload);
  sigaddset(&reload, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &reload, nullptr) == 0) {
    reload_held = true;
  }
}

int wait_stop_request(std::chrono::milliseconds tick) noexcept {
  const sigset_t set = stop_signals();
  const timespec wait{static_cast<time_t>(tick.count() / 1000),
                      static_cast<long>(tick.count() % 1000) * 1'000'000};
  const int signo = ::sigtimedwait(&set, nullptr, &wait);
  return signo > 0 ? signo : 0;
}

void remember_socket_file(const char* path) noexcept {
  struct stat status {};
  if (::lstat(path, &status) == 0) {
    std::string_view(path).copy(socket_path, sizeof socket_path - 1);
    socket_device = status.st_dev;
    socket_inode = status.st_ino;
    (void)std::signal(SIGHUP, remove_socket_file_and_end);
  }
}

void end_at_once(int signo) noexcept {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  remove_socket_file_and_end(signo);
  std::_Exit(128 + signo);  // not reached: the signal's default action ends the process
}

}  // namespace programs::platform
