// The real linefeeder binary: the bytes it sends for what is typed, its prompts, its
// command-line and connection errors, a server that goes away, a console that fails or
// is closed at start, and echoserve as its peer; what -v tells, with nothing else changed.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sockets/proxy.h"
#include "support/echo_programs.h"
#include "support/own_proxies.h"
#include "support/private_hosts.h"
#include "support/support.h"
#ifdef SOCKETS_TESTS_WITH_TLS
#include "support/tls_material.h"
#endif

namespace {

using namespace std::chrono_literals;
using support::string_bytes;

constexpr std::string_view prompt = "Type a string> ";

std::string linefeeder() { return support::program_path("linefeeder"); }

std::string prompts(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += prompt;
  }
  return text;
}

// linefeeder connected to 127.0.0.1:port, with a standard input that the test types into
// as it goes.
support::background_program typed_linefeeder(int port) {
  return {linefeeder(), {"127.0.0.1", std::to_string(port)}, {.typed_input = true}};
}

// A run of linefeeder against a raw server that first sends server_sends, then takes in
// everything the program sends until it closes the connection.
struct fed_run {
  support::run_result got;
  std::string received;
};

fed_run feed_raw_server(std::string_view typed, const support::program_options& options = {},
                        std::string_view server_sends = {},
                        const std::vector<std::string>& options_first = {}) {
  const support::raw_listener server;
  fed_run run;
  {
    const support::peer_thread peer([&] {
      const int fd = server.accept();
      (void)support::send_all(fd, server_sends);
      run.received = support::read_until_close(fd);
      support::close_fd(fd);
    });
    std::vector<std::string> args = options_first;
    args.insert(args.end(), {"127.0.0.1", std::to_string(server.port)});
    run.got = support::run_program(linefeeder(), args, typed, 20s, options);
  }  // joined: received is complete
  return run;
}

// What is typed, and the strings linefeeder sends for it.
struct typing_case {
  const char* name;
  std::string typed;
  std::vector<std::string> sent;
};

