// Tests of the page fetcher: the real didovad binary against a scripted HTTP server on
// loopback, in a fresh working directory; and its body loop against a scripted socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "didovad.h"
#include "support/support.h"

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
// standard output before going on.
struct reply_piece {
  std::string bytes;
  std::string then_wait_for;
};

enum class ending { close, reset };

struct outcome {
  std::string request;     // the bytes didovad sent before the reply
  std::string sent_later;  // anything it sent after them (must be nothing)
  std::string out;
  std::string err;
  int exit_status = -1;
};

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

  // Runs didovad and serves its one connection: reads the request, sends the reply
  // pieces, then closes (and reads whatever didovad still sends) or resets.
  outcome serve(const std::vector<std::string>& arguments, const std::vector<reply_piece>& reply,
                ending end = ending::close) {
    outcome result;
    support::background_program program(support::program_path("didovad"), arguments,
                                        {.cwd = dir_.string()});
    const int fd = listener_.accept();
    if (fd >= 0) {
      result.request = support::read_exactly(fd, request_for("127.0.0.1").size());
      for (const reply_piece& piece : reply) {
        EXPECT_TRUE(support::send_all(fd, piece.bytes));
        if (!piece.then_wait_for.empty()) {
          EXPECT_TRUE(program.wait_for_output(piece.then_wait_for)) << program.out();
        }
      }
      if (end == ending::reset) {
        support::reset_close(fd);
      } else {
        ::shutdown(fd, SHUT_WR);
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
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.CONNECTION_CLOSED : sockets\\.cpp:[0-9]+\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(file("page.html"), "");  // created before the header is read
}

TEST_F(didovad_run, a_reset_in_the_middle_of_the_body_ends_the_loop_with_the_total_so_far) {
  const std::string page = body(1000);
  const outcome got = serve(
      args(), {{"HTTP/1.0 200 OK\r\n\r\n" + page, "We received        1000 octects\n"}},
      ending::reset);
  EXPECT_EQ(got.out, expected_out({"HTTP/1.0 200 OK"}, {1000}));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(file("page.html"), page);
}

TEST_F(didovad_run, a_failing_write_to_the_file_ends_the_loop_after_counting_the_piece) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full to make writes fail";
  }
  const outcome got = serve({"127.0.0.1", port(), "/dev/full"},
                            {{"HTTP/1.0 200 OK\r\n\r\n" + body(1000), "We received"}});
  // The loop ended at the failed write, not at the close: one piece only.
  EXPECT_EQ(got.out, expected_out({"HTTP/1.0 200 OK"}, {1000}));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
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
  EXPECT_TRUE(matches(got.err, "\nraised SOCKETS\\.CONNECTION_REFUSED : sockets\\.cpp:[0-9]+\n"))
      << got.err;
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_TRUE(files().empty());  // the file is created only after the request is sent
}

// The port parser's own cases are in port_argument_test; these runs show that didovad
// reports its refusal, takes ports from 1, and refuses those above 65535 itself.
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

// ---- The body loop and the 32-bit total ---------------------------------------------

TEST(didovad_body, a_piece_that_would_take_the_total_past_2147483647_is_announced_only) {
  constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    std::int32_t start;
    std::string written;
    std::int32_t total;
    std::string out;
  } cases[] = {
      {"the total reaches the largest value, the next piece overflows", largest - 3, "abc",
       largest,
       "We received           3 octects\nWe received           5 octects\n"},
      {"the second piece overflows", largest - 5, "abc", largest - 2,
       "We received           3 octects\nWe received           5 octects\n"},
      {"the first piece overflows", largest - 2, "", largest - 2,
       "We received           3 octects\n"},
      {"no overflow: the loop ends at the close", 0, "abcdefghij", 10,
       "We received           3 octects\nWe received           5 octects\n"
       "We received           2 octects\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    support::scripted_socket sock({"abc", "defgh", "ij"});
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::ostringstream out;
    EXPECT_EQ(didovad::copy_body(sock, file, out, row.start), row.total);
    EXPECT_EQ(out.str(), row.out);
    std::rewind(file);
    std::string written(100, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_EQ(written, row.written);
  }
}

}  // namespace
