// The real echoserve binary: its console for what clients send, its connection threads,
// the resources they give back, and its command-line and start-up errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/echo_programs.h"
#include "support/support.h"
#ifdef SOCKETS_TESTS_WITH_TLS
#include "support/tls_material.h"
#endif

namespace {

using namespace std::chrono_literals;
using support::string_bytes;

constexpr std::string_view waiting = "Waiting for new connection";
constexpr std::string_view acknowledged = "New connection acknowledged";
constexpr std::string_view closed = "Connection closed";

// The program's open descriptors, its threads' wake handles left out.
std::size_t descriptors_of(int pid) {
  return static_cast<std::size_t>(support::open_descriptors(pid));
}

// The connection threads of the program, told by their name (a sanitizer may run threads
// of its own).
std::ptrdiff_t dummy_threads_of(int pid) {
  std::ptrdiff_t n = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", failure), end;
       !failure && it != end; it.increment(failure)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "dummy" ? 1 : 0;
  }
  return n;
}

// The lines the connection threads wrote: all but the accept loop's own.
std::vector<std::string> connection_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
               [](const std::string& l) { return l != waiting && l != acknowledged; });
  return kept;
}

// Whether the server has ended the connection fd (its orderly close has arrived).
bool ended_by_server(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

std::ptrdiff_t position(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

TEST(echoserve, a_client_that_sends_hello_and_closes) {
  support::echoserve_process server;
  const int client = support::connect_loopback(server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(support::send_all(client, string_bytes("hello")));
  support::close_fd(client);
  ASSERT_TRUE(server.wait_for_line(closed));
  ASSERT_TRUE(server.wait_for_line(waiting, 2));

  const auto lines = server.lines();
  ASSERT_EQ(lines.size(), 5u) << server.out();
  EXPECT_EQ(lines[0], waiting);
  EXPECT_EQ(lines[1], acknowledged);
  // The accept loop's next line may fall anywhere among the connection thread's two.
  EXPECT_EQ(connection_lines(lines), (std::vector<std::string>{"I received: hello", "Connection closed"}));
  EXPECT_EQ(support::count_lines(server.out(), waiting), 2u);
  EXPECT_EQ(server.program().err(), "");
}

// What one client sends before it closes, and the lines its thread prints.
struct client_case {
  const char* name;
  std::string sent;
  std::vector<std::string> printed;
};

TEST(echoserve, each_client_gets_the_lines_for_what_it_sent) {
  const client_case cases[] = {
      {"an empty string", string_bytes(""), {"I received: ", "Connection closed"}},
      {"a line feed inside a string", string_bytes("two\nlines"),
       {"I received: two", "lines", "Connection closed"}},
      {"bytes printed unchanged", string_bytes(std::string("a\tb\rc\xE9", 6)),
       {std::string("I received: a\tb\rc\xE9", 18), "Connection closed"}},
      {"closing without sending", "", {"Connection closed"}},
      {"a partial string", support::le32(1) + support::le32(5) + "he", {"Connection closed"}},
      {"bounds only", support::le32(1) + support::le32(5), {"Connection closed"}},
      {"several strings in order", string_bytes("one") + string_bytes("two") + string_bytes("three"),
       {"I received: one", "I received: two", "I received: three", "Connection closed"}},
      {"negative bounds", support::le32(-5) + support::le32(-1) + "ABCDE",
       {"I received: ABCDE", "Connection closed"}},
      {"a 200-character string", string_bytes(std::string(200, 'w')),
       {"I received: " + std::string(200, 'w'), "Connection closed"}},
  };
  support::echoserve_process server;
  std::size_t seen = 0;
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int client = support::connect_loopback(server.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(support::send_all(client, c.sent));
    support::close_fd(client);
    ++served;
    ASSERT_TRUE(server.wait_for_line(closed, served)) << server.out();
    const std::string out = server.out();
    EXPECT_EQ(connection_lines(support::lines_of(std::string_view(out).substr(seen))), c.printed);
    seen = out.size();
  }
}

TEST(echoserve, clients_over_ipv4_and_over_ipv6_loopback_are_served_alike) {
  support::echoserve_process server;
  const struct {
    const char* what;
    int client;
    const char* sent;
  } clients[] = {
      {"127.0.0.1", support::connect_loopback(server.port()), "over IPv4"},
      {"::1", support::connect_loopback6(server.port()), "over IPv6"},
  };
  std::size_t served = 0;
  std::size_t seen = 0;
  for (const auto& c : clients) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.client, 0);
    ASSERT_TRUE(support::send_all(c.client, string_bytes(c.sent)));
    support::close_fd(c.client);
    ASSERT_TRUE(server.wait_for_line(closed, ++served)) << server.out();
    const std::string out = server.out();
    EXPECT_EQ(connection_lines(support::lines_of(std::string_view(out).substr(seen))),
              (std::vector<std::string>{std::string("I received: ") + c.sent, "Connection closed"}));
    seen = out.size();
  }
  EXPECT_EQ(server.program().err(), "");
}

TEST(echoserve, two_clients_are_served_at_the_same_time) {
  support::echoserve_process server;
  const int a = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(a, string_bytes("a1")));
  ASSERT_TRUE(server.wait_for_line("I received: a1"));
  // a is still connected while b is served.
  const int b = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(b, string_bytes("b1")));
  ASSERT_TRUE(server.wait_for_line("I received: b1"));
  ASSERT_TRUE(support::send_all(a, string_bytes("a2")));
  ASSERT_TRUE(support::send_all(b, string_bytes("b2")));
  ASSERT_TRUE(support::send_all(a, string_bytes("a3")));
  support::close_fd(a);
  support::close_fd(b);
  ASSERT_TRUE(server.wait_for_line(closed, 2)) << server.out();

  const auto lines = server.lines();
  for (const char* line : {"I received: a2", "I received: a3", "I received: b2"}) {
    EXPECT_EQ(support::count_lines(server.out(), line), 1u) << line;
  }
  EXPECT_LT(position(lines, "I received: a1"), position(lines, "I received: a2"));
  EXPECT_LT(position(lines, "I received: a2"), position(lines, "I received: a3"));
  EXPECT_LT(position(lines, "I received: b1"), position(lines, "I received: b2"));
}

TEST(echoserve, lines_of_different_threads_never_mix) {
  // Strings longer than a pipe holds, so that a line cannot reach the pipe in one piece.
  constexpr std::size_t long_size = 70000;
  const std::string letters = "xyz";
  support::echoserve_process server;
  std::vector<int> clients;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    clients.push_back(support::connect_loopback(server.port()));
    ASSERT_GE(clients.back(), 0);
  }
  {
    std::vector<std::unique_ptr<support::peer_thread>> senders;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      senders.push_back(std::make_unique<support::peer_thread>([&, i] {
        for (int n = 0; n < 20; ++n) {
          (void)support::send_all(clients[i], string_bytes(std::string(8, letters[i])));
        }
        (void)support::send_all(clients[i], string_bytes(std::string(long_size, letters[i])));
        support::close_fd(clients[i]);
      }));
    }
  }
  ASSERT_TRUE(server.wait_for_line(closed, clients.size(), 60s)) << server.out().size();
  for (const auto& line : connection_lines(server.lines())) {
    if (line == closed) {
      continue;
    }
    ASSERT_EQ(line.substr(0, 12), "I received: ");
    const std::string body = line.substr(12);
    ASSERT_TRUE(body.size() == 8 || body.size() == long_size) << body.size();
    EXPECT_EQ(body, std::string(body.size(), body[0]));
  }
  for (const char letter : letters) {
    EXPECT_EQ(support::count_lines(server.out(), "I received: " + std::string(long_size, letter)),
              1u);
  }
}

TEST(echoserve, connection_threads_are_named_dummy) {
  support::echoserve_process server;
  const int pid = server.program().pid();
  EXPECT_EQ(dummy_threads_of(pid), 0);
  const int client = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(client, string_bytes("named")));
  ASSERT_TRUE(server.wait_for_line("I received: named"));
  EXPECT_EQ(dummy_threads_of(pid), 1);
  support::close_fd(client);
}

TEST(echoserve, finished_connections_leave_no_thread_and_no_descriptor_behind) {
  support::echoserve_process server;
  const int pid = server.program().pid();
  const std::size_t descriptors = descriptors_of(pid);
  // One after the other, so that the listen queue of 5 never overflows (a refused SYN
  // is only tried again a second later).
  constexpr std::size_t connections = 20;
  for (std::size_t i = 0; i < connections; ++i) {
    const int client = support::connect_loopback(server.port());
    ASSERT_TRUE(support::send_all(client, string_bytes("x")));
    support::close_fd(client);
    ASSERT_TRUE(server.wait_for_line(closed, i + 1));
  }
  EXPECT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }))
      << dummy_threads_of(pid);
  EXPECT_TRUE(support::eventually([&] { return descriptors_of(pid) == descriptors; }))
      << descriptors_of(pid) << " descriptors, " << descriptors << " at the start";
}

