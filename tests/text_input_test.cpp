// Tests of the text input (get, get_char, get_line) and the optional input buffer, over
// real loopback connections, with a scripted descriptor where arrivals must be exact.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>


#include "support/pairs.h"
#include "support/platform_calls.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using sockets::shutdown_type;
using sockets::stream_element;
using sockets::stream_element_count;

constexpr stream_element_count kib64 = 65536;
constexpr sockets::stream_element_offset new_first = 0x7FFFFFFF;

// The buffer settings every table row runs with: none, and a few lengths.
const std::vector<std::optional<stream_element_count>> buffer_settings = {std::nullopt, 1, 9,
                                                                          kib64};

std::string setting_name(std::optional<stream_element_count> length) {
  return length ? "buffer of length " + std::to_string(*length) : "no buffer";
}

void attach_buffer(sockets::socket_fd& sock, std::optional<stream_element_count> length) {
  if (length) {
    sockets::set_buffer(sock, *length);
  }
}

// What each platform receive asks for: one byte without a buffer, length + 1 with one.
std::size_t request_of(std::optional<stream_element_count> length) {
  return length ? static_cast<std::size_t>(*length) + 1 : 1;
}

// Characters that vary along the text, so that a misplaced piece shows.
std::string letters(std::size_t n, std::size_t offset = 0) {
  std::string text(n, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>('a' + (i + offset) % 26);
  }
  return text;
}

// A descriptor that forwards to the real receive and records what each call asked for.
class recording_socket : public sockets::socket_fd {
public:
  explicit recording_socket(const sockets::socket_fd& opened) : socket_fd(opened) {}

  stream_element_count receive(std::span<stream_element> into) override {
    asked.push_back(into.size());
    return socket_fd::receive(into);
  }

  std::vector<std::size_t> asked;
};

// One loopback connection: a raw writing end and a recording descriptor on the reading end.
class loopback {
public:
  loopback() : loopback(support::make_raw_tcp_pair()) {}
  ~loopback() {
    reader.shutdown(shutdown_type::both);
    close_writer();
  }
  loopback(const loopback&) = delete;
  loopback& operator=(const loopback&) = delete;

  void send(std::string_view bytes) const { ASSERT_TRUE(support::send_all(writer_, bytes)); }

  void close_writer() {
    if (writer_ >= 0) {
      support::close_fd(writer_);
      writer_ = -1;
    }
  }

  // Closes the writing end with a reset, and waits until the reading end has seen it.
  void reset_writer() {
    support::reset_close(writer_);
    writer_ = -1;
    ASSERT_EQ(support::raw::wait_readable(reader.fd, 10000), 1);
  }

  // Waits (at most 10 s) until n bytes are queued at the reading end, so that one receive
  // can deliver them all.
  void wait_queued(std::size_t n) const {
    ASSERT_TRUE(support::eventually([&] {
      return support::raw::pending(reader.fd) >= static_cast<int>(n);
    })) << support::raw::pending(reader.fd) << " bytes queued, not " << n;
  }

  recording_socket reader;

private:
  explicit loopback(std::pair<int, int> ends)
      : reader(support::adopt(ends.second)), writer_(ends.first) {}

  int writer_;
};

std::string text_of(const sockets::stream_element_array& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.length())};
}

// ---- Lines ---------------------------------------------------------------------------

// The two forms of get_line, which every line table runs through: the one that returns a
// new string, and the one that fills the caller's string (here one that holds text and
// capacity from before, as a string used for line after line does).
class line_reader {
public:
  explicit line_reader(bool into_string) : into_string_(into_string) {}

  std::string operator()(sockets::socket_fd& sock) {
    if (!into_string_) {
      return sockets::get_line(sock);
    }
    sockets::get_line(sock, kept_);
    return kept_;
  }
  std::string operator()(sockets::socket_fd& sock, stream_element_count max_length) {
    if (!into_string_) {
      return sockets::get_line(sock, max_length);
    }
    sockets::get_line(sock, kept_, max_length);
    return kept_;
  }
  [[nodiscard]] std::string name() const {
    return into_string_ ? "get_line into a used string" : "get_line";
  }

private:
  bool into_string_;
  std::string kept_ = "text from before, longer than a short string holds";
};

