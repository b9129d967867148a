// Test support: loopback connections made with raw socket calls (support/raw.h: POSIX's,
// or Winsock's on Windows; so they do not depend on the code under test), a refused port,
// peer threads that always end, a scripted descriptor for fault injection, the message of
// a raised error, a bounded wait for a state, the small raw helpers several tests share
// (ports, open descriptors), sockets and IPv6 listeners made by the library, and a runner
// for the real program binaries (Linux only).
//
// The fault-injection layer is support/platform_calls.h, included here: the recorder of
// every socket call the process makes, and faults on those calls (a call that fails with
// a given error number, short or failing send and recv, a stranger that connects first,
// a poll that does not wait, the platform's lookups counted). A scripted_socket (below)
// injects faults one level up, at the descriptor's send and receive. Name lookups of
// hosts that /etc/hosts does not hold run in a private mount namespace:
// support/private_hosts.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "sockets/sockets.h"
#include "support/platform_calls.h"
#include "support/raw.h"

namespace support {

using namespace std::chrono_literals;

// A descriptor holding a raw handle, opened (flags false, no buffer) as the library's own
// constructors leave it.
sockets::socket_fd adopt(int handle);

// Both ends of a TCP connection over 127.0.0.1: first the connecting end, then the
// accepted end.
std::pair<sockets::socket_fd, sockets::socket_fd> make_tcp_pair();

// Raw handles of a TCP connection over 127.0.0.1 (connecting end, accepted end).
std::pair<int, int> make_raw_tcp_pair();

// A listening raw socket on 127.0.0.1 with a port of the platform's choice.
struct raw_listener {
  raw_listener();
  // On [::1] instead (IPv6 only), for the runs over IPv6.
  struct ipv6_loopback {};
  explicit raw_listener(ipv6_loopback);
  ~raw_listener();
  raw_listener(const raw_listener&) = delete;
  raw_listener& operator=(const raw_listener&) = delete;
  // Waits (at most timeout) for one connection; -1 when none came.
  [[nodiscard]] int accept(std::chrono::milliseconds timeout = 10s) const;
  int fd = -1;
  int port = 0;
};

// A listener on 127.0.0.1 whose accept queue is full and stays so (nothing accepts):
// Linux drops the SYN of any further connection, which then waits, neither made nor
// refused. Filled by connections made one at a time until one is not made within a
// generous wait (at most 16 of them); full() says whether that happened.
class full_listen_queue {
public:
  full_listen_queue();
  ~full_listen_queue();
  full_listen_queue(const full_listen_queue&) = delete;
  full_listen_queue& operator=(const full_listen_queue&) = delete;
  [[nodiscard]] bool full() const noexcept { return full_; }
  [[nodiscard]] int port() const noexcept { return port_; }

private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, read, closed).
int refused_port();

// A raw TCP connection to 127.0.0.1:port; -1 when it could not be made.
int connect_loopback(int port);
// A raw IPv6 TCP socket connected to [::1]:port, or -1.
int connect_loopback6(int port);
// The local port of a raw socket of either family, or -1.
int local_port(int fd);
// The peer's port of a raw socket of either family, or -1.
int peer_port(int fd);

// Whether fd is an open descriptor of this process (false for a negative fd); on Windows
// whether it is an open socket.
bool is_open(int fd);

#ifndef _WIN32
// Linux only: the descriptor table (/proc), its limit (prlimit) and the program runner
// (fork, exec) have no Windows form here; the tests that use them are Linux's.

// Open descriptors of this process (the directory's own descriptor included, the same
// every time), the library's wake handles left out: a thread makes one (a timerfd) at
// its first wait and keeps it for its life, which is no leak.
std::size_t open_descriptors();
// Open descriptors of process pid, its wake handles left out; -1 when they cannot be read
// (the process has gone).
int open_descriptors(int pid);

// Sets the soft RLIMIT_NOFILE for one scope and puts the old limits back after.
class descriptor_limit {
public:
  descriptor_limit();
  ~descriptor_limit();
  descriptor_limit(const descriptor_limit&) = delete;
  descriptor_limit& operator=(const descriptor_limit&) = delete;