TEST(echoserve, with_an_idle_timeout_idle_and_trickling_clients_are_closed_and_an_honest_one_served) {
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--idle-timeout", "0.5"});
  const int pid = server.program().pid();
  const std::size_t descriptors = descriptors_of(pid);
  const int honest = support::connect_loopback(server.port());
  const int idle = support::connect_loopback6(server.port());
  const int trickling = support::connect_loopback(server.port());
  ASSERT_GE(honest, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickling, 0);
  ASSERT_TRUE(server.wait_for_line(acknowledged, 3));
  // The trickling client sends one byte of a string every 100 ms, the honest one a whole
  // string every 100 ms, until both others have been closed (bounded in count).
  const std::string piece = string_bytes("piece");
  std::size_t sent = 0;
  int strings = 0;
  for (int i = 0; i < 100 && !(ended_by_server(idle) && ended_by_server(trickling)); ++i) {
    if (sent < piece.size()) {
      (void)::send(trickling, piece.data() + sent++, 1, MSG_NOSIGNAL);
    }
    ASSERT_TRUE(support::send_all(honest, string_bytes("s" + std::to_string(i))));
    ++strings;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended_by_server(idle));
  EXPECT_TRUE(ended_by_server(trickling));
  // Each closed connection is logged as an ended one, and the honest client is served on.
  EXPECT_TRUE(server.wait_for_line(closed, 2));
  ASSERT_TRUE(support::send_all(honest, string_bytes("last")));
  EXPECT_TRUE(server.wait_for_line("I received: last"));
  EXPECT_EQ(support::count_lines(server.out(), "I received: s" + std::to_string(strings - 1)), 1u);
  EXPECT_EQ(server.program().err(), "");
  support::close_fd(idle);
  support::close_fd(trickling);
  support::close_fd(honest);
  EXPECT_TRUE(server.wait_for_line(closed, 3));
  EXPECT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  EXPECT_TRUE(support::eventually([&] { return descriptors_of(pid) == descriptors; }))
      << descriptors_of(pid) << " descriptors, " << descriptors << " at the start";
}

TEST(echoserve, a_bad_idle_timeout_is_a_usage_or_constraint_error) {
  const std::string path = support::program_path("echoserve");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--idle-timeout", "1"}, "Usage: " + path + " [--idle-timeout SECONDS] port"},
      {{"--idle-timeout", "0", "80"}, "timeout \"0\" is not a positive number of seconds"},
  };
  for (const auto& [args, message] : cases) {
    const auto got = support::run_program(path, args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + message + "\n");
  }
}

TEST(echoserve, a_reset_connection_ends_its_thread_silently_and_releases_it) {
  support::echoserve_process server;
  const int pid = server.program().pid();
  const std::size_t descriptors = descriptors_of(pid);
  const int client = support::connect_loopback(server.port());
  // A whole string, then a reset in the middle of the next one.
  ASSERT_TRUE(support::send_all(client, string_bytes("hello") + support::le32(1)));
  ASSERT_TRUE(server.wait_for_line("I received: hello"));
  support::reset_close(client);
  EXPECT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  EXPECT_TRUE(support::eventually([&] { return descriptors_of(pid) == descriptors; }));

  // The server goes on serving others.
  const int next = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(next, string_bytes("after")));
  support::close_fd(next);
  ASSERT_TRUE(server.wait_for_line(closed));
  EXPECT_EQ(connection_lines(server.lines()),
            (std::vector<std::string>{"I received: hello", "I received: after", "Connection closed"}));
}

TEST(echoserve, a_string_over_the_limit_ends_its_thread_silently_and_closes_the_connection) {
  support::echoserve_process server;
  const int pid = server.program().pid();
  const std::size_t descriptors = descriptors_of(pid);
  const int client = support::connect_loopback(server.port());
  // One over the default limit of 1 MiB.
  ASSERT_TRUE(support::send_all(client, string_bytes("fine") + support::le32(1) +
                                            support::le32(1048577)));
  // The thread shuts the connection down: the client sees its orderly end.
  pollfd ready{client, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  EXPECT_TRUE(support::eventually([&] { return descriptors_of(pid) == descriptors; }));
  EXPECT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  support::close_fd(client);
  EXPECT_EQ(connection_lines(server.lines()), std::vector<std::string>{"I received: fine"});
  EXPECT_EQ(server.program().err(), "");
}

// The listening socket of the program, duplicated into this process (pidfd_getfd), so
// that the test can make its accept fail; -1 when the platform does not allow it.
int listening_socket_of(int pid) {
  int listener = -1;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code failure;
    if (std::filesystem::read_symlink(fd.path(), failure).string().starts_with("socket:")) {
      listener = std::stoi(fd.path().filename().string());  // the only socket before any accept
    }
  }
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (listener < 0 || process < 0) {
    return -1;
  }
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, listener, 0));
  ::close(process);
  return copy;
}

TEST(echoserve, a_failing_main_function_waits_for_its_connection_threads_before_it_reports) {
  support::echoserve_process server;
  const int listener = listening_socket_of(server.program().pid());
  if (listener < 0) {
    GTEST_SKIP() << "cannot reach the program's listening socket (pidfd_getfd: "
                 << std::strerror(errno) << ")";
  }
  const int client = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(client, string_bytes("one")));
  ASSERT_TRUE(server.wait_for_line("I received: one"));
  // Shutting the listening socket down makes the accept loop's accept fail (EINVAL).
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  support::close_fd(listener);
  ASSERT_TRUE(server.wait_for_line(waiting, 2));
  // The connection is still served while the main function waits for its thread.
  ASSERT_TRUE(support::send_all(client, string_bytes("two")));
  ASSERT_TRUE(server.wait_for_line("I received: two"));
  EXPECT_FALSE(server.program().wait_for_exit(0ms));
  EXPECT_EQ(server.program().err(), "");

  support::close_fd(client);
  ASSERT_TRUE(server.program().wait_for_exit(10s));
  EXPECT_EQ(server.program().exit_status(), 1);
  EXPECT_EQ(server.program().err(),
            "\nraised SOCKETS.SOCKET_ERROR : Accept system call failed (errno is 22)\n");
  EXPECT_EQ(connection_lines(server.lines()),
            (std::vector<std::string>{"I received: one", "I received: two", "Connection closed"}));
}

TEST(echoserve, a_wrong_number_of_arguments_is_a_usage_error) {
  const std::string path = support::program_path("echoserve");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
    SCOPED_TRACE(args.size());
    const auto got = support::run_program(path, args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : Usage: " + path + " port\n");
  }
}

TEST(echoserve, tls_options_without_their_pair_or_files_that_do_not_load_end_it_before_it_listens) {
  const std::string path = support::program_path("echoserve");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--tls-cert", "cert.pem", "0"},
       "\nraised CONSTRAINT_ERROR : Usage: " + path + " --tls-cert FILE --tls-key FILE port\n"},
      {{"--tls-cert", "cert.pem", "--tls-key", "key.pem", "0", "1"},
       "\nraised CONSTRAINT_ERROR : Usage: " + path + " --tls-cert FILE --tls-key FILE port\n"},
      {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem", "0"},
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS context: cannot load the certificate chain "
       "\"/nonexistent/cert.pem\": No such file or directory\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args.front() + " ... " + row.args.back());
    const auto got = support::run_program(path, row.args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, row.err);
  }
}

// The parser's own cases are in port_argument_test; these runs show that echoserve
// reports its refusal, takes ports from 0, and leaves the upper bound to bind.
TEST(echoserve, a_bad_port_ends_the_program_before_it_waits_for_connections) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\nraised CONSTRAINT_ERROR : port \"abc\" is not an integer\n"},
      {"-1", "\nraised CONSTRAINT_ERROR : port \"-1\" is below 0\n"},
      {"70000", "\nraised CONSTRAINT_ERROR : port out of range 0..65535\n"},
  };
  for (const auto& [port, report] : cases) {
    SCOPED_TRACE(port);
    const auto got = support::run_program(support::program_path("echoserve"), {port});
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, report);
  }
}

TEST(echoserve, a_port_in_use_fails_bind_before_waiting_for_connections) {
  const support::raw_listener taken;
  const auto got = support::run_program(support::program_path("echoserve"),
                                        {std::to_string(taken.port)});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nraised SOCKETS.SOCKET_ERROR : Bind failed (errno is 98)\n");
}

// Started with standard output closed, echoserve would have its listening socket on
// descriptor 1: the first console line would be written to that socket and SIGPIPE would
// end the server. With /dev/null there, the console lines go nowhere and clients are
// served as always.
TEST(echoserve, started_with_standard_output_closed_serves_clients_and_sends_them_nothing) {
  const support::program_options options{.before_exec = [] {
    if (::close(STDOUT_FILENO) != 0) {
      return 1;
    }
    return support::default_sigpipe() ? 0 : 2;
  }};
  // Its console cannot be watched, so the server is ready once a connection is accepted;
  // a port that another process took meanwhile makes bind fail, and it is started again.
  std::unique_ptr<support::background_program> server;
  int port = 0;
  int client = -1;
  for (int attempt = 0; attempt < 5 && client < 0; ++attempt) {
    port = support::refused_port();
    server = std::make_unique<support::background_program>(
        support::program_path("echoserve"), std::vector{std::to_string(port)}, options);
    ASSERT_EQ(server->failed_start().step, 0) << "errno " << server->failed_start().error_number;
    (void)support::eventually([&] {
      client = support::connect_loopback(port);
      return client >= 0 || server->wait_for_exit(0ms);
    });
    if (client < 0 && server->err().find("Bind failed") == std::string::npos) {
      break;
    }
  }
  ASSERT_GE(client, 0) << "echoserve did not start (signal " << server->terminating_signal()
                       << "); standard error:\n"
                       << server->err();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first client" : "the next client");
    if (i > 0) {
      client = support::connect_loopback(port);
      ASSERT_GE(client, 0);
    }
    ASSERT_TRUE(support::send_all(client, string_bytes("hello")));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    // The thread takes the string, sees the client's end and shuts the connection down,
    // having sent nothing: no console line reaches the client.
    EXPECT_EQ(support::read_until_close(client), "");
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), 0) << "the server did not close";
    support::close_fd(client);
  }
  EXPECT_FALSE(server->wait_for_exit(0ms)) << "signal " << server->terminating_signal();
  EXPECT_EQ(server->err(), "");
}

}  // namespace

// ---- A console that fails --------------------------------------------------------------

// Connects to 127.0.0.1:port once a program listens there (tried for at most 10 s, for a
// program whose console cannot tell that it is ready); -1 when nothing ever did.
int connect_once_listening(int port) {
  int client = -1;
  (void)support::eventually([&] { return (client = support::connect_loopback(port)) >= 0; });
  return client;
}