const bool into_string_forms[] = {false, true};

struct line_case {
  const char* name;
  std::string bytes;               // everything the peer sends before it closes
  std::vector<std::string> lines;  // what successive get_line calls return
};

std::vector<line_case> line_cases() {
  std::string crs_everywhere;
  std::string crs_dropped;
  for (std::size_t i = 0; i < 3000; ++i) {
    // A CR every seventh byte meets every refill boundary of the short buffers and the
    // 1024-character passes.
    const char c = i % 7 == 3 ? '\r' : static_cast<char>('a' + i % 26);
    crs_everywhere.push_back(c);
    if (c != '\r') {
      crs_dropped.push_back(c);
    }
  }
  return {
      {"CR LF and LF end lines", "AB\r\nC\n", {"AB", "C"}},
      {"an inner CR is dropped", "x\ry\n", {"xy"}},
      {"CR LF alone is an empty line", "\r\n", {""}},
      {"LF alone is an empty line", "\n", {""}},
      {"CRs never reach the caller and a CR alone ends nothing",
       "a\r\r\n\r\rb\rc\r\n\n\n",
       {"a", "bc", "", ""}},
      {"any other byte is a character", std::string("\0\x01\x7f\xff\n", 5),
       {std::string("\0\x01\x7f\xff", 4)}},
      {"a 2500-character line comes whole", letters(2500) + "\n", {letters(2500)}},
      {"lines of 1023, 1024, 1025 and 2048 characters",
       letters(1023) + "\n" + letters(1024, 1) + "\r\n" + letters(1025, 2) + "\n" +
           letters(2048, 3) + "\n",
       {letters(1023), letters(1024, 1), letters(1025, 2), letters(2048, 3)}},
      {"a CR in the 1024th place does not fill a pass", letters(1023) + "\rb\n",
       {letters(1023) + "b"}},
      {"CRs inside a long line across refills", crs_everywhere + "\r\n", {crs_dropped}},
      {"close without a final LF loses the characters", "abc", {}},
      {"the unfinished last line is lost, earlier ones are not", "one\r\ntwo", {"one"}},
  };
}

// The tables that run over every kind of pair (plain TCP, TLS): the test reads on the
// accepted end and writes through the library on the connecting end.
class text_input_over_pairs : public ::testing::TestWithParam<support::pair_kind> {
protected:
  [[nodiscard]] bool plain() const { return GetParam() == support::pair_kind::plain; }
};

INSTANTIATE_TEST_SUITE_P(kinds, text_input_over_pairs,
                         ::testing::ValuesIn(support::stream_pair_kinds()),
                         support::pair_kind_name);

TEST_P(text_input_over_pairs, get_line_reads_each_table_row_with_and_without_a_buffer) {
  for (const line_case& row : line_cases()) {
    for (const auto& setting : buffer_settings) {
      for (const bool into_string : into_string_forms) {
        line_reader read_line(into_string);
        SCOPED_TRACE(std::string(row.name) + ", " + setting_name(setting) + ", " +
                     read_line.name());
        auto ends = support::make_stream_pair(GetParam());
        // Over a plain pair the platform receives are recorded through a copy of the
        // accepted end; a TLS end is read as it is.
        recording_socket recorder(*ends.server);
        sockets::socket_fd& reader = plain() ? recorder : *ends.server;
        attach_buffer(reader, setting);
        sockets::put(*ends.client, row.bytes);
        ends.client->shutdown(shutdown_type::both);
        for (const std::string& expected : row.lines) {
          EXPECT_EQ(read_line(reader), expected);
        }
        EXPECT_THROW((void)read_line(reader), sockets::connection_closed);
        if (!plain()) {
          continue;
        }
        for (const std::size_t asked : recorder.asked) {
          EXPECT_EQ(asked, request_of(setting));
        }
        if (!setting) {
          // One platform call per byte, and one more that meets the close.
          EXPECT_EQ(recorder.asked.size(), row.bytes.size() + 1);
        }
      }
    }
  }
}

