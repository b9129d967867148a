// Tests of the page fetcher: the real didovad binary against a scripted HTTP server on
// loopback, in a fresh working directory, with and without -v; and its body loop against a
// scripted socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "didovad.h"
#include "support/own_nginx.h"
#include "support/own_proxies.h"
#include "support/name_server.h"
#include "support/private_hosts.h"
#include "support/support.h"
#ifdef SOCKETS_TESTS_WITH_TLS
#include "sockets/owned.h"
#include "sockets/timeouts.h"
#include "sockets/tls.h"
#include "support/tls_material.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string accept_line =
    "Accept: jpg, pictures/gif, pics/jpg, pics/gif, image/x-xbitmap, pics/jpeg,Image/Pjpeg, "
    "Image/Png, */*";

// The only bytes didovad may send.
std::string request_for(const std::string& host) {
  return "GET / HTTP/2.0\r\nHost: " + host + "\r\n" + accept_line + "\r\n\r\n";
}

// A number right-aligned in 11 characters.
std::string field(std::size_t n) {
  const std::string digits = std::to_string(n);
  return std::string(11 - digits.size(), ' ') + digits;
}

// Standard output of a run against 127.0.0.1 that reads the header lines and then the
// body pieces of the given sizes.
std::string expected_out(const std::vector<std::string>& header, const std::vector<std::size_t>& pieces) {
  std::string out = "127.0.0.123";  // the trace of connect: the host, "2", "3"
  for (const std::string& line : header) {
    out += "\n" + line + "\n";
  }
  out += "\n\n";  // the header's closing empty line
  std::size_t total = 0;
  for (const std::size_t piece : pieces) {
    out += "We received " + field(piece) + " octects\n";
    total += piece;
  }
  return out + "Connection closed...\nTotal number of octects received : " + field(total) + "\n";
}

// Body bytes of every value, CR and LF among them.
std::string body(std::size_t n, unsigned seed = 0) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>((i * 7 + seed) % 256);
  }
  return bytes;
}

bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// What the scripted server sends: bytes, then (if given) a text to wait for on didovad's
// standard output, and a state to wait for, before going on.
struct reply_piece {
  std::string bytes;
  std::string then_wait_for{};
  std::function<bool()> then_wait_until{};
};

// How the scripted server ends the connection once the reply is sent: an orderly close,
// a reset, or none until didovad has exited by itself.
enum class ending { close, reset, hold };

struct outcome {
  std::string request;     // the bytes didovad sent before the reply
  std::string sent_later;  // anything it sent after them (must be nothing)
  std::string out;
  std::string err;
  int exit_status = -1;
  int signal = 0;
};

// The lines of text that start with prefix, and the rest.
std::pair<std::vector<std::string>, std::vector<std::string>> split_lines(
    const std::string& text, const std::string& prefix) {
  std::pair<std::vector<std::string>, std::vector<std::string>> parts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    (line.starts_with(prefix) ? parts.first : parts.second).push_back(line);
  }
  return parts;
}

// The sum of the piece sizes announced on "We received" lines, each checked for its
// layout.
std::size_t announced_total(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size(), 12U + 11U + 8U) << line;
    EXPECT_TRUE(line.ends_with(" octects")) << line;
    total += std::stoul(line.substr(12, 11));
  }
  return total;
}

class didovad_run : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "didovad_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }
  [[nodiscard]] std::string port() const { return std::to_string(listener_.port); }
  [[nodiscard]] std::vector<std::string> args() const {
    return {"127.0.0.1", port(), path("page.html")};
  }

  [[nodiscard]] std::string file(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << name << " does not exist";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  [[nodiscard]] std::uintmax_t file_size(const std::string& name) const {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(dir_ / name, error);
    return error ? 0 : size;
  }

  // Runs didovad and serves its one connection: reads the request, sends the reply
  // pieces, then ends as end says (after a close, reads whatever didovad still sends).
  // Pieces go out in slices with didovad's standard output taken in between, so that a
  // long body cannot stall it on a full pipe.
  outcome serve(const std::vector<std::string>& arguments, const std::vector<reply_piece>& reply,
                ending end = ending::close, const support::program_options& options = {}) {
    constexpr std::size_t slice = 16384;
    outcome result;
    support::program_options started = options;
    started.cwd = dir_.string();
    support::background_program program(support::program_path("didovad"), arguments, started);
    const int fd = listener_.accept();
    if (fd >= 0) {
      result.request = support::read_exactly(fd, request_for("127.0.0.1").size());
      for (const reply_piece& piece : reply) {
        for (std::size_t at = 0; at < piece.bytes.size(); at += slice) {
          EXPECT_TRUE(support::send_all(fd, std::string_view(piece.bytes).substr(at, slice)));
          (void)program.out();
        }
        if (!piece.then_wait_for.empty()) {
          EXPECT_TRUE(program.wait_for_output(piece.then_wait_for)) << program.out();
        }
        if (piece.then_wait_until) {
          EXPECT_TRUE(support::eventually([&] {
            (void)program.out();
            return piece.then_wait_until();
          }));
        }
      }
      if (end == ending::reset) {
        support::reset_close(fd);
      } else if (end == ending::hold) {
        EXPECT_TRUE(program.wait_for_exit()) << "didovad waits for more";
        support::close_fd(fd);
      } else {
        // Its exit is awaited first, taking in its standard output, which may be more
        // than a pipe holds; what it sent stays readable after.
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(program.wait_for_exit());
        result.sent_later = support::read_until_close(fd);
        support::close_fd(fd);
      }
    } else {
      ADD_FAILURE() << "didovad did not connect";
    }
    EXPECT_TRUE(program.wait_for_exit());
    result.out = program.out();
    result.err = program.err();
    result.exit_status = program.exit_status();
    result.signal = program.terminating_signal();
    return result;
  }

  [[nodiscard]] support::run_result run(const std::vector<std::string>& arguments) const {
    return support::run_program(support::program_path("didovad"), arguments, {}, 20s,
                                {.cwd = dir_.string()});
  }

  support::raw_listener listener_;

private:
  fs::path dir_;
};

TEST_F(didovad_run, prints_the_header_and_each_body_piece_and_copies_the_body_to_the_file) {
  const std::string first = body(1460);
  const std::string second = body(200, 3);
  const outcome got = serve(
      args(), {{"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + first,
                "We received        1460 octects\n"},
               {second, ""}});
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.sent_later, "");
  EXPECT_EQ(got.out,
            "127.0.0.123\n"
            "HTTP/1.0 200 OK\n"
            "\n"
            "Content-Type: text/html\n"
            "\n"
            "\n"
            "We received        1460 octects\n"
            "We received         200 octects\n"
            "Connection closed...\n"
            "Total number of octects received :        1660\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), first + second);
}

TEST_F(didovad_run, a_header_without_a_body_gives_a_total_of_0_and_an_empty_file) {
  const outcome got = serve(args(), {{"HTTP/1.0 204 No Content\r\n\r\n", ""}});
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.out, expected_out({"HTTP/1.0 204 No Content"}, {}));
  EXPECT_TRUE(got.out.ends_with("\nTotal number of octects received :           0\n"));
  EXPECT_EQ(got.out.find("We received"), std::string::npos);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), "");
}

TEST_F(didovad_run, body_pieces_are_at_most_4096_bytes_and_all_are_counted) {
  const std::string page = body(10000);
  const outcome got = serve(args(), {{"HTTP/1.0 200 OK\r\n\r\n" + page, ""}});
  std::istringstream lines(got.out);
  std::size_t total = 0;
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("We received ")) {
      ASSERT_EQ(line.size(), 12U + 11U + 8U) << line;
      ASSERT_TRUE(line.ends_with(" octects")) << line;
      const std::size_t piece = std::stoul(line.substr(12, 11));
      EXPECT_GE(piece, 1U);
      EXPECT_LE(piece, 4096U);
      total += piece;
      ++count;
    }
  }
  EXPECT_EQ(total, page.size());
  EXPECT_GE(count, 3U);
  EXPECT_TRUE(got.out.ends_with("Total number of octects received :       10000\n")) << got.out;
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), page);
}