// A client sends a string and closes its sending side; true when the server then shuts
// the connection down in order (the client reads its end), as a connection thread does
// once its client has closed.
bool served_and_closed_in_order(int port, std::string_view text) {
  const int client = connect_once_listening(port);
  if (client < 0) {
    return false;
  }
  const bool sent = support::send_all(client, string_bytes(text)) && ::shutdown(client, SHUT_WR) == 0;
  pollfd ready{client, POLLIN, 0};
  char byte = 0;
  const bool closed_in_order = sent && ::poll(&ready, 1, 10000) == 1 && ::recv(client, &byte, 1, 0) == 0;
  support::close_fd(client);
  return closed_in_order;
}

// What a pipe holds up to its first line end, as a reader such as head -n1 takes it
// (waiting at most 10 s); empty when no whole line came.
std::string first_line_of_pipe(int read_end) {
  std::string got;
  char chunk[4096];
  pollfd ready{read_end, POLLIN, 0};
  while (got.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
    const ssize_t n = ::read(read_end, chunk, sizeof chunk);
    if (n <= 0) {
      return "";
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n') + 1);
}

constexpr std::string_view console_report_start =
    "echoserve: writing to standard output failed (errno is ";
constexpr std::string_view console_report_end = "), console lines may be lost\n";

std::string console_report(int error_number) {
  return std::string(console_report_start) + std::to_string(error_number) +
         std::string(console_report_end);
}

// How a careless parent leaves standard output: a before_exec step that puts it in place,
// given the write end of a pipe that the test holds the read end of.
struct broken_console_case {
  const char* name;
  int (*install)(int pipe_write_end);
  bool reader_takes_one_line;  // the test reads the first line, then closes its end
  std::string report;
};

TEST(echoserve, a_console_that_fails_ends_neither_the_server_nor_a_connection) {
  const broken_console_case cases[] = {
      {"standard output closed (>&-), so /dev/null is put there",
       [](int) { return ::close(STDOUT_FILENO) == 0 ? 0 : 1; }, false, ""},
      {"standard output on /dev/full",
       [](int) {
         const int full = ::open("/dev/full", O_WRONLY);
         return full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO && ::close(full) == 0 ? 0 : 1;
       },
       false, console_report(ENOSPC)},
      {"a pipe whose reader leaves after the first line (| head -n1)",
       [](int write_end) { return ::dup2(write_end, STDOUT_FILENO) == STDOUT_FILENO ? 0 : 1; }, true,
       console_report(EPIPE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    const int port = support::refused_port();
    support::background_program server(
        support::program_path("echoserve"), {std::to_string(port)},
        {.before_exec = [install = c.install, write_end = console[1]] { return install(write_end); }});
    support::close_fd(console[1]);
    ASSERT_EQ(server.failed_start().step, 0);
    if (c.reader_takes_one_line) {
      EXPECT_EQ(first_line_of_pipe(console[0]), std::string(waiting) + "\n");
    }
    support::close_fd(console[0]);

    EXPECT_TRUE(served_and_closed_in_order(port, "first")) << server.err();
    EXPECT_TRUE(served_and_closed_in_order(port, "second")) << server.err();
    EXPECT_FALSE(server.wait_for_exit(0ms))
        << "exit status " << server.exit_status() << ", signal " << server.terminating_signal();
    EXPECT_EQ(server.err(), c.report);
  }
}

TEST(echoserve, a_non_blocking_console_still_gets_every_line_whole) {
  // Longer than a pipe holds, so that a write meets the full pipe.
  const std::string long_text(300000, 'n');
  support::echoserve_process server(support::program_path("echoserve"), {.before_exec = [] {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : 1;
  }});
  const int client = support::connect_loopback(server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(support::send_all(client, string_bytes(long_text) + string_bytes("short")));
  support::close_fd(client);
  ASSERT_TRUE(server.wait_for_line(closed));
  const auto lines = connection_lines(server.lines());
  ASSERT_EQ(lines.size(), 3u) << server.out().size() << " bytes on standard output";
  EXPECT_TRUE(lines[0] == "I received: " + long_text) << "a line of " << lines[0].size() << " bytes";
  EXPECT_EQ(lines[1], "I received: short");
  EXPECT_EQ(lines[2], closed);
  EXPECT_EQ(server.program().err(), "");
}

// ---- Clients that hold the server at a limit -------------------------------------------

// The lines of text that are not line.
std::vector<std::string> lines_other_than(std::string_view text, std::string_view line) {
  std::vector<std::string> other;
  for (auto& l : support::lines_of(text)) {
    if (l != line) {
      other.push_back(std::move(l));
    }
  }
  return other;
}

// A limit of the server's process and the clients that hold it there.
struct limit_case {
  // Lowers the limit, once the honest client is being served, so that count more
  // connections reach it.
  std::function<void(std::size_t count)> lower_limit;
  // How many connections the server holds at the moment.
  std::function<std::size_t()> held;
};

// Any of the reports of a connection closed to make room (each kind at most a line a
// second, so a line may stand for several).
constexpr std::string_view room_made = "echoserve: closed the connection ";

// Connects to the server's port over 127.0.0.1 or ::1.
int connect_over(bool ipv6, int port) {
  return ipv6 ? support::connect_loopback6(port) : support::connect_loopback(port);
}

// An honest client is served; 64 silent clients connect and hold the server at its limit;
// a new honest client is served all the same, once a silent connection has been closed to
// make room. Each silent client that was closed sees its connection end, the closings are
// reported, and the server goes on running; the first honest client, which talks all the
// time, is served throughout.
void hold_the_server_at_its_limit(support::echoserve_process& server, const limit_case& limit,
                                  bool ipv6) {
  // A first client comes and goes before the limit is lowered. Besides, every path the
  // server takes at the limit is then taken once before: UndefinedBehaviorSanitizer
  // checks a type the first time it meets it by probing memory through a pipe, which
  // fails when no descriptor is left, and reports a false error.
  const int pid = server.program().pid();
  ASSERT_TRUE(served_and_closed_in_order(server.port(), "first"));
  ASSERT_TRUE(server.wait_for_line(closed));
  // Its thread has ended, so that it neither holds a place nor is counted as held.
  ASSERT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  const int honest = connect_over(ipv6, server.port());
  ASSERT_GE(honest, 0);
  ASSERT_TRUE(support::send_all(honest, string_bytes("before")));
  ASSERT_TRUE(server.wait_for_line("I received: before"));

  // The honest client goes on sending, so that it is never the quietest.
  std::atomic<bool> talking{true};
  std::atomic<bool> talked{true};
  support::peer_thread ticks([&] {
    for (int i = 0; i < 600 && talking.load(); ++i) {
      talked.store(talked.load() && support::send_all(honest, string_bytes("tick")));
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr std::size_t silent_count = 64;
  const std::size_t held_before = limit.held();
  limit.lower_limit(silent_count);
  std::vector<int> silent;
  for (std::size_t i = 0; i < silent_count; ++i) {
    silent.push_back(connect_over(ipv6, server.port()));
    ASSERT_GE(silent.back(), 0) << i << " silent clients connected; standard error:\n"
                                << server.program().err();
  }
  // Held, or all but the last few held and the limit met.
  const auto at_limit = [&] {
    return support::count_lines_starting(server.program().err(), "echoserve: ") > 0;
  };
  ASSERT_TRUE(support::eventually(
      [&] { return limit.held() == held_before + silent_count || at_limit(); }))
      << limit.held() - held_before << " silent clients held; standard error:\n"
      << server.program().err();

  // The limit is met: a new client waits until the quietest connection has been closed.
  const int next = connect_over(ipv6, server.port());
  ASSERT_GE(next, 0);
  ASSERT_TRUE(support::send_all(next, string_bytes("new")));
  EXPECT_TRUE(server.wait_for_line("I received: new", 1, 20s)) << server.program().err();
  const auto closings = [&] { return support::count_lines_starting(server.program().err(), room_made); };
  EXPECT_GE(closings(), 1u);
  const auto ended = [&] {
    return static_cast<std::size_t>(std::count_if(silent.begin(), silent.end(), ended_by_server));
  };
  EXPECT_TRUE(support::eventually([&] { return ended() >= closings(); }))
      << ended() << " silent clients saw their end, " << closings() << " closings reported";
  talking.store(false);
  ticks.join();
  EXPECT_TRUE(talked.load()) << "the honest client's connection was closed";
  ASSERT_TRUE(support::send_all(honest, string_bytes("still")));
  EXPECT_TRUE(server.wait_for_line("I received: still"));

  for (const int fd : silent) {
    support::close_fd(fd);
  }
  support::close_fd(next);
  support::close_fd(honest);
  EXPECT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  EXPECT_FALSE(server.program().wait_for_exit(0ms)) << server.program().err();
}

// The number of "New connection acknowledged" lines so far.
std::size_t accepted_so_far(support::echoserve_process& server) {
  return support::count_lines(server.out(), acknowledged);
}

// The descriptor limit under which process pid can open count more descriptors: a new
// descriptor takes the lowest free number, and a number at or above the limit is refused
// (the numbers open may have gaps: a parent may leave descriptors open in its children).
rlim_t limit_with_room_for(int pid, std::size_t count) {
  std::set<rlim_t> open;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoul(fd.path().filename().string()));
  }
  rlim_t limit = 0;
  for (std::size_t free = 0; free < count; ++limit) {
    free += open.contains(limit) ? 0 : 1;
  }
  return limit;
}

class limits : public testing::TestWithParam<bool> {};  // the parameter: over ::1

TEST_P(limits, clients_that_hold_every_descriptor_it_may_open_do_not_keep_a_new_one_out) {
  support::echoserve_process server;
  const int pid = server.program().pid();
  hold_the_server_at_its_limit(
      server,
      {.lower_limit =
           [&](std::size_t count) {
             // Room for count more descriptors: count more connections. The hard limit
             // too, or the server could raise the soft one again.
             const rlim_t room = limit_with_room_for(pid, count);
             const rlimit limit{room, room};
             ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
           },
       .held = [&] { return accepted_so_far(server) - 1; }},  // less the honest client
      GetParam());
}

// The threads of every process whose real user is uid.
std::size_t threads_of_user(uid_t uid) {
  std::size_t n = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator it("/proc", failure), end; !failure && it != end;
       it.increment(failure)) {
    std::ifstream status(it->path() / "status");
    bool theirs = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) {
        theirs = std::stoul(line.substr(4)) == uid;
      } else if (line.starts_with("Threads:") && theirs) {
        n += std::stoul(line.substr(8));
      }
    }
  }
  return n;
}

// A copy of this tree's echoserve in a fresh directory that every user may enter (the
// tree itself may lie under a directory only its owner can), removed with this object.
class public_copy {
public:
  public_copy() {
    std::error_code failure;
    const auto temporary = std::filesystem::temp_directory_path(failure);
    std::string name = (temporary / "echoserve-XXXXXX").string();
    if (failure || ::mkdtemp(name.data()) == nullptr) {
      problem_ = "no temporary directory";
      return;
    }
    directory_ = name;
    path_ = directory_ + "/echoserve";
    using std::filesystem::perms;
    std::filesystem::permissions(directory_, perms::owner_all | perms::group_read | perms::group_exec |
                                                 perms::others_read | perms::others_exec, failure);
    if (failure || !std::filesystem::copy_file(support::program_path("echoserve"), path_, failure)) {
      problem_ = "cannot copy the program into " + directory_;
      return;
    }
    std::filesystem::permissions(path_, perms::owner_all | perms::group_read | perms::group_exec |
                                            perms::others_read | perms::others_exec, failure);
    // A build with the shared libraries: the program finds their copies here, since the
    // build tree may be closed to other users.
    const std::string libraries = SOCKETS_SHARED_LIBRARIES;
    if (!failure && !libraries.empty()) {
      std::istringstream list(libraries);
      for (std::string library; std::getline(list, library, ':');) {
        if (library.empty()) {
          continue;
        }
        const auto copied = directory_ + "/" + std::filesystem::path(library).filename().string();
        if (!std::filesystem::copy_file(library, copied, failure)) {
          problem_ = "cannot copy the library " + library + " into " + directory_;
          return;
        }
        std::filesystem::permissions(copied, perms::owner_all | perms::group_read |
                                                 perms::others_read, failure);
      }
      environment_.emplace();
      for (char** entry = environ; *entry != nullptr; ++entry) {
        environment_->emplace_back(*entry);
      }
      environment_->push_back("LD_LIBRARY_PATH=" + directory_);
    }
    for (auto up = temporary; !failure; up = up.parent_path()) {
      const auto mode = std::filesystem::status(up, failure).permissions();
      if ((mode & perms::others_exec) == perms::none) {
        problem_ = up.string() + " cannot be entered by other users";
        return;
      }
      if (up == up.parent_path()) {
        break;
      }
    }
  }
  ~public_copy() {
    std::error_code ignored;
    if (!directory_.empty()) {
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  public_copy(const public_copy&) = delete;
  public_copy& operator=(const public_copy&) = delete;

  // Empty when the copy can be run by every user; otherwise why not.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& directory() const { return directory_; }
  // The environment to run the copy in: this process's own, or with the library's copy
  // on the search path.
  [[nodiscard]] const std::optional<std::vector<std::string>>& environment() const {
    return environment_;
  }

private:
  std::string directory_;
  std::string path_;
  std::string problem_;
  std::optional<std::vector<std::string>> environment_;
};

// Sets both limits on the threads of process pid to value, from a child that has become
// user uid (a process may lower the limits of another of its own user; root may not, here,
// without CAP_SYS_RESOURCE). Returns 0, or the error number of the step that failed.
int limit_threads_as_user(uid_t uid, gid_t gid, int pid, rlim_t value) {
  const pid_t child = ::fork();
  if (child < 0) {
    return errno;
  }
  if (child == 0) {
    const rlimit limit{value, value};
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                      ::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0;
    ::_exit(done ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user id that no account names and no process runs as, of this process's alone: taken
// from a range far above the ones that accounts use, at an offset of this process's id, so
// that two runs of the test at once (two builds, say) take two ids. The limit on threads
// counts every task of its user machine-wide, so only a user of the test's own gives a
// count that nothing else moves.
uid_t unused_user_id() {
  std::set<uid_t> taken;
  for (passwd* entry = (::setpwent(), ::getpwent()); entry != nullptr; entry = ::getpwent()) {
    taken.insert(entry->pw_uid);
  }
  ::endpwent();
  constexpr uid_t first = 1'500'000'000;
  constexpr uid_t span = 100'000'000;
  for (uid_t offset = static_cast<uid_t>(::getpid()) % span;; offset = (offset + 1) % span) {
    const uid_t candidate = first + offset;
    if (!taken.contains(candidate) && threads_of_user(candidate) == 0) {
      return candidate;
    }
  }
}

// Readies a server to run as a user id of its own, whose thread limit no other task
// counts against: the user, and the copy of the programs that user can run. The reason it
// cannot be done, for the test to skip with; empty when it is done.
std::string as_another_user(uid_t& uid, std::optional<public_copy>& copy) {
  if (::geteuid() != 0) {
    return "running the server as another user needs root";
  }
  uid = unused_user_id();
  copy.emplace();
  if (!copy->problem().empty()) {
    return "another user could not run the program: " + copy->problem();
  }
  return {};
}

TEST_P(limits, clients_that_hold_every_thread_it_may_start_do_not_keep_a_new_one_out) {
  // The limit on threads binds only a user without privilege: the server runs as a user
  // of this test's own, which root may become without an account.
  uid_t uid = 0;
  std::optional<public_copy> copy_made;
  if (const std::string why = as_another_user(uid, copy_made); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const gid_t gid = uid;
  const public_copy& copy = *copy_made;
  support::program_options as_user{
      .cwd = copy.directory(),
      .environment = copy.environment(),
      .before_exec = [uid, gid] {
        return ::setgroups(0, nullptr) != 0 ? 1 : ::setgid(gid) != 0 ? 2 : ::setuid(uid) != 0 ? 3 : 0;
      }};
  // A first run, without a port, shows that the program can be started so.
  const auto usage = support::run_program(copy.path(), {}, "", 20s, as_user);
  if (usage.failed_start.step != 0) {
    GTEST_SKIP() << "cannot start the program as user " << uid << " (step " << usage.failed_start.step << ": "
                 << std::strerror(usage.failed_start.error_number) << ")";
  }
  ASSERT_EQ(usage.exit_status, 1) << usage.err;

  support::echoserve_process server(copy.path(), as_user);
  const int pid = server.program().pid();
  hold_the_server_at_its_limit(
      server,
      {.lower_limit =
           [&](std::size_t count) {
             // count more threads than the user has: count more connections.
             const int failure =
                 limit_threads_as_user(uid, gid, pid, threads_of_user(uid) + count);
             ASSERT_EQ(failure, 0) << std::strerror(failure);
           },
       .held = [&] { return static_cast<std::size_t>(dummy_threads_of(pid)) - 1; }},  // less the honest one
      GetParam());
}

INSTANTIATE_TEST_SUITE_P(echoserve, limits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "over_ipv6_loopback" : "over_ipv4_loopback";
                         });

// ---- --unix PATH ---------------------------------------------------------------------

namespace {

// A directory of its own for a test's socket files, removed with what it holds.
class unix_directory {
public:
  unix_directory() {
    char pattern[] = "/tmp/echoserve-unix-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~unix_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  unix_directory(const unix_directory&) = delete;
  unix_directory& operator=(const unix_directory&) = delete;
  [[nodiscard]] std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
  std::string path_;
};

// A raw connection to the Unix-domain stream socket at path, or -1.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return -1;
}

}  // namespace

TEST(echoserve_unix, serves_a_client_on_a_socket_file_and_removes_it_when_stopped) {
  const unix_directory dir;
  const std::string path = dir.at("echo.sock");
  support::background_program server(support::program_path("echoserve"), {"--unix", path});
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n"));
  const int client = connect_unix(path);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(support::send_all(client, string_bytes("hello") + string_bytes("")));
  support::close_fd(client);
  ASSERT_TRUE(server.wait_for_output("Connection closed\n"));
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n", 2));
  EXPECT_EQ(connection_lines(support::lines_of(server.out())),
            (std::vector<std::string>{"I received: hello", "I received: ", "Connection closed"}))
      << server.out();
  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait_for_exit());
  EXPECT_EQ(server.exit_status(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(server.err(), "echoserve: stopped on SIGTERM; closed 0 open connections\n");
}

TEST(echoserve_unix, replaces_a_dead_servers_socket_file_but_not_a_regular_file) {
  const unix_directory dir;
  const std::string stale = dir.at("stale.sock");
  {
    const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(dead);  // its file stays, as a server that died leaves it
  }
  support::background_program server(support::program_path("echoserve"), {"--unix", stale});
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n"));
  const int client = connect_unix(stale);
  EXPECT_GE(client, 0);
  support::close_fd(client);

  const std::string regular = dir.at("regular");
  std::ofstream(regular) << "data";
  const auto got = support::run_program(support::program_path("echoserve"), {"--unix", regular});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nraised SOCKETS.SOCKET_ERROR : Bind failed (errno is 98)\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

TEST(echoserve_unix, a_missing_or_too_long_path_ends_it_before_it_listens) {
  const std::string path = support::program_path("echoserve");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--unix"}, "\nraised CONSTRAINT_ERROR : Usage: " + path + " --unix PATH\n"},
      {{"--unix", "a", "b"}, "\nraised CONSTRAINT_ERROR : Usage: " + path + " --unix PATH\n"},
      {{"--unix", std::string(108, 'p')},
       "\nraised CONSTRAINT_ERROR : Unix-domain path of 108 bytes longer than 107\n"},
  };
  for (const auto& [args, report] : cases) {
    SCOPED_TRACE(args.size());
    const auto got = support::run_program(path, args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, report);
  }
}

// ---- Unix-domain clients that say nothing ----------------------------------------------

namespace {

// An honest Unix-domain client (linefeeder --unix) sends text to the server at path; how
// long it took from its start until the server printed it, or nothing when it never did.
std::optional<std::chrono::milliseconds> honest_unix_client(support::background_program& server,
                                                            const std::string& path,
                                                            const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  const auto got =
      support::run_program(support::program_path("linefeeder"), {"--unix", path}, text + "\n", 30s);
  if (got.exit_status != 0 || !server.wait_for_output("I received: " + text + "\n", 1, 10s)) {
    ADD_FAILURE() << "linefeeder: status " << got.exit_status << ", " << got.err;
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A string cut short: its whole header and two of its four bytes.
const std::string half_a_string = string_bytes("half").substr(0, 10);

// The limit the silent clients hold the server at: its descriptors, or its threads.
class unix_limits : public testing::TestWithParam<bool> {};  // the parameter: threads

// 80 silent clients against a server on a socket file that can hold 64 more connections:
// the oldest silent ones are closed to make room, the first of them too, which has sent
// bytes but no whole string, and an honest client is served within a few seconds, again
// and again. A client that has sent a string and then fell quiet is never chosen while a
// silent one is left.
TEST_P(unix_limits, silent_clients_keep_no_honest_unix_client_waiting) {
  const bool threads = GetParam();
  const unix_directory dir;
  const std::string path = dir.at("echo.sock");
  std::optional<public_copy> copy;
  support::program_options options;
  std::string program = support::program_path("echoserve");
  uid_t uid = 0;
  if (threads) {
    if (const std::string why = as_another_user(uid, copy); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The server's user makes the socket file.
    ASSERT_EQ(::chown(std::filesystem::path(path).parent_path().c_str(), uid, uid), 0)
        << std::strerror(errno);
    program = copy->path();
    options = {.cwd = copy->directory(),
               .environment = copy->environment(),
               .before_exec = [uid] {
                 return ::setgroups(0, nullptr) != 0 ? 1 : ::setgid(uid) != 0 ? 2 : ::setuid(uid) != 0 ? 3 : 0;
               }};
  }
  support::background_program server(program, {"--unix", path}, options);
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n")) << server.err();
  const int pid = server.pid();
  // A first honest client before the limit: every path the server takes at the limit is
  // then taken once before (see hold_the_server_at_its_limit).
  ASSERT_TRUE(honest_unix_client(server, path, "first"));
  ASSERT_TRUE(server.wait_for_output("Connection closed\n"));
  ASSERT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  const int quiet = connect_unix(path);
  ASSERT_GE(quiet, 0);
  ASSERT_TRUE(support::send_all(quiet, string_bytes("before")));
  ASSERT_TRUE(server.wait_for_output("I received: before\n"));

  constexpr std::size_t room = 64;
  if (threads) {
    const int failure = limit_threads_as_user(uid, uid, pid, threads_of_user(uid) + room);
    ASSERT_EQ(failure, 0) << std::strerror(failure);
  } else {
    const rlim_t limit_value = limit_with_room_for(pid, room);
    const rlimit limit{limit_value, limit_value};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  }
  // A blocking connect waits while the listen queue is full, until the server has made
  // room and accepted.
  std::vector<int> silent;
  for (std::size_t i = 0; i < 80; ++i) {
    silent.push_back(connect_unix(path));
    ASSERT_GE(silent.back(), 0) << i << " silent clients connected; standard error:\n" << server.err();
    if (i == 0) {
      ASSERT_TRUE(support::send_all(silent.back(), half_a_string));
    }
  }
  ASSERT_TRUE(support::eventually(
      [&] { return support::count_lines_starting(server.err(), room_made) > 0; }, 20s))
      << server.err();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto took = honest_unix_client(server, path, "honest " + std::to_string(round));
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 6s) << server.err();
  }
  EXPECT_TRUE(support::eventually([&] { return ended_by_server(silent.front()); }));
  EXPECT_FALSE(ended_by_server(silent.back()));
  EXPECT_GE(support::count_lines_starting(server.err(), "echoserve: closed the connection silent longest ("), 1u)
      << server.err();
  EXPECT_EQ(support::count_lines_starting(server.err(), "echoserve: closed the connection quiet longest ("), 0u)
      << server.err();
  ASSERT_TRUE(support::send_all(quiet, string_bytes("still")));
  EXPECT_TRUE(server.wait_for_output("I received: still\n"));
  for (const int fd : silent) {
    support::close_fd(fd);
  }
  support::close_fd(quiet);
  EXPECT_FALSE(server.wait_for_exit(0ms)) << server.err();
}

INSTANTIATE_TEST_SUITE_P(echoserve, unix_limits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "at_the_thread_limit" : "at_the_descriptor_limit";
                         });

// With --idle-timeout 1, a client that says nothing and one that has sent part of a string
// are closed about a second after their accept, each as a connection its client closed,
// while one that sends a string every 50 ms is served on.
TEST(echoserve_unix, with_an_idle_timeout_silent_and_half_sent_clients_are_closed_after_it) {
  const unix_directory dir;
  const std::string path = dir.at("echo.sock");
  support::background_program server(support::program_path("echoserve"),
                                     {"--idle-timeout", "1", "--unix", path});
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n")) << server.err();
  const auto start = std::chrono::steady_clock::now();
  const int honest = connect_unix(path);
  const int clients[] = {connect_unix(path), connect_unix(path)};  // silent, half a string
  ASSERT_GE(honest, 0);
  ASSERT_GE(clients[0], 0);
  ASSERT_GE(clients[1], 0);
  ASSERT_TRUE(support::send_all(clients[1], half_a_string));
  std::optional<std::chrono::milliseconds> ended[2];
  for (int i = 0; i < 200 && !(ended[0] && ended[1]); ++i) {
    ASSERT_TRUE(support::send_all(honest, string_bytes("s" + std::to_string(i))));
    for (std::size_t c = 0; c < 2; ++c) {
      if (!ended[c] && ended_by_server(clients[c])) {
        ended[c] = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "silent" : "half a string");
    ASSERT_TRUE(ended[c]);
    EXPECT_GE(*ended[c], 900ms);
    EXPECT_LT(*ended[c], 5s);
  }
  EXPECT_TRUE(server.wait_for_output("Connection closed\n", 2));
  ASSERT_TRUE(support::send_all(honest, string_bytes("last")));
  EXPECT_TRUE(server.wait_for_output("I received: last\n"));
  EXPECT_EQ(server.err(), "");
  for (const int fd : {honest, clients[0], clients[1]}) {
    support::close_fd(fd);
  }
}

}  // namespace

// ---- TLS clients that say nothing, at a limit ------------------------------------------

namespace {

// Starts a connect to 127.0.0.1:port without waiting for it; the socket, or -1.
int start_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0) {
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
  }
  return fd;
}

}  // namespace

#ifdef SOCKETS_TESTS_WITH_TLS
namespace {

// Clients that connect and never send a byte, not even the start of a TLS handshake; the
// first `reconnecting` of them connect again each time the server closes them. A thread of
// their own watches them until this object goes (for a minute at most).
class silent_clients {
public:
  silent_clients(int port, std::size_t count, std::size_t reconnecting) : fds_(count, -1) {
    // One after the other, each given 50 ms to be taken, so that a listen queue of 5
    // does not drop the SYNs of a burst and make them arrive a second or more later.
    for (auto& fd : fds_) {
      fd = start_connect(port);
      pollfd connected{fd, POLLOUT, 0};
      (void)::poll(&connected, 1, 50);
    }
    watcher_ = std::make_unique<support::peer_thread>([this, port, reconnecting] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (running_.load() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> ready;
        for (const int fd : fds_) {
          ready.push_back({fd, POLLIN | POLLRDHUP, 0});
        }
        if (::poll(ready.data(), ready.size(), 20) <= 0) {
          continue;
        }
        for (std::size_t i = 0; i < ready.size(); ++i) {
          if (ready[i].fd >= 0 && ready[i].revents != 0) {  // the server's end, or a reset
            closed_.fetch_add(1);
            ::close(fds_[i]);
            fds_[i] = i < reconnecting ? start_connect(port) : -1;
          }
        }
      }
    });
  }
  ~silent_clients() {
    running_.store(false);
    watcher_.reset();
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  silent_clients(const silent_clients&) = delete;
  silent_clients& operator=(const silent_clients&) = delete;

  // How many times the server has closed one of them so far.
  [[nodiscard]] std::size_t closed() const { return closed_.load(); }

private:
  std::vector<int> fds_;  // used by the watcher alone once it runs
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> closed_{0};
  std::unique_ptr<support::peer_thread> watcher_;
};

// An honest TLS client (linefeeder) sends text to the server on port; how long it took
// from its start until the server printed it, or nothing when it never did (30 s).
std::optional<std::chrono::milliseconds> honest_tls_client(support::echoserve_process& server,
                                                           const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  const auto got = support::run_program(
      support::program_path("linefeeder"),
      {"--tls", "--ca-file", support::tls_files().ca, "127.0.0.1", std::to_string(server.port())},
      text + "\n", 30s);
  if (got.exit_status != 0 || !server.wait_for_line("I received: " + text, 1, 10s)) {
    ADD_FAILURE() << "linefeeder: status " << got.exit_status << ", " << got.err;
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// The limit the silent clients hold the server at: its descriptors, or its threads.
class tls_limits : public testing::TestWithParam<bool> {};  // the parameter: threads

// 80 silent clients, 20 of them connecting again whenever they are closed, against a
// server that can hold 64 connections: an honest TLS client is served within a few
// seconds all the same, again and again, since the silent ones are closed first, at any
// age. (A second SYN of a client whose first found the listen queue full is sent after a
// second, the third after three: the bound lets it need a retry or two.)
TEST_P(tls_limits, silent_clients_that_reconnect_keep_no_honest_tls_client_waiting) {
  const bool threads = GetParam();
  const support::tls_material& f = support::tls_files();
  ASSERT_FALSE(f.server_cert.empty());
  std::optional<public_copy> copy;
  support::program_options options;
  std::string path = support::program_path("echoserve");
  std::string cert = f.server_cert;
  std::string key = f.server_key;
  uid_t uid = 0;
  if (threads) {
    if (const std::string why = as_another_user(uid, copy); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The server's user must read its certificate and key.
    cert = copy->directory() + "/cert.pem";
    key = copy->directory() + "/key.pem";
    std::filesystem::copy_file(f.server_cert, cert);
    std::filesystem::copy_file(f.server_key, key);
    for (const auto& file : {cert, key}) {
      std::filesystem::permissions(file, std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
    }
    path = copy->path();
    options = {.cwd = copy->directory(),
               .environment = copy->environment(),
               .before_exec = [uid] {
                 return ::setgroups(0, nullptr) != 0 ? 1 : ::setgid(uid) != 0 ? 2 : ::setuid(uid) != 0 ? 3 : 0;
               }};
  }
  support::echoserve_process server(path, options, {"--tls-cert", cert, "--tls-key", key});
  const int pid = server.program().pid();
  // A first honest client before the limit: every path the server takes at the limit is
  // then taken once before (see hold_the_server_at_its_limit).
  ASSERT_TRUE(honest_tls_client(server, "first"));
  ASSERT_TRUE(support::eventually([&] { return dummy_threads_of(pid) == 0; }));
  constexpr std::size_t room = 64;
  if (threads) {
    const int failure = limit_threads_as_user(uid, uid, pid, threads_of_user(uid) + room);
    ASSERT_EQ(failure, 0) << std::strerror(failure);
  } else {
    const rlim_t limit_value = limit_with_room_for(pid, room);
    const rlimit limit{limit_value, limit_value};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  }
  const silent_clients silent(server.port(), 80, 20);
  ASSERT_TRUE(support::eventually(
      [&] { return support::count_lines_starting(server.program().err(), room_made) > 0; }, 20s))
      << server.program().err();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto took = honest_tls_client(server, "honest " + std::to_string(round));
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 6s) << server.program().err();
  }
  EXPECT_GT(silent.closed(), 0u);
  EXPECT_FALSE(server.program().wait_for_exit(0ms)) << server.program().err();
}


// A client that never starts its handshake is closed at the idle timeout, counted from its
// accept, or at the handshake's own limit, whichever is first; and its failure reported.
TEST(echoserve_tls, a_client_that_never_starts_its_handshake_is_closed_at_the_first_limit) {
  const support::tls_material& f = support::tls_files();
  const struct {
    std::vector<std::string> options;
    std::chrono::milliseconds limit;
  } cases[] = {
      {{"--idle-timeout", "2"}, 2000ms},
      {{"--handshake-timeout", "1", "--idle-timeout", "20"}, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.front());
    std::vector<std::string> options = {"--tls-cert", f.server_cert, "--tls-key", f.server_key};
    options.insert(options.end(), c.options.begin(), c.options.end());
    support::echoserve_process server(support::program_path("echoserve"), {}, options);
    const auto start = std::chrono::steady_clock::now();
    const int silent = support::connect_loopback(server.port());
    ASSERT_GE(silent, 0);
    pollfd ended{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 15000), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.limit - 100ms);
    EXPECT_LT(took, c.limit + 4s);
    EXPECT_TRUE(support::eventually([&] {
      return support::count_lines_starting(server.program().err(), "echoserve: Handshake ") == 1;
    })) << server.program().err();
    support::close_fd(silent);
  }
}

// 300 clients that speak no TLS make 300 failed handshakes in a few seconds at most; they
// are reported in a line a second at most, with their number.
TEST(echoserve_tls, failed_handshakes_are_reported_once_a_second_at_most_with_their_number) {
  const support::tls_material& f = support::tls_files();
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--tls-cert", f.server_cert, "--tls-key", f.server_key});
  constexpr std::size_t clients = 300;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < clients; ++i) {
    const int client = support::connect_loopback(server.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(support::send_all(client, "GET / HTTP/1.0\r\n\r\n"));
    (void)support::read_until_close(client, 10s);
    support::close_fd(client);
  }
  // The number a line stands for: "(N failed TLS handshakes since the last report)", or 1.
  const auto reported = [&] {
    std::size_t n = 0;
    for (const auto& line : support::lines_of(server.program().err())) {
      const auto at = line.rfind(" (");
      const bool counted = at != std::string::npos && line.ends_with(" failed TLS handshakes since the last report)");
      n += counted ? std::stoul(line.substr(at + 2)) : 1;
    }
    return n;
  };
  EXPECT_TRUE(support::eventually([&] { return reported() == clients; }, 10s))
      << reported() << "\n" << server.program().err();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto lines = support::lines_of(server.program().err()).size();
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << server.program().err();
  EXPECT_EQ(support::count_lines_starting(server.program().err(), "echoserve: TLS handshake: "), lines);
}

// The whole text of the file at path.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first certificate of a PEM text (a chain file's own certificate).
std::string first_certificate(const std::string& pem) {
  constexpr std::string_view end = "-----END CERTIFICATE-----\n";
  const auto at = pem.find(end);
  return at == std::string::npos ? std::string() : pem.substr(0, at + end.size());
}

// What `openssl s_client` is shown by a new handshake with the server on port: its
// output (the server's certificates with -showcerts, and the verification's outcome).
std::string s_client_sees(int port) {
  const auto got = support::run_program(
      "/usr/bin/openssl",
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost",
       "-CAfile", support::tls_files().ca, "-verify_return_error", "-showcerts"},
      "", 20s);
  return got.out;
}

// SIGHUP makes a TLS server read its certificate files again: a new handshake presents
// the new chain, a connection made before goes on, and files that do not load are
// reported and leave the certificate in use.
TEST(echoserve_tls, sighup_reloads_the_certificate_for_new_handshakes_and_keeps_open_connections) {
  const support::tls_material& f = support::tls_files();
  char pattern[] = "/tmp/echoserve-reload-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string cert = std::string(pattern) + "/cert.pem";
  const std::string key = std::string(pattern) + "/key.pem";
  const auto install = [&](const std::string& chain_from, const std::string& key_from) {
    std::filesystem::copy_file(chain_from, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(key_from, key, std::filesystem::copy_options::overwrite_existing);
  };
  install(f.server_cert, f.server_key);
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--tls-cert", cert, "--tls-key", key});
  const std::string first = first_certificate(text_of(f.server_cert));
  const std::string renewed = first_certificate(text_of(f.renewed_chain));
  std::string seen = s_client_sees(server.port());
  EXPECT_NE(seen.find(first), std::string::npos) << seen;
  EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;

  // A connection made before the reload, held open by a client that types into it.
  support::background_program before(
      "/usr/bin/openssl",
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-CAfile", f.ca,
       "-verify_return_error", "-quiet"},
      {.typed_input = true});
  ASSERT_TRUE(before.type(string_bytes("before")));
  ASSERT_TRUE(server.wait_for_line("I received: before"));

  install(f.renewed_chain, f.renewed_key);
  server.program().signal(SIGHUP);
  const std::string reloaded = "echoserve: reloaded the TLS certificate from " + cert + "\n";
  EXPECT_TRUE(support::eventually([&] { return server.program().err() == reloaded; }))
      << server.program().err();
  seen = s_client_sees(server.port());
  EXPECT_NE(seen.find(renewed), std::string::npos) << seen;
  EXPECT_EQ(seen.find(first), std::string::npos) << seen;
  EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;
  ASSERT_TRUE(before.type(string_bytes("after the reload")));
  EXPECT_TRUE(server.wait_for_line("I received: after the reload"));

  // A key that is not the new chain's: refused, reported, the renewed one kept.
  std::filesystem::copy_file(f.server_key, key, std::filesystem::copy_options::overwrite_existing);
  server.program().signal(SIGHUP);
  const std::string refused = "echoserve: TLS reload failed: TLS context: cannot load the private key \"" +
                              key + "\": key values mismatch; keeping the certificate in use\n";
  EXPECT_TRUE(support::eventually([&] { return server.program().err() == reloaded + refused; }))
      << server.program().err();
  seen = s_client_sees(server.port());
  EXPECT_NE(seen.find(renewed), std::string::npos) << seen;
  ASSERT_TRUE(before.type(string_bytes("after the refusal")));
  EXPECT_TRUE(server.wait_for_line("I received: after the refusal"));
  EXPECT_FALSE(server.program().wait_for_exit(0ms));  // SIGHUP ended nothing

  // The stop ends the connection that lived through both reloads; the client goes with it.
  server.program().signal(SIGTERM);
  ASSERT_TRUE(server.program().wait_for_exit(10s));
  EXPECT_EQ(server.program().exit_status(), 0);
  EXPECT_EQ(server.program().err(),
            reloaded + refused + "echoserve: stopped on SIGTERM; closed 1 open connection\n");
  EXPECT_TRUE(before.wait_for_exit(10s));
  std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(echoserve, tls_limits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "at_the_thread_limit" : "at_the_descriptor_limit";
                         });

}  // namespace
#endif

// ---- Client certificates and TLS over Unix-domain sockets ------------------------------

#ifdef SOCKETS_TESTS_WITH_TLS
namespace {

// A client of the server at port over TLS, and what it presents: linefeeder with
// client_options, or openssl s_client with them, sending text as one string. s_client
// may end with status 0 and no word of the alert when the server refuses it after its
// handshake (TLS 1.3): its refusal shows in the server's report and console.
support::run_result client_run(bool by_openssl, const std::vector<std::string>& client_options,
                               const std::string& port, const std::string& text) {
  const support::tls_material& f = support::tls_files();
  if (by_openssl) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + port, "-CAfile",
                                     f.ca, "-verify_return_error", "-quiet", "-no_ign_eof"};
    for (const std::string& option : client_options) {
      args.push_back(option == "--tls-cert" ? "-cert" : option == "--tls-key" ? "-key" : option);
    }
    return support::run_program("/usr/bin/openssl", args, string_bytes(text), 20s);
  }
  std::vector<std::string> args = {"--tls", "--ca-file", f.ca};
  args.insert(args.end(), client_options.begin(), client_options.end());
  args.insert(args.end(), {"127.0.0.1", port});
  return support::run_program(support::program_path("linefeeder"), args, text + "\n", 20s);
}

// With --tls-client-ca, a client with a certificate of that CA is served; one without a
// certificate and one with a certificate of another CA fail their handshakes, which the
// server reports, and linefeeder ends with the TLS error the server's alert gives.
TEST(echoserve_tls, with_a_client_ca_it_serves_the_clients_whose_certificates_that_ca_signed_only) {
  const support::tls_material& f = support::tls_files();
  support::echoserve_process server(
      support::program_path("echoserve"), {},
      {"--tls-cert", f.server_cert, "--tls-key", f.server_key, "--tls-client-ca", f.ca});
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::vector<std::string> client_options;
    const char* client_error;  // empty: served
    const char* server_report;
  } rows[] = {
      {"a certificate of the CA", {"--tls-cert", f.client_cert, "--tls-key", f.client_key}, "", ""},
      {"no certificate", {}, "TLS receive: tlsv13 alert certificate required",
       "echoserve: TLS handshake: peer did not return a certificate"},
      {"a certificate of another CA",
       {"--tls-cert", f.other_client_cert, "--tls-key", f.other_client_key},
       "TLS receive: tlsv1 alert unknown ca",
       "echoserve: TLS handshake: certificate verify failed"},
  };
  std::size_t served = 0;
  for (const bool by_openssl : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (by_openssl ? " (openssl s_client)" : " (linefeeder)"));
      const std::string text = std::string("from ") + (by_openssl ? "openssl, " : "linefeeder, ") +
                               row.name;
      const std::string err_before = server.program().err();
      const auto got = client_run(by_openssl, row.client_options, port, text);
      if (*row.client_error == '\0') {
        EXPECT_EQ(got.exit_status, 0) << got.err;
        ASSERT_TRUE(server.wait_for_line("I received: " + text)) << server.out();
        ASSERT_TRUE(server.wait_for_line("Connection closed", ++served)) << server.out();
        continue;
      }
      if (!by_openssl) {
        EXPECT_EQ(got.exit_status, 1);
        EXPECT_EQ(got.err, "\nraised SOCKETS.TLS.TLS_ERROR : " + std::string(row.client_error) + "\n");
      }
      // The report of a failed handshake, at most one a second: it comes by the next.
      EXPECT_TRUE(support::eventually([&] {
        return server.program().err().size() > err_before.size() &&
               server.program().err().find(row.server_report, err_before.size()) !=
                   std::string::npos;
      }, 5s)) << server.program().err();
      EXPECT_EQ(support::count_lines(server.out(), "I received: " + text), 0u);
    }
  }
  EXPECT_EQ(server.program().exit_status(), -1);  // serving on
}

TEST(echoserve_tls, a_client_ca_needs_the_certificate_and_key_and_a_file_that_loads) {
  const std::string path = support::program_path("echoserve");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--tls-client-ca", "ca.pem", "0"},
       "\nraised CONSTRAINT_ERROR : Usage: " + path +
           " --tls-cert FILE --tls-key FILE [--tls-client-ca FILE] port\n"},
      {{"--tls-client-ca", "ca.pem", "--tls-cert", "cert.pem", "--unix", "p"},
       "\nraised CONSTRAINT_ERROR : Usage: " + path +
           " --tls-cert FILE --tls-key FILE [--tls-client-ca FILE] --unix PATH\n"},
      {{"--tls-cert", support::tls_files().server_cert, "--tls-key",
        support::tls_files().server_key, "--tls-client-ca", "/nonexistent/ca.pem", "0"},
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS context: cannot load the CA file "
       "\"/nonexistent/ca.pem\": No such file or directory\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args.front() + " ... " + row.args.back());
    const auto got = support::run_program(path, row.args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, row.err);
  }
}

// On a Unix-domain socket, TLS as over TCP: linefeeder (the TLS options after --unix PATH,
// or before it) and openssl s_client are served, the name verified being localhost unless
// --tls-name says another; a client certificate is required there as on a port.
TEST(echoserve_tls, over_a_unix_domain_socket_it_serves_tls_as_over_tcp) {
  const support::tls_material& f = support::tls_files();
  char pattern[] = "/tmp/echoserve-tls-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/echo.sock";
  const std::string linefeeder = support::program_path("linefeeder");
  {
    support::background_program server(
        support::program_path("echoserve"),
        {"--tls-cert", f.server_cert, "--tls-key", f.server_key, "--tls-client-ca", f.ca, "--unix",
         path});
    ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n")) << server.err();
    const std::string& cert = f.client_cert;
    const std::string& key = f.client_key;
    const struct {
      const char* text;
      std::vector<std::string> args;
      const char* err;  // empty: served
    } rows[] = {
        {"after the path",
         {"--unix", path, "--tls", "--ca-file", f.ca, "--tls-cert", cert, "--tls-key", key}, ""},
        {"before the path",
         {"--tls", "--tls-cert", cert, "--tls-key", key, "--ca-file", f.ca, "--unix", path}, ""},
        {"named localhost",
         {"--unix", path, "--tls", "--tls-name", "localhost", "--ca-file", f.ca, "--tls-cert",
          cert, "--tls-key", key},
         ""},
        {"named otherwise",
         {"--unix", path, "--tls", "--ca-file", f.ca, "--tls-name", "other.example", "--tls-cert",
          cert, "--tls-key", key},
         "\nraised SOCKETS.TLS.TLS_ERROR : TLS handshake: certificate verify failed: hostname "
         "mismatch (checking \"other.example\")\n"},
    };
    std::size_t served = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.text);
      const auto got = support::run_program(linefeeder, row.args, std::string(row.text) + "\n");
      EXPECT_EQ(got.err, row.err);
      if (*row.err == '\0') {
        EXPECT_EQ(got.exit_status, 0);
        ASSERT_TRUE(server.wait_for_output("I received: " + std::string(row.text) + "\n"))
            << server.out();
        ASSERT_TRUE(server.wait_for_output("Connection closed\n", ++served)) << server.out();
      } else {
        EXPECT_EQ(got.exit_status, 1);
      }
    }
    // Without a certificate: refused there too.
    const auto refused =
        support::run_program(linefeeder, {"--unix", path, "--tls", "--ca-file", f.ca}, "nothing\n");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err,
              "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: tlsv13 alert certificate required\n");
    // openssl s_client over the same socket file.
    const auto by_openssl = support::run_program(
        "/usr/bin/openssl",
        {"s_client", "-unix", path, "-CAfile", f.ca, "-verify_hostname", "localhost",
         "-verify_return_error", "-cert", f.client_cert, "-key", f.client_key, "-quiet",
         "-no_ign_eof"},
        string_bytes("from openssl"));
    EXPECT_EQ(by_openssl.exit_status, 0) << by_openssl.err;
    ASSERT_TRUE(server.wait_for_output("I received: from openssl\n")) << server.out();
    EXPECT_EQ(support::count_lines(server.out(), "I received: nothing"), 0u);
  }
  ::unlink(path.c_str());
  ::rmdir(pattern);
}

}  // namespace
#endif