// A descriptor that is exactly a socket_fd takes its own way to the platform without a
// buffer: the same lines, and one platform receive of 1 byte per character.
TEST(text_input, get_line_on_a_plain_descriptor_reads_each_table_row_without_a_buffer) {
  SKIP_WITHOUT_FAULT_INJECTION();
  for (const line_case& row : line_cases()) {
    for (const bool into_string : into_string_forms) {
      line_reader read_line(into_string);
      SCOPED_TRACE(std::string(row.name) + ", " + read_line.name());
      auto [reader, writer] = support::make_tcp_pair();
      sockets::put(writer, row.bytes);
      writer.shutdown(shutdown_type::both);
      support::platform_calls calls;
      for (const std::string& expected : row.lines) {
        EXPECT_EQ(read_line(reader), expected);
      }
      EXPECT_THROW((void)read_line(reader), sockets::connection_closed);
      EXPECT_EQ(calls.count("recvfrom"), row.bytes.size() + 1);
      reader.shutdown(shutdown_type::both);
    }
  }
}

TEST(text_input, get_line_gives_the_same_lines_however_the_bytes_arrive) {
  struct arrival_case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<arrival_case> cases = {
      {"AB\r\nC\n", {"AB", "C"}},
      {"x\ry\r\n\n", {"xy", ""}},
      {letters(1022) + "\r\r" + letters(3, 1022) + "\r\n", {letters(1025)}},
  };
  for (const arrival_case& row : cases) {
    for (const auto& setting : buffer_settings) {
      for (const bool into_string : into_string_forms) {
        line_reader read_line(into_string);
        // Every split into two arrivals.
        for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
          SCOPED_TRACE(setting_name(setting) + ", " + read_line.name() + ", first arrival of " +
                       std::to_string(cut) + " of " + std::to_string(row.bytes.size()) +
                       " bytes");
          support::scripted_socket sock({row.bytes.substr(0, cut), row.bytes.substr(cut)});
          attach_buffer(sock, setting);
          for (const std::string& expected : row.lines) {
            ASSERT_EQ(read_line(sock), expected);
          }
          ASSERT_THROW((void)read_line(sock), sockets::connection_closed);
        }
        // Every byte a separate arrival: with a buffer, one platform call per arrival.
        SCOPED_TRACE(setting_name(setting) + ", " + read_line.name() + ", one byte per arrival");
        std::vector<std::string> bytes;
        for (const char c : row.bytes) {
          bytes.emplace_back(1, c);
        }
        support::scripted_socket sock(bytes);
        attach_buffer(sock, setting);
        for (const std::string& expected : row.lines) {
          EXPECT_EQ(read_line(sock), expected);
        }
        EXPECT_THROW((void)read_line(sock), sockets::connection_closed);
        EXPECT_EQ(sock.receive_sizes.size(), row.bytes.size() + 1);
      }
    }
  }
}

TEST(text_input, get_line_without_a_buffer_consumes_exactly_its_line) {
  loopback link;
  link.send("header\r\nbody bytes");
  link.wait_queued(18);
  EXPECT_EQ(sockets::get_line(link.reader), "header");
  EXPECT_EQ(text_of(sockets::receive(link.reader, 100)), "body bytes");
}

// ---- Lines with a maximum length ----------------------------------------------------

