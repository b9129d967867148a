// echoserve: listens on a TCP port (or, with --unix, on a Unix-domain socket file) and
// serves every connection on a thread of its own, printing each string it receives behind
// "I received: ". It sends nothing back.
#include "programs/port_argument.h"
#include "programs/standard_descriptors.h"
#include "programs/standard_options.h"
#include "programs/timeout_argument.h"
#include "sockets/deadlines.h"
#include "sockets/local.h"
#include "sockets/owned.h"
#include "sockets/stream_io.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "sockets/sockets.h"
#if SOCKETS_PROGRAMS_TLS
#include "sockets/tls.h"
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int listen_queue = 5;
constexpr const char* thread_name = "dummy";  // a label for diagnostics only

// Console output. Lines and failure reports share one lock, so that a report never lands
// inside a console line, even when standard output and standard error are one file.
std::mutex console;
bool console_failed = false;  // under console: the first failed write has been reported

// Writes all of text on fd: resumed after a signal, and waiting (as a blocking descriptor
// would) when a parent left the descriptor non-blocking and it is full. Returns 0, or the
// error number of the write that failed (-1 for one that moved nothing without an error);
// what was not written by then is dropped.
int write_whole(int fd, std::string_view text) {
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

// Writes text and a line end as one line of its own on standard error. The caller holds
// console. A failure is left alone: there is nowhere else to tell.
void report_line_held(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  (void)write_whole(STDERR_FILENO, line);
}

void report_line(std::string_view text) {
  const std::scoped_lock hold(console);
  report_line_held(text);
}

// Writes text and a line end as one whole line on standard output. Written straight to
// the descriptor, so nothing waits in a buffer when standard output is a pipe or a file;
// the lock keeps the lines of different threads apart even when a long line takes
// several writes. A console that fails (a pipe whose reader has gone, a full disk) ends
// neither the server nor the calling thread: the rest of the line is dropped, the first
// failure is reported once on standard error, and later lines are still tried.
void console_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  const std::scoped_lock hold(console);
  const int error = write_whole(STDOUT_FILENO, line);
  if (error != 0 && !console_failed) {
    console_failed = true;
    report_line_held("echoserve: writing to standard output failed (errno is " +
                     std::to_string(error) + "), console lines may be lost");
  }
}