// ---- The options ------------------------------------------------------------------------

namespace {

TEST(echoserve_options, options_in_any_order_or_with_bad_values_are_read_or_refused_before_it_listens) {
  const std::string path = support::program_path("echoserve");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frob", "1", "0"},
       "unknown option \"--frob\" (the options: --tls-cert, --tls-key, --tls-client-ca, --idle-timeout, "
       "--handshake-timeout, --drain, --max-conns, --max-per-ip, --backlog, --unix-mode, --unix)"},
      {{"--backlog", "0", "0"}, "--backlog \"0\" is not a whole number from 1 to 65535"},
      {{"--idle-timeout", "1", "--backlog", "65536", "0"},
       "--backlog \"65536\" is not a whole number from 1 to 65535"},
      {{"--max-conns", "x", "0"}, "--max-conns \"x\" is not a whole number from 1 to 1000000000"},
      {{"--max-per-ip", "-1", "0"}, "--max-per-ip \"-1\" is not a whole number from 1 to 1000000000"},
      {{"--unix-mode", "8", "--unix", "p"}, "--unix-mode \"8\" is not an octal mode from 0 to 7777"},
      {{"--unix-mode", "600", "0"}, "Usage: " + path + " [--unix-mode MODE] port"},
      {{"--max-per-ip", "1", "--unix", "p"}, "Usage: " + path + " [--max-per-ip N] --unix PATH"},
      {{"--drain", "1"}, "Usage: " + path + " [--drain SECONDS] port"},
      {{"--drain", "-1", "0"}, "timeout \"-1\" is not a positive number of seconds"},
      {{"--handshake-timeout", "0", "0"}, "timeout \"0\" is not a positive number of seconds"},
      {{"--backlog", "8", "--idle-timeout", "1", "1", "2"},
       "Usage: " + path + " [--idle-timeout SECONDS] [--backlog N] port"},
      {{"--tls-key", "key.pem", "--idle-timeout", "1", "0"},
       "Usage: " + path + " --tls-cert FILE --tls-key FILE [--idle-timeout SECONDS] port"},
      {{"--tls-keylog", "keys", "0"},
       "Usage: " + path + " --tls-cert FILE --tls-key FILE [--tls-keylog FILE] port"},
      {{"--tls-keylog-from-env", "0"},
       "Usage: " + path + " --tls-cert FILE --tls-key FILE [--tls-keylog-from-env] port"},
      {{"--tls-cert", "c", "--tls-key", "k", "--tls-keylog", "keys", "--tls-keylog-from-env", "0"},
       "Usage: " + path + " --tls-cert FILE --tls-key FILE [--tls-keylog FILE] "
       "[--tls-keylog-from-env] port"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const auto got = support::run_program(path, args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + message + "\n");
  }
}