// What successive calls of get_line(sock, 5) return: a line, or "!" for line_too_long.
TEST(text_input, a_bounded_get_line_raises_at_the_first_character_beyond_the_bound) {
  struct bounded_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> outcomes;
  };
  const bounded_case cases[] = {
      {"exactly the bound", "abcde\nx\n", {"abcde", "x"}},
      {"CRs do not count", "ab\r\r\rcde\r\n", {"abcde"}},
      {"one beyond: the rest stays unread", "abcdefgh\nnext\n", {"!", "gh", "next"}},
      {"a CR after the bound is no character", "abcde\r\r\n", {"abcde"}},
      {"the line end right after a long line", "abcdef\n", {"!", ""}},
  };
  for (const bounded_case& row : cases) {
    for (const auto& setting : buffer_settings) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, row.bytes.size()}) {
        for (const bool into_string : into_string_forms) {
          line_reader read_line(into_string);
          SCOPED_TRACE(std::string(row.name) + ", " + setting_name(setting) + ", arrivals of " +
                       std::to_string(piece) + ", " + read_line.name());
          std::vector<std::string> pieces;
          for (std::size_t at = 0; at < row.bytes.size(); at += piece) {
            pieces.push_back(row.bytes.substr(at, piece));
          }
          support::scripted_socket sock(pieces);
          attach_buffer(sock, setting);
          for (const std::string& expected : row.outcomes) {
            try {
              EXPECT_EQ(read_line(sock, 5), expected);
            } catch (const sockets::line_too_long& e) {
              EXPECT_EQ(expected, "!");
              EXPECT_EQ(e.image(), "SOCKETS.LINE_TOO_LONG");
              EXPECT_STREQ(e.what(), "line longer than 5 characters");
            }
          }
          EXPECT_THROW((void)read_line(sock, 5), sockets::connection_closed);
        }
      }
    }
  }
}

TEST(text_input, a_bounded_get_line_of_0_takes_only_empty_lines_and_refuses_a_negative_bound) {
  for (const bool into_string : into_string_forms) {
    line_reader read_line(into_string);
    SCOPED_TRACE(read_line.name());
    support::scripted_socket sock({"\na\n"});
    EXPECT_EQ(read_line(sock, 0), "");
    EXPECT_THROW((void)read_line(sock, 0), sockets::line_too_long);
    EXPECT_EQ(read_line(sock, 0), "");
    support::scripted_socket untouched({"x\n"});
    EXPECT_THROW((void)read_line(untouched, -1), sockets::constraint_error);
    EXPECT_TRUE(untouched.receive_sizes.empty());
  }
}

// What an error leaves in the caller's string: the characters of the unfinished line that
// were taken (without CRs), which get_line(sock) takes just the same and loses.
TEST(text_input, get_line_into_a_string_keeps_what_it_took_of_a_line_an_error_ends) {
  struct error_case {
    const char* name;
    std::vector<std::string> pieces;  // then the peer closes
    stream_element_count bound;       // -1: get_line(sock, line)
    std::string kept;
    std::string next;  // what get_line(sock) reads after the error; "" for its close
  };
  const error_case cases[] = {
      {"the peer closes in the line", {"ab\rc", "d"}, -1, "abcd", ""},
      {"a character beyond the bound", {"ab\rcdefgh\n", "next\n"}, 5, "abcde", "gh"},
      {"the bound met in a later arrival", {"abc", "\rde", "fg\n"}, 5, "abcde", "g"},
  };
  for (const error_case& row : cases) {
    for (const auto& setting : buffer_settings) {
      SCOPED_TRACE(std::string(row.name) + ", " + setting_name(setting));
      support::scripted_socket sock(row.pieces);
      attach_buffer(sock, setting);
      std::string line = "text from before";
      if (row.bound < 0) {
        EXPECT_THROW(sockets::get_line(sock, line), sockets::connection_closed);
      } else {
        EXPECT_THROW(sockets::get_line(sock, line, row.bound), sockets::line_too_long);
      }
      EXPECT_EQ(line, row.kept);
      if (row.next.empty()) {
        EXPECT_THROW((void)sockets::get_line(sock), sockets::connection_closed);
      } else {
        EXPECT_EQ(sockets::get_line(sock), row.next);
      }
    }
  }
  // A refused bound reads nothing and leaves the string as it was.
  support::scripted_socket untouched({"x\n"});
  std::string line = "text from before";
  EXPECT_THROW(sockets::get_line(untouched, line, -1), sockets::constraint_error);
  EXPECT_EQ(line, "text from before");
  EXPECT_TRUE(untouched.receive_sizes.empty());
}