TEST(linefeeder, sends_one_string_per_piece_of_a_line_after_its_own_prompt) {
  const std::string x200(200, 'x');
  const std::string y200(200, 'y');
  const typing_case cases[] = {
      {"an empty line", "\n", {""}},
      {"hello", "hello\n", {"hello"}},
      {"200 characters, then an empty string for the line end", x200 + "\n", {x200, ""}},
      {"450 characters as 200, 200 and 50", x200 + y200 + std::string(50, 'z') + "\n",
       {x200, y200, std::string(50, 'z')}},
      {"a last line without a line end", "first\nlast", {"first", "last"}},
      {"empty input", "", {}},
      {"bytes unchanged", std::string("tab\there\r\0\xFF\n", 12),
       {std::string("tab\there\r\0\xFF", 11)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, received] = feed_raw_server(c.typed);
    std::string expected;
    for (const auto& s : c.sent) {
      expected += string_bytes(s);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(got.out, prompts(c.sent.size() + 1));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

TEST(linefeeder, prompts_before_each_read_and_sends_each_line_as_it_is_typed) {
  const support::raw_listener server;
  auto program = typed_linefeeder(server.port);
  const int connection = server.accept();
  ASSERT_GE(connection, 0);
  // The prompt is on the pipe while the program waits for input.
  ASSERT_TRUE(program.wait_for_output(prompt, 1));
  EXPECT_EQ(program.out(), prompts(1));

  ASSERT_TRUE(program.type("hello\n"));
  EXPECT_EQ(support::read_exactly(connection, 13), string_bytes("hello"));
  ASSERT_TRUE(program.wait_for_output(prompt, 2));

  // A long line: the later pieces come without more typing, each after a prompt.
  ASSERT_TRUE(program.type(std::string(450, 'w') + "\n"));
  EXPECT_EQ(support::read_exactly(connection, 208 + 208 + 58),
            string_bytes(std::string(200, 'w')) + string_bytes(std::string(200, 'w')) +
                string_bytes(std::string(50, 'w')));
  ASSERT_TRUE(program.wait_for_output(prompt, 5));

  program.end_input();
  ASSERT_TRUE(program.wait_for_exit());
  EXPECT_EQ(program.exit_status(), 0);
  EXPECT_EQ(program.out(), prompts(5));
  // Nothing more is sent, and the connection ends with the program.
  EXPECT_EQ(support::read_until_close(connection), "");
  support::close_fd(connection);
}

TEST(linefeeder, a_wrong_number_of_arguments_is_a_usage_error) {
  const std::vector<std::string> cases[] = {{}, {"127.0.0.1"}, {"127.0.0.1", "1", "2"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const auto got = support::run_program(linefeeder(), args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "\nraised CONSTRAINT_ERROR : Usage: " + linefeeder() + " remotehost remoteport\n");
  }
}

// The parser's own cases are in port_argument_test; these runs show that linefeeder
// reports its refusal and takes ports from 1.
TEST(linefeeder, a_port_below_1_or_not_an_integer_is_a_constraint_error) {
  const std::pair<std::string, std::string> cases[] = {
      {"eighty", "port \"eighty\" is not an integer"},
      {"0", "port \"0\" is below 1"},
  };
  for (const auto& [port, message] : cases) {
    SCOPED_TRACE(port);
    const auto got = support::run_program(linefeeder(), {"127.0.0.1", port});
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + message + "\n");
  }
}

TEST(linefeeder, a_port_above_65535_is_refused_by_connect) {
  const auto got = support::run_program(linefeeder(), {"127.0.0.1", "70000"});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : port out of range 1..65535\n");
}

TEST(linefeeder, a_refused_connection_is_reported) {
  const auto got =
      support::run_program(linefeeder(), {"127.0.0.1", std::to_string(support::refused_port())});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(std::regex_match(
      got.err, std::regex("\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.cpp:[0-9]+\n")))
      << got.err;
}

TEST(linefeeder, a_name_whose_every_address_refuses_is_reported_as_a_refused_connection) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n");
  }
  const auto got =
      support::run_program(linefeeder(), {"both.test", std::to_string(support::refused_port())});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(std::regex_match(
      got.err, std::regex("\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.(cpp|h):[0-9]+\n")))
      << got.err;
}

TEST(linefeeder, with_a_timeout_a_connect_into_a_full_listen_queue_gives_up) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const auto got = support::run_program(
      linefeeder(), {"--timeout", "0.2", "127.0.0.1", std::to_string(queue.port())});
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nraised SOCKETS.TIMEOUT_ERROR : Connect timed out after 200 ms\n");
}

TEST(linefeeder, with_a_timeout_it_sends_as_without_one) {
  const fed_run run = feed_raw_server("hi\n", {}, {}, {"--timeout", "5"});
  EXPECT_EQ(run.got.exit_status, 0) << run.got.err;
  EXPECT_EQ(run.received, string_bytes("hi"));
}

TEST(linefeeder, a_bad_timeout_is_a_usage_error_before_any_connection) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--timeout", "0", "127.0.0.1", "80"}, "timeout \"0\" is not a positive number of seconds"},
      {{"--timeout", "-1", "127.0.0.1", "80"}, "timeout \"-1\" is not a positive number of seconds"},
      {{"--timeout", "1s", "127.0.0.1", "80"}, "timeout \"1s\" is not a positive number of seconds"},
      {{"--timeout", "1e3", "127.0.0.1", "80"}, "timeout \"1e3\" is not a positive number of seconds"},
      {{"--timeout", "9999999", "127.0.0.1", "80"}, "timeout \"9999999\" is above 2147483 seconds"},
      {{"--timeout", "1", "127.0.0.1"},
       "Usage: " + linefeeder() + " [--timeout SECONDS] remotehost remoteport"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args[1]);
    const auto got = support::run_program(linefeeder(), row.args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + row.message + "\n");
  }
}