TEST(echoserve_options, with_max_conns_2_the_third_connection_is_closed_at_once_and_reported) {
  // The options in another order than the usage names them.
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--max-conns", "2", "--idle-timeout", "30", "--backlog", "16"});
  const int a = support::connect_loopback(server.port());
  const int b = support::connect_loopback6(server.port());
  ASSERT_TRUE(support::send_all(a, string_bytes("a")));
  ASSERT_TRUE(support::send_all(b, string_bytes("b")));
  ASSERT_TRUE(server.wait_for_line("I received: a"));
  ASSERT_TRUE(server.wait_for_line("I received: b"));
  const int third = support::connect_loopback(server.port());
  ASSERT_GE(third, 0);
  EXPECT_EQ(support::read_until_close(third), "");
  EXPECT_TRUE(support::eventually([&] {
    return server.program().err() ==
           "echoserve: closed a new connection: 2 open, as many as --max-conns allows\n";
  })) << server.program().err();
  support::close_fd(third);
  // Once one has gone, a new one is served.
  support::close_fd(a);
  ASSERT_TRUE(server.wait_for_line(closed));
  ASSERT_TRUE(support::eventually([&] { return dummy_threads_of(server.program().pid()) == 1; }));
  const int next = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(next, string_bytes("next")));
  EXPECT_TRUE(server.wait_for_line("I received: next"));
  support::close_fd(next);
  support::close_fd(b);
}