TEST_F(didovad_run, header_lines_ended_by_lf_alone_read_like_cr_lf) {
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      {"CR LF", "HTTP/1.0 200 OK\r\nServer: test\r\n\r\n"},
      {"LF alone", "HTTP/1.0 200 OK\nServer: test\n\n"},
      {"mixed", "HTTP/1.0 200 OK\nServer: test\r\n\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const outcome got = serve(args(), {{row.header + "abc", ""}});
    EXPECT_EQ(got.out, expected_out({"HTTP/1.0 200 OK", "Server: test"}, {3}));
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(file("page.html"), "abc");
  }
}

TEST_F(didovad_run, a_header_line_over_1024_characters_is_printed_whole) {
  const std::string long_line = "X-Long: " + std::string(3000, 'v');
  const outcome got = serve(args(), {{"HTTP/1.0 200 OK\r\n" + long_line + "\r\n\r\nxy", ""}});
  EXPECT_EQ(got.out, expected_out({"HTTP/1.0 200 OK", long_line}, {2}));
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), "xy");
}

TEST_F(didovad_run, a_server_closing_in_the_middle_of_the_header_ends_with_the_report) {
  const outcome got = serve(args(), {{"HTTP/1.0 200 OK\r\nContent-Ty", ""}});
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.out, "127.0.0.123\nHTTP/1.0 200 OK\n");
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.CONNECTION_CLOSED : [a-z_]+\\.cpp:[0-9]+\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(file("page.html"), "");  // created before the header is read
}

// Only the server's orderly close ends the body well. A reset after 4 MiB of the 64 MiB
// announced is the receive error's report, once every byte received is in the file.
TEST_F(didovad_run, a_reset_in_the_middle_of_the_body_is_the_receive_error_after_the_bytes_so_far) {
  const std::string page = body(4 * 1024 * 1024);
  const outcome got = serve(
      args(), {{"HTTP/1.0 200 OK\r\nContent-Length: 67108864\r\n\r\n" + page, "",
                [&] { return file_size("page.html") == page.size(); }}},
      ending::reset);
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.err, "\nraised SOCKETS.SOCKET_ERROR : Receive error (errno is 104)\n");
  EXPECT_EQ(got.exit_status, 1);
  const auto [announced, others] = split_lines(got.out, "We received ");
  EXPECT_EQ(others, (std::vector<std::string>{"127.0.0.123", "HTTP/1.0 200 OK", "",
                                              "Content-Length: 67108864", "", ""}));
  EXPECT_EQ(announced_total(announced), page.size());
  EXPECT_EQ(got.out.find("Connection closed..."), std::string::npos);
  EXPECT_EQ(got.out.find("Total number"), std::string::npos);
  EXPECT_TRUE(file("page.html") == page) << file_size("page.html") << " bytes in the file";
}

// ---- -v (--verbose) --------------------------------------------------------------------

// The line of -v for an attempt on 127.0.0.1 at port that ended as outcome ("connected
// in" or "refused (errno 111) after"), as a pattern: the time is the machine's.
std::string attempt_pattern(const std::string& address, const std::string& port,
                            const std::string& outcome) {
  return "didovad: connecting to " + address + " port " + port + " \\.\\.\\. " + outcome +
         " [0-9]+\\.[0-9] ms\n";
}

// Wherever -v stands among the options, standard output and the request are those of the
// run without it; standard error has the attempt and the end.
TEST_F(didovad_run, verbose_tells_the_attempt_and_the_end_on_standard_error_and_nothing_else_changes) {
  const std::string first = body(1460);
  const std::string second = body(200, 3);
  const std::vector<reply_piece> reply = {
      {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + first,
       "We received        1460 octects\n"},
      {second, ""}};
  const outcome quiet = serve(args(), reply);
  const std::vector<std::string> endpoint = {"127.0.0.1", port(), path("page.html")};
  const std::vector<std::vector<std::string>> option_sets = {
      {"-v"}, {"--verbose"}, {"--timeout", "5", "-v"}, {"--max-time", "5", "--verbose", "--timeout", "5"}};
  for (std::vector<std::string> arguments : option_sets) {
    SCOPED_TRACE(arguments.back());
    arguments.insert(arguments.end(), endpoint.begin(), endpoint.end());
    const outcome got = serve(arguments, reply);
    EXPECT_EQ(got.request, quiet.request);
    EXPECT_EQ(got.sent_later, "");
    EXPECT_EQ(got.out, quiet.out);
    EXPECT_TRUE(matches(got.err,
                        (attempt_pattern("127.0.0.1", port(), "connected in") +
                         "didovad: done: 1660 bytes of body, the server closed the connection\n")
                            .c_str()))
        << got.err;
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(file("page.html"), first + second);
  }
  EXPECT_EQ(quiet.err, "");
}

TEST_F(didovad_run, verbose_tells_where_an_error_stopped_the_run_before_the_errors_report) {
  const std::string refused = std::to_string(support::refused_port());
  const support::run_result by_refusal = run({"-v", "127.0.0.1", refused, path("page.html")});
  EXPECT_EQ(by_refusal.out, "127.0.0.123");
  EXPECT_TRUE(matches(by_refusal.err,
                      (attempt_pattern("127.0.0.1", refused, "refused \\(errno 111\\) after") +
                       "didovad: stopped by an error in the connect\n"
                       "\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.(cpp|h):[0-9]+\n")
                          .c_str()))
      << by_refusal.err;
  EXPECT_EQ(by_refusal.exit_status, 1);

  const std::string page = body(3000);
  const outcome by_reset =
      serve({"-v", "127.0.0.1", port(), path("page.html")},
            {{"HTTP/1.0 200 OK\r\n\r\n" + page, "",
              [&] { return file_size("page.html") == page.size(); }}},
            ending::reset);
  EXPECT_TRUE(matches(by_reset.err,
                      (attempt_pattern("127.0.0.1", port(), "connected in") +
                       "didovad: stopped by an error in the body, after 3000 bytes of it\n"
                       "\nraised SOCKETS.SOCKET_ERROR : Receive error \\(errno is 104\\)\n")
                          .c_str()))
      << by_reset.err;
  EXPECT_EQ(by_reset.exit_status, 1);
}