// ---- -v (--verbose) --------------------------------------------------------------------

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The line of -v for an attempt on where (a pattern) that ended as outcome ("connected
// in", "refused \\(errno 111\\) after"): the time is the machine's.
std::string attempt_pattern(const std::string& where, const std::string& outcome) {
  return "linefeeder: connecting to " + where + " \\.\\.\\. " + outcome + " [0-9]+\\.[0-9] ms\n";
}

TEST(linefeeder, verbose_tells_the_attempt_and_the_end_and_sends_and_prints_as_without_it) {
  const struct {
    std::vector<std::string> options;
    std::string typed;
    const char* sent;
  } cases[] = {
      {{"-v"}, "hello\n" + std::string(250, 'L') + "\n", "3 strings sent"},
      {{"--verbose"}, "", "0 strings sent"},
      {{"--timeout", "5", "-v"}, "one\n", "1 string sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back() + " " + c.sent);
    std::vector<std::string> quiet_options = c.options;
    std::erase_if(quiet_options, [](const std::string& o) { return o == "-v" || o == "--verbose"; });
    const fed_run quiet = feed_raw_server(c.typed, {}, {}, quiet_options);
    const fed_run got = feed_raw_server(c.typed, {}, {}, c.options);
    EXPECT_EQ(got.received, quiet.received);
    EXPECT_EQ(got.got.out, quiet.got.out);
    EXPECT_EQ(quiet.got.err, "");
    EXPECT_TRUE(matches(got.got.err, attempt_pattern("127\\.0\\.0\\.1 port [0-9]+", "connected in") +
                                         "linefeeder: done: end of input, " + c.sent + "\n"))
        << got.got.err;
    EXPECT_EQ(got.got.exit_status, 0);
  }
}

TEST(linefeeder, verbose_tells_a_refused_attempt_and_leaves_every_usage_error_as_it_is) {
  const std::string refused = std::to_string(support::refused_port());
  const auto got = support::run_program(linefeeder(), {"-v", "127.0.0.1", refused});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(matches(got.err, attempt_pattern("127\\.0\\.0\\.1 port " + refused,
                                               "refused \\(errno 111\\) after") +
                                   "linefeeder: stopped by an error, not connected\n"
                                   "\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.(cpp|h):[0-9]+\n"))
      << got.err;
  const struct {
    std::vector<std::string> quiet;
    std::vector<std::string> verbose;
  } cases[] = {
      {{}, {"-v"}},
      {{"127.0.0.1"}, {"--verbose", "127.0.0.1"}},
      {{"127.0.0.1", "1", "2"}, {"-v", "127.0.0.1", "1", "2"}},
      {{"127.0.0.1", "eighty"}, {"-v", "127.0.0.1", "eighty"}},
      {{"--timeout", "0", "127.0.0.1", "80"}, {"--timeout", "0", "-v", "127.0.0.1", "80"}},
      {{"--timeout", "1", "127.0.0.1"}, {"-v", "--timeout", "1", "127.0.0.1"}},
      {{"--ca-file", "ca.pem", "localhost", "1"}, {"-v", "--ca-file", "ca.pem", "localhost", "1"}},
      {{"--unix"}, {"-v", "--unix"}},
      {{"--unix", "a", "b"}, {"-v", "--unix", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose.back());
    const auto quiet = support::run_program(linefeeder(), c.quiet);
    const auto verbose = support::run_program(linefeeder(), c.verbose);
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(verbose.exit_status, 1);
    EXPECT_EQ(verbose.out, quiet.out);
    const std::string stopped = "linefeeder: stopped by an error, not connected\n";
    ASSERT_TRUE(verbose.err.starts_with(stopped)) << verbose.err;
    EXPECT_EQ(verbose.err.substr(stopped.size()), quiet.err);
  }
}

TEST(linefeeder, verbose_tells_of_the_refused_ipv6_attempt_then_the_connected_ipv4_one) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n");
  }
  const support::raw_listener server;  // on 127.0.0.1; nothing on ::1 at its port
  std::string received;
  support::run_result got;
  {
    const support::peer_thread peer([&] {
      const int fd = server.accept();
      received = support::read_until_close(fd);
      support::close_fd(fd);
    });
    got = support::run_program(linefeeder(), {"-v", "both.test", std::to_string(server.port)},
                               "hi\n");
  }
  const std::string port = std::to_string(server.port);
  EXPECT_EQ(received, string_bytes("hi"));
  EXPECT_EQ(got.out, prompts(2));
  EXPECT_TRUE(matches(got.err, attempt_pattern("::1 port " + port, "refused \\(errno 111\\) after") +
                                   attempt_pattern("127\\.0\\.0\\.1 port " + port, "connected in") +
                                   "linefeeder: done: end of input, 1 string sent\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 0);
}

TEST(linefeeder, an_unknown_host_is_a_naming_error) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts("127.0.0.1 localhost\n");
  }
  const auto got = support::run_program(linefeeder(), {"no-such-host.invalid", "80"});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "\nraised SOCKETS.NAMING.NAMING_ERROR : Host not found: no-such-host.invalid\n");
}