  [[nodiscard]] const rlimit& saved() const noexcept { return saved_; }
  bool set_soft(rlim_t soft) const;
  // Lowers the soft limit so that exactly `free` more descriptors can be opened: the
  // platform hands out the lowest free numbers below the limit.
  bool allow_only(int free) const;

private:
  rlimit saved_{};
};
#endif  // _WIN32

// A socket made by the library: of that domain and type, open as socket leaves it.
sockets::socket_fd new_socket(sockets::socket_domain domain = sockets::socket_domain::af_inet,
                              sockets::socket_type type = sockets::socket_type::sock_stream);
inline sockets::socket_fd new_socket(sockets::socket_type type) {
  return new_socket(sockets::socket_domain::af_inet, type);
}

// An af_inet6 stream listener made by the library on every address (or on host),
// dual-stack unless v6_only, on a port the platform chose; shut down when it goes.
struct listener6 {
  explicit listener6(bool v6_only = false, std::string_view host = "");
  ~listener6();
  listener6(const listener6&) = delete;
  listener6& operator=(const listener6&) = delete;

  sockets::socket_fd sock;
  std::int32_t port = 0;
};

// A client of the given domain that connected with the library to host at the
// listener's port, and the server end the listener accepted for it; both shut down when
// it goes.
struct accepted_client {
  accepted_client(listener6& listener, sockets::socket_domain domain, std::string_view host);
  ~accepted_client();
  accepted_client(const accepted_client&) = delete;
  accepted_client& operator=(const accepted_client&) = delete;

  sockets::socket_fd client;
  sockets::socket_fd server;
};

// The 4 bytes of a 32-bit value, least significant first.
std::string le32(std::int32_t value);
// A string on the wire as this system's writer sends it: first 1, last n, the characters.
std::string string_bytes(std::string_view text);

// Raw helpers with bounded waits. send_all sends every byte (MSG_NOSIGNAL); read_exactly
// reads n bytes or fewer if the peer closes or timeout passes; read_until_close reads
// until the peer closes or timeout passes.
bool send_all(int fd, std::string_view bytes);
std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout = 10s);
std::string read_until_close(int fd, std::chrono::milliseconds timeout = 10s);
// Closes with SO_LINGER 0, so the peer sees a reset.
void reset_close(int fd);
// Wine (8) reads a reset connection as one the peer ended: a receive after reset_close
// finds the end (recv returns 0), where Linux and Windows itself report the reset
// (ECONNRESET, WSAECONNRESET). In a GoogleTest case that receives a reset: skips it there.
#define SKIP_WHERE_A_RESET_READS_AS_AN_END()                                                 \
  if (::support::raw::under_wine()) {                                                        \
    GTEST_SKIP() << "under Wine a receive after the peer's reset finds an orderly end";      \
  }                                                                                          \
  static_cast<void>(0)
// "errno is N" as a message of the library's has it for the platform's number: Linux's
// (linux_number), or on Windows the Winsock number that the error's code() carries.
std::string errno_text(int linux_number, const std::error_code& code);
void close_fd(int fd);

// Runs body on a thread that is always joined, even when the test fails early. body
// must end by itself (bounded loops and waits).
class peer_thread {
public:
  explicit peer_thread(std::function<void()> body) : thread_(std::move(body)) {}
  ~peer_thread() { join(); }
  peer_thread(const peer_thread&) = delete;
  peer_thread& operator=(const peer_thread&) = delete;
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::thread thread_;
};

// A descriptor whose receive serves scripted pieces and whose send records what it is
// given, for faults the platform does not produce on demand. Each receive returns the
// next piece, cut to the room asked for (the rest stays for the next call); with no
// pieces left it raises connection_closed. receive_sizes records what each call asked for.
class scripted_socket : public sockets::socket_fd {
public:
  explicit scripted_socket(std::vector<std::string> pieces = {});
  sockets::stream_element_count receive(std::span<sockets::stream_element> into) override;
  void send(std::span<const sockets::stream_element> data) override;

  std::vector<std::string> pieces;
  std::vector<std::size_t> receive_sizes;
  std::vector<std::string> sent;

private:
  std::size_t next_ = 0;
};

// The message of the Error that call raises. When it raises nothing, or an error of
// another type, a text in parentheses saying so, which no expected message equals (so a
// table of cases goes on to its next row).
template <typename Error>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(another error raised: ") + e.what() + ")";
  }
  return "(nothing raised)";
}

// "IMAGE : message" of the Error that call raises; a timeout_error whose code() is not
// timed_out gets " (code N)" after it, so that no expected text equals it. When it raises
// nothing, or an error of another type, a text in parentheses as message_of gives.
template <typename Error = sockets::error>
std::string raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    std::string text = std::string(e.image()) + " : " + e.what();
    if (dynamic_cast<const sockets::timeout_error*>(&e) != nullptr &&
        e.code() != std::errc::timed_out) {
      text += " (code " + std::to_string(e.code().value()) + ")";
    }
    return text;
  } catch (const std::exception& e) {
    return std::string("(another error raised: ") + e.what() + ")";
  }
  return "(nothing raised)";
}

