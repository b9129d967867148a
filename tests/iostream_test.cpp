// Tests of socket_streambuf and socket_iostream over real loopback connections, with a
// derived descriptor and the scripted socket for the receives and sends the platform will
// not produce on demand.
#include "sockets/iostream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>


#include "support/pairs.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using sockets::socket_fd;
using sockets::socket_iostream;
using sockets::socket_streambuf;
using sockets::stream_element;
using sockets::stream_element_count;
using support::peer_thread;

constexpr std::size_t default_size = socket_streambuf::default_buffer_size;

// Blocked sends and receives give up after a while, so a failing test ends with an error
// instead of hanging (a helper thread blocked in send then ends too).
void bound_waits(int fd) {
  (void)support::raw::limit_waits(fd, 10);
}

// Both ends of a connection of one kind (plain TCP by default, or TLS) as descriptors,
// closed at the end of the test. Streams declared after it are destroyed first, so the
// descriptors outlive them.
struct connected {
  explicit connected(support::pair_kind kind = support::pair_kind::plain)
      : ends(support::make_stream_pair(kind)), client(*ends.client), server(*ends.server) {
    bound_waits(client.fd);
    bound_waits(server.fd);
  }
  ~connected() {
    client.shutdown(sockets::shutdown_type::both);
    server.shutdown(sockets::shutdown_type::both);
  }
  connected(const connected&) = delete;
  connected& operator=(const connected&) = delete;
  support::stream_pair ends;
  socket_fd& client;
  socket_fd& server;
};

// The tables that run over every kind of pair.
class iostream_over_pairs : public ::testing::TestWithParam<support::pair_kind> {};

INSTANTIATE_TEST_SUITE_P(kinds, iostream_over_pairs,
                         ::testing::ValuesIn(support::stream_pair_kinds()),
                         support::pair_kind_name);

// One end as a descriptor (near) and the other as a raw handle (far), for closing and
// resetting the far end at a chosen moment.
struct raw_peer {
  raw_peer() {
    const auto [near_handle, far_handle] = support::make_raw_tcp_pair();
    near = support::adopt(near_handle);
    far = far_handle;
    bound_waits(near_handle);
    bound_waits(far_handle);
  }
  ~raw_peer() {
    near.shutdown(sockets::shutdown_type::both);
    close_far();
  }
  raw_peer(const raw_peer&) = delete;
  raw_peer& operator=(const raw_peer&) = delete;
  void close_far() {
    if (far >= 0) {
      support::close_fd(far);
      far = -1;
    }
  }
  void reset_far() {
    support::reset_close(far);
    far = -1;
  }
  socket_fd near;
  int far = -1;
};

// Bytes of every value 0..255 in a repeatable order, line ends and NULs included.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

// A descriptor whose receive takes at most 3 bytes, whatever room it is given, and which
// records the room each call was given.
class short_receives : public socket_fd {
public:
  static constexpr std::size_t most = 3;

  explicit short_receives(const socket_fd& connected_end) : socket_fd(connected_end) {}
  stream_element_count receive(std::span<stream_element> into) override {
    asked.push_back(into.size());
    const stream_element_count n = socket_fd::receive(into.first(std::min(into.size(), most)));
    got.push_back(static_cast<std::size_t>(n));
    return n;
  }

  std::vector<std::size_t> asked;
  std::vector<std::size_t> got;
};

// ---- Text, numbers and blocks --------------------------------------------------------

TEST_P(iostream_over_pairs, lines_travel_both_ways_through_getline) {
  // A CR before the LF stays in the line: getline ends lines at LF only.
  const std::vector<std::string> lines = {"first", "", "with spaces  and\ttab",
                                          "with cr\r", std::string(300, 'x'), "last"};
  for (const std::size_t size : {default_size, std::size_t{5}, std::size_t{1}}) {
    SCOPED_TRACE("buffer size " + std::to_string(size));
    connected pair(GetParam());
    socket_iostream client(pair.client, size, size);
    socket_iostream server(pair.server, size, size);

    for (const auto& line : lines) {
      client << line << '\n';
    }
    client.flush();
    for (const auto& line : lines) {
      std::string got;
      ASSERT_TRUE(std::getline(server, got));
      EXPECT_EQ(got, line);
    }

    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      server << *line << std::endl;
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::string got;
      ASSERT_TRUE(std::getline(client, got));
      EXPECT_EQ(got, *line);
    }
    EXPECT_TRUE(client.good());
    EXPECT_TRUE(server.good());
  }
}

