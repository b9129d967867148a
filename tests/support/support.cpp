// Test support over raw socket calls (support/raw.h), and the program runner over POSIX
// (Linux only).
#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "support/raw.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace support {
namespace {

// Reads the error number only when it throws, so it must follow the failing call directly, with no
// other socket call in between.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + std::to_string(raw::last_error()));
  }
}

// Works out the time left anew in each round, so a wait cut short by a signal (EINTR) goes on with
// the rest and never past the deadline. Less than a whole millisecond left counts as none. A
// failed wait gives false, just as a timeout does.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    const int r = raw::wait_readable(fd, static_cast<int>(left.count()));
    if (r > 0) {
      return true;
    }
    if (r < 0 && raw::last_error() != EINTR) {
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
  fd = raw::listen_loopback(false, 64);
  check(fd >= 0, "listen");
  // The platform picked the port at the bind, so it can only be read back from the socket.
  port = raw::local_port(fd);
}

raw_listener::raw_listener(ipv6_loopback) {
  fd = raw::listen_loopback(true, 64);
  check(fd >= 0, "listen");
  port = raw::local_port(fd);
}

// Closes the listening socket alone; handles that accept returned belong to the caller.
raw_listener::~raw_listener() { raw::close(fd); }

// Accepts only once the listener is readable, which bounds the wait. A timeout and a failed accept
// both give -1.
int raw_listener::accept(std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd, std::chrono::steady_clock::now() + timeout)) {
    return -1;
  }
  return raw::accept(fd);
}

std::pair<int, int> make_raw_tcp_pair() {
  raw_listener listener;
  const int client = raw::socket(raw::af_inet(), raw::sock_stream());
  check(client >= 0, "socket");
  // One thread can do both sides: the platform completes the connection into the listen queue, so
  // connect returns before accept is called. The pair outlives the listener, which closes on
  // return, and the caller owns both handles.
  check(raw::connect_loopback(client, false, listener.port) == 0, "connect");
  const int server = listener.accept();
  check(server >= 0, "accept");
  return {client, server};
}

std::pair<sockets::socket_fd, sockets::socket_fd> make_tcp_pair() {
  const auto [client, server] = make_raw_tcp_pair();
  return {adopt(client), adopt(server)};
}

full_listen_queue::full_listen_queue() {
  // The smallest queue: Linux holds one connection more than the backlog.
  listener_ = raw::listen_loopback(false, 1);
  check(listener_ >= 0, "listen");
  port_ = raw::local_port(listener_);
  // With a queue that holds two, fillers 0 and 1 become writable and leave full_ false; filler 2
  // is still pending after 1000 ms, so wait_writable gives 0, full_ turns true and the loop ends.
  // A failed wait (-1) does not count as full.
  for (int i = 0; i < 16 && !full_; ++i) {
    const int filler = raw::socket(raw::af_inet(), raw::sock_stream());
    // Non-blocking, since a blocking connect to the full queue would hang here instead of leaving
    // a pending socket to test.
    check(filler >= 0 && raw::set_nonblocking(filler) == 0, "socket");
    // Kept open until the destructor: the fillers are what occupies the queue.
    fillers_.push_back(filler);
    if (raw::connect_loopback(filler, false, port_) == 0) {
      continue;
    }
    check(raw::would_block(raw::last_error()), "connect");
    // Over loopback a connection the queue takes is made at once; one still pending after
    // a second had its SYN dropped.
    full_ = raw::wait_writable(filler, 1000) == 0;
  }
}

full_listen_queue::~full_listen_queue() {
  for (const int filler : fillers_) {
    raw::close(filler);
  }
  raw::close(listener_);
}

int refused_port() {
  raw_listener probe;
  return probe.port;  // closed when probe goes: nothing listens there any more
}