TEST(echoserve_options, with_max_per_ip_1_a_second_connection_from_one_address_is_closed) {
  support::echoserve_process server(support::program_path("echoserve"), {}, {"--max-per-ip", "1"});
  const int first = support::connect_loopback(server.port());
  ASSERT_TRUE(support::send_all(first, string_bytes("first")));
  ASSERT_TRUE(server.wait_for_line("I received: first"));
  const int again = support::connect_loopback(server.port());
  ASSERT_GE(again, 0);
  EXPECT_EQ(support::read_until_close(again), "");
  support::close_fd(again);
  // Another address is counted apart.
  const int other = support::connect_loopback6(server.port());
  ASSERT_TRUE(support::send_all(other, string_bytes("other")));
  EXPECT_TRUE(server.wait_for_line("I received: other"));
  EXPECT_EQ(server.program().err(),
            "echoserve: closed a new connection from 127.0.0.1: 1 open from that address, as "
            "many as --max-per-ip allows\n");
  support::close_fd(first);
  support::close_fd(other);
}

// A burst of 300 connects at once, each timed from its start until the kernel has
// completed it. A SYN that finds the listen queue full is dropped and sent again only a
// second later, so a connect that takes a second or more was stalled on the queue; with
// a queue of 128, the server takes them faster than they come.
// The connects of a burst that complete (the handshake answered) within wait, the first
// when a server holds each in its queue; the others' SYNs were dropped at a full queue.
std::size_t connects_answered(std::int32_t port, std::size_t count, std::chrono::milliseconds wait,
                              std::vector<std::chrono::milliseconds>* took = nullptr) {
  std::vector<pollfd> pending;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pending.push_back({start_connect(port), POLLOUT, 0});
    if (pending.back().fd < 0) {
      ADD_FAILURE() << "no socket for connect " << i;
      break;
    }
  }
  std::size_t answered = 0;
  const auto until = started + wait;
  for (auto now = started; answered < pending.size() && now < until;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (::poll(pending.data(), pending.size(), static_cast<int>(left.count()) + 1) <= 0) {
      continue;
    }
    const auto at = std::chrono::steady_clock::now();
    for (auto& p : pending) {
      if (p.fd >= 0 && p.revents != 0) {
        if (took != nullptr) {
          took->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - started));
        }
        ::close(p.fd);
        p.fd = -1;  // poll skips it from now on
        ++answered;
      }
    }
  }
  for (const auto& p : pending) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
  return answered;
}

