// The example programs, run as real binaries against real servers on loopback: http_get
// against an nginx of the test's own (and a scripted server), the chat server with three
// clients, the iostream client against an echo peer, the UDP client against the UDP echo
// server and against a peer of the test's own, the timed client against a silent or slow
// server and a full listen queue, the dual-stack server with a client of each family, and
// the Unix-domain echo server with its client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/own_nginx.h"
#ifdef HTTPS_GET_PATH
#include "support/tls_material.h"
#endif
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs compiled programs, whose paths the build passes in as macros, and compares what they print,
// what they report on standard error and how they exit. Programs that finish by themselves go
// through run_program, which hands back all three results at once. Servers and clients that must
// stay alive while the test acts are held as background_program objects, and the test waits for a
// piece of their output before its next step, so the order of events does not rest on sleeps. The
// TCP and UDP servers are started on port 0, and the tests parse the real port from the first line
// printed. Where a test needs exact control over bytes or timing, it plays the other end itself
// with raw sockets.
const std::string http_get = HTTP_GET_PATH;
const std::string chat_server = CHAT_SERVER_PATH;
const std::string chat_client = CHAT_CLIENT_PATH;
const std::string iostream_echo = IOSTREAM_ECHO_PATH;
const std::string udp_echo_server = UDP_ECHO_SERVER_PATH;
const std::string udp_client = UDP_CLIENT_PATH;
const std::string timed_client = TIMED_CLIENT_PATH;
const std::string dual_stack_server = DUAL_STACK_SERVER_PATH;
const std::string line_echo_server = LINE_ECHO_SERVER_PATH;
const std::string unix_echo = UNIX_ECHO_PATH;

// A fresh directory, removed with all it holds when this object goes.
class scratch_directory {
public:
  scratch_directory() {
    // mkdtemp replaces the six X's in place, so it needs a writable string of our own and not a
    // literal.
    std::string path = (fs::temp_directory_path() / "sockets-examples-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed, errno " << errno;
    }
    path_ = path;
  }
  ~scratch_directory() {
    std::error_code ignored;
    // The overload with an error_code does not throw on a failed removal, which matters in a
    // destructor: an exception here would end the whole test program.
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
  fs::path path_;
};

// Bytes of every value, CR and LF among them.
std::string bytes_of_every_value(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // 7 has no factor in common with 256, so every run of 256 bytes holds each value once. Index 0
    // gives 3, index 1 gives 10 (LF) and index 38 gives 269 % 256 = 13 (CR).
    bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  }
  return bytes;
}

// A skip in SetUp keeps the test body from running, so the tests of this fixture may start nginx
// without checking for the binary themselves.
class http_get_example : public testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(support::nginx_binary)) {
      GTEST_SKIP() << support::nginx_binary << " is not there (Debian package nginx, which ./run-tests "
                   << "installs): http_get is not run against nginx";
    }
  }
};