namespace {

// Gives either a connected handle that the caller must close, or -1 with nothing left open.
int connect_raw(bool ipv6, int port) {
  const int fd = raw::socket(ipv6 ? raw::af_inet6() : raw::af_inet(), raw::sock_stream());
  if (fd < 0) {
    return -1;
  }
  if (raw::connect_loopback(fd, ipv6, port) != 0) {
    raw::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connect_loopback(int port) { return connect_raw(false, port); }

int connect_loopback6(int port) { return connect_raw(true, port); }

int local_port(int fd) { return raw::local_port(fd); }

int peer_port(int fd) { return raw::peer_port(fd); }

#ifdef _WIN32

bool is_open(int fd) { return fd >= 0 && raw::is_socket(fd); }

#else

// F_GETFD only reads the descriptor's flags, so the probe changes nothing and works for files and
// pipes as well as sockets.
bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

namespace {

// Whether the descriptor that link (an entry of /proc/PID/fd) names is a wake handle.
bool is_wake_handle(const std::filesystem::path& link) {
  // A link that cannot be read gives an empty path, which does not match, so that entry is counted
  // as an ordinary descriptor.
  std::error_code error;
  return std::filesystem::read_symlink(link, error) == "anon_inode:[timerfd]";
}

}  // namespace

std::size_t open_descriptors() {
  return static_cast<std::size_t>(open_descriptors(static_cast<int>(::getpid())));
}

// Uses the error_code forms throughout because the process may go away during the walk; an error
// at any step ends the loop and turns the partial count into -1.
int open_descriptors(int pid) {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    n += is_wake_handle(it->path()) ? 0 : 1;
  }
  return error ? -1 : n;
}

descriptor_limit::descriptor_limit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }

descriptor_limit::~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

// Starts from the saved limits, so the hard limit stays as it was and a soft value above it makes
// setrlimit fail. Descriptors already open above the new limit stay open.
bool descriptor_limit::set_soft(rlim_t soft) const {
  rlimit limit = saved_;
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Looks for the free number that comes after `free` other free ones and makes it the limit, which
// is exclusive. With 0, 1, 2 and 5 open and free = 2, numbers 3 and 4 are passed over and 6
// becomes the limit, so only 3 and 4 can still be handed out.
bool descriptor_limit::allow_only(int free) const {
  int seen = 0;
  for (int n = 0; n < 65536; ++n) {
    if (!is_open(n)) {
      if (seen == free) {
        return set_soft(static_cast<rlim_t>(n));
      }
      ++seen;
    }
  }
  return false;
}

#endif  // _WIN32

sockets::socket_fd new_socket(sockets::socket_domain domain, sockets::socket_type type) {
  sockets::socket_fd sock;
  sock.socket(domain, type);
  return sock;
}

listener6::listener6(bool v6_only, std::string_view host)
    : sock(new_socket(sockets::socket_domain::af_inet6)) {
  // Has to come before bind: the platform does not let a bound socket change this option.
  if (v6_only) {
    sockets::set_ipv6_only(sock, true);
  }
  sock.bind(0, host);
  sock.listen(4);
  port = local_port(sock.fd);
}

listener6::~listener6() { sock.shutdown(sockets::shutdown_type::both); }

accepted_client::accepted_client(listener6& listener, sockets::socket_domain domain,
                                 std::string_view host)
    : client(new_socket(domain)) {
  // Returns without a waiting accept, because the connection completes into the listener's queue;
  // accept_socket then takes it out on the same thread.
  client.connect(host, listener.port);
  listener.sock.accept_socket(server);
}

accepted_client::~accepted_client() {
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

// Shifts an unsigned copy so that negative values keep their bit pattern: 258 gives 02 01 00 00
// and -2 gives FE FF FF FF. Zero bytes are part of the string, so its size is 4 whatever the
// value.
std::string le32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
          static_cast<char>(bits >> 24)};
}

// "ab" becomes 01 00 00 00, 02 00 00 00, 61 62; an empty text is the two numbers 1 and 0 alone, 8
// bytes.
std::string string_bytes(std::string_view text) {
  return le32(1) + le32(static_cast<std::int32_t>(text.size())) + std::string(text);
}

// Sends the rest again after a short send and repeats an interrupted one. False may come after
// part of the bytes has gone out; empty input is true without a call.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = raw::send(fd, bytes.data(), bytes.size());
    if (n < 0 && raw::last_error() == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One deadline covers all the rounds, so a peer that trickles bytes cannot stretch the wait.
// Timeout, close and error all just give a shorter string; the caller tells by its size.
std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char chunk[65536];
  while (got.size() < n && wait_readable(fd, deadline)) {
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // the next read.
    const long r = raw::recv(fd, chunk, std::min(sizeof chunk, n - got.size()));
    if (r < 0 && raw::last_error() == EINTR) {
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
  // npos is a count no string reaches, so only the close, an error or the deadline ends the read.
  return read_exactly(fd, std::string::npos, timeout);
}

void reset_close(int fd) {
  // Must precede the close: the option decides whether that close resets the connection or ends it
  // in order.
  raw::linger_zero(fd);
  raw::close(fd);
}

void close_fd(int fd) { raw::close(fd); }

std::string errno_text(int linux_number, const std::error_code& code) {
  // For a reset connection this is 104 on Linux and 10054 on Windows, so one expected text serves
  // both platforms.
  return "errno is " + std::to_string(raw::under_windows() ? code.value() : linux_number);
}

scripted_socket::scripted_socket(std::vector<std::string> script) : pieces(std::move(script)) {
  fd = -1;
}

// With the piece "abcde" and room for 3, the first call gives "abc", the second "de", and a third
// raises connection_closed if no piece follows. The size asked for is recorded first, so calls
// that raise are listed too.
sockets::stream_element_count scripted_socket::receive(std::span<sockets::stream_element> into) {
  receive_sizes.push_back(into.size());
  if (shut_down.receive || next_ >= pieces.size()) {
    throw sockets::connection_closed();
  }
  std::string& piece = pieces[next_];
  const std::size_t n = std::min(into.size(), piece.size());
  // An empty piece in the script stands for an end at that point: it is used up, and a later call
  // goes on with the piece after it. A call with no room takes the same path and uses up its
  // piece.
  if (n == 0) {
    ++next_;
    throw sockets::connection_closed();
  }
  std::memcpy(into.data(), piece.data(), n);
  piece.erase(0, n);
  // Moves on at once, or the emptied piece would be taken for a scripted end on the next call.
  if (piece.empty()) {
    ++next_;
  }
  return static_cast<sockets::stream_element_count>(n);
}

void scripted_socket::send(std::span<const sockets::stream_element> data) {
  if (shut_down.send) {
    throw sockets::connection_closed();
  }
  // One entry for each call, so a test can see how the data was divided among sends.
  sent.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

#ifndef _WIN32

// Both parts are needed because an ignored signal and a blocked mask each survive exec. True means
// success here, whereas before_exec takes 0 for success, so a step that uses this must translate
// the result.
bool default_sigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  return ::sigaction(SIGPIPE, &action, nullptr) == 0 &&
         ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr) == 0;
}

std::string program_path(std::string_view name) {
  return std::string(SOCKETS_BINARY_DIR) + "/programs/" + std::string(name) + "/" +
         std::string(name);
}

namespace {

// In the child: reports the step that stopped it before the program could run, and ends.
// Nothing arrives on the report pipe when exec succeeds (it is close-on-exec).
void report_and_exit(int report_fd, int step) {
  // Takes errno before the write, which could change it.
  const start_failure report{step, errno};
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &report, sizeof report);
  ::_exit(step == start_failure::exec_step ? 127 : 125);
}

// The pointers lead into the strings themselves, so texts must outlive them and stay unchanged.
// The null at the end is how exec finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Sets only the value that applies and leaves the other at its initial one: an exit with 3 gives 3
// and signal 0, a death by SIGKILL gives -1 and 9.
void decode_status(int status, int& exit_status, int& signal) {
  if (WIFEXITED(status)) {
    exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  }
}

}  // namespace

background_program::background_program(const std::string& path,
                                       const std::vector<std::string>& args,
                                       const program_options& options) {
  int input[2];  // [0] the test's end, [1] the program's standard input
  int out[2];
  int err[2];
  int report[2];
  if (options.typed_input) {
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) == 0, "socketpair");
  } else {
    // With -1 here, type returns false and end_input does nothing.
    input[0] = -1;
    input[1] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(input[1] >= 0, "open /dev/null");
  }
  // Close-on-exec is set as the pipes are made, so a program started meanwhile by another thread
  // does not keep the write ends, which would hold back the end of these streams.
  check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0 &&
            ::pipe2(report, O_CLOEXEC) == 0,
        "pipe2");
  // Everything the child needs is made here: after fork it may not allocate.
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::vector<char*> argv = pointers_to(argv_text);
  std::vector<std::string> environment_text =
      options.environment.value_or(std::vector<std::string>{});
  const std::vector<char*> envp = pointers_to(environment_text);

  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies.
    ::dup2(input[1], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Comes before the exec, so a relative path is looked up from cwd, not from the test's own
    // directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      report_and_exit(report[1], start_failure::chdir_step);
    }
    if (options.before_exec) {
      if (const int step = options.before_exec(); step != 0) {
        report_and_exit(report[1], step);
      }
    }
    // execv passes on this process's environment; envp is then only an unused empty list. Neither
    // call searches PATH.
    if (options.environment) {
      ::execve(path.c_str(), argv.data(), envp.data());
    } else {
      ::execv(path.c_str(), argv.data());
    }
    // Reached only when the exec failed, as a successful one does not return.
    report_and_exit(report[1], start_failure::exec_step);
  }
  // The parent must drop its copies of the child's ends; while it held them, the read of the
  // report below and the reads of the output would never see an end.
  for (const int child_end : {input[1], out[1], err[1], report[1]}) {
    ::close(child_end);
  }
  in_fd_ = input[0];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Ends at the exec (close-on-exec) or with the child's report.
  start_failure got;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &got, sizeof got);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // No bytes means that the exec closed the pipe, and step stays 0. A whole record means the child
  // stopped early; it still has to be reaped like any other.
  if (n == static_cast<ssize_t>(sizeof got)) {
    failed_start_ = got;
  }
}