// The queue the option asks for is the one the platform holds: with the server stopped,
// it answers that many connects (and one more, as Linux counts) and drops the rest.
TEST(echoserve_options, backlog_sets_the_listen_queue_that_holds_connects_while_nothing_accepts) {
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {{{}, 5}, {{"--backlog", "128"}, 128}};
  for (const auto& [options, queue] : cases) {
    SCOPED_TRACE(queue);
    support::echoserve_process server(support::program_path("echoserve"), {}, options);
    server.program().signal(SIGSTOP);
    const std::size_t answered = connects_answered(server.port(), queue + 20, 500ms);
    server.program().signal(SIGCONT);
    EXPECT_GE(answered, queue);
    EXPECT_LE(answered, queue + 2);
  }
}

// A burst of 300 connects against a queue of 128: the server takes them faster than they
// come, so that no SYN waits for its second try a second later. A machine busy with other
// work can stall the server for that long, so a burst that stalls is tried again, twice.
TEST(echoserve_options, with_backlog_128_a_burst_of_300_connects_is_never_stalled_on_the_queue) {
  support::echoserve_process server(support::program_path("echoserve"), {}, {"--backlog", "128"});
  constexpr std::size_t burst = 300;
  std::size_t stalled = burst;
  for (int attempt = 0; attempt < 3 && stalled > 0; ++attempt) {
    std::vector<std::chrono::milliseconds> took;
    const std::size_t answered = connects_answered(server.port(), burst, 10s, &took);
    EXPECT_EQ(answered, burst);
    stalled = static_cast<std::size_t>(
        std::count_if(took.begin(), took.end(), [](auto t) { return t >= 900ms; }));
    EXPECT_TRUE(server.wait_for_line(closed, burst * static_cast<std::size_t>(attempt + 1), 30s))
        << support::count_lines(server.out(), closed);
  }
  EXPECT_EQ(stalled, 0U) << "connects stalled in each of three bursts";
}