TEST(linefeeder, a_server_that_has_gone_ends_it_with_connection_closed_and_no_signal) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "server reset the connection" : "server closed the connection");
    const support::raw_listener server;
    auto program = typed_linefeeder(server.port);
    const int connection = server.accept();
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(program.wait_for_output(prompt, 1));
    if (reset) {
      support::reset_close(connection);
    } else {
      support::close_fd(connection);
    }
    // The first sends may still be taken before the end is seen; typing stops when the
    // program has gone.
    for (int i = 0; i < 1000 && program.type("hello\n"); ++i) {
      if (program.wait_for_exit(0ms)) {
        break;
      }
    }
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.terminating_signal(), 0);
    EXPECT_EQ(program.exit_status(), 1);
    EXPECT_TRUE(std::regex_match(
        program.err(),
        std::regex("\nraised SOCKETS\\.CONNECTION_CLOSED : [a-z_]+\\.cpp:[0-9]+\n")))
        << program.err();
  }
}

// Steps for before_exec, run in the child (async-signal-safe calls only): 0, or the
// number of the step that failed.
int stdout_on_dev_full() {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) {
    return 1;
  }
  ::close(full);
  return support::default_sigpipe() ? 0 : 2;
}

int stdout_on_a_pipe_without_reader() {
  int ends[2];
  if (::pipe(ends) != 0 || ::close(ends[0]) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
    return 1;
  }
  ::close(ends[1]);
  return support::default_sigpipe() ? 0 : 2;
}

// Where standard output goes, and the report of the first prompt that cannot be written.
struct failing_console_case {
  const char* name;
  int (*before_exec)();
  std::string report;
};

TEST(linefeeder, a_prompt_that_cannot_be_written_ends_it_with_the_system_error) {
  const failing_console_case cases[] = {
      {"standard output on /dev/full", stdout_on_dev_full,
       "\nraised SYSTEM_ERROR : Unable to write to standard output: No space left on device\n"},
      {"standard output a pipe whose reader has gone", stdout_on_a_pipe_without_reader,
       "\nraised SYSTEM_ERROR : Unable to write to standard output: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, received] = feed_raw_server("hello\n", {.before_exec = c.before_exec});
    ASSERT_EQ(got.failed_start.step, 0) << "errno " << got.failed_start.error_number;
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, c.report);
    // It stopped at its first prompt: the typed line was not sent.
    EXPECT_EQ(received, "");
  }
}

// A standard descriptor closed by the parent, what the server sends, what is typed, and
// what linefeeder must send and print.
struct closed_descriptor_case {
  const char* name;
  int closed;
  std::string typed;
  std::string server_sends;
  std::string sent;
  std::string out;
};

// Without /dev/null on the closed number the socket would take it: linefeeder would read
// the server's bytes as typed lines and send them back, or send its prompts on the wire.
TEST(linefeeder, started_with_a_standard_descriptor_closed_keeps_console_and_connection_apart) {
  const closed_descriptor_case cases[] = {
      // Standard input is /dev/null: at its end at once, one prompt, nothing sent.
      {"standard input closed", STDIN_FILENO, "", "a line from the server\n", "", prompts(1)},
      // The server sends nothing here: bytes left unread at linefeeder's exit would make
      // its close a reset, which may drop what it sent last.
      {"standard output closed", STDOUT_FILENO, "hello\n\nworld\n", "",
       string_bytes("hello") + string_bytes("") + string_bytes("world"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int closed = c.closed;
    const auto [got, received] = feed_raw_server(
        c.typed, {.before_exec = [closed] { return ::close(closed) == 0 ? 0 : 1; }},
        c.server_sends);
    ASSERT_EQ(got.failed_start.step, 0) << "errno " << got.failed_start.error_number;
    EXPECT_EQ(received, c.sent);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

TEST(linefeeder, talks_to_echoserve) {
  support::echoserve_process server;
  const std::string typed = "hello\n\nthe third line\n" + std::string(450, 'L') + "\nno end";
  const auto got = support::run_program(linefeeder(), {"127.0.0.1", std::to_string(server.port())},
                                        typed);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(server.wait_for_line("Connection closed"));
  // A host name that /etc/hosts answers works as well.
  const auto by_name =
      support::run_program(linefeeder(), {"localhost", std::to_string(server.port())}, "by name\n");
  EXPECT_EQ(by_name.exit_status, 0);
  ASSERT_TRUE(server.wait_for_line("Connection closed", 2));

  std::vector<std::string> printed;
  for (const auto& line : server.lines()) {
    if (line != "Waiting for new connection" && line != "New connection acknowledged") {
      printed.push_back(line);
    }
  }
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "I received: hello", "I received: ", "I received: the third line",
                         "I received: " + std::string(200, 'L'),
                         "I received: " + std::string(200, 'L'),
                         "I received: " + std::string(50, 'L'), "I received: no end",
                         "Connection closed", "I received: by name", "Connection closed"}));
}

// The lines echoserve printed for its clients, without those of its accept loop.
std::vector<std::string> received_lines(support::echoserve_process& server) {
  std::vector<std::string> printed;
  for (const auto& line : server.lines()) {
    if (line != "Waiting for new connection" && line != "New connection acknowledged") {
      printed.push_back(line);
    }
  }
  return printed;
}

TEST(linefeeder, talks_to_echoserve_over_ipv6_loopback) {
  support::echoserve_process server;
  const auto got =
      support::run_program(linefeeder(), {"::1", std::to_string(server.port())}, "over ::1\n");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out, std::string(prompt) + std::string(prompt));
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(server.wait_for_line("Connection closed"));
  EXPECT_EQ(received_lines(server),
            (std::vector<std::string>{"I received: over ::1", "Connection closed"}));
}