background_program::~background_program() {
  // Once reaped, the PID may belong to another process, so it is neither signalled nor waited for
  // again.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Blocks while the program leaves its input unread and its buffer is full; the program's end
// breaks the wait with an error. It uses only in_fd_, which stays the same from constructor to
// destructor, so another thread may call it.
bool background_program::type(std::string_view text) const {
  if (in_fd_ < 0) {
    return false;
  }
  while (!text.empty()) {
    const ssize_t n = ::send(in_fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shuts down the sending direction but keeps the descriptor, so in_fd_ stays valid until the
// destructor.
void background_program::end_input() const {
  if (in_fd_ >= 0) {
    ::shutdown(in_fd_, SHUT_WR);
  }
}

bool background_program::drain(std::chrono::milliseconds wait) {
  // A stream at its end is closed and set to -1, which poll passes over: with both at
  // their end, this only waits.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  int* const streams[2] = {&out_fd_, &err_fd_};
  std::string* const texts[2] = {&out_, &err_};
  bool got = false;
  char chunk[65536];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can arrive with output still unread, so it leads to a read as well; the stream is
    // closed only when a read finds the end or fails.
    if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // At most one chunk of 65536 bytes per stream and call, so callers that want everything must
      // loop.
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<std::size_t>(n));
        got = true;
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        *streams[i] = -1;
      }
    }
  }
  // A round that only found a stream's end gives false, which ends the final loop of
  // wait_for_exit.
  return got;
}