// Polls condition until it holds (true) or timeout passes (false), for states that give
// no signal of their own, such as a process's thread or descriptor count.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

#ifndef _WIN32
// How a program is started. The defaults start it as a plain command line would, with
// /dev/null as its standard input. Every member has an initializer, so that designated
// initializers naming only some of them pass -Wmissing-field-initializers.
struct program_options {
  std::string cwd{};  // its working directory; empty: this process's own
  // Its whole environment ("NAME=value" entries); absent: this process's own.
  std::optional<std::vector<std::string>> environment{};
  // Standard input is a socket that the test types into (background_program::type and
  // end_input). A socket rather than a pipe, so that typing to a program that has gone
  // fails (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
  bool typed_input = false;
  // Steps run in the child between fork and exec, once its standard streams are in
  // place and it is in cwd: returns 0, or the number (1 or more) of the step that
  // failed with errno set, and the child then ends (status 125) without running the
  // program. The test process has threads, so only async-signal-safe calls may be made
  // here: no allocation, no locks.
  std::function<int()> before_exec{};
};

// A before_exec step: SIGPIPE gets its default action and is unblocked in the child,
// whatever the test process does with it, as a shell starts a program. So a program that
// writes to a pipe or socket without a reader dies by the signal unless it deals with it
// itself. False, with errno set, when that could not be done.
bool default_sigpipe() noexcept;

// Where a child stopped before it could run the program, if it did.
struct start_failure {
  static constexpr int chdir_step = -1;  // changing to program_options::cwd (status 125)
  static constexpr int exec_step = -2;   // the exec itself (status 127)
  int step = 0;  // 0: the program was started; else before_exec's step or one of the above
  int error_number = 0;
};

// The outcome of running a program.
struct run_result {
  int exit_status = -1;    // the exit status, or -1 when the program did not exit normally
  int signal = 0;          // the signal that ended it, if any
  std::string out;
  std::string err;
  bool timed_out = false;
  start_failure failed_start;
};

// Path of a program built in this tree (programs/<name>/<name>).
std::string program_path(std::string_view name);

// Runs the program with args, typing input on its standard input and then ending it
// (options.typed_input is implied); killed after timeout.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       std::string_view input = {}, std::chrono::milliseconds timeout = 20s,
                       program_options options = {});

// A program running in the background; its standard output and error are collected as
// they come. The destructor kills it (SIGKILL, by its PID) unless it has been seen to
// exit, and reaps it.
class background_program {
public:
  // Returns once the child has run the program, or has stopped before (failed_start).
  background_program(const std::string& path, const std::vector<std::string>& args,
                     const program_options& options = {});
  ~background_program();
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;

  // With options.typed_input: sends text to the program's standard input; false once the
  // program no longer reads it (or without typed input). May be called from another
  // thread than the waits below.
  bool type(std::string_view text) const;
  // With options.typed_input: ends the program's standard input (it reads end of file).
  void end_input() const;

  // Waits until standard output holds text at least count times; false after timeout, or
  // once standard output has ended without it.
  bool wait_for_output(std::string_view text, std::size_t count = 1,
                       std::chrono::milliseconds timeout = 10s);
  // Waits for the program to exit by itself and takes in all it wrote; false after
  // timeout.
  bool wait_for_exit(std::chrono::milliseconds timeout = 10s);
  // Sends a signal to the program.
  void signal(int signo) const;

  [[nodiscard]] std::string out();   // standard output so far
  [[nodiscard]] std::string err();   // standard error so far
  [[nodiscard]] int pid() const noexcept { return pid_; }
  // Once it has exited: its exit status, or -1 when a signal ended it.
  [[nodiscard]] int exit_status() const noexcept { return exit_status_; }
  // Once it has exited: the signal that ended it, or 0.
  [[nodiscard]] int terminating_signal() const noexcept { return terminating_signal_; }
  [[nodiscard]] const start_failure& failed_start() const noexcept { return failed_start_; }

private:
  // Takes in what the program has written, waiting at most wait for it; true when
  // something was read.
  bool drain(std::chrono::milliseconds wait);

  int pid_ = -1;
  int in_fd_ = -1;  // the test's end of a typed standard input
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  int terminating_signal_ = 0;
  start_failure failed_start_;
  std::string out_;
  std::string err_;
};
#endif  // _WIN32

// Counts lines of text equal to line.
std::size_t count_lines(std::string_view text, std::string_view line);
// The number of lines of text that begin with start.
std::size_t count_lines_starting(std::string_view text, std::string_view start);

}  // namespace support