// Whatever the family, a refused connection is reported as connect reports one.
TEST(linefeeder, a_refused_ipv6_connection_is_reported_as_a_refused_connection) {
  const int port = support::refused_port();
  const auto got = support::run_program(linefeeder(), {"::1", std::to_string(port)});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(std::regex_match(
      got.err, std::regex("\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.(cpp|h):[0-9]+\n")))
      << got.err;
}

TEST(linefeeder, a_name_with_an_ipv6_address_reaches_echoserve) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts("127.0.0.1 localhost\n::1 six.test\n");
  }
  support::echoserve_process server;
  const auto got =
      support::run_program(linefeeder(), {"six.test", std::to_string(server.port())}, "by name\n");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(server.wait_for_line("Connection closed"));
  EXPECT_EQ(received_lines(server),
            (std::vector<std::string>{"I received: by name", "Connection closed"}));
}

}  // namespace


// Through microsocks (SOCKS5) and tinyproxy (HTTP CONNECT), with and without credentials,
// linefeeder's strings reach echoserve as they do directly; -v names the proxy.
TEST(linefeeder, talks_to_echoserve_through_each_kind_of_proxy) {
  support::echoserve_process server;
  const support::own_microsocks socks;
  const support::own_microsocks socks_with_user({"alice", "s3cret"});
  const support::own_tinyproxy http;
  const support::own_tinyproxy http_with_user({"alice", "s3cret"});
  const std::string urls[] = {
      "socks5://127.0.0.1:" + std::to_string(socks.port()),
      "socks5h://alice:s3cret@127.0.0.1:" + std::to_string(socks_with_user.port()),
      "http://127.0.0.1:" + std::to_string(http.port()),
      "http://alice:s3cret@127.0.0.1:" + std::to_string(http_with_user.port()),
  };
  std::size_t runs = 0;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto got = support::run_program(
        linefeeder(), {"-v", "--proxy", url, "127.0.0.1", std::to_string(server.port())},
        "through " + url.substr(0, url.find(':')) + "\n");
    EXPECT_EQ(got.exit_status, 0) << got.err;
    const std::string shown = sockets::proxy_text(sockets::parse_proxy(url));
    EXPECT_NE(got.err.find("linefeeder: through the proxy " + shown + "\n"), std::string::npos)
        << got.err;
    EXPECT_EQ(got.out, prompts(2));
    ASSERT_TRUE(server.wait_for_line("Connection closed", ++runs));
  }
  EXPECT_EQ(received_lines(server),
            (std::vector<std::string>{"I received: through socks5", "Connection closed",
                                      "I received: through socks5h", "Connection closed",
                                      "I received: through http", "Connection closed",
                                      "I received: through http", "Connection closed"}));
}

TEST(linefeeder, a_proxy_does_not_go_with_a_unix_socket) {
  const auto got = support::run_program(
      linefeeder(), {"--proxy", "socks5://127.0.0.1:1080", "--unix", "/tmp/none"}, "");
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(got.err.find("--unix PATH (no proxy)"), std::string::npos) << got.err;
}