// A peer that never sends a line end: the reader stops at the bound, not at its memory.
TEST(text_input, a_bounded_get_line_stops_a_peer_that_never_ends_its_line) {
  for (const auto& setting : {std::optional<stream_element_count>{}, std::optional{kib64}}) {
    SCOPED_TRACE(setting_name(setting));
    loopback link;
    attach_buffer(link.reader, setting);
    const std::string endless(300 * 1024, 'x');
    support::peer_thread peer([&] { link.send(endless); });
    EXPECT_THROW((void)sockets::get_line(link.reader, 100 * 1024), sockets::line_too_long);
    // The rest of the bytes are still there to be read.
    EXPECT_EQ(sockets::get_char(link.reader), 'x');
    link.reader.shutdown(shutdown_type::both);  // ends the peer's send
  }
}

// ---- The buffer and the platform calls ---------------------------------------------

TEST(text_input, buffer_of_length_9_asks_for_10_bytes_and_is_empty_after_ten_characters) {
  loopback link;
  const std::string sent = letters(25);
  sockets::set_buffer(link.reader, 9);
  link.send(sent);
  link.wait_queued(sent.size());

  EXPECT_EQ(sockets::get_char(link.reader), sent[0]);
  EXPECT_EQ(link.reader.asked, std::vector<std::size_t>{10});
  EXPECT_EQ(link.reader.buffer->first, 1);
  EXPECT_EQ(link.reader.buffer->last, 9);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(sockets::get_char(link.reader), sent[i]);
  }
  EXPECT_TRUE(link.reader.buffer->empty());
  EXPECT_EQ(link.reader.asked.size(), 1U);

  // The rest comes in refills of at most ten: 10, then 5.
  std::string rest;
  for (std::size_t i = 10; i < sent.size(); ++i) {
    rest.push_back(sockets::get_char(link.reader));
  }
  EXPECT_EQ(rest, sent.substr(10));
  EXPECT_EQ(link.reader.asked, (std::vector<std::size_t>{10, 10, 10}));
  EXPECT_EQ(link.reader.buffer->first, 5);
  EXPECT_EQ(link.reader.buffer->last, 4);
}

TEST(text_input, get_returns_the_unread_buffer_without_a_platform_call_then_reads_at_most_4096) {
  loopback link;
  const std::string sent = "0123456789" + letters(5000);
  sockets::set_buffer(link.reader, 9);
  link.send(sent);
  link.wait_queued(sent.size());

  EXPECT_EQ(sockets::get_char(link.reader), '0');
  EXPECT_EQ(sockets::get(link.reader), "123456789");
  EXPECT_EQ(link.reader.asked.size(), 1U);  // the refill of get_char only
  const std::shared_ptr<sockets::buffer_type> buffer = link.reader.buffer;
  ASSERT_TRUE(buffer->empty());
  const auto first = buffer->first;
  const auto last = buffer->last;

  // The buffer is empty now: get reads from the platform and leaves the buffer alone.
  EXPECT_EQ(sockets::get(link.reader), letters(4096));
  EXPECT_EQ(sockets::get(link.reader), letters(904, 4096));
  EXPECT_EQ(link.reader.asked, (std::vector<std::size_t>{10, 4096, 4096}));
  EXPECT_EQ(link.reader.buffer, buffer);
  EXPECT_EQ(buffer->first, first);
  EXPECT_EQ(buffer->last, last);
}