// -v is taken out before the rest is read: a bad command line is refused as without it.
TEST_F(didovad_run, verbose_leaves_every_usage_error_as_it_is) {
  const struct {
    std::vector<std::string> quiet;
    std::vector<std::string> verbose;
  } cases[] = {
      {{"127.0.0.1", "x"}, {"-v", "127.0.0.1", "x"}},
      {{"127.0.0.1", "80", "page.html", "extra"}, {"--verbose", "127.0.0.1", "80", "page.html", "extra"}},
      {{"--timeout"}, {"-v", "--timeout"}},
      {{"--timeout", "1", "--timeout", "2"}, {"--timeout", "1", "-v", "--timeout", "2"}},
      {{"--max-time", "-1", "127.0.0.1"}, {"--max-time", "-1", "-v", "127.0.0.1"}},
      {{"--tls", "--ca-file"}, {"--tls", "-v", "--ca-file"}},
      {{"--ca-file", "ca.pem", "127.0.0.1"}, {"-v", "--ca-file", "ca.pem", "-v", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose.front() + " " + c.verbose.back());
    const support::run_result quiet = run(c.quiet);
    const support::run_result got = run(c.verbose);
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(got.out, quiet.out);
    EXPECT_EQ(got.err, quiet.err);
    EXPECT_EQ(got.exit_status, 1);
  }
  EXPECT_EQ(listener_.accept(0ms), -1);
}

TEST_F(didovad_run, a_failing_write_to_the_file_is_a_system_error_naming_it) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full to make writes fail";
  }
  const outcome got = serve({"127.0.0.1", port(), "/dev/full"},
                            {{"HTTP/1.0 200 OK\r\n\r\n" + body(1000), "We received"}});
  // The run ended at the failed write of the first piece, without the closing report.
  EXPECT_EQ(got.out, "127.0.0.123\nHTTP/1.0 200 OK\n\n\nWe received        1000 octects\n");
  EXPECT_EQ(got.err,
            "\nraised SYSTEM_ERROR : Unable to write output file /dev/full: No space left on "
            "device\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST_F(didovad_run, a_fifo_whose_reader_leaves_mid_body_is_a_failed_write_not_a_signal) {
  const std::string fifo = path("page.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without waiting, so that didovad's open for writing finds a reader at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> gone{false};
  // Reads the first piece (1000 bytes, or whatever came within 20 s), then leaves.
  std::thread leaving_reader([&] {
    std::size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (taken < 1000 && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{reader, POLLIN, 0};
      if (::poll(&entry, 1, 100) == 1) {
        char bytes[1000];
        const ssize_t n = ::read(reader, bytes, sizeof bytes - taken);
        taken += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
    }
    ::close(reader);
    gone = true;
  });
  const outcome got = serve(
      {"127.0.0.1", port(), fifo},
      {{"HTTP/1.0 200 OK\r\n\r\n" + body(1000), "", [&] { return gone.load(); }}, {body(1000)}});
  leaving_reader.join();
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.err,
            "\nraised SYSTEM_ERROR : Unable to write output file " + fifo + ": Broken pipe\n");
  EXPECT_EQ(got.exit_status, 1);
}

// Header lines are bounded (102400 characters, CRs not counted); the body is not.
TEST_F(didovad_run, a_header_line_over_102400_characters_ends_the_run_as_soon_as_it_passes) {
  const std::string longest = "X-Long: " + std::string(102400 - 8, 'v');
  const struct {
    const char* name;
    std::string header;
    ending end;
    std::string out;
    std::string err;
    int exit_status;
  } cases[] = {
      {"a line of 102400 characters is taken whole", "HTTP/1.0 200 OK\r\n" + longest + "\r\n\r\nxy",
       ending::close, expected_out({"HTTP/1.0 200 OK", longest}, {2}), "", 0},
      {"a line of 102400 characters and CRs is taken whole",
       "HTTP/1.0 200 OK\r\n" + longest + "\r\r\n\r\nxy", ending::close,
       expected_out({"HTTP/1.0 200 OK", longest}, {2}), "", 0},
      // The server sends nothing more and keeps the connection open: the run ends at the
      // character beyond the bound, without waiting for the line's end.
      {"one character more", "HTTP/1.0 200 OK\r\n" + longest + "v", ending::hold,
       "127.0.0.123\nHTTP/1.0 200 OK\n",
       "\nraised SOCKETS.LINE_TOO_LONG : line longer than 102400 characters\n", 1},
      {"the first line", std::string(102401, 'H'), ending::hold, "127.0.0.123",
       "\nraised SOCKETS.LINE_TOO_LONG : line longer than 102400 characters\n", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const outcome got = serve(args(), {{row.header}}, row.end);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
    EXPECT_EQ(got.exit_status, row.exit_status);
    EXPECT_EQ(file("page.html"), row.exit_status == 0 ? "xy" : "");
  }
}

// A server that sends one header line without end, for as long as didovad reads it:
// didovad stops reading at the bound and ends, so the server can send no more than the
// connection's buffers hold, far from its 64 MiB.
TEST_F(didovad_run, a_header_line_without_end_is_not_read_past_the_bound) {
  constexpr std::size_t most = 64 * 1024 * 1024;
  const std::string chunk(65536, 'v');
  std::size_t sent = 0;
  support::background_program program(support::program_path("didovad"), args(),
                                      {.cwd = path("")});
  const int fd = listener_.accept();
  ASSERT_GE(fd, 0) << "didovad did not connect";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (support::send_all(fd, "HTTP/1.0 200 OK\r\nX-Endless: ")) {
    // The send blocks only while didovad lets its buffers fill; its exit ends it.
    while (sent < most && std::chrono::steady_clock::now() < deadline &&
           support::send_all(fd, chunk)) {
      sent += chunk.size();
      (void)program.out();
    }
  }
  EXPECT_TRUE(program.wait_for_exit());
  support::close_fd(fd);
  EXPECT_LT(sent, most / 4) << "didovad went on reading the line";
  EXPECT_EQ(program.out(), "127.0.0.123\nHTTP/1.0 200 OK\n");
  EXPECT_EQ(program.err(), "\nraised SOCKETS.LINE_TOO_LONG : line longer than 102400 characters\n");
  EXPECT_EQ(program.exit_status(), 1);
}

// Started with a standard descriptor closed, didovad fills it with /dev/null first: its
// socket cannot take descriptor 0 or 1, so no console byte goes on the wire (the server
// sees the request alone) and the run ends as it should, not by SIGPIPE.
TEST_F(didovad_run, started_with_a_standard_descriptor_closed_it_keeps_the_console_off_the_wire) {
  const struct {
    const char* name;
    int (*before_exec)();
    bool out_seen;
  } cases[] = {
      {"standard output closed", [] { return ::close(STDOUT_FILENO) == 0 ? 0 : 1; }, false},
      {"standard input closed", [] { return ::close(STDIN_FILENO) == 0 ? 0 : 1; }, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string page = body(10000);
    const outcome got = serve(args(), {{"HTTP/1.0 200 OK\r\n\r\n" + page}}, ending::close,
                              {.before_exec = row.before_exec});
    EXPECT_EQ(got.request, request_for("127.0.0.1"));
    EXPECT_EQ(got.sent_later, "");
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    if (row.out_seen) {
      EXPECT_TRUE(got.out.ends_with("Total number of octects received :       10000\n")) << got.out;
    } else {
      EXPECT_EQ(got.out, "");
    }
    EXPECT_TRUE(file("page.html") == page) << file_size("page.html") << " bytes in the file";
  }
}

TEST_F(didovad_run, without_a_file_argument_the_page_goes_to_c_rapatrie_html_replaced_each_run) {
  const std::vector<std::string> host_and_port = {"127.0.0.1", port()};
  const outcome first = serve(host_and_port, {{"HTTP/1.0 200 OK\r\n\r\nthe first, longer body", ""}});
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(file("c:\\rapatrie.html"), "the first, longer body");
  const outcome second = serve(host_and_port, {{"HTTP/1.0 200 OK\r\n\r\nsecond", ""}});
  EXPECT_EQ(second.request, request_for("127.0.0.1"));
  EXPECT_EQ(second.out, expected_out({"HTTP/1.0 200 OK"}, {6}));
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(file("c:\\rapatrie.html"), "second");
  EXPECT_EQ(files(), std::vector<std::string>{"c:\\rapatrie.html"});
}

TEST_F(didovad_run, a_refused_connection_is_reported_after_the_whole_trace) {
  const support::run_result got =
      run({"127.0.0.1", std::to_string(support::refused_port()), path("page.html")});
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.cpp:[0-9]+\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_TRUE(files().empty());  // the file is created only after the request is sent
}

// A name whose every address refuses ends as a refused address does: connection_refused
// without a text of its own, after a "3" for each address tried.
TEST_F(didovad_run, a_name_whose_every_address_refuses_is_reported_as_a_refused_connection) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n");
  }
  const support::run_result got =
      run({"both.test", std::to_string(support::refused_port()), path("page.html")});
  EXPECT_EQ(got.out, "both.test233");
  EXPECT_TRUE(
      matches(got.err, "\nraised SOCKETS\\.CONNECTION_REFUSED : [a-z_]+\\.(cpp|h):[0-9]+\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_TRUE(files().empty());
}

// Runs didovad against a server of the test's own on listener (either family) and
// serves its one connection with a short page: the request it sent (as long as the one
// for request_host), and its output. options go before the host.
outcome fetch_from(const support::raw_listener& listener, const std::string& host,
                   const std::string& request_host, const std::string& cwd,
                   std::vector<std::string> options = {}) {
  outcome result;
  options.insert(options.end(), {host, std::to_string(listener.port), cwd + "/page.html"});
  support::background_program program(support::program_path("didovad"), options, {.cwd = cwd});
  const int fd = listener.accept();
  if (fd >= 0) {
    result.request = support::read_exactly(fd, request_for(request_host).size());
    EXPECT_TRUE(support::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nabc"));
    support::close_fd(fd);
  } else {
    ADD_FAILURE() << "didovad did not connect";
  }
  EXPECT_TRUE(program.wait_for_exit());
  result.out = program.out();
  result.err = program.err();
  result.exit_status = program.exit_status();
  return result;
}

// The output of a run whose trace is trace and whose page is fetch_from's.
std::string fetched_out(const std::string& trace) {
  return trace + expected_out({"HTTP/1.0 200 OK"}, {3}).substr(std::string("127.0.0.123").size());
}

TEST_F(didovad_run, fetches_over_ipv6_with_the_address_in_brackets_in_the_host_line) {
  const support::raw_listener six(support::raw_listener::ipv6_loopback{});
  const outcome got = fetch_from(six, "::1", "[::1]", path(""));
  EXPECT_EQ(got.request, request_for("[::1]"));
  EXPECT_EQ(got.out, fetched_out("::123"));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), "abc");
}

TEST_F(didovad_run, a_name_falls_back_from_its_refusing_ipv6_address_to_its_ipv4_one) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 six.test\n::1 both.test\n127.0.0.1 both.test\n");
  }
  const support::raw_listener six(support::raw_listener::ipv6_loopback{});
  const outcome by_six = fetch_from(six, "six.test", "six.test", path(""));
  EXPECT_EQ(by_six.request, request_for("six.test"));
  EXPECT_EQ(by_six.out, fetched_out("six.test23"));
  EXPECT_EQ(by_six.exit_status, 0);
  // ::1 first, where nothing listens on this port: a "3" for each address tried.
  const outcome by_both = fetch_from(listener_, "both.test", "both.test", path(""));
  EXPECT_EQ(by_both.request, request_for("both.test"));
  EXPECT_EQ(by_both.out, fetched_out("both.test233"));
  EXPECT_EQ(by_both.err, "");
  EXPECT_EQ(by_both.exit_status, 0);
}