TEST_F(http_get_example, prints_the_status_line_and_the_body_size_of_what_nginx_serves) {
  // This page is 20 bytes long with its newline. The 404 case takes its expected count from
  // size(), so the text can change without touching the table.
  const std::string not_found = "<p>no such page</p>\n";
  support::own_nginx nginx({{"page.bin", bytes_of_every_value(12345)},
                   {"large.bin", bytes_of_every_value(300000)},
                   {"empty.txt", ""},
                   {"not_found.html", not_found}});
  struct case_row {
    std::string path;
    std::string out;
  };
  // Each row is one request and the exact output for it. The 404 row expects exit status 0 like
  // the rest: an HTTP error status is a result to print, not a failure of the program.
  const case_row cases[] = {
      {"/page.bin", "HTTP/1.1 200 OK\nbody: 12345 bytes\n"},
      {"/large.bin", "HTTP/1.1 200 OK\nbody: 300000 bytes\n"},
      // The whole reply fits in the first receive: the body's end is the close itself.
      {"/empty.txt", "HTTP/1.1 200 OK\nbody: 0 bytes\n"},
      {"/no/such/page", "HTTP/1.1 404 Not Found\nbody: " + std::to_string(not_found.size()) +
                            " bytes\n"},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = support::run_program(http_get, {"127.0.0.1", std::to_string(nginx.port()), c.path});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

#ifdef HTTPS_GET_PATH
TEST_F(http_get_example, https_get_prints_what_nginx_serves_over_tls_and_refuses_a_server_it_cannot_verify) {
  const support::tls_material& files = support::tls_files();
  support::own_nginx nginx({{"page.bin", bytes_of_every_value(12345)},
                            {"not_found.html", "<p>no such page</p>\n"}},
                           {files.server_cert, files.server_key});
  const std::string port = std::to_string(nginx.port());
  // The CA file is the last argument here and is left out in the second run. That is the one
  // difference between them, so the refusal comes from verification and not from the server or the
  // port.
  const auto got = support::run_program(HTTPS_GET_PATH, {"localhost", port, "/page.bin", files.ca});
  EXPECT_EQ(got.out, "HTTP/1.1 200 OK\nbody: 12345 bytes\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  // The system's CAs do not know the test's CA.
  const auto refused = support::run_program(HTTPS_GET_PATH, {"localhost", port, "/page.bin"});
  // Nothing may reach standard output when the handshake fails: the status line is printed from a
  // reply, and none was asked for yet.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "\nraised SOCKETS.TLS.TLS_ERROR : TLS handshake: certificate verify failed: unable "
            "to get local issuer certificate (checking \"localhost\")\n");
  EXPECT_EQ(refused.exit_status, 1);
}
#endif

// Without nginx too: the exact request, and a body that arrives with the header and holds
// CR LF and empty lines, which are bytes like any other.
TEST(http_get_example_alone, sends_one_http_1_1_request_and_counts_every_body_byte) {
  const support::raw_listener server;
  // The Host field carries the port because the server is not on the default one. Connection:
  // close asks the server to end the connection after its reply.
  const std::string expected_request = "GET /a/b?c=d HTTP/1.1\r\nHost: localhost:" +
                                       std::to_string(server.port) +
                                       "\r\nConnection: close\r\n\r\n";
  // 4 bytes of CR LF pairs, 4 of text and 3 of line ends make the 11 bytes that Content-Length
  // announces. It starts with an empty line, so a client that skipped further blank lines after
  // the header would count too few.
  const std::string body = "\r\n\r\nline\r\n\n";
  // Both results are declared outside the block because the peer's thread writes request. They are
  // compared after the block has destroyed that thread object.
  std::string request;
  support::run_result got;
  {
    const support::peer_thread peer([&] {
      const int fd = server.accept();
      // Reading just the expected number of bytes lets the server answer while the client still
      // holds its end open. Waiting for the client's close would block both sides.
      request = support::read_exactly(fd, expected_request.size());
      (void)support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + body);
      support::close_fd(fd);
    });
    got = support::run_program(http_get, {"localhost", std::to_string(server.port), "/a/b?c=d"});
  }
  EXPECT_EQ(request, expected_request);
  EXPECT_EQ(got.out, "HTTP/1.1 200 OK\nbody: 11 bytes\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
}

TEST(http_get_example_alone, reports_a_refused_connection) {
  const auto got = support::run_program(http_get, {"127.0.0.1", std::to_string(support::refused_port()), "/"});
  EXPECT_EQ(got.out, "");
  // Just the name of the exception is looked for, so the wording of the rest of the message can
  // change without breaking this test.
  EXPECT_NE(got.err.find("raised SOCKETS.CONNECTION_REFUSED"), std::string::npos) << got.err;
  EXPECT_EQ(got.exit_status, 1);
}

// An example server (chat_server, udp_echo_server) on a port of the system's choice, which
// it prints first: "listening on port N".
class example_server_process {
public:
  explicit example_server_process(const std::string& path) : program_(path, {"0"}) {
    // Waiting for the newline, not merely for some output, ensures that the port number is
    // complete before it is parsed.
    if (!program_.wait_for_output("\n")) {
      // An ASSERT macro cannot be used in a constructor because it returns a value, hence
      // ADD_FAILURE and a plain return. The port then stays 0.
      ADD_FAILURE() << path << " did not start; standard error:\n" << program_.err();
      return;
    }
    const std::string first = program_.out();
    const std::string prefix = "listening on port ";
    // rfind with position 0 tries a match at the very start and nowhere else, so it serves as a
    // "starts with" test.
    EXPECT_EQ(first.rfind(prefix, 0), 0U) << first;
    // atoi stops at the first character that is no digit: "listening on port 40123\n" gives 40123.
    port_ = std::atoi(first.c_str() + prefix.size());
  }
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] support::background_program& program() noexcept { return program_; }

private:
  support::background_program program_;
  int port_ = 0;
};

TEST(chat_example, sends_each_line_to_every_other_connected_client) {
  example_server_process server(chat_server);
  const std::vector<std::string> args{"127.0.0.1", std::to_string(server.port())};
  // With typed input the client's standard input stays open between calls of type(), until
  // end_input() closes it. A fixed input would reach its end before the other clients had spoken.
  const support::program_options typed{.typed_input = true};
  support::background_program a(chat_client, args, typed);
  support::background_program b(chat_client, args, typed);
  support::background_program c(chat_client, args, typed);
  // A line reaches the clients connected at that moment, so the typing must not start before the
  // server has counted all three.
  ASSERT_TRUE(server.program().wait_for_output("joined: 3 connected\n"));

  // Both receivers are waited for before the next client types. This fixes the order of the lines
  // in each output, which the exact comparisons at the end depend on.
  ASSERT_TRUE(a.type("hello from a\n"));
  ASSERT_TRUE(b.wait_for_output("hello from a\n"));
  ASSERT_TRUE(c.wait_for_output("hello from a\n"));
  ASSERT_TRUE(b.type("hi from b\n\n"));  // an empty line is a line too
  ASSERT_TRUE(a.wait_for_output("hi from b\n\n"));
  ASSERT_TRUE(c.wait_for_output("hi from b\n\n"));

  // A client that leaves ends once the server has closed its connection; the others chat on.
  a.end_input();
  ASSERT_TRUE(a.wait_for_exit());
  // The server must have noticed that a is gone before c types; otherwise the test would not show
  // that chatting goes on after a departure.
  ASSERT_TRUE(server.program().wait_for_output("left: 2 connected\n"));
  ASSERT_TRUE(c.type("still here\n"));
  ASSERT_TRUE(b.wait_for_output("still here\n"));
  b.end_input();
  c.end_input();
  ASSERT_TRUE(b.wait_for_exit());
  ASSERT_TRUE(c.wait_for_exit());
  ASSERT_TRUE(server.program().wait_for_output("left: 0 connected\n"));

  // Nobody got a line of their own, nor one twice.
  EXPECT_EQ(a.out(), "hi from b\n\n");
  // b lacks "hi from b", which it typed itself, and c likewise lacks "still here". Comparing the
  // whole output also catches a line delivered twice, which a search would miss.
  EXPECT_EQ(b.out(), "hello from a\nstill here\n");
  EXPECT_EQ(c.out(), "hello from a\nhi from b\n\n");
  for (support::background_program* client : {&a, &b, &c}) {
    EXPECT_EQ(client->exit_status(), 0);
    EXPECT_EQ(client->err(), "");
  }
  EXPECT_EQ(server.program().err(), "");  // a sanitizer's report would be here
}

TEST(chat_example, drops_a_client_whose_line_passes_the_bound_and_serves_the_others) {
  example_server_process server(chat_server);
  // Raw connections stand in for chat_client here, so that the test decides which bytes are sent
  // and sees exactly which ones come back.
  const int talker = support::connect_loopback(server.port());
  const int listener = support::connect_loopback(server.port());
  const int flooder = support::connect_loopback(server.port());
  ASSERT_TRUE(server.program().wait_for_output("joined: 3 connected\n"));
  ASSERT_TRUE(support::send_all(flooder, std::string(1001, 'x') + "\r\n"));
  // The drop is awaited before talker sends, so the next line is served by a server that has
  // already dealt with the long one.
  ASSERT_TRUE(server.program().wait_for_output("left: 2 connected\n"));
  EXPECT_EQ(support::read_until_close(flooder), "");  // closed, and nothing sent to it
  ASSERT_TRUE(support::send_all(talker, "after\r\n"));
  // Seven bytes are "after" with CR LF. They must be the first that listener gets: had any of the
  // long line been passed on, an x would stand here.
  EXPECT_EQ(support::read_exactly(listener, 7), "after\r\n");  // the long line never came
  for (const int fd : {talker, listener, flooder}) {
    support::close_fd(fd);
  }
  EXPECT_EQ(server.program().err(), "");
}

// iostream_echo against an echo peer on loopback that sends back every byte it receives
// (one byte a send when asked) until the client closes; or, when asked, closes once it has
// received the first bytes, without answering.
struct echo_behaviour {
  // Makes the client put each line together from many small receives.
  bool byte_by_byte = false;
  // Ends the connection after one receive, whatever it held, so that the client is left waiting
  // for its echo.
  bool close_before_answering = false;
};

// The listener and the result are declared before the peer thread, so they outlive it: locals are
// destroyed in reverse order. The lambda uses the listener and behaviour by reference.
support::run_result run_iostream_echo(std::string_view input, echo_behaviour behaviour = {}) {
  const support::raw_listener server;
  support::run_result got;
  const support::peer_thread peer([&] {
    const int fd = server.accept();
    char bytes[65536];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      // poll returns 0 after ten seconds of silence and -1 on an error. Either ends the loop, so a
      // client that hangs does not hold this thread forever.
      if (::poll(&ready, 1, 10000) != 1) {
        break;
      }
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      // A receive of 0 means the client has closed. In the other case the bytes are read first and
      // then dropped, because closing a TCP socket with unread data sends a reset, which the
      // client would see as a different error.
      if (n <= 0 || behaviour.close_before_answering) {
        break;  // an orderly close: what was sent has been read
      }
      const std::string_view received(bytes, static_cast<std::size_t>(n));
      for (std::size_t at = 0; at < received.size();) {
        // For "pieces\n" received whole this gives seven sends of one byte, or a single send of
        // all seven when not asked for pieces.
        const std::size_t piece = behaviour.byte_by_byte ? 1 : received.size();
        (void)support::send_all(fd, received.substr(at, piece));
        at += piece;
      }
    }
    support::close_fd(fd);
  });
  got = support::run_program(iostream_echo, {"127.0.0.1", std::to_string(server.port)}, input);
  return got;
}