TEST_P(iostream_over_pairs, numbers_travel_through_formatted_operators) {
  connected pair(GetParam());
  socket_iostream client(pair.client, 7, 7);  // small, so numbers straddle refills
  socket_iostream server(pair.server, 7, 7);

  const int small = -42;
  const long long big = 9'000'000'000'123LL;
  const unsigned zero = 0;
  const double ratio = 0.125;
  client << small << ' ' << big << ' ' << zero << ' ' << ratio << '\n' << std::flush;

  int got_small = 0;
  long long got_big = 0;
  unsigned got_zero = 1;
  double got_ratio = 0;
  ASSERT_TRUE(server >> got_small >> got_big >> got_zero >> got_ratio);
  EXPECT_EQ(got_small, small);
  EXPECT_EQ(got_big, big);
  EXPECT_EQ(got_zero, zero);
  EXPECT_EQ(got_ratio, ratio);

  server << got_big + 1 << ' ' << got_small * 2 << std::endl;
  long long back_big = 0;
  int back_small = 0;
  ASSERT_TRUE(client >> back_big >> back_small);
  EXPECT_EQ(back_big, big + 1);
  EXPECT_EQ(back_small, -84);

  // Text that is not a number fails the extraction only: the stream is not bad.
  server << "nan-sense\n" << std::flush;
  int not_a_number = 0;
  EXPECT_FALSE(client >> not_a_number);
  EXPECT_FALSE(client.bad());
}

struct block_case {
  std::size_t input_size;
  std::size_t output_size;
  std::size_t block;
};

TEST_P(iostream_over_pairs, blocks_larger_than_the_buffer_travel_both_ways) {
  // A short text goes first, so the block must follow bytes that wait in the output
  // buffer and must start with bytes that wait in the input buffer.
  const block_case cases[] = {
      {16, 16, 1000},          {64, 64, 64},  // exactly the buffer size: bypasses
      {64, 64, 63},            {7, 5, 1001},  {1, 1, 100},
      {default_size, default_size, 4u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input " + std::to_string(c.input_size) + ", output " +
                 std::to_string(c.output_size) + ", block " + std::to_string(c.block));
    connected pair(GetParam());
    socket_iostream client(pair.client, c.input_size, c.output_size);
    socket_iostream server(pair.server, c.input_size, c.output_size);

    const auto send_block = [](socket_iostream& to, const std::string& block) {
      to << "head\n";
      to.write(block.data(), static_cast<std::streamsize>(block.size()));
      to.flush();
      EXPECT_TRUE(to.good());
    };
    const auto receive_block = [](socket_iostream& from, const std::string& block) {
      std::string head;
      ASSERT_TRUE(std::getline(from, head));
      EXPECT_EQ(head, "head");
      std::string got(block.size(), '\0');
      from.read(got.data(), static_cast<std::streamsize>(got.size()));
      EXPECT_EQ(from.gcount(), static_cast<std::streamsize>(block.size()));
      EXPECT_TRUE(from.good());
      EXPECT_TRUE(got == block) << "the block arrived changed";
    };

    const std::string up = pattern(c.block, 1);
    {
      peer_thread writer([&] { send_block(client, up); });
      receive_block(server, up);
    }
    const std::string down = pattern(c.block, 2);
    {
      peer_thread writer([&] { send_block(server, down); });
      receive_block(client, down);
    }
  }
}

// ---- End of stream and errors --------------------------------------------------------