TEST_F(didovad_run, verbose_tells_of_the_refused_ipv6_attempt_then_the_connected_ipv4_one) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n");
  }
  const outcome got = fetch_from(listener_, "both.test", "both.test", path(""), {"-v"});
  EXPECT_EQ(got.request, request_for("both.test"));
  EXPECT_EQ(got.out, fetched_out("both.test233"));
  EXPECT_TRUE(matches(got.err, (attempt_pattern("::1", port(), "refused \\(errno 111\\) after") +
                                attempt_pattern("127.0.0.1", port(), "connected in") +
                                "didovad: done: 3 bytes of body, the server closed the connection\n")
                                   .c_str()))
      << got.err;
  EXPECT_EQ(got.exit_status, 0);
}

// The port parser's own cases are in port_argument_test; these runs show that didovad
// reports its refusal, takes ports from 1, and refuses those above 65535 itself, and that
// it refuses a limit that is not a positive number of seconds.
TEST_F(didovad_run, a_bad_command_line_is_a_constraint_error_before_any_connection) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"127.0.0.1", "x"}, "port \"x\" is not an integer"},
      {{"127.0.0.1", "0"}, "port \"0\" is below 1"},
      {{"127.0.0.1", "70000"}, "port \"70000\" is above 65535"},
      {{"127.0.0.1", "65536"}, "port \"65536\" is above 65535"},
      {{"127.0.0.1", "80", "page.html", "extra"}, "usage: didovad [host [port [output-file]]]"},
      {{"--timeout"}, "usage: didovad [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--timeout", "0"}, "timeout \"0\" is not a positive number of seconds"},
      {{"--timeout", "nan", "127.0.0.1"}, "timeout \"nan\" is not a positive number of seconds"},
      {{"--timeout", "", "127.0.0.1"}, "timeout \"\" is not a positive number of seconds"},
      {{"--timeout", "1", "127.0.0.1", "80", "page.html", "extra"},
       "usage: didovad [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--tls", "--ca-file"},
       "usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--ca-file", "ca.pem", "127.0.0.1"},
       "--ca-file needs --tls; usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host "
       "[port [output-file]]]"},
      {{"--tls", "127.0.0.1", "80", "page.html", "extra"},
       "usage: didovad [host [port [output-file]]]"},
      {{"--tls", "--tls-cert", "client.pem", "127.0.0.1"},
       "--tls-cert and --tls-key go together; usage: didovad --tls [--ca-file FILE] [--timeout "
       "SECONDS] [host [port [output-file]]]"},
      {{"--tls-key", "client.key", "--tls-cert", "client.pem", "127.0.0.1"},
       "--tls-cert needs --tls; usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host "
       "[port [output-file]]]"},
      {{"--tls", "--tls-key"},
       "usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--max-time"},
       "usage: didovad [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]"},
      {{"--max-time", "-1", "127.0.0.1"}, "timeout \"-1\" is not a positive number of seconds"},
      {{"--max-time", "1", "--max-time", "2"},
       "usage: didovad [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]"},
      {{"--timeout", "1", "--timeout", "2"},
       "usage: didovad [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--timeout", "1", "--max-time", "2", "127.0.0.1", "80", "page.html", "extra"},
       "usage: didovad [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args.back());
    const support::run_result got = run(row.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + row.message + "\n");
    EXPECT_EQ(got.exit_status, 1);
  }
  EXPECT_EQ(listener_.accept(0ms), -1);
  EXPECT_TRUE(files().empty());
}

TEST_F(didovad_run, with_a_timeout_a_server_that_stays_silent_ends_it_with_the_report) {
  std::vector<std::string> arguments = {"--timeout", "0.2"};
  arguments.insert(arguments.end(), {"127.0.0.1", port(), path("page.html")});
  // The server takes the request, then sends nothing and keeps the connection open.
  const outcome got = serve(arguments, {}, ending::hold);
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.TIMEOUT_ERROR : Receive timed out after [0-9]+ ms\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
}

TEST_F(didovad_run, with_a_timeout_a_stalled_body_ends_it_after_the_pieces_before) {
  std::vector<std::string> arguments = {"--timeout", "0.2"};
  arguments.insert(arguments.end(), {"127.0.0.1", port(), path("page.html")});
  const outcome got =
      serve(arguments, {{"HTTP/1.0 200 OK\r\n\r\nbody", "We received"}}, ending::hold);
  EXPECT_TRUE(got.out.ends_with("\nWe received           4 octects\n")) << got.out;
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.TIMEOUT_ERROR : Receive timed out after [0-9]+ ms\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(file("page.html"), "body");
}

TEST_F(didovad_run, with_a_timeout_a_page_is_fetched_as_without_one) {
  std::vector<std::string> arguments = {"--timeout", "5"};
  arguments.insert(arguments.end(), {"127.0.0.1", port(), path("page.html")});
  const outcome got = serve(arguments, {{"HTTP/1.0 200 OK\r\n\r\nbody"}});
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_EQ(file("page.html"), "body");
}