#ifdef SOCKETS_TESTS_WITH_TLS
namespace {

TEST(linefeeder, talks_to_echoserve_over_tls_and_sends_nothing_to_a_server_it_cannot_verify) {
  const support::tls_material& f = support::tls_files();
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--tls-cert", f.server_cert, "--tls-key", f.server_key});
  const std::string port = std::to_string(server.port());
  const auto got = support::run_program(linefeeder(), {"--tls", "--ca-file", f.ca, "localhost", port},
                                        "hello\n" + std::string(250, 'L') + "\n");
  EXPECT_EQ(got.exit_status, 0);
  // hello, two pieces of the long line, the end
  EXPECT_EQ(got.out, prompts(4));
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(server.wait_for_line("Connection closed"));
  EXPECT_EQ(received_lines(server),
            (std::vector<std::string>{"I received: hello", "I received: " + std::string(200, 'L'),
                                      "I received: " + std::string(50, 'L'),
                                      "Connection closed"}));
  // The system's CAs do not know the test's CA: the handshake fails before any prompt.
  const auto refused = support::run_program(linefeeder(), {"--tls", "localhost", port}, "x\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "\nraised SOCKETS.TLS.TLS_ERROR : TLS handshake: certificate verify failed: unable "
            "to get local issuer certificate (checking \"localhost\")\n");
  // echoserve reports the refused handshake and serves on.
  const auto again = support::run_program(linefeeder(), {"--tls", "--ca-file", f.ca, "127.0.0.1", port},
                                          "again\n");
  EXPECT_EQ(again.exit_status, 0);
  ASSERT_TRUE(server.wait_for_line("Connection closed", 2));
  EXPECT_EQ(received_lines(server).back(), "Connection closed");
  EXPECT_NE(server.program().err().find("echoserve: TLS handshake: "), std::string::npos)
      << server.program().err();
}

TEST(linefeeder, over_tls_verbose_tells_what_the_handshake_agreed) {
  const support::tls_material& f = support::tls_files();
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--tls-cert", f.server_cert, "--tls-key", f.server_key});
  const std::string port = std::to_string(server.port());
  const auto quiet = support::run_program(linefeeder(), {"--tls", "--ca-file", f.ca, "127.0.0.1", port},
                                          "hello\n");
  const auto got = support::run_program(
      linefeeder(), {"--tls", "--ca-file", f.ca, "--verbose", "127.0.0.1", port}, "hello\n");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out, quiet.out);
  EXPECT_TRUE(matches(got.err, attempt_pattern("127\\.0\\.0\\.1 port " + port, "connected in") +
                                   "linefeeder: TLS handshake done in [0-9]+\\.[0-9] ms: TLSv1\\.3, "
                                   "cipher TLS_[A-Z0-9_]+, new session, verified 127\\.0\\.0\\.1\n"
                                   "linefeeder: done: end of input, 1 string sent\n"))
      << got.err;
  ASSERT_TRUE(server.wait_for_line("Connection closed", 2));
  EXPECT_EQ(received_lines(server),
            (std::vector<std::string>{"I received: hello", "Connection closed", "I received: hello",
                                      "Connection closed"}));
}

TEST(linefeeder, tls_options_out_of_place_are_usage_errors) {
  const auto got = support::run_program(linefeeder(), {"--ca-file", "ca.pem", "localhost", "1"});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : --ca-file needs --tls; Usage: " + linefeeder() +
                         " --tls [--ca-file FILE] [--timeout SECONDS] remotehost remoteport\n");
}

TEST(linefeeder, client_certificate_and_name_options_out_of_place_are_usage_errors) {
  const std::string tcp_usage =
      "Usage: " + linefeeder() + " --tls [--ca-file FILE] [--timeout SECONDS] remotehost remoteport";
  const std::string unix_usage = "Usage: " + linefeeder() +
                                 " --tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE] "
                                 "[--tls-name NAME] --unix PATH";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "localhost", "1"},
       "--tls-cert needs --tls; " + tcp_usage},
      {{"--tls-name", "localhost", "localhost", "1"}, "--tls-name needs --tls; " + tcp_usage},
      {{"--tls", "--tls-cert", "c.pem", "localhost", "1"},
       "--tls-cert and --tls-key go together; " + tcp_usage},
      {{"--tls", "--tls-key", "k.pem", "localhost", "1"},
       "--tls-cert and --tls-key go together; " + tcp_usage},
      {{"--tls", "--tls-name"}, tcp_usage},
      {{"--tls", "--unix"}, tcp_usage},
      {{"--tls", "--unix", "a", "b"}, tcp_usage},
      {{"--unix", "a", "--tls", "b"}, unix_usage},
      {{"--unix", "a", "--tls-key", "k.pem"}, "--tls-key needs --tls; " + unix_usage},
      {{"--unix", "a", "--tls", "--tls-cert"}, unix_usage},
      {{"--unix", "a", "b"}, "Usage: " + linefeeder() + " --unix PATH"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args.front() + " ... " + row.args.back());
    const auto got = support::run_program(linefeeder(), row.args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + row.message + "\n");
    // -v among the options changes nothing but its own line.
    std::vector<std::string> verbose_args = row.args;
    verbose_args.insert(verbose_args.begin(), "-v");
    const auto verbose = support::run_program(linefeeder(), verbose_args);
    EXPECT_EQ(verbose.err, "linefeeder: stopped by an error, not connected\n" + got.err);
  }
}