TEST(text_input, get_with_no_buffer_or_a_new_one_makes_one_receive_of_at_most_4096) {
  for (const bool new_buffer : {false, true}) {
    SCOPED_TRACE(new_buffer ? "new empty buffer" : "no buffer");
    loopback link;
    if (new_buffer) {
      sockets::set_buffer(link.reader, 9);
    }
    link.send(letters(5000));
    link.wait_queued(5000);
    EXPECT_EQ(sockets::get(link.reader), letters(4096));
    EXPECT_EQ(sockets::get(link.reader), letters(904, 4096));
    EXPECT_EQ(link.reader.asked, (std::vector<std::size_t>{4096, 4096}));
    if (new_buffer) {
      EXPECT_EQ(link.reader.buffer->first, new_first);
      EXPECT_EQ(link.reader.buffer->last, 0);
    } else {
      EXPECT_EQ(link.reader.buffer, nullptr);
    }
  }
}

// The way to read to the end after header lines: get until connection_closed. What get_line
// read ahead comes first, nothing is lost or doubled, and an empty rest is at once the end.
TEST(text_input, get_until_connection_closed_reads_all_that_follows_the_lines) {
  for (const std::string& rest : {std::string(), std::string("\r\n"), letters(10000)}) {
    for (const auto& setting : buffer_settings) {
      SCOPED_TRACE(std::to_string(rest.size()) + " bytes after the lines, " +
                   setting_name(setting));
      loopback link;
      attach_buffer(link.reader, setting);
      link.send("HTTP/1.1 200 OK\r\nA: b\r\n\r\n" + rest);
      link.close_writer();
      EXPECT_EQ(sockets::get_line(link.reader), "HTTP/1.1 200 OK");
      EXPECT_EQ(sockets::get_line(link.reader), "A: b");
      EXPECT_EQ(sockets::get_line(link.reader), "");
      std::string got;
      try {
        for (int gets = 0; gets < 100; ++gets) {
          const std::string piece = sockets::get(link.reader);
          ASSERT_FALSE(piece.empty());
          got += piece;
        }
        ADD_FAILURE() << "no end after 100 gets";
      } catch (const sockets::connection_closed&) {
      }
      EXPECT_EQ(got, rest);
    }
  }
}

TEST(text_input, byte_receives_never_see_the_bytes_waiting_in_the_buffer) {
  struct receive_case {
    const char* name;
    std::string (*receive)(sockets::socket_fd&);
  };
  const receive_case cases[] = {
      {"function receive",
       [](sockets::socket_fd& s) { return text_of(sockets::receive(s, 100)); }},
      {"filling receive",
       [](sockets::socket_fd& s) {
         std::string got(3, '\0');
         sockets::receive(s, std::span(reinterpret_cast<stream_element*>(got.data()), 3));
         return got;
       }},
      {"receive_some",
       [](sockets::socket_fd& s) {
         sockets::stream_element_array area(1, 100);
         sockets::stream_element_offset last = 0;
         sockets::receive_some(s, area, last);
         area.truncate(last);
         return text_of(area);
       }},
  };
  for (const receive_case& row : cases) {
    SCOPED_TRACE(row.name);
    loopback link;
    sockets::set_buffer(link.reader, 9);
    link.send("abcdefghij");
    link.wait_queued(10);
    EXPECT_EQ(sockets::get_char(link.reader), 'a');  // b..j wait in the buffer
    link.send("XYZ");
    link.wait_queued(3);
    EXPECT_EQ(row.receive(link.reader), "XYZ");
    EXPECT_EQ(sockets::get(link.reader), "bcdefghij");
  }
}