TEST_F(didovad_run, with_a_maximum_time_a_server_that_stays_silent_ends_it_with_the_report) {
  std::vector<std::string> arguments = {"--max-time", "0.3", "--timeout", "30"};
  arguments.insert(arguments.end(), {"127.0.0.1", port(), path("page.html")});
  const outcome got = serve(arguments, {}, ending::hold);
  EXPECT_EQ(got.request, request_for("127.0.0.1"));
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_EQ(got.err, "\nraised SOCKETS.TIMEOUT_ERROR : Receive stopped at the deadline\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST_F(didovad_run, with_a_maximum_time_a_trickling_body_ends_it_with_the_bytes_so_far_in_the_file) {
  // One byte every 100 ms would hold the run for ever: each wait is far inside --timeout.
  support::background_program program(
      support::program_path("didovad"),
      {"--timeout", "5", "--max-time", "0.6", "127.0.0.1", port(), path("page.html")});
  const int fd = listener_.accept();
  ASSERT_GE(fd, 0);
  (void)support::read_exactly(fd, request_for("127.0.0.1").size());
  ASSERT_TRUE(support::send_all(fd, "HTTP/1.0 200 OK\r\n\r\n"));
  for (int i = 0; i < 200 && !program.wait_for_exit(100ms); ++i) {
    (void)::send(fd, "b", 1, MSG_NOSIGNAL);
  }
  ASSERT_TRUE(program.wait_for_exit());
  support::close_fd(fd);
  EXPECT_EQ(program.err(), "\nraised SOCKETS.TIMEOUT_ERROR : Receive stopped at the deadline\n");
  EXPECT_EQ(program.exit_status(), 1);
  // Every byte announced is in the file.
  const std::string body = file("page.html");
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(body, std::string(body.size(), 'b'));
  EXPECT_EQ(support::count_lines(program.out(), "We received           1 octects"), body.size());
}

TEST(didovad_connect, with_a_maximum_time_a_connect_into_a_full_listen_queue_gives_up) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const support::run_result got = support::run_program(
      support::program_path("didovad"),
      {"--max-time", "0.3", "127.0.0.1", std::to_string(queue.port()), "/dev/null"});
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_EQ(got.err, "\nraised SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST(didovad_connect, with_a_maximum_time_a_lookup_that_no_server_answers_gives_up) {
  if (!support::in_private_hosts() || !support::in_private_network()) {
    return support::rerun_in_private_hosts("127.0.0.1 localhost\n::1 localhost\n", 60s,
                                           support::name_server_options);
  }
  support::name_server server;
  ASSERT_EQ(server.error(), "");
  server.answer("silent.test", support::record_type::aaaa, support::never_answered());
  server.answer("silent.test", support::record_type::a, support::never_answered());
  // ThreadSanitizer waits a second at a program's exit for its other threads (the lookups
  // given up on among them): not here, where the exit's time is measured.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TSAN_OPTIONS=", 13) != 0) {
      environment.emplace_back(*entry);
    }
  }
  const char* tsan = std::getenv("TSAN_OPTIONS");
  environment.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") +
                        ":atexit_sleep_ms=0");
  support::program_options options;
  options.environment = std::move(environment);
  const auto start = std::chrono::steady_clock::now();
  const support::run_result got = support::run_program(
      support::program_path("didovad"), {"--max-time", "1", "silent.test", "80", "/dev/null"},
      {}, 20s, std::move(options));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.out, "silent.test");
  EXPECT_EQ(got.err,
            "\nraised SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline: silent.test port "
            "80: IPv6 lookup timed out; IPv4 lookup timed out\n");
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_LT(took, 1500ms) << "the lookup is bounded by the maximum time";
  EXPECT_GE(server.questions(), 2U) << "both questions asked";
}

TEST(didovad_connect, with_a_timeout_a_connect_into_a_full_listen_queue_gives_up) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const support::run_result got = support::run_program(
      support::program_path("didovad"),
      {"--timeout", "0.2", "127.0.0.1", std::to_string(queue.port()), "/dev/null"});
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_EQ(got.err, "\nraised SOCKETS.TIMEOUT_ERROR : Connect timed out after 200 ms\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST_F(didovad_run, a_file_that_cannot_be_created_is_a_system_error_naming_it) {
  // The listener is never served: the connection waits in its queue, which is enough for
  // the request to be sent.
  const std::string missing = path("no such directory/page.html");
  const support::run_result got = run({"127.0.0.1", port(), missing});
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_EQ(got.err, "\nraised SYSTEM_ERROR : Unable to create output file " + missing +
                         ": No such file or directory\n");
  EXPECT_EQ(got.exit_status, 1);
}

// ---- The body loop and the 64-bit total ---------------------------------------------

// A scripted server whose pieces are followed by a receive that raises, in place of the
// orderly close.
class failing_socket : public support::scripted_socket {
public:
  failing_socket(std::vector<std::string> script, std::function<void()> raise)
      : scripted_socket(std::move(script)), raise_(std::move(raise)) {}
  sockets::stream_element_count receive(std::span<sockets::stream_element> into) override {
    if (receive_sizes.size() >= pieces.size()) {
      receive_sizes.push_back(into.size());
      raise_();
    }
    return scripted_socket::receive(into);
  }

private:
  std::function<void()> raise_;
};

// What a temporary file holds, read from its start.
std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string written(100, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file));
  return written;
}

// A total started through the API near the 32-bit bound shows that nothing stops there:
// a real body past 2 GiB takes too long over loopback for the suite.
TEST(didovad_body, the_total_counts_past_2147483647_and_every_piece_is_written) {
  constexpr std::int64_t largest32 = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    std::int64_t start;
  } cases[] = {
      {"from 0", 0},
      {"reaching 2147483647 with the first piece", largest32 - 3},
      {"passing 2147483647 with the second piece", largest32 - 5},
      {"passing 2147483647 with the first piece", largest32 - 2},
      {"passing 4294967295", 4294967290},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    support::scripted_socket sock({"abc", "defgh", "ij"});
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::ostringstream out;
    EXPECT_EQ(didovad::copy_body(sock, file, "page.html", out, row.start), row.start + 10);
    EXPECT_EQ(out.str(),
              "We received           3 octects\nWe received           5 octects\n"
              "We received           2 octects\n");
    EXPECT_EQ(contents(file), "abcdefghij");
    std::fclose(file);
  }
}

TEST(didovad_body, the_total_is_right_aligned_in_11_characters_and_wider_past_them) {
  const struct {
    std::int64_t total;
    std::string line;
  } cases[] = {
      {0, "          0"},
      {1660, "       1660"},
      {2147483647, " 2147483647"},
      {2147483648, " 2147483648"},
      {99999999999, "99999999999"},
      {100000000000, "100000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.total);
    EXPECT_EQ(didovad::closing_report(row.total),
              "Connection closed...\nTotal number of octects received : " + row.line + "\n");
  }
}

// Only connection_closed ends the loop well; every other error reaches the caller, once
// the pieces before it are announced and written.
TEST(didovad_body, every_error_but_the_orderly_close_passes_through_after_the_pieces_before_it) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string report;
  } cases[] = {
      {"a reset", [] { throw sockets::socket_error("Receive error (errno is 104)"); },
       "\nraised SOCKETS.SOCKET_ERROR : Receive error (errno is 104)\n"},
      {"storage exhausted", [] { throw std::bad_alloc(); },
       "\nraised STORAGE_ERROR : std::bad_alloc\n"},
      {"a system error", [] { throw std::system_error(EIO, std::generic_category(), "read"); },
       "\nraised SYSTEM_ERROR : read: Input/output error\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    failing_socket sock({"abc", "defgh"}, row.raise);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::ostringstream out;
    std::string report = "(nothing raised)";
    try {
      (void)didovad::copy_body(sock, file, "page.html", out, 0);
    } catch (...) {
      report = sockets::escaped_error_report(std::current_exception());
    }
    EXPECT_EQ(report, row.report);
    EXPECT_EQ(out.str(), "We received           3 octects\nWe received           5 octects\n");
    EXPECT_EQ(contents(file), "abcdefgh");
    std::fclose(file);
  }
}