// --tls-name verifies the server for another name than the one connected to, and sends
// it as SNI: 127.0.0.1 verified as localhost, and as a name the certificate does not hold.
TEST(linefeeder, tls_name_verifies_the_server_for_that_name_instead_of_the_host) {
  const support::tls_material& f = support::tls_files();
  support::echoserve_process server(support::program_path("echoserve"), {},
                                    {"--tls-cert", f.server_cert, "--tls-key", f.server_key});
  const std::string port = std::to_string(server.port());
  const auto got = support::run_program(
      linefeeder(), {"-v", "--tls", "--tls-name", "localhost.", "--ca-file", f.ca, "127.0.0.1", port},
      "named\n");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_NE(got.err.find(", new session, verified localhost.\n"), std::string::npos) << got.err;
  ASSERT_TRUE(server.wait_for_line("I received: named"));
  const auto other = support::run_program(
      linefeeder(), {"--tls", "--ca-file", f.ca, "--tls-name", "other.example", "127.0.0.1", port},
      "not sent\n");
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err,
            "\nraised SOCKETS.TLS.TLS_ERROR : TLS handshake: certificate verify failed: hostname "
            "mismatch (checking \"other.example\")\n");
}

}  // namespace
#endif

namespace {

// ---- --unix PATH ---------------------------------------------------------------------

TEST(linefeeder_unix, sends_what_is_typed_to_echoserve_on_a_socket_file) {
  char pattern[] = "/tmp/linefeeder-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/echo.sock";
  {
    support::background_program server(support::program_path("echoserve"), {"--unix", path});
    ASSERT_TRUE(server.wait_for_output("Waiting for new connection\n"));
    const auto got = support::run_program(linefeeder(), {"--unix", path}, "hello\n\n");
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, prompts(3));
    EXPECT_EQ(got.err, "");
    ASSERT_TRUE(server.wait_for_output("Connection closed\n"));
    // The accept loop's lines come between the connection thread's as they will.
    std::vector<std::string> printed = support::lines_of(server.out());
    std::erase(printed, "Waiting for new connection");
    std::erase(printed, "New connection acknowledged");
    EXPECT_EQ(printed,
              (std::vector<std::string>{"I received: hello", "I received: ", "Connection closed"}))
        << server.out();
  }
  ::unlink(path.c_str());
  ::rmdir(pattern);
}

TEST(linefeeder_unix, a_path_where_nobody_listens_is_a_refused_connection) {
  const auto got = support::run_program(linefeeder(), {"--unix", "/nonexistent/echo.sock"});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "\nraised SOCKETS.CONNECTION_REFUSED : Unable to connect to /nonexistent/echo.sock: no "
            "such file (errno is 2)\n");
  const auto usage = support::run_program(linefeeder(), {"--unix"});
  EXPECT_EQ(usage.err, "\nraised CONSTRAINT_ERROR : Usage: " + linefeeder() + " --unix PATH\n");
  // -v tells of the attempt on the path and its error number (ENOENT).
  const auto verbose = support::run_program(linefeeder(), {"-v", "--unix", "/nonexistent/echo.sock"});
  EXPECT_EQ(verbose.out, "");
  EXPECT_TRUE(matches(verbose.err,
                      attempt_pattern("/nonexistent/echo\\.sock", "failed \\(errno 2\\) after") +
                          "linefeeder: stopped by an error, not connected\n"
                          "\nraised SOCKETS\\.CONNECTION_REFUSED : Unable to connect to "
                          "/nonexistent/echo\\.sock: no such file \\(errno is 2\\)\n"))
      << verbose.err;
}

}  // namespace