TEST(iostream, peer_close_ends_the_stream_after_the_last_unterminated_line) {
  raw_peer peer;
  socket_iostream stream(peer.near);
  stream.exceptions(std::ios::badbit);  // the close must not count as an error
  ASSERT_TRUE(support::send_all(peer.far, "one\ntwo\nlast"));
  peer.close_far();

  std::string line;
  ASSERT_TRUE(std::getline(stream, line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(std::getline(stream, line));
  EXPECT_EQ(line, "two");
  ASSERT_NO_THROW(std::getline(stream, line));
  EXPECT_EQ(line, "last");
  EXPECT_TRUE(stream.eof());
  EXPECT_FALSE(stream.fail());

  EXPECT_FALSE(std::getline(stream, line));
  EXPECT_TRUE(stream.eof());
  EXPECT_FALSE(stream.bad());
}

TEST(iostream, peer_close_ends_formatted_and_block_reads) {
  {
    raw_peer peer;
    socket_iostream stream(peer.near);
    ASSERT_TRUE(support::send_all(peer.far, "  42"));
    peer.close_far();
    int n = 0;
    ASSERT_TRUE(stream >> n);
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(stream.eof());
    EXPECT_FALSE(stream.bad());
  }
  for (const std::size_t size : {default_size, std::size_t{2}}) {
    SCOPED_TRACE("buffer size " + std::to_string(size));
    raw_peer peer;
    socket_iostream stream(peer.near, size, size);
    ASSERT_TRUE(support::send_all(peer.far, "abc"));
    peer.close_far();
    std::string got(100, '\0');
    stream.read(got.data(), 100);
    EXPECT_EQ(stream.gcount(), 3);
    EXPECT_EQ(got.substr(0, 3), "abc");
    EXPECT_TRUE(stream.eof());
    EXPECT_FALSE(stream.bad());
  }
}

TEST(iostream, receive_error_sets_badbit_and_escapes_only_when_exceptions_ask) {
  SKIP_WHERE_A_RESET_READS_AS_AN_END();
  for (const bool with_exceptions : {false, true}) {
    SCOPED_TRACE(with_exceptions ? "exceptions(badbit)" : "no exceptions");
    raw_peer peer;
    socket_iostream stream(peer.near);
    if (with_exceptions) {
      stream.exceptions(std::ios::badbit);
    }
    peer.reset_far();

    std::string line;
    if (with_exceptions) {
      try {
        std::getline(stream, line);
        ADD_FAILURE() << "no error escaped";
      } catch (const sockets::socket_error& e) {
        EXPECT_STREQ(e.what(), "Receive error (errno is 104)");
      }
    } else {
      EXPECT_NO_THROW(std::getline(stream, line));
    }
    EXPECT_TRUE(stream.bad());
    EXPECT_FALSE(stream.eof());
  }
}

TEST(iostream, receive_error_through_a_stream_iterator_reaches_the_caller) {
  SKIP_WHERE_A_RESET_READS_AS_AN_END();
  raw_peer peer;
  socket_streambuf buffer(peer.near);
  peer.reset_far();
  EXPECT_THROW(std::string(std::istreambuf_iterator<char>(&buffer), {}), sockets::socket_error);
}

TEST(iostream, send_to_a_gone_peer_sets_badbit_and_the_process_lives_on) {
  // How the failure shows: badbit alone, the library's error from a write that must send
  // at once, the standard failure from a flush (sync reports by its result), and badbit
  // under unitbuf, where the flush runs inside a destructor.
  enum class how { flush, write_with_exceptions, flush_with_exceptions, unitbuf };
  for (const how way : {how::flush, how::write_with_exceptions, how::flush_with_exceptions,
                        how::unitbuf}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(way)));
    raw_peer peer;
    socket_iostream stream(peer.near, 16, 16);
    peer.reset_far();
    if (way == how::write_with_exceptions || way == how::flush_with_exceptions) {
      stream.exceptions(std::ios::badbit);
    }
    if (way == how::unitbuf) {
      stream << std::unitbuf;
    }
    const std::string block(16, 'b');
    // The platform may take a send or two before it has seen the reset.
    for (int attempt = 0; attempt < 1000 && !stream.bad(); ++attempt) {
      switch (way) {
        case how::flush:
          stream << "x" << std::flush;
          break;
        case how::write_with_exceptions:
          try {
            stream.write(block.data(), static_cast<std::streamsize>(block.size()));
          } catch (const sockets::connection_closed&) {
            EXPECT_TRUE(stream.bad());
          }
          break;
        case how::flush_with_exceptions:
          try {
            stream << "x" << std::flush;
          } catch (const std::ios_base::failure&) {
            EXPECT_TRUE(stream.bad());
          }
          break;
        case how::unitbuf:
          stream << "x";
          break;
      }
    }
    EXPECT_TRUE(stream.bad());
    // Later output is dropped quietly, and so is what waits at destruction.
    stream.clear();
    stream.exceptions(std::ios::goodbit);
    stream << "still waiting";
  }
}

TEST(iostream, send_direction_shut_on_the_descriptor_fails_the_flush) {
  raw_peer peer;
  socket_iostream stream(peer.near);
  stream << "early" << std::flush;
  EXPECT_EQ(support::read_exactly(peer.far, 5), "early");
  // The stream sees the caller's descriptor, not a copy taken before the shutdown.
  peer.near.shutdown(sockets::shutdown_type::send);
  stream << "late" << std::flush;
  EXPECT_TRUE(stream.bad());
}

// ---- Buffering -----------------------------------------------------------------------

TEST(iostream, short_receives_still_give_whole_lines) {
  raw_peer peer;
  short_receives descriptor(peer.near);
  constexpr std::size_t size = 64;
  socket_iostream stream(descriptor, size, size);

  const std::vector<std::string> lines = {"alpha", "", "a line longer than sixty-four "
                                          "bytes, so that it needs many refills to come in",
                                          "z"};
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  ASSERT_TRUE(support::send_all(peer.far, text));
  peer.close_far();

  for (const auto& line : lines) {
    std::string got;
    ASSERT_TRUE(std::getline(stream, got));
    EXPECT_EQ(got, line);
  }
  std::string none;
  EXPECT_FALSE(std::getline(stream, none));
  EXPECT_FALSE(stream.bad());

  // The stream went through the derived receive, each refill one call for the whole buffer.
  ASSERT_FALSE(descriptor.asked.empty());
  for (const std::size_t asked : descriptor.asked) {
    EXPECT_EQ(asked, size);
  }
  std::size_t total = 0;
  for (const std::size_t n : descriptor.got) {
    EXPECT_LE(n, short_receives::most);
    total += n;
  }
  EXPECT_EQ(total, text.size());
}