TEST(didovad_body, a_total_past_the_64_bit_bound_is_refused_before_the_piece_is_written) {
  support::scripted_socket sock({"abc"});
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::ostringstream out;
  EXPECT_EQ(support::message_of<sockets::constraint_error>([&] {
              (void)didovad::copy_body(sock, file, "page.html", out,
                                       std::numeric_limits<std::int64_t>::max() - 2);
            }),
            "total of octects received past 9223372036854775807");
  EXPECT_EQ(contents(file), "");
  std::fclose(file);
}


// ---- Through a proxy -----------------------------------------------------------------

// This process's environment without the proxy variables, then with the entries given.
std::vector<std::string> environment_with_proxy(const std::vector<std::string>& given) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    std::string lower_name = name;
    for (char& c : lower_name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!lower_name.ends_with("_proxy")) {
      entries.emplace_back(text);
    }
  }
  entries.insert(entries.end(), given.begin(), given.end());
  return entries;
}

// Through microsocks (socks5h, socks5) and tinyproxy (HTTP CONNECT), given by --proxy or
// taken from the environment by --proxy-from-env, didovad keeps the file a direct fetch
// keeps; -v names the proxy.
TEST_F(didovad_run, through_each_kind_of_proxy_it_keeps_what_a_direct_fetch_keeps) {
  if (!fs::exists(support::nginx_binary)) {
    GTEST_SKIP() << support::nginx_binary << " is not there (Debian package nginx)";
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", body(100000, 7)}, {"not_found.html", "none\n"}};
  support::own_nginx nginx(files);
  const support::own_microsocks socks;
  const support::own_tinyproxy http;
  const std::string nginx_port = std::to_string(nginx.port());
  const support::run_result direct = run({"127.0.0.1", nginx_port, path("direct.html")});
  ASSERT_EQ(direct.exit_status, 0) << direct.err;
  const std::string socks_url = "socks5h://127.0.0.1:" + std::to_string(socks.port());
  const std::string http_url = "http://127.0.0.1:" + std::to_string(http.port());
  struct row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string proxy_shown;
  };
  const row rows[] = {
      {"socks5h", {"--proxy", socks_url, "-v"}, {}, socks_url},
      {"socks5", {"-v", "--proxy", "socks5" + socks_url.substr(7)}, {},
       "socks5" + socks_url.substr(7)},
      {"http", {"-v", "--proxy", http_url}, {}, http_url},
      {"socks5h from ALL_PROXY", {"--proxy-from-env", "-v"}, {"ALL_PROXY=" + socks_url},
       socks_url},
      {"http from http_proxy", {"--proxy-from-env", "-v"}, {"http_proxy=" + http_url},
       http_url},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    std::vector<std::string> args = each.args;
    args.insert(args.end(), {"127.0.0.1", nginx_port, path("proxied.html")});
    const support::run_result got =
        support::run_program(support::program_path("didovad"), args, {}, 20s,
                             {.cwd = path(""),
                              .environment = environment_with_proxy(each.environment)});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_NE(got.err.find("didovad: through the proxy " + each.proxy_shown + "\n"),
              std::string::npos)
        << got.err;
    EXPECT_NE(got.err.find("didovad: proxy tunnel to 127.0.0.1 port " + nginx_port + " made in "),
              std::string::npos)
        << got.err;
    EXPECT_TRUE(file("proxied.html") == file("direct.html"));
  }
  // NO_PROXY exempts the host: the fetch is direct, and -v names no proxy.
  const support::run_result exempt = support::run_program(
      support::program_path("didovad"),
      {"-v", "--proxy-from-env", "127.0.0.1", nginx_port, path("exempt.html")}, {}, 20s,
      {.cwd = path(""), .environment = environment_with_proxy({"ALL_PROXY=" + socks_url,
                                                                 "NO_PROXY=127.0.0.1"})});
  EXPECT_EQ(exempt.exit_status, 0) << exempt.err;
  EXPECT_EQ(exempt.err.find("proxy"), std::string::npos) << exempt.err;
  EXPECT_TRUE(file("exempt.html") == file("direct.html"));
}

TEST_F(didovad_run, a_wrong_proxy_password_exits_1_naming_the_refused_authentication) {
  const support::own_microsocks socks({"alice", "s3cret"});
  const support::own_tinyproxy http({"alice", "s3cret"});
  for (const std::string& scheme : {std::string("socks5"), std::string("http")}) {
    SCOPED_TRACE(scheme);
    const int proxy_port = scheme == "http" ? http.port() : socks.port();
    const support::run_result got =
        run({"--proxy", scheme + "://alice:wrong-one@127.0.0.1:" + std::to_string(proxy_port),
             "127.0.0.1", port(), path("page.html")});
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_NE(got.err.find("refused the authentication of user alice"), std::string::npos)
        << got.err;
    EXPECT_EQ(got.err.find("wrong-one"), std::string::npos) << got.err;
  }
}

// A proxy that takes the connection and never answers: --max-time ends the run at its
// deadline. (The bound leaves room for a loaded machine; the deadline is 1 s.)
TEST_F(didovad_run, a_proxy_that_never_answers_ends_at_max_time) {
  const auto started = std::chrono::steady_clock::now();
  const support::run_result got =
      run({"--proxy", "socks5://127.0.0.1:" + port(), "--max-time", "1", "127.0.0.1", "80",
           path("page.html")});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(got.err.find("SOCKETS.TIMEOUT_ERROR : Connect through SOCKS5 proxy "
                         "socks5://127.0.0.1:" + port() +
                         " stopped at the deadline: 127.0.0.1 port 80"),
            std::string::npos)
      << got.err;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

TEST_F(didovad_run, a_bad_proxy_url_is_refused_before_any_connect) {
  const support::run_result got =
      run({"--proxy", "ftp://127.0.0.1:" + port(), "127.0.0.1", port()});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : proxy URL ftp://127.0.0.1:" + port() +
                         ": unknown scheme (socks5, socks5h or http)\n");
  EXPECT_EQ(listener_.accept(0ms), -1);
}

}  // namespace