TEST(text_input, unread_bytes_are_lost_when_the_buffer_is_dropped_or_replaced) {
  struct drop_case {
    const char* name;
    void (*drop)(sockets::socket_fd&);
  };
  const drop_case cases[] = {
      {"unset_buffer", [](sockets::socket_fd& s) { sockets::unset_buffer(s); }},
      {"set_buffer(1)", [](sockets::socket_fd& s) { sockets::set_buffer(s, 1); }},
      {"set_buffer(9)", [](sockets::socket_fd& s) { sockets::set_buffer(s, 9); }},
  };
  for (const drop_case& row : cases) {
    SCOPED_TRACE(row.name);
    loopback link;
    sockets::set_buffer(link.reader, 9);
    link.send("abcdefghij");
    link.wait_queued(10);
    EXPECT_EQ(sockets::get_char(link.reader), 'a');
    row.drop(link.reader);
    link.send("XYZ\n");
    EXPECT_EQ(sockets::get_char(link.reader), 'X');
    EXPECT_EQ(sockets::get_line(link.reader), "YZ");
  }
}

TEST(text_input, set_buffer_twice_leaves_one_empty_buffer_of_the_second_length) {
  loopback link;
  sockets::set_buffer(link.reader, 9);
  link.send("abcdefghij");
  link.wait_queued(10);
  EXPECT_EQ(sockets::get_char(link.reader), 'a');
  const std::weak_ptr<sockets::buffer_type> first_buffer = link.reader.buffer;

  sockets::set_buffer(link.reader, 20);
  EXPECT_TRUE(first_buffer.expired());
  ASSERT_NE(link.reader.buffer, nullptr);
  EXPECT_EQ(link.reader.buffer->length, 20);
  EXPECT_EQ(link.reader.buffer->first, new_first);
  EXPECT_EQ(link.reader.buffer->last, 0);
  EXPECT_TRUE(link.reader.buffer->empty());

  link.send(letters(30));
  link.wait_queued(30);
  EXPECT_EQ(sockets::get_char(link.reader), 'a');
  EXPECT_EQ(link.reader.asked.back(), 21U);
}

TEST(text_input, set_buffer_rejects_lengths_below_1_and_keeps_the_old_buffer) {
  for (const stream_element_count length : {0, -1, INT_MIN}) {
    SCOPED_TRACE(length);
    loopback link;
    EXPECT_THROW(sockets::set_buffer(link.reader, length), sockets::constraint_error);
    EXPECT_EQ(link.reader.buffer, nullptr);

    sockets::set_buffer(link.reader, 9);
    link.send("abc");
    link.wait_queued(3);
    EXPECT_EQ(sockets::get_char(link.reader), 'a');
    const std::shared_ptr<sockets::buffer_type> buffer = link.reader.buffer;
    EXPECT_THROW(sockets::set_buffer(link.reader, length), sockets::constraint_error);
    EXPECT_EQ(link.reader.buffer, buffer);
    EXPECT_EQ(sockets::get(link.reader), "bc");
  }
}

TEST(text_input, copies_of_a_descriptor_share_one_buffer) {
  loopback link;
  sockets::set_buffer(link.reader, 9);
  sockets::socket_fd copy = link.reader;
  EXPECT_EQ(copy.buffer, link.reader.buffer);
  link.send("abcdef\n");
  link.wait_queued(7);
  EXPECT_EQ(sockets::get_char(link.reader), 'a');
  EXPECT_EQ(sockets::get_char(copy), 'b');
  EXPECT_EQ(sockets::get_line(link.reader), "cdef");
  EXPECT_EQ(link.reader.asked.size(), 1U);  // one refill served all three reads
}