// The mode of the socket file, under a umask that would let every user connect.
TEST(echoserve_options, unix_mode_sets_the_socket_files_mode_where_the_umask_would_give_all) {
  const struct {
    std::vector<std::string> options;
    mode_t mode;
  } cases[] = {{{}, 0777}, {{"--unix-mode", "600"}, 0600}, {{"--unix-mode", "0660"}, 0660}};
  char pattern[] = "/tmp/echoserve-mode-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/echo.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--unix", path});
    support::background_program server(support::program_path("echoserve"), args,
                                       {.before_exec = [] { return ::umask(0), 0; }});
    ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n")) << server.err();
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(server.exit_status(), 0);
  }
  std::filesystem::remove_all(pattern);
}

// ---- Stopping ---------------------------------------------------------------------------

// The sockets the process pid holds open.
std::size_t sockets_of(int pid) {
  std::size_t n = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", failure), end;
       !failure && it != end; it.increment(failure)) {
    std::error_code unreadable;
    n += std::filesystem::read_symlink(it->path(), unreadable).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

// A stop signal, with or without a drain, with a client that stays or one that leaves
// during the drain.
struct stop_case {
  const char* name;
  int signo;
  std::vector<std::string> options;
  bool client_leaves;  // the client sends a string and closes during the drain
  std::string report;
};

TEST(echoserve_stop, a_stop_signal_closes_the_listener_ends_the_connections_and_exits_0) {
  const stop_case cases[] = {
      {"SIGTERM, no drain", SIGTERM, {}, false, "echoserve: stopped on SIGTERM; closed 1 open connection\n"},
      {"SIGINT, no drain", SIGINT, {}, false, "echoserve: stopped on SIGINT; closed 1 open connection\n"},
      {"a drain the client stays through", SIGTERM, {"--drain", "1"}, false,
       "echoserve: stopped on SIGTERM; closed 1 open connection\n"},
      {"a drain the client leaves in", SIGTERM, {"--drain", "20"}, true,
       "echoserve: stopped on SIGTERM; 1 connection ended during the drain; closed 0 open connections\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::echoserve_process server(support::program_path("echoserve"), {}, c.options);
    const int client = support::connect_loopback(server.port());
    ASSERT_TRUE(support::send_all(client, string_bytes("before")));
    ASSERT_TRUE(server.wait_for_line("I received: before"));
    const auto start = std::chrono::steady_clock::now();
    server.program().signal(c.signo);
    // The listener is closed at once (a connect would be counted if it came first): at
    // most the client's connection is left.
    EXPECT_TRUE(support::eventually([&] { return sockets_of(server.program().pid()) <= 1; }))
        << sockets_of(server.program().pid());
    if (c.client_leaves) {
      ASSERT_TRUE(support::send_all(client, string_bytes("during")));
      EXPECT_TRUE(server.wait_for_line("I received: during"));
      support::close_fd(client);
    } else {
      EXPECT_EQ(support::read_until_close(client, 10s), "");  // the server ends it
      support::close_fd(client);
    }
    ASSERT_TRUE(server.program().wait_for_exit(10s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server.program().exit_status(), 0);
    EXPECT_EQ(server.program().err(), c.report);
    EXPECT_EQ(connection_lines(server.lines()).back(), closed);
    EXPECT_LT(took, 8s);  // within the drain, with ample slack
  }
}

TEST(echoserve_stop, a_second_signal_ends_it_at_once_and_removes_the_socket_file) {
  char pattern[] = "/tmp/echoserve-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/echo.sock";
  support::background_program server(support::program_path("echoserve"),
                                     {"--drain", "60", "--unix", path});
  ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n"));
  const int client = connect_unix(path);
  ASSERT_TRUE(support::send_all(client, string_bytes("held")));
  ASSERT_TRUE(server.wait_for_output("I received: held\n"));
  server.signal(SIGTERM);
  // The listener goes, and its file with it, while the connection drains.
  EXPECT_TRUE(support::eventually(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(path)); }));
  EXPECT_FALSE(server.wait_for_exit(200ms));
  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait_for_exit(5s));
  EXPECT_EQ(server.terminating_signal(), SIGTERM);
  support::close_fd(client);
  std::filesystem::remove_all(pattern);
}

}  // namespace