#ifdef SOCKETS_TESTS_WITH_TLS
namespace {

// ---- Over TLS ------------------------------------------------------------------------

// How the test's TLS server ends the reply: with close_notify, or with a plain TCP close.
enum class tls_ending { close_notify, tcp_close };

struct tls_outcome {
  std::string request;  // what the server read, empty when its handshake failed
  std::string server_error;
  std::string out;
  std::string err;
  int exit_status = -1;
};

// Runs didovad with arguments and serves its connection over TLS with the test server
// certificate: reads the request's lines, sends reply, then ends as ending says.
tls_outcome serve_tls(const support::raw_listener& listener, const std::string& cwd,
                      const std::vector<std::string>& arguments, const std::string& reply,
                      tls_ending ending, bool requires_client_certificate = false,
                      std::optional<std::vector<std::string>> environment = std::nullopt) {
  const support::tls_material& f = support::tls_files();
  const sockets::tls::server_context context(sockets::tls::server_config{
      .certificate_chain_file = f.server_cert,
      .private_key_file = f.server_key,
      .require_client_certificate = requires_client_certificate,
      .ca_files = {f.ca}});
  tls_outcome result;
  support::background_program program(support::program_path("didovad"), arguments,
                                      {.cwd = cwd, .environment = std::move(environment)});
  const int fd = listener.accept();
  if (fd >= 0) {
    sockets::owned_socket accepted;
    static_cast<sockets::socket_fd&>(accepted) = support::adopt(fd);
    sockets::set_receive_timeout(accepted, 10s);
    try {
      sockets::tls::tls_socket server(context, std::move(accepted), 10s);
      for (std::string line = "-"; !line.empty();) {
        line = sockets::get_line(server);
        result.request += line + "\r\n";
      }
      sockets::put(server, reply);
      if (ending == tls_ending::tcp_close) {
        server.socket_fd::shutdown(sockets::shutdown_type::both);
      }
    } catch (const std::exception& e) {
      result.server_error = e.what();
    }
  } else {
    ADD_FAILURE() << "didovad did not connect";
  }
  EXPECT_TRUE(program.wait_for_exit());
  result.out = program.out();
  result.err = program.err();
  result.exit_status = program.exit_status();
  return result;
}

TEST_F(didovad_run, over_tls_the_output_is_that_of_a_plain_fetch_and_a_cut_body_is_a_failure) {
  const std::string ca = support::tls_files().ca;
  const std::vector<std::string> arguments = {"--tls", "--ca-file", ca, "127.0.0.1", port(),
                                              path("page.html")};
  const tls_outcome whole = serve_tls(listener_, path(""), arguments,
                                      "HTTP/1.0 200 OK\r\n\r\nabc", tls_ending::close_notify);
  EXPECT_EQ(whole.request, request_for("127.0.0.1"));
  EXPECT_EQ(whole.out, fetched_out("127.0.0.123"));
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(whole.exit_status, 0);
  EXPECT_EQ(file("page.html"), "abc");

  const tls_outcome cut = serve_tls(listener_, path(""), arguments,
                                    "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
                                    tls_ending::tcp_close);
  EXPECT_EQ(cut.err,
            "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: the peer closed the connection "
            "without close_notify (unexpected eof while reading)\n");
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(cut.out.find("Connection closed..."), std::string::npos) << cut.out;
  EXPECT_EQ(file("page.html"), "half");
}

TEST_F(didovad_run, over_tls_verbose_tells_what_the_handshake_agreed_and_the_close_notify_end) {
  const std::string ca = support::tls_files().ca;
  const std::vector<std::string> endpoint = {"127.0.0.1", port(), path("page.html")};
  std::vector<std::string> quiet_arguments = {"--tls", "--ca-file", ca};
  quiet_arguments.insert(quiet_arguments.end(), endpoint.begin(), endpoint.end());
  std::vector<std::string> arguments = {"--tls", "-v", "--ca-file", ca};
  arguments.insert(arguments.end(), endpoint.begin(), endpoint.end());
  const tls_outcome quiet = serve_tls(listener_, path(""), quiet_arguments,
                                      "HTTP/1.0 200 OK\r\n\r\nabc", tls_ending::close_notify);
  const tls_outcome got = serve_tls(listener_, path(""), arguments, "HTTP/1.0 200 OK\r\n\r\nabc",
                                    tls_ending::close_notify);
  EXPECT_EQ(got.request, quiet.request);
  EXPECT_EQ(got.out, quiet.out);
  EXPECT_EQ(got.out, fetched_out("127.0.0.123"));
  EXPECT_TRUE(matches(
      got.err,
      (attempt_pattern("127.0.0.1", port(), "connected in") +
       "didovad: TLS handshake done in [0-9]+\\.[0-9] ms: TLSv1\\.3, cipher TLS_[A-Z0-9_]+, new "
       "session, verified 127\\.0\\.0\\.1\n"
       "didovad: done: 3 bytes of body, the server closed the connection \\(close_notify\\)\n")
          .c_str()))
      << got.err;
  EXPECT_EQ(got.exit_status, 0);

  // A failed verification: the attempt, then where the run stopped, then the error.
  const tls_outcome refused = serve_tls(listener_, path(""), {"-v", "--tls", "127.0.0.1", port(), path("page.html")},
                                        "HTTP/1.0 200 OK\r\n\r\nabc", tls_ending::close_notify);
  EXPECT_EQ(refused.request, "");
  EXPECT_EQ(refused.out, "127.0.0.123");
  EXPECT_TRUE(matches(refused.err, (attempt_pattern("127.0.0.1", port(), "connected in") +
                                    "didovad: stopped by an error in the TLS handshake\n"
                                    "\nraised SOCKETS\\.TLS\\.TLS_ERROR : TLS handshake: .*\n")
                                       .c_str()))
      << refused.err;
}

// A server that requires a client certificate of its CA gets the request of a didovad
// that presents one; one without a certificate, or with one of another CA, is refused,
// and didovad ends with the server's alert, met by the receive of the reply.
TEST_F(didovad_run, over_tls_it_presents_its_client_certificate_to_a_server_that_requires_one) {
  const support::tls_material& f = support::tls_files();
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* err;  // empty: fetched
    const char* or_err = "";  // the reset that may come before the alert is read
  } rows[] = {
      {"a certificate of the CA", {"--tls-cert", f.client_cert, "--tls-key", f.client_key}, ""},
      {"no certificate", {},
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: tlsv13 alert certificate required\n",
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: Connection reset by peer (errno is 104)\n"},
      {"a certificate of another CA",
       {"--tls-key", f.other_client_key, "--tls-cert", f.other_client_cert},
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: tlsv1 alert unknown ca\n",
       "\nraised SOCKETS.TLS.TLS_ERROR : TLS receive: Connection reset by peer (errno is 104)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {"--tls", "--ca-file", f.ca};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.insert(arguments.end(), {"127.0.0.1", port(), path("page.html")});
    const tls_outcome got = serve_tls(listener_, path(""), arguments, "HTTP/1.0 200 OK\r\n\r\nabc",
                                      tls_ending::close_notify, true);
    if (*row.err == '\0') {
      EXPECT_EQ(got.server_error, "");
      EXPECT_EQ(got.request, request_for("127.0.0.1"));
      EXPECT_EQ(got.out, fetched_out("127.0.0.123"));
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.exit_status, 0);
      EXPECT_EQ(file("page.html"), "abc");
      continue;
    }
    EXPECT_EQ(got.request, "");
    EXPECT_NE(got.server_error, "");
    // The request may also meet the server's reset on its way out, when the alert and the
    // close came before it: then the send ends it, as a closed connection.
    const bool closed_at_the_send =
        matches(got.err, "\nraised SOCKETS\\.CONNECTION_CLOSED : socket\\.cpp:[0-9]+\n");
    if (got.err != row.or_err && !closed_at_the_send) {
      EXPECT_EQ(got.err, row.err);
    }
    EXPECT_EQ(got.exit_status, 1);
  }
}

TEST_F(didovad_run, over_tls_a_server_it_cannot_verify_gets_no_request) {
  // No --ca-file: the system's CAs, which do not know the test's CA.
  const tls_outcome got = serve_tls(listener_, path(""), {"--tls", "127.0.0.1", port(), path("page.html")},
                                    "HTTP/1.0 200 OK\r\n\r\nabc", tls_ending::close_notify);
  EXPECT_EQ(got.request, "");
  EXPECT_NE(got.server_error, "");
  EXPECT_EQ(got.out, "127.0.0.123");
  EXPECT_EQ(got.err,
            "\nraised SOCKETS.TLS.TLS_ERROR : TLS handshake: certificate verify failed: unable "
            "to get local issuer certificate (checking \"127.0.0.1\")\n");
  EXPECT_EQ(got.exit_status, 1);
}

// nginx answers the request's "HTTP/2.0" with 505 and a page of its own: whatever it
// serves, a fetch over TLS prints and keeps what a plain fetch from an nginx with the same
// files does (the Date line aside).
TEST_F(didovad_run, over_tls_it_prints_and_keeps_what_a_plain_fetch_from_nginx_does) {
  if (!fs::exists(support::nginx_binary)) {
    GTEST_SKIP() << support::nginx_binary << " is not there (Debian package nginx)";
  }
  const support::tls_material& f = support::tls_files();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", body(100000, 5)}, {"not_found.html", "none\n"}};
  support::own_nginx plain(files);
  support::own_nginx secured(files, {f.server_cert, f.server_key});
  const support::run_result by_plain =
      run({"127.0.0.1", std::to_string(plain.port()), path("plain.html")});
  const support::run_result by_tls = run({"--tls", "--ca-file", f.ca, "127.0.0.1",
                                          std::to_string(secured.port()), path("tls.html")});
  const auto without_date = [](const std::string& out) {
    return std::regex_replace(out, std::regex("\nDate: [^\n]*\n"), "\nDate: -\n");
  };
  EXPECT_EQ(by_tls.err, "");
  EXPECT_EQ(by_tls.exit_status, 0);
  EXPECT_EQ(by_plain.exit_status, 0);
  EXPECT_TRUE(by_tls.out.starts_with("127.0.0.123\nHTTP/1.1 ")) << by_tls.out;
  EXPECT_EQ(without_date(by_tls.out), without_date(by_plain.out));
  EXPECT_GT(file_size("tls.html"), 0U);
  EXPECT_TRUE(file("tls.html") == file("plain.html"));
}

// ---- Key logs ------------------------------------------------------------------------

// This process's environment with SSLKEYLOGFILE set to file (or taken out when it is
// empty), for a program started with it.
std::vector<std::string> environment_with_key_log(const std::string& file) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("SSLKEYLOGFILE=")) {
      entries.emplace_back(*entry);
    }
  }
  if (!file.empty()) {
    entries.push_back("SSLKEYLOGFILE=" + file);
  }
  return entries;
}