TEST(iostream, input_refills_with_one_receive_and_large_reads_go_straight_to_the_caller) {
  support::scripted_socket script({"abcdefghijklmnopqrstuvwxyz"});
  socket_iostream stream(script, 8, 8);

  EXPECT_EQ(stream.get(), 'a');  // refill: one receive for the whole buffer
  std::string middle(20, '\0');
  stream.read(middle.data(), 20);  // 7 waiting, then 13 >= 8 straight into middle
  EXPECT_EQ(middle, "bcdefghijklmnopqrstu");
  std::string tail(5, '\0');
  stream.read(tail.data(), 5);  // 5 < 8: through the buffer again
  EXPECT_EQ(tail, "vwxyz");
  EXPECT_EQ(script.receive_sizes, (std::vector<std::size_t>{8, 13, 8}));
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());  // the script's end is the close
  EXPECT_FALSE(stream.bad());
}

TEST(iostream, output_leaves_on_flush_or_full_buffer_and_large_writes_bypass_it) {
  support::scripted_socket script;
  socket_iostream stream(script, 8, 8);
  using sent = std::vector<std::string>;

  stream << "ab";
  EXPECT_EQ(script.sent, sent{});
  stream.flush();
  EXPECT_EQ(script.sent, sent{"ab"});
  stream.flush();  // nothing waiting: no send at all
  EXPECT_EQ(script.sent, sent{"ab"});

  stream << "12";
  stream.write("0123456789abcdefghij", 20);  // >= 8: what waits, then the block itself
  EXPECT_EQ(script.sent, (sent{"ab", "12", "0123456789abcdefghij"}));

  script.sent.clear();
  stream << "abcdef";
  stream.write("ghij", 4);  // tops the buffer up to 8, keeps the rest
  EXPECT_EQ(script.sent, sent{"abcdefgh"});
  stream.flush();
  EXPECT_EQ(script.sent, (sent{"abcdefgh", "ij"}));

  script.sent.clear();
  for (const char c : std::string("123456789")) {
    stream.put(c);  // the ninth character finds the buffer full
  }
  EXPECT_EQ(script.sent, sent{"12345678"});
  stream.flush();
  EXPECT_EQ(script.sent, (sent{"12345678", "9"}));
  EXPECT_TRUE(stream.good());
}

TEST(iostream, istreambuf_iterator_reads_everything_until_close) {
  raw_peer peer;
  socket_iostream stream(peer.near);
  const std::string bytes = pattern(300'000, 3);  // several refills of the default buffer
  peer_thread writer([&] {
    EXPECT_TRUE(support::send_all(peer.far, bytes));
    peer.close_far();
  });
  const std::string got(std::istreambuf_iterator<char>(stream), {});
  writer.join();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "the bytes arrived changed";
}

TEST(iostream, destruction_flushes_and_leaves_the_connection_open) {
  raw_peer peer;
  {
    socket_iostream stream(peer.near);
    stream << "written without a flush";
  }
  EXPECT_EQ(support::read_exactly(peer.far, 23), "written without a flush");
  {
    socket_streambuf buffer(peer.near);
    buffer.sputn("and through the buffer alone", 28);
  }
  EXPECT_EQ(support::read_exactly(peer.far, 28), "and through the buffer alone");

  // Neither shut nor closed the descriptor: the socket core still uses it both ways.
  sockets::put_line(peer.near, "after");
  EXPECT_EQ(support::read_exactly(peer.far, 7), "after\r\n");
  ASSERT_TRUE(support::send_all(peer.far, "back\n"));
  EXPECT_EQ(sockets::get_line(peer.near), "back");
}

TEST(iostream, buffer_sizes_outside_the_range_are_constraint_errors) {
  raw_peer peer;
  const std::size_t too_big = std::size_t{1} << 31;
  const std::pair<std::size_t, std::size_t> bad_sizes[] = {
      {0, 1}, {1, 0}, {too_big, 1}, {1, too_big}};
  for (const auto& [input_size, output_size] : bad_sizes) {
    SCOPED_TRACE(std::to_string(input_size) + ", " + std::to_string(output_size));
    EXPECT_THROW(socket_iostream(peer.near, input_size, output_size), sockets::constraint_error);
    EXPECT_THROW(socket_streambuf(peer.near, input_size, output_size), sockets::constraint_error);
  }
  socket_iostream smallest(peer.near, 1, 1);
  EXPECT_EQ(smallest.rdbuf()->input_size(), 1u);
  EXPECT_EQ(&smallest.socket(), &peer.near);
}

}  // namespace