// The connection threads that have not ended yet. The server keeps no list of its
// threads (they are detached, so an ended thread leaves nothing behind); it only needs to
// wait for all of them when its main function fails.
class running_threads {
public:
  void add() {
    const std::scoped_lock hold(mutex_);
    ++count_;
  }
  // The last thing a connection thread does. Notified under the lock, so that a main
  // thread woken by it cannot finish (and end the process) before this call has returned
  // from the condition variable.
  void remove() {
    const std::scoped_lock hold(mutex_);
    --count_;
    ended_.notify_all();
  }
  void wait_for_all() {
    std::unique_lock hold(mutex_);
    ended_.wait(hold, [this] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t count_ = 0;
};

// Never destroyed: a detached thread may still be leaving remove() while the process exits.
running_threads& threads = *new running_threads;

// The open connections, so that the accept loop can make room at a limit by closing the
// one that has been quiet longest, as a web server closes idle keep-alive connections
// when it runs out of them. A connection thread adds its handle when it starts and takes
// it out once it has closed it; a handle on its way to being closed is never chosen, so
// that the accept loop never shuts down a number that the platform may have handed on.
class open_connections {
public:
  using entry = std::list<std::pair<int, bool>>::iterator;  // the handle, and "closing"

  entry add(int handle) {
    const std::scoped_lock hold(mutex_);
    return list_.emplace(list_.end(), handle, false);
  }
  // Before the thread closes the handle.
  void closing(entry e) {
    const std::scoped_lock hold(mutex_);
    e->second = true;
  }
  // Once the handle is closed.
  void remove(entry e) {
    const std::scoped_lock hold(mutex_);
    list_.erase(e);
    removed_.notify_all();
  }

  // Shuts down (both ways, without closing it) the connection that has received nothing
  // for longest, at least a second: its thread sees the end of the connection, says so
  // and closes it. Waits (at most a second) until it is closed. The quiet time in whole
  // seconds, or nothing when no connection has been quiet for a second.
  std::optional<unsigned> close_quietest() {
    std::unique_lock hold(mutex_);
    entry quietest = list_.end();
    unsigned longest = 999;  // milliseconds; a second at least
    for (auto e = list_.begin(); e != list_.end(); ++e) {
      tcp_info info{};
      socklen_t length = sizeof info;
      if (!e->second && ::getsockopt(e->first, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
          info.tcpi_last_data_recv > longest) {
        longest = info.tcpi_last_data_recv;
        quietest = e;
      }
    }
    if (quietest == list_.end()) {
      return std::nullopt;
    }
    quietest->second = true;
    const int handle = quietest->first;
    ::shutdown(handle, SHUT_RDWR);
    // Gone from the list once closed (a new connection given the same number is listed as
    // not closing).
    removed_.wait_for(hold, std::chrono::seconds(1), [&] {
      return std::none_of(list_.begin(), list_.end(),
                          [handle](const auto& p) { return p.first == handle && p.second; });
    });
    return longest / 1000;
  }

private:
  std::mutex mutex_;
  std::condition_variable removed_;
  std::list<std::pair<int, bool>> list_;
};

open_connections& connections = *new open_connections;  // never destroyed, as threads

// How long a connection may deliver no complete string; zero: no limit.
std::chrono::nanoseconds idle_timeout{0};

// The work of a connection thread, plain or TLS: lists the connection, then prints every
// string that comes on stream until the connection ends, and marks the listing as closing.
// The listing, when it was made, for the caller to remove once the connection is shut
// down; nothing is raised.
std::optional<open_connections::entry> echo_strings(
    sockets::socket_fd& connection, sockets::stream_io::socket_stream_type& stream) {
  std::optional<open_connections::entry> listed;
  try {
    listed = connections.add(connection.fd);
    for (;;) {
      if (idle_timeout > std::chrono::nanoseconds::zero()) {
        // The stream's copy of the descriptor shares the deadline.
        sockets::set_deadline(connection, idle_timeout);
      }
      std::string line = "I received: ";
      line += sockets::stream_io::input_string(stream);
      console_line(line);
    }
  } catch (const sockets::connection_closed&) {
    console_line("Connection closed");
  } catch (const sockets::timeout_error&) {
    // Idle for too long, or trickling: ended as a connection that the peer closed.
    console_line("Connection closed");
  } catch (...) {
    // Any other failure (a reset connection, a string over the limit, no memory; over TLS
    // also the end of a connection that the accept loop shut down to make room, as no
    // close_notify came) ends the thread without a word; the descriptor is still released
    // by the caller.
  }
  if (listed) {
    connections.closing(*listed);
  }
  return listed;
}

// One connection thread. It copies the handed-over record and binds its stream before it
// fulfils handed_over: until then the main thread waits and does not touch accepted.
void echo(const sockets::socket_fd& accepted, std::promise<void> handed_over) {
  ::pthread_setname_np(::pthread_self(), thread_name);  // a failure costs only the label
  sockets::socket_fd connection;
  sockets::stream_io::socket_stream_type stream;

  connection = accepted;
  stream.initialize(connection);
  handed_over.set_value();

  const std::optional<open_connections::entry> listed = echo_strings(connection, stream);
  connection.shutdown(sockets::shutdown_type::both);
  if (listed) {
    connections.remove(*listed);
  }
  threads.remove();
}

#if SOCKETS_PROGRAMS_TLS
// The server's TLS context when it serves TLS (--tls-cert, --tls-key), made before the
// first accept; never destroyed, as threads.
const sockets::tls::server_context* tls_context = nullptr;

// How long a client may take over its handshake: one that stalls would hold its thread.
constexpr auto handshake_limit = std::chrono::seconds(30);

// The connection thread of a TLS server: as echo, over TLS. It takes over the handed
// record as the owner of its handle, so the handshake runs here and not in the accept
// loop. A failed handshake is reported on standard error and ends the thread.
void echo_tls(const sockets::socket_fd& accepted, std::promise<void> handed_over) {
  ::pthread_setname_np(::pthread_self(), thread_name);
  sockets::owned_socket taken;
  static_cast<sockets::socket_fd&>(taken) = accepted;
  handed_over.set_value();

  std::optional<sockets::tls::tls_socket> connection;
  try {
    connection.emplace(*tls_context, std::move(taken), handshake_limit);
  } catch (const std::exception& failure) {
    report_line(std::string("echoserve: ") + failure.what());
    threads.remove();
    return;
  }
  sockets::tls::tls_stream_type stream(*connection);
  const std::optional<open_connections::entry> listed = echo_strings(*connection, stream);
  connection->shutdown(sockets::shutdown_type::both);
  connection.reset();
  if (listed) {
    connections.remove(*listed);
  }
  threads.remove();
}
#endif

// Starts the connection thread for accepted and returns once it holds its own copies.
// Raises std::system_error when the platform refuses a thread, std::bad_alloc when
// there is no memory for one; either before the thread exists, so accepted is then
// still the caller's alone.
void start_echo(const sockets::socket_fd& accepted) {
  std::promise<void> handed_over;
  std::future<void> copied = handed_over.get_future();
  threads.add();
  std::thread dummy;
  try {
#if SOCKETS_PROGRAMS_TLS
    if (tls_context != nullptr) {
      dummy = std::thread(echo_tls, std::cref(accepted), std::move(handed_over));
    } else {
      dummy = std::thread(echo, std::cref(accepted), std::move(handed_over));
    }
#else
    dummy = std::thread(echo, std::cref(accepted), std::move(handed_over));
#endif
  } catch (...) {
    threads.remove();
    throw;
  }
  dummy.detach();
  copied.wait();
}

// Waits for the next connection and makes accepted hold it. Returns 0, or the error
// number of the failed accept (its code()), which the loop needs to tell a limit it can
// wait out from a failure; no memory for the handle's shared state counts as ENOMEM.
// accepted is a copy that owns nothing: the connection thread's copy is the one shut
// down, and the accept loop's is only ever overwritten.
int accept_next(sockets::socket_fd& listener, sockets::socket_fd& accepted) {
  try {
    listener.accept_socket(accepted);
  } catch (const sockets::socket_error& failure) {
    return failure.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

// Accept failures that come from a limit the server is at for the moment (descriptors of
// the process or of the system, socket buffers, memory) and go away as connections end.
bool is_transient(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
         error_number == ENOMEM;
}

// How long the accept loop pauses after a transient failure, so that a limit held by
// clients does not turn the loop into a busy one.
constexpr auto retry_pause = std::chrono::milliseconds(100);

// Reports the failures that the accept loop survives, at most one line per second, so
// that clients holding the server at a limit cannot flood standard error. Used by the
// accept loop only.
class failure_reports {
public:
  void report(std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_ < std::chrono::seconds(1)) {
      return;
    }
    reported_ = true;
    last_ = now;
    report_line(text);
  }

private:
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The number of simultaneous connections is bounded only by the platform, so the soft
// limit on open descriptors (often 1024) is raised to the hard limit. A failure leaves the
// limit as it was.
void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Reports that the connection quiet for seconds was closed to make room at a limit.
void report_room_made(unsigned seconds) {
  report_line("echoserve: closed the connection quiet longest (" + std::to_string(seconds) +
              " s without a byte) to make room");
}

constexpr std::string_view unix_option = "--unix";
constexpr std::string_view idle_timeout_option = "--idle-timeout";

constexpr std::string_view help =
    "Usage: echoserve [--tls-cert FILE --tls-key FILE] [--idle-timeout SECONDS] port\n"
    "       echoserve [--idle-timeout SECONDS] --unix PATH\n"
    "       echoserve --help | -h | --version\n"
    "\n"
    "Listens on a TCP port on every local address, IPv4 and IPv6 alike, and serves\n"
    "each connection on a thread of its own: prints each string a client sends behind\n"
    "\"I received: \" on standard output, and sends nothing back. Runs until it is\n"
    "stopped.\n"
    "\n"
    "  port        0..65535 (0: the system chooses one)\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "              serve over TLS (1.2 or later) with the certificate chain in FILE\n"
    "              and its private key (PEM); a handshake may take 30 seconds\n"
    "  --unix PATH listen on a Unix-domain stream socket at PATH instead (at most 107\n"
    "              bytes); a socket file left there by a server that died is\n"
    "              replaced, any other file is not; the file is removed when the\n"
    "              server ends (also on SIGINT, SIGTERM and SIGHUP)\n"
    "  --idle-timeout SECONDS\n"
    "              close a connection that delivers no complete string for SECONDS\n"
    "              (a positive number, fractions allowed), idle or trickling, as a\n"
    "              connection that its client closed; default: no limit\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "At the limit of threads or descriptors, the TCP connection that has received\n"
    "nothing for longest (a second at least) is closed to make room for the new one,\n"
    "and reported on standard error.\n"
    "\n"
    "Exit status: 1 on an error that ends the server.\n"
    "See echoserve(1).\n";

// The accept loop: serves every connection on listener until a failure ends the server.
[[noreturn]] void serve_connections(sockets::socket_fd& listener) {
  sockets::socket_fd accepted;  // overwritten by every accept
  // A sanitizer build checks an object's type at the first use of each type by writing
  // the type's record to a pipe, and reports a failure to make the pipe as an object of
  // no valid type. accept_next's first use of a caught socket_error would come when accept
  // has just failed for want of descriptors; this use, while descriptors are free, makes
  // that check beforehand. In any other build it only reads a number.
  (void)sockets::socket_error("", 0).code();
  failure_reports reports;
  bool retrying = false;  // the last accept failed: the same wait goes on, unannounced
  for (;;) {
    if (!retrying) {
      console_line("Waiting for new connection");
    }
    if (const int number = accept_next(listener, accepted); number != 0) {
      if (!is_transient(number)) {
        sockets::utils::raise_with_error_number("Accept system call failed", number);
      }
      reports.report("echoserve: accept failed (errno is " + std::to_string(number) +
                     "), retrying");
      retrying = true;
      if (const auto quiet = connections.close_quietest()) {
        report_room_made(*quiet);  // and accept again at once
      } else {
        std::this_thread::sleep_for(retry_pause);
      }
      continue;
    }
    retrying = false;
    console_line("New connection acknowledged");
    std::string refused;  // why the connection got no thread, if it did not
    // At the limit, room is made by closing the quietest connection, and the start tried
    // again while its thread ends (a few times, 20 ms apart).
    std::optional<unsigned> room;
    for (int attempt = 0; attempt < 25; ++attempt) {
      try {
        start_echo(accepted);
        refused.clear();
        break;
      } catch (const std::system_error& failure) {
        refused = "errno is " + std::to_string(failure.code().value());
      } catch (const std::bad_alloc&) {
        refused = "out of memory";
      }
      if (!room) {
        room = connections.close_quietest();
        if (!room) {
          break;
        }
        report_room_made(*room);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!refused.empty()) {
      accepted.shutdown(sockets::shutdown_type::both);
      reports.report("echoserve: no thread for a new connection (" + refused + "), closed it");
      std::this_thread::sleep_for(retry_pause);
    }
  }
}

// The socket file of --unix, removed when a signal ends the server: the path and the
// identity of the file its bind made, so that a file put there by another is left alone.
char unix_path[sockets::unix_address::max_length + 1] = {};
dev_t unix_device = 0;
ino_t unix_inode = 0;

// Async-signal-safe: lstat, unlink and raise only.
extern "C" void remove_socket_file_and_end(int signo) {
  struct stat status {};
  if (::lstat(unix_path, &status) == 0 && S_ISSOCK(status.st_mode) &&
      status.st_dev == unix_device && status.st_ino == unix_inode) {
    ::unlink(unix_path);
  }
  (void)std::signal(signo, SIG_DFL);
  (void)std::raise(signo);
}

// --unix PATH: the same server on a Unix-domain stream socket. A stale socket file at the
// path (a server that died) is replaced; the owned listener removes the file when a failure
// ends the server, and the handler when a signal does.
[[noreturn]] void serve_unix(const char* path) {
  const sockets::unix_address address = sockets::unix_address::from_path(path);
  sockets::owned_socket listener;
  listener.socket(sockets::socket_domain::af_unix, sockets::socket_type::sock_stream);
  sockets::bind(listener, address, {.remove_stale_file = true});
  struct stat status {};
  if (::lstat(path, &status) == 0) {
    std::string_view(path).copy(unix_path, sizeof unix_path - 1);
    unix_device = status.st_dev;
    unix_inode = status.st_ino;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
      (void)std::signal(signo, remove_socket_file_and_end);
    }
  }
  listener.listen(listen_queue);
  serve_connections(listener);
}

void serve(int argc, char** argv) {
  if (programs::answered_standard_option(argc, argv, "echoserve", help)) {
    return;
  }
  const std::string command = argc > 0 ? argv[0] : "echoserve";
  // --tls-cert FILE and --tls-key FILE come first, both or neither, and a port follows
  // them (after --idle-timeout SECONDS, if given); what follows them is the command line
  // as without them.
  std::string certificate;
  std::string key;
  int first = 1;
  while (first + 1 < argc && (std::string_view(argv[first]) == "--tls-cert" ||
                              std::string_view(argv[first]) == "--tls-key")) {
    (std::string_view(argv[first]) == "--tls-cert" ? certificate : key) = argv[first + 1];
    first += 2;
  }
  if (first > 1) {
    const int rest = argc - first;  // the port, or --idle-timeout SECONDS and the port
    if (certificate.empty() || key.empty() ||
        (rest != 1 && (rest != 3 || argv[first] != idle_timeout_option))) {
      throw sockets::constraint_error("Usage: " + command +
                                      " --tls-cert FILE --tls-key FILE port");
    }
#if SOCKETS_PROGRAMS_TLS
    tls_context = new sockets::tls::server_context(sockets::tls::server_config{
        .certificate_chain_file = certificate, .private_key_file = key});
#else
    throw sockets::constraint_error("this build has no TLS (the TLS library was not built)");
#endif
    argv[first - 1] = argv[0];
    argv += first - 1;
    argc -= first - 1;
  }
  // The option's usage names it, so that the usage without it stays as it is.
  std::string_view with_timeout;
  if (argc > 1 && argv[1] == idle_timeout_option) {
    with_timeout = " [--idle-timeout SECONDS]";
    if (argc != 4 && argc != 5) {
      throw sockets::constraint_error("Usage: " + command + std::string(with_timeout) +
                                      " port");
    }
    idle_timeout = programs::timeout_argument(argv[2]);
    argv[2] = argv[0];  // the rest is read as a command line of its own
    argv += 2;
    argc -= 2;
  }
  if (argc > 1 && argv[1] == unix_option) {
    if (argc != 3) {
      throw sockets::constraint_error("Usage: " + command + std::string(with_timeout) +
                                      " --unix PATH");
    }
    serve_unix(argv[2]);
  }
  if (argc != 2) {
    throw sockets::constraint_error("Usage: " + command + std::string(with_timeout) + " port");
  }
  raise_descriptor_limit();
  sockets::socket_fd listener;
  // Dual-stack: one IPv6 listener on every address serves IPv4 clients too. On a host
  // without IPv6 the socket cannot be made, and an IPv4 one serves the IPv4 clients.
  try {
    listener.socket(sockets::socket_domain::af_inet6, sockets::socket_type::sock_stream);
  } catch (const sockets::socket_error&) {
    listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  }
  sockets::setsockopt(listener, sockets::socket_level::sol_socket,
                      sockets::socket_option::so_reuseaddr, 1);
  const std::int32_t port = programs::port_argument(argv[1], 0);
  listener.bind(port, "");  // every local address; ports above 65535 are refused here
  listener.listen(listen_queue);
  serve_connections(listener);
}

}  // namespace

int main(int argc, char** argv) {
  programs::open_closed_standard_descriptors();
  // A console write to a pipe whose reader has gone must fail with EPIPE like any other
  // failed write, not kill the server with every connection. Ignored for the whole
  // process, which is the program's own choice to make: echoserve starts no other
  // program, and its sends to clients pass MSG_NOSIGNAL already.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return sockets::run_main([&] {
    try {
      serve(argc, argv);
    } catch (...) {
      // The failure is reported only once every connection thread has ended.
      threads.wait_for_all();
      throw;
    }
  });
}