// Counts afresh in all the output since the start, not just what is new. Matches do not overlap:
// "aa" is found twice in "aaaa". text must not be empty, as the search moves on by its length.
bool background_program::wait_for_output(std::string_view text, std::size_t count,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t seen = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos;
         at = out_.find(text, at + text.size())) {
      ++seen;
    }
    // Tested before the end and the deadline, so text that came with the last drain still counts.
    if (seen >= count) {
      return true;
    }
    if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    drain(20ms);
  }
}

bool background_program::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    // Reaps the child without blocking, and just once: exited_ keeps later calls and the
    // destructor from waiting for it again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      decode_status(status, exit_status_, terminating_signal_);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    } else {
      // Serves as the pause between checks and also empties the pipes; a program blocked on a full
      // pipe would never exit.
      drain(5ms);
    }
  }
  // Everything the program wrote is in the pipes now: take it all.
  while (drain(0ms)) {
  }
  return true;
}

// Meant for use before wait_for_exit has returned true, since the PID is free for reuse after
// that.
void background_program::signal(int signo) const { ::kill(pid_, signo); }

// Takes in one more round without waiting; the output is complete only after wait_for_exit has
// returned true.
std::string background_program::out() {
  drain(0ms);
  return out_;
}

std::string background_program::err() {
  drain(0ms);
  return err_;
}

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       std::string_view input, std::chrono::milliseconds timeout,
                       program_options options) {
  options.typed_input = true;
  background_program program(path, args, options);
  run_result result;
  {
    // Typed from a thread of its own, so that a program that does not read all of its
    // input cannot hold up the wait for its end; the typing fails once it has gone.
    const peer_thread typist([&program, input] {
      (void)program.type(input);
      program.end_input();
    });
    // On timeout the kill also frees a typist stuck in a send, and the second wait collects the
    // status: the result then has timed_out true and, if SIGKILL ended it, signal 9 and
    // exit_status -1.
    if (!program.wait_for_exit(timeout)) {
      result.timed_out = true;
      program.signal(SIGKILL);
      (void)program.wait_for_exit();
    }
  }
  result.exit_status = program.exit_status();
  result.signal = program.terminating_signal();
  result.out = program.out();
  result.err = program.err();
  result.failed_start = program.failed_start();
  return result;
}

#endif  // _WIN32

// A newline at the end starts no further line: "ab\nac\n" with start "a" gives 2, and an empty
// text gives 0 even for an empty start.
std::size_t count_lines_starting(std::string_view text, std::string_view start) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    n += text.substr(at, end - at).starts_with(start) ? 1 : 0;
    at = end + 1;
  }
  return n;
}

std::size_t count_lines(std::string_view text, std::string_view line) {
  std::size_t n = 0;
  std::size_t start = 0;
  // Runs with start equal to the size too, so what follows a final newline counts as an empty
  // line: "a\n" holds one line equal to "", and so does an empty text.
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