// The number of lines of the file at path (0 when it does not exist).
std::size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
  }
  return n;
}

// A key log is written when an option asks for one, and only then: --tls-keylog FILE, or
// with --tls-keylog-from-env the file SSLKEYLOGFILE names; SSLKEYLOGFILE alone is never read.
TEST_F(didovad_run, over_tls_a_key_log_is_written_where_an_option_says_and_nowhere_else) {
  const std::string ca = support::tls_files().ca;
  const std::string named = path("named.keys");
  const std::string from_env = path("env.keys");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string environment_file;
    std::string written;  // the file that holds the log; empty: none anywhere
  } rows[] = {
      {"--tls-keylog FILE", {"--tls-keylog", named}, from_env, named},
      {"--tls-keylog-from-env", {"--tls-keylog-from-env"}, from_env, from_env},
      {"SSLKEYLOGFILE without the option", {}, from_env, ""},
      {"--tls-keylog-from-env without SSLKEYLOGFILE", {"--tls-keylog-from-env"}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove(named, ignored);
    fs::remove(from_env, ignored);
    std::vector<std::string> arguments = {"--tls", "--ca-file", ca};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    for (const std::string& a : args()) {
      arguments.push_back(a);
    }
    const tls_outcome got = serve_tls(listener_, path(""), arguments, "HTTP/1.0 200 OK\r\n\r\nabc",
                                      tls_ending::close_notify, false,
                                      environment_with_key_log(row.environment_file));
    EXPECT_EQ(got.exit_status, 0) << got.err;
    for (const std::string& file : {named, from_env}) {
      if (file == row.written) {
        // The five secrets of a TLS 1.3 handshake, in a file of the user's alone.
        EXPECT_EQ(lines_in(file), 5u);
        struct ::stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
      } else {
        EXPECT_FALSE(fs::exists(file)) << file;
      }
    }
  }
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } refused[] = {
      {{"--tls-keylog", named, "127.0.0.1"},
       "--tls-keylog needs --tls; usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] "
       "[host [port [output-file]]]"},
      {{"--tls", "--tls-keylog", named, "--tls-keylog-from-env", "127.0.0.1"},
       "usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host [port [output-file]]]"},
      {{"--tls", "--tls-keylog"},
       "usage: didovad --tls [--ca-file FILE] [--timeout SECONDS] [host [port [output-file]]]"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.error);
    const auto got = support::run_program(support::program_path("didovad"), row.arguments);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + row.error + "\n");
  }
}

// The proof that a key log is one: tshark captures a fetch on the loopback (only the
// test's port), and with the key log reads the request line in the clear, which without
// it it cannot.
TEST_F(didovad_run, over_tls_tshark_decrypts_a_capture_of_the_fetch_with_the_key_log) {
  const char* tshark = "/usr/bin/tshark";
  if (::access(tshark, X_OK) != 0) {
    GTEST_SKIP() << "no tshark (Debian package tshark)";
  }
  const std::string capture = path("fetch.pcapng");
  const std::string keys = path("fetch.keys");
  // -P -l: each packet told on standard output once it is in the file, so that the test
  // knows when the capture has begun and when the whole fetch is in.
  support::background_program capturing(
      tshark, {"-i", "lo", "-f", "port " + port(), "-w", capture, "-P", "-l"});
  // The capture has begun once it holds a datagram sent to the test's port (where nothing
  // listens for one): "Capturing on" comes before the filter is in place.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listener_.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool started = support::eventually([&] {
    if (capturing.wait_for_exit(0ms)) {
      return true;
    }
    (void)::sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return capturing.out().find("UDP") != std::string::npos;
  }, 20s);
  support::close_fd(probe);
  if (!started || capturing.out().find("UDP") == std::string::npos) {
    GTEST_SKIP() << "tshark cannot capture on lo here: " << capturing.err();
  }
  const tls_outcome got = serve_tls(
      listener_, path(""),
      {"--tls", "--ca-file", support::tls_files().ca, "--tls-keylog", keys, "127.0.0.1", port(),
       path("page.html")},
      "HTTP/1.0 200 OK\r\n\r\nabc", tls_ending::close_notify);
  ASSERT_EQ(got.exit_status, 0) << got.err;
  // The kernel hands captured packets over in blocks: the capture stops once the end of
  // the connection is in the file (both ends' FIN, or a reset of the server's close).
  const auto ended = [&] {
    const std::string told = capturing.out();
    std::size_t fins = 0;
    for (auto at = told.find("[FIN"); at != std::string::npos; at = told.find("[FIN", at + 1)) {
      ++fins;
    }
    return fins >= 2 || told.find("[RST") != std::string::npos;
  };
  EXPECT_TRUE(support::eventually(ended, 20s)) << capturing.out();
  capturing.signal(SIGINT);
  ASSERT_TRUE(capturing.wait_for_exit(20s)) << capturing.err();
  const auto read_stream = [&](const std::vector<std::string>& options) {
    // The test's port is no TLS port tshark knows: told to read it as TLS.
    std::vector<std::string> arguments = {"-r", capture, "-d", "tcp.port==" + port() + ",tls"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-q", "-z", "follow,tls,ascii,0"});
    const auto read = support::run_program(tshark, arguments, "", 60s);
    EXPECT_EQ(read.exit_status, 0) << read.err;
    return read.out;
  };
  const std::string clear = read_stream({"-o", "tls.keylog_file:" + keys});
  EXPECT_NE(clear.find("GET / HTTP/2.0"), std::string::npos) << clear;
  EXPECT_NE(clear.find("Host: 127.0.0.1"), std::string::npos) << clear;
  const std::string sealed = read_stream({});
  EXPECT_EQ(sealed.find("GET / HTTP/2.0"), std::string::npos) << sealed;
}


}  // namespace
#endif