TEST(text_input, shutdown_of_both_directions_lets_the_buffer_go) {
  {
    SCOPED_TRACE("one descriptor, one direction at a time");
    loopback link;
    sockets::set_buffer(link.reader, 9);
    const std::weak_ptr<sockets::buffer_type> buffer = link.reader.buffer;
    link.reader.shutdown(shutdown_type::receive);
    EXPECT_FALSE(buffer.expired());
    EXPECT_THROW((void)sockets::get_char(link.reader), sockets::connection_closed);
    link.reader.shutdown(shutdown_type::send);
    EXPECT_TRUE(buffer.expired());
    EXPECT_EQ(link.reader.buffer, nullptr);
  }
  {
    SCOPED_TRACE("a copy shut down after the handle was closed");
    // The library's own pair, whose copies know when the handle has been closed.
    sockets::socket_fd reader;
    sockets::socket_fd writer;
    reader.socketpair(writer, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    sockets::set_buffer(reader, 9);
    sockets::socket_fd copy = reader;
    const std::weak_ptr<sockets::buffer_type> buffer = reader.buffer;
    reader.shutdown(shutdown_type::both);
    EXPECT_EQ(reader.buffer, nullptr);
    EXPECT_FALSE(buffer.expired());  // the copy still holds it
    copy.shutdown(shutdown_type::both);
    EXPECT_EQ(copy.buffer, nullptr);
    EXPECT_TRUE(buffer.expired());
    writer.shutdown(shutdown_type::both);
  }
}

// ---- Errors --------------------------------------------------------------------------

struct read_case {
  const char* name;
  void (*read)(sockets::socket_fd&);
  bool whole_line;  // reads on past the bytes that are there
};

const read_case reads[] = {
    {"get", [](sockets::socket_fd& s) { (void)sockets::get(s); }, false},
    {"get_char", [](sockets::socket_fd& s) { (void)sockets::get_char(s); }, false},
    {"get_line", [](sockets::socket_fd& s) { (void)sockets::get_line(s); }, true},
    {"get_line into a string",
     [](sockets::socket_fd& s) {
       std::string line;
       sockets::get_line(s, line);
     },
     true},
};

TEST(text_input, a_reset_passes_through_as_a_receive_error) {
  SKIP_WHERE_A_RESET_READS_AS_AN_END();
  for (const read_case& row : reads) {
    for (const auto& setting : buffer_settings) {
      SCOPED_TRACE(std::string(row.name) + ", " + setting_name(setting));
      loopback link;
      attach_buffer(link.reader, setting);
      if (row.whole_line) {
        link.send("ab");  // an unfinished line, lost with the error
      }
      link.reset_writer();
      try {
        row.read(link.reader);
        ADD_FAILURE() << "no error";
      } catch (const sockets::socket_error& e) {
        EXPECT_STREQ(e.what(), "Receive error (errno is 104)");
      }
      if (setting) {
        EXPECT_TRUE(link.reader.buffer->empty());
      }
    }
  }
}

TEST_P(text_input_over_pairs, a_close_or_a_shut_receive_direction_passes_through_as_connection_closed) {
  for (const read_case& row : reads) {
    for (const auto& setting : buffer_settings) {
      for (const bool local : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", " + setting_name(setting) +
                     (local ? ", receive direction shut" : ", peer closed"));
        auto ends = support::make_stream_pair(GetParam());
        sockets::socket_fd& reader = *ends.server;
        attach_buffer(reader, setting);
        if (local) {
          reader.shutdown(shutdown_type::receive);
        } else {
          ends.client->shutdown(shutdown_type::both);
        }
        EXPECT_THROW(row.read(reader), sockets::connection_closed);
        if (setting) {
          // A refill that fails leaves the new buffer as it was.
          EXPECT_EQ(reader.buffer->first, new_first);
          EXPECT_EQ(reader.buffer->last, 0);
        }
      }
    }
  }
}

TEST(text_input, get_on_a_buffer_holding_bytes_cannot_fail) {
  SKIP_WHERE_A_RESET_READS_AS_AN_END();
  loopback link;
  sockets::set_buffer(link.reader, 9);
  link.send("abcdefghij");
  link.wait_queued(10);
  EXPECT_EQ(sockets::get_char(link.reader), 'a');
  link.reset_writer();
  EXPECT_EQ(sockets::get(link.reader), "bcdefghij");
  EXPECT_THROW((void)sockets::get(link.reader), sockets::socket_error);
}

}  // namespace