TEST(iostream_example, prints_each_line_as_the_server_echoes_it) {
  const std::string long_line(70000, 'l');  // more than the stream's 64 KiB buffers
  struct case_row {
    const char* name;
    std::string input;
    echo_behaviour behaviour;
    std::string out;
  };
  // The first row ends without a newline: "three" still counts as the fourth line, after "one",
  // "two" and the empty one, and is printed with a newline. The last row shows that no input is a
  // success with a count of 0.
  const case_row cases[] = {
      {"lines", "one\ntwo\n\nthree", {}, "one\ntwo\n\nthree\n4 lines echoed\n"},
      {"a reply in one-byte pieces", "pieces\nagain\n", {.byte_by_byte = true},
       "pieces\nagain\n2 lines echoed\n"},
      {"a line longer than the buffers", long_line + "\nshort\n", {},
       long_line + "\nshort\n2 lines echoed\n"},
      {"no input", "", {}, "0 lines echoed\n"},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_iostream_echo(c.input, c.behaviour);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

TEST(iostream_example, reports_a_server_that_closes_before_answering) {
  const auto got = run_iostream_echo("anyone?\n", {.close_before_answering = true});
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("raised SOCKETS.CONNECTION_CLOSED"), std::string::npos) << got.err;
  EXPECT_EQ(got.exit_status, 1);
}

TEST(udp_example, the_server_answers_each_line_at_the_port_the_client_sent_it_from) {
  example_server_process server(udp_echo_server);
  // 600 bytes pass the limit of 512 named in the reply, yet fit easily in one datagram, so the
  // server does receive it and can say how long it was.
  const std::string long_line(600, 'x');
  const auto got = support::run_program(
      udp_client, {"127.0.0.1", std::to_string(server.port())},
      "one\n\nthree\n" + long_line + "\n");
  EXPECT_EQ(got.out, "one\n\nthree\nrequest too long: 600 bytes (at most 512)\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  // The server learned the client's endpoint from each datagram: one port for all four.
  ASSERT_TRUE(server.program().wait_for_output(" bytes from ", 4));
  const std::string out = server.program().out();
  // Skips the "listening on port N" line. The client's port is chosen by the system, so the test
  // has to take it from the server's own log.
  const std::size_t line_start = out.find('\n') + 1;  // the line of the first request
  const std::string first = out.substr(line_start, out.find('\n', line_start) - line_start);
  const std::string client = first.substr(first.find(" from ") + 6);
  EXPECT_EQ(out, "listening on port " + std::to_string(server.port()) + "\n3 bytes from " +
                     client + "\n0 bytes from " + client + "\n5 bytes from " + client +
                     "\n600 bytes from " + client + ", too long\n");
  EXPECT_EQ(client.rfind("127.0.0.1:", 0), 0U) << client;
  EXPECT_EQ(server.program().err(), "");
}

TEST(udp_example, the_server_answers_over_ipv6_too) {
  example_server_process server(udp_echo_server);
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval limit{10, 0};
  // UDP gives no sign of a lost reply. The ten-second limit turns one into a failed check instead
  // of a test that never ends.
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<std::uint16_t>(server.port()));
  // Sending from an unbound socket makes the system give it a port, which getsockname reads back
  // further down for the comparison with the server's log.
  EXPECT_EQ(::sendto(fd, "six", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 3);
  char answer[16];
  const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
  // A failed receive returns -1, which would become a huge length when converted. Raised to 0, it
  // gives an empty string and a plain mismatch.
  EXPECT_EQ(std::string(answer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "six");
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  support::close_fd(fd);
  ASSERT_TRUE(server.program().wait_for_output(" bytes from ", 1));
  EXPECT_NE(server.program().out().find(
                "3 bytes from [::1]:" + std::to_string(ntohs(local.sin6_port)) + "\n"),
            std::string::npos)
      << server.program().out();
}

// A raw UDP socket of the test's on 127.0.0.1, with receives that fail in time.
struct raw_udp {
  raw_udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind lets the system choose one. getsockname then writes the
    // chosen port into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(a.sin_port);
    const timeval limit{10, 0};
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  }
  ~raw_udp() { support::close_fd(fd); }
  // The destructor closes fd, so a copy would close the same number twice, by then perhaps another
  // socket's.
  raw_udp(const raw_udp&) = delete;
  raw_udp& operator=(const raw_udp&) = delete;
  // Receives one datagram; its sender into *from.
  std::string receive(sockaddr_in* from) const {
    char bytes[1024];
    socklen_t length = sizeof *from;
    const ssize_t n =
        ::recvfrom(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(from), &length);
    // A timeout gives a text that matches no expected datagram, so the caller's comparison fails
    // with a readable message.
    return n < 0 ? "(nothing received)" : std::string(bytes, static_cast<std::size_t>(n));
  }
  void send(std::string_view text, const sockaddr_in& to) const {
    EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(text.size()));
  }
  int fd = -1;
  int port = 0;
};

TEST(udp_example, the_client_passes_over_datagrams_from_others_than_the_server) {
  const raw_udp server;
  const raw_udp stranger;
  std::string request;
  support::run_result got;
  {
    const support::peer_thread peer([&] {
      sockaddr_in client{};
      // receive fills in the client's endpoint, which both sends need; neither socket could reach
      // the client before its question has come.
      request = server.receive(&client);
      stranger.send("not the answer", client);  // it comes first
      server.send("the answer", client);
    });
    got = support::run_program(udp_client, {"localhost", std::to_string(server.port)},
                               "question\n");
  }
  EXPECT_EQ(request, "question");
  EXPECT_EQ(got.out, "the answer\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
}

TEST(udp_example, the_client_reports_a_server_that_never_answers) {
  // The socket is bound but does not reply. With no socket on the port, the system would report it
  // as unreachable, and the client would see a refusal instead of silence.
  const raw_udp silent;
  const auto got =
      support::run_program(udp_client, {"127.0.0.1", std::to_string(silent.port)}, "hello?\n");
  sockaddr_in client{};
  // The client has already exited by now. Its datagram waited in this socket's buffer, and reading
  // it proves that the question was really sent.
  EXPECT_EQ(silent.receive(&client), "hello?");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nraised PROGRAM_ERROR : no answer within 2000 ms\n");
  EXPECT_EQ(got.exit_status, 1);
}

// timed_client against a raw server on loopback that reads the request line and answers
// as each case says; the limit is 100 ms.
TEST(timed_client_example, prints_the_answer_and_waits_up_to_three_limits_for_it) {
  struct case_row {
    const char* name;
    std::string first_part;  // sent at once
    std::string rest;        // sent once the client has said it is still waiting ("": never)
    std::string out;
    std::string err;
    int exit_status;
  };
  // The second row checks that "po" survives the timeout and is joined with "ng". In the third,
  // the first two timeouts are reported as waiting and the third one is raised, about 300 ms in
  // all.
  const case_row cases[] = {
      {"an answer at once", "pong\r\n", "", "pong\n", "", 0},
      {"an answer cut by a timeout", "po", "ng\r\n",
       "still waiting: Receive timed out after 100 ms\npong\n", "", 0},
      {"no answer", "", "",
       "still waiting: Receive timed out after 100 ms\n"
       "still waiting: Receive timed out after 100 ms\n",
       "\nraised SOCKETS.TIMEOUT_ERROR : Receive timed out after 100 ms\n", 1},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    const support::raw_listener server;
    // The client runs in the background because this thread plays the server: it has to accept and
    // answer while the client waits.
    support::background_program client(
        timed_client, {"127.0.0.1", std::to_string(server.port), "ping", "100"});
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(support::read_exactly(fd, 6), "ping\r\n");
    EXPECT_TRUE(support::send_all(fd, c.first_part));
    if (!c.rest.empty()) {
      // The message proves that a receive has timed out with the first part already sent. Sending
      // the rest sooner could let the client finish without any timeout.
      EXPECT_TRUE(client.wait_for_output("still waiting"));
      EXPECT_TRUE(support::send_all(fd, c.rest));
    }
    // The connection stays open until the client has exited. Closing it earlier would end the
    // silent case with a closed connection rather than with the third timeout.
    EXPECT_TRUE(client.wait_for_exit());
    support::close_fd(fd);
    // Linux may round a limit up to its clock tick; 100 ms is a whole number of ticks at
    // every usual rate.
    EXPECT_EQ(client.out(), c.out);
    EXPECT_EQ(client.err(), c.err);
    EXPECT_EQ(client.exit_status(), c.exit_status);
  }
}

TEST(timed_client_example, gives_up_on_a_full_listen_queue) {
  const support::full_listen_queue queue;
  // With room left in the queue the connection would be made, and the client would time out on its
  // receive instead of on the connect.
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const auto got =
      support::run_program(timed_client, {"127.0.0.1", std::to_string(queue.port()), "ping", "100"});
  EXPECT_EQ(got.out, "");
  const std::string p = std::to_string(queue.port());
  EXPECT_EQ(got.err, "\nraised SOCKETS.TIMEOUT_ERROR : Connect timed out after 100 ms: 127.0.0.1 port " +
                         p + ": 127.0.0.1:" + p + " timed out\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST(dual_stack_example, one_listener_serves_an_ipv4_and_an_ipv6_client_alike) {
  // Port 0 lets the system choose, and the server ends by itself after the two clients, which
  // wait_for_exit relies on below.
  support::background_program server(dual_stack_server, {"0", "2"});
  ASSERT_TRUE(server.wait_for_output("\n")) << server.err();
  const std::string first = server.out();
  const std::string prefix = "listening on [::]:";
  ASSERT_EQ(first.rfind(prefix, 0), 0U) << first;
  const int port = std::atoi(first.c_str() + prefix.size());
  // Both clients connect before either is read, in the order of this list. The server's log is
  // expected in that same order.
  const struct {
    const char* what;
    int fd;
    std::string peer;
  } clients[] = {
      {"IPv4", support::connect_loopback(port), "127.0.0.1:"},
      {"IPv6", support::connect_loopback6(port), "[::1]:"},
  };
  std::string expected_out = first;
  for (const auto& c : clients) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    const std::string peer = c.peer + std::to_string(support::local_port(c.fd));
    EXPECT_EQ(support::read_until_close(c.fd), "you are " + peer + "\r\n");
    support::close_fd(c.fd);
    expected_out += "client " + peer + "\n";
  }
  ASSERT_TRUE(server.wait_for_exit());
  EXPECT_EQ(server.exit_status(), 0);
  EXPECT_EQ(server.out(), expected_out);
  EXPECT_EQ(server.err(), "");
}

TEST(line_echo_example, serves_the_clients_written_for_it_over_either_family) {
  support::background_program server(line_echo_server, {"0", "2"});
  ASSERT_TRUE(server.wait_for_output("\n")) << server.err();
  const std::string prefix = "listening on port ";
  ASSERT_EQ(server.out().rfind(prefix, 0), 0U) << server.out();
  const std::string port = std::to_string(std::atoi(server.out().c_str() + prefix.size()));

  // The two client runs are the two connections after which this server exits, so adding or
  // removing a run means changing its second argument too.
  const auto echoed = support::run_program(iostream_echo, {"127.0.0.1", port}, "one\n\ntwo\n");
  EXPECT_EQ(echoed.out, "one\n\ntwo\n3 lines echoed\n");
  EXPECT_EQ(echoed.err, "");
  EXPECT_EQ(echoed.exit_status, 0);
  // The limit of 5000 ms is far above what an echo on loopback takes, so no "still waiting" line
  // should appear in the output.
  const auto timed = support::run_program(timed_client, {"::1", port, "ping", "5000"});
  EXPECT_EQ(timed.out, "ping\n");
  EXPECT_EQ(timed.err, "");
  EXPECT_EQ(timed.exit_status, 0);

  ASSERT_TRUE(server.wait_for_exit());
  EXPECT_EQ(server.exit_status(), 0);
  EXPECT_EQ(server.err(), "");
}

TEST(unix_echo_example, echoes_lines_over_a_socket_file_names_its_peer_and_removes_the_file) {
  // Declared before the server, so it is destroyed after it: the directory is still there while
  // the server runs.
  const scratch_directory dir;
  const std::string path = (dir.path() / "echo.sock").string();
  support::background_program server(unix_echo, {"serve", path});
  ASSERT_TRUE(server.wait_for_output("listening on " + path + "\n")) << server.err();
  struct stat status {};
  // lstat looks at the path itself and does not follow a symbolic link, so the mode is that of the
  // entry the server made.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  // The mask drops the file type bits. 0660 lets the owner and the group read and write, and
  // everyone else nothing.
  EXPECT_EQ(status.st_mode & 0777, 0660U);

  const auto first = support::run_program(unix_echo, {"send", path}, "hello\n\nworld\n");
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "hello\n\nworld\n");
  // "quit" is not echoed and makes the server exit, whereas the first client's end of input left
  // it running for this one.
  const auto last = support::run_program(unix_echo, {"send", path}, "bye\nquit\n");
  EXPECT_EQ(last.out, "bye\n");
  ASSERT_TRUE(server.wait_for_exit());
  EXPECT_EQ(server.exit_status(), 0) << server.err();
  EXPECT_EQ(support::count_lines(server.out(), "listening on " + path), 1U);
  EXPECT_NE(server.out().find("connection from pid "), std::string::npos) << server.out();
  // The server was started by this process and the client too, so the user it reports for its peer
  // must be the test's own.
  EXPECT_NE(server.out().find(" uid " + std::to_string(::geteuid()) + " gid "),
            std::string::npos);
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // removed by the owned listener
}

}  // namespace
