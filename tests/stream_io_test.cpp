// The stream adapter over real loopback connections, and the byte layout of integers,
// characters and strings through any byte stream.
#include "sockets/stream_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>


#include "support/pairs.h"
#include "support/raw.h"
#include "support/support.h"

// Records the largest single allocation, so that a test can tell that refusing a huge
// string allocated nothing of its size, and the bytes the calling thread allocates, so
// that a test can tell how much memory a read took (a peer thread's own are not counted).
namespace {
std::atomic<std::size_t> largest_allocation{0};
thread_local std::size_t bytes_allocated = 0;
}  // namespace

// Not inlined, so that the optimiser never sees a new-expression paired with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  bytes_allocated += size;
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using sockets::stream_element_array;
using sockets::stream_io::input_string;
using sockets::stream_io::output_string;
using sockets::stream_io::read_character;
using sockets::stream_io::read_integer;
using sockets::stream_io::root_stream_type;
using sockets::stream_io::socket_stream_type;
using sockets::stream_io::write_character;
using sockets::stream_io::write_integer;

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Bytes from hexadecimal text; blanks are ignored ("01 00 00 00").
std::string bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') {
      continue;
    }
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

using support::le32;

std::string bounds(std::int32_t first, std::int32_t last) { return le32(first) + le32(last); }

// n characters that differ from their neighbours and repeat with a period (251) that no
// power of two divides, so a character stored at the wrong place shows.
std::string varied(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(i % 251);
  }
  return out;
}

// Where two long strings first differ, for a message that does not print them whole.
std::size_t first_difference(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

// Blocked sends and receives on handle give up after 10 s, so that a failing test ends
// with an error instead of hanging (a peer thread blocked in send then ends too).
void bound_waits(int handle) {
  (void)support::raw::limit_waits(handle, 10);
}

std::string text_of(const stream_element_array& item) {
  return {reinterpret_cast<const char*>(item.data()), static_cast<std::size_t>(item.length())};
}

// A byte stream in memory: records each item written, and serves reads from input,
// filling as much of each item as input still holds (so it can run short).
class memory_stream : public root_stream_type {
public:
  explicit memory_stream(std::string bytes_to_read = {}) : input(std::move(bytes_to_read)) {}

  sockets::stream_element_offset read(stream_element_array& item) override {
    read_sizes.push_back(item.length());
    const auto n = std::min(static_cast<std::size_t>(item.length()), input.size() - at);
    std::copy_n(input.data() + at, n, reinterpret_cast<char*>(item.data()));
    at += n;
    return item.first() + static_cast<sockets::stream_element_offset>(n) - 1;
  }
  void write(const stream_element_array& item) override { written.push_back(text_of(item)); }

  std::string input;
  std::size_t at = 0;
  std::vector<int> read_sizes;
  std::vector<std::string> written;
};

// A socket stream bound to the accepted end of a loopback connection; the test drives
// the connecting end (peer) with raw calls.
class socket_stream : public ::testing::Test {
protected:
  socket_stream() {
    const auto [client, server] = support::make_raw_tcp_pair();
    peer = client;
    local = support::adopt(server);
    stream.initialize(local);
  }
  ~socket_stream() override {
    close_peer();
    support::close_fd(local.fd);
  }
  void send_from_peer(std::string_view data) { ASSERT_TRUE(support::send_all(peer, data)); }
  void close_peer() {
    if (peer >= 0) {
      support::close_fd(peer);
      peer = -1;
    }
  }
  // Bytes queued on the local end and not yet received.
  [[nodiscard]] int queued() const {
    return support::raw::pending(local.fd);
  }

  int peer = -1;
  sockets::socket_fd local;
  socket_stream_type stream;
};

// The tables that run over every kind of pair (plain TCP, TLS): a stream adapter on the
// accepted end (local), and the connecting end (peer) writing through the library.
class stream_over_pairs : public ::testing::TestWithParam<support::pair_kind> {
protected:
  stream_over_pairs()
      : ends_(support::make_stream_pair(GetParam())),
        local(*ends_.server),
        peer(*ends_.client),
        stream_(support::stream_over(local)),
        stream(*stream_) {}
  void send_from_peer(std::string_view data) { sockets::put(peer, data); }
  void close_peer() { peer.shutdown(sockets::shutdown_type::both); }

private:
  support::stream_pair ends_;

protected:
  sockets::socket_fd& local;
  sockets::socket_fd& peer;

private:
  std::unique_ptr<socket_stream_type> stream_;

protected:
  socket_stream_type& stream;
};

INSTANTIATE_TEST_SUITE_P(kinds, stream_over_pairs, ::testing::ValuesIn(support::stream_pair_kinds()),
                         support::pair_kind_name);

// A string, its bytes on the stream, and the items written for it.
struct string_layout {
  const char* name;
  std::string text;
  std::string wire;
  std::vector<std::string> items;
};

std::vector<string_layout> layouts() {
  return {
      {"hello", "hello", bytes("01000000 05000000 68656C6C6F"),
       {bytes("01000000"), bytes("05000000"), "h", "e", "l", "l", "o"}},
      {"empty", "", bytes("01000000 00000000"), {bytes("01000000"), bytes("00000000")}},
  };
}

TEST(stream_io, output_string_writes_the_bounds_then_one_item_per_character) {
  for (const auto& c : layouts()) {
    SCOPED_TRACE(c.name);
    memory_stream stream;
    output_string(stream, c.text);
    EXPECT_EQ(stream.written, c.items);
  }
}

TEST_F(socket_stream, output_string_puts_the_exact_bytes_on_the_wire) {
  for (const auto& c : layouts()) {
    SCOPED_TRACE(c.name);
    output_string(stream, c.text);
    EXPECT_EQ(support::read_exactly(peer, c.wire.size()), c.wire);
  }
  // Nothing more than those bytes was sent.
  local.shutdown(sockets::shutdown_type::send);
  EXPECT_EQ(support::read_until_close(peer), "");
}

TEST(stream_io, input_string_reads_one_item_per_bound_and_per_character) {
  // The long one takes its storage in several steps; the reads stay the same.
  for (const std::string& text : {std::string("hello"), varied(200000)}) {
    SCOPED_TRACE(text.size());
    memory_stream stream(support::string_bytes(text));
    EXPECT_TRUE(input_string(stream) == text);
    std::vector<int> expected(text.size() + 2, 1);
    expected[0] = expected[1] = 4;
    EXPECT_TRUE(stream.read_sizes == expected);
  }
}

// Bounds and characters on the wire, and the string input_string makes of them. Each
// wire text is followed by a 'Z' that must still be unread afterwards.
struct input_case {
  const char* name;
  std::string wire;
  std::string expected;
};

TEST_P(stream_over_pairs, input_string_reads_the_count_that_the_bounds_give) {
  const input_case cases[] = {
      {"hello", bytes("01000000 05000000 68656C6C6F"), "hello"},
      {"empty string", bytes("01000000 00000000"), ""},
      {"negative bounds -5..-1", bytes("FBFFFFFF FFFFFFFF 4142434445"), "ABCDE"},
      {"last below first reads nothing more", bytes("05000000 02000000"), ""},
      {"widest reversed bounds", bounds(int32_max, int32_min), ""},
      {"one character at the lowest bound", bounds(int32_min, int32_min) + "x", "x"},
      {"one character at the highest bound", bounds(int32_max, int32_max) + "y", "y"},
      {"bounds across zero", bounds(-1, 1) + "abc", "abc"},
      {"bytes kept unchanged", bounds(1, 6) + std::string("a\nb\0\xFF\r", 6),
       std::string("a\nb\0\xFF\r", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_from_peer(c.wire + "Z");
    EXPECT_EQ(input_string(stream), c.expected);
    EXPECT_EQ(read_character(stream), 'Z');
  }
}

TEST_P(stream_over_pairs, consecutive_strings_follow_each_other_without_framing) {
  send_from_peer(bytes("01000000 02000000 6869 01000000 00000000 01000000 01000000 21"));
  EXPECT_EQ(input_string(stream), "hi");
  EXPECT_EQ(input_string(stream), "");
  EXPECT_EQ(input_string(stream), "!");
}

TEST_P(stream_over_pairs, a_string_written_through_a_socket_stream_reads_back) {
  const auto writer = support::stream_over(peer);
  const std::string long_text(300, 'q');
  for (const std::string& text : {std::string("hello"), std::string(), long_text}) {
    // Written while the reader reads: each character is a send of its own, and a
    // Unix-domain stream holds only a few hundred sends that nobody has read.
    support::peer_thread writing([&] { output_string(*writer, text); });
    EXPECT_EQ(input_string(stream), text);
  }
}

TEST_F(socket_stream, read_fills_a_4_byte_item_that_arrives_in_pieces_of_1_and_3) {
  send_from_peer("a");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queued() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(queued(), 1);
  stream_element_array item(7, 10);
  sockets::stream_element_offset last = 0;
  std::atomic<bool> done{false};
  {
    support::peer_thread reader([&] {
      last = stream.read(item);
      done = true;
    });
    // The reader's first receive takes the one byte that is there; only then do the other
    // three come, so a second receive is needed for them.
    while (queued() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(queued(), 0);
    EXPECT_FALSE(done);
    send_from_peer("bcd");
  }
  EXPECT_EQ(last, 10);
  EXPECT_EQ(text_of(item), "abcd");
}

// Where the peer closes: after these bytes of a string announcing "hello".
TEST_P(stream_over_pairs, input_string_fails_with_connection_closed_wherever_the_peer_closes) {
  const std::pair<const char*, std::string> cases[] = {
      {"before the first byte", ""},
      {"inside first", bytes("0100")},
      {"between the bounds", bytes("01000000")},
      {"inside last", bytes("01000000 0500")},
      {"before the characters", bytes("01000000 05000000")},
      {"inside the characters", bytes("01000000 05000000 6865")},
  };
  for (const auto& [where, sent] : cases) {
    SCOPED_TRACE(where);
    auto ends = support::make_stream_pair(GetParam());
    const auto reader = support::stream_over(*ends.server);
    sockets::put(*ends.client, sent);
    ends.client->shutdown(sockets::shutdown_type::both);
    EXPECT_THROW((void)input_string(*reader), sockets::connection_closed);
  }
}

// How much of a string announcing 1 MiB (the default limit) the peer sends before it
// closes, and the most that input_string may allocate meanwhile.
struct partial_string_case {
  const char* name;
  std::size_t sent;
  std::size_t most_allocated;
};

TEST(stream_io, a_string_takes_memory_as_its_characters_arrive_not_as_its_bounds_announce) {
  // One receive per character, each a round trip to Wine's server: see
  // strings_longer_than_the_first_step_arrive_whole_and_in_order.
  if (support::raw::under_wine()) {
    GTEST_SKIP() << "under Wine each of the string's one-byte receives is a server round trip";
  }
  constexpr std::size_t kib = 1024;
  // The room that the error raised at the close takes for itself.
  constexpr std::size_t for_the_error = kib;
  // The storage comes in steps of 64 KiB, then double the last, each taken only when a
  // character arrives that the storage so far cannot hold.
  const partial_string_case cases[] = {
      {"the bounds alone", 0, 64 * kib},
      {"one character", 1, 64 * kib},
      {"exactly the first step", 64 * kib, 64 * kib},
      {"one character past the first step", 64 * kib + 1, (64 + 128) * kib},
      {"200000 characters", 200000, (64 + 128 + 256) * kib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [client, server] = support::make_raw_tcp_pair();
    bound_waits(client);
    bound_waits(server);
    socket_stream_type reader;
    reader.initialize(support::adopt(server));
    {
      const support::peer_thread peer([handle = client, sent = c.sent] {
        EXPECT_TRUE(support::send_all(handle, bounds(1, 1 << 20) + varied(sent)));
        support::close_fd(handle);
      });
      bytes_allocated = 0;
      EXPECT_THROW((void)input_string(reader), sockets::connection_closed);
      const std::size_t taken = bytes_allocated;
      EXPECT_LE(taken, c.most_allocated + for_the_error);
    }
    support::close_fd(server);
  }
}

TEST_F(socket_stream, a_reset_inside_a_string_is_a_receive_error) {
  SKIP_WHERE_A_RESET_READS_AS_AN_END();
  send_from_peer(bytes("01000000 05000000 68"));
  support::reset_close(peer);
  peer = -1;
  try {
    (void)input_string(stream);
    ADD_FAILURE() << "no error";
  } catch (const sockets::socket_error& e) {
    EXPECT_STREQ(e.what(), "Receive error (errno is 104)");
  }
}

TEST(stream_io, the_string_limit_is_1_mib_by_default_and_a_setting_of_each_stream) {
  EXPECT_EQ(sockets::stream_io::default_string_limit, 1048576);
  sockets::stream_io::socket_stream_type one;
  sockets::stream_io::socket_stream_type other;
  EXPECT_EQ(sockets::stream_io::string_limit(one), 1048576);
  sockets::stream_io::set_string_limit(one, 5);
  EXPECT_EQ(one.string_limit(), 5);
  EXPECT_EQ(other.string_limit(), 1048576);  // untouched by the other stream's setting
  EXPECT_THROW(one.set_string_limit(-1), sockets::constraint_error);
  EXPECT_EQ(one.string_limit(), 5);
}

// Bounds announcing more than the limit, with the limit in force (0: the default).
struct oversized_case {
  const char* name;
  std::int32_t first;
  std::int32_t last;
  std::int64_t limit;
};

TEST_F(socket_stream, bounds_over_the_limit_are_refused_before_anything_is_allocated_or_read) {
  const oversized_case cases[] = {
      {"the widest bounds, a count of 2^32", int32_min, int32_max, 0},
      {"a count of 2^31 + 1, beyond 32 bits", -1, int32_max, 0},
      {"the largest count of one 32-bit length", 1, int32_max, 0},
      {"one over the default limit", 1, 1048577, 0},
      {"one over a lowered limit", 1, 6, 5},
      {"one over a lowered limit, negative bounds", -3, 2, 5},
  };
  {
    // The counter sees the allocations made here (else the check below proves nothing).
    largest_allocation = 0;
    const std::string probe(8192, 'p');
    ASSERT_GE(largest_allocation.load(), probe.size());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream.set_string_limit(c.limit != 0 ? c.limit : sockets::stream_io::default_string_limit);
    send_from_peer(bounds(c.first, c.last) + "ZYX");
    largest_allocation = 0;
    try {
      (void)input_string(stream);
      ADD_FAILURE() << "no error";
    } catch (const sockets::stream_io::string_too_long& e) {
      EXPECT_EQ(e.image(), "SOCKETS.STREAM_IO.STRING_TOO_LONG");
    }
    EXPECT_LT(largest_allocation.load(), 4096u);
    // Not a character of the refused string was read.
    EXPECT_EQ(read_character(stream), 'Z');
    EXPECT_EQ(read_character(stream), 'Y');
    EXPECT_EQ(read_character(stream), 'X');
  }
}

TEST_F(socket_stream, a_string_of_exactly_the_limit_is_accepted) {
  stream.set_string_limit(5);
  send_from_peer(bounds(1, 5) + "ABCDE" + bounds(-4, 0) + "abcde");
  EXPECT_EQ(input_string(stream), "ABCDE");
  EXPECT_EQ(input_string(stream), "abcde");
}

TEST_F(socket_stream, strings_longer_than_the_first_step_arrive_whole_and_in_order) {
  // A string is read one character per receive; under Wine (8) each receive is a round trip
  // to its server (about 150 us), so that these strings would take minutes.
  if (support::raw::under_wine()) {
    GTEST_SKIP() << "under Wine each of the strings' one-byte receives is a server round trip";
  }
  // The longest is exactly the limit, so the last step is cut to the limit.
  stream.set_string_limit(200000);
  bound_waits(peer);
  bound_waits(local.fd);
  for (const std::size_t length : {65536, 65537, 131072, 200000}) {
    SCOPED_TRACE(length);
    const std::string text = varied(length);
    std::string got;
    {
      const support::peer_thread writer(
          [&] { EXPECT_TRUE(support::send_all(peer, support::string_bytes(text) + "Z")); });
      got = input_string(stream);
    }
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "first difference at " << first_difference(got, text);
    EXPECT_EQ(read_character(stream), 'Z');
  }
}

TEST(stream_io, empty_items_make_no_platform_call) {
  // Bound to the handle -1, on which any platform call fails.
  socket_stream_type stream;
  stream.initialize(sockets::socket_fd{});
  stream_element_array empty(5, 4);
  EXPECT_EQ(stream.read(empty), 4);
  EXPECT_NO_THROW(stream.write(empty));
  // For comparison: items of one byte do reach the platform, and fail there.
  stream_element_array one(1, 1);
  EXPECT_THROW((void)stream.read(one), sockets::socket_error);
  EXPECT_THROW(stream.write(one), sockets::connection_closed);
  // Not even the receive side's flag is looked at for an empty read.
  sockets::socket_fd shut;
  shut.shut_down.receive = true;
  stream.initialize(shut);
  EXPECT_EQ(stream.read(empty), 4);
}

TEST(stream_io, an_empty_write_still_fails_on_a_shut_send_side) {
  sockets::socket_fd shut;
  shut.shut_down.send = true;
  socket_stream_type stream;
  stream.initialize(shut);
  EXPECT_THROW(stream.write(stream_element_array{}), sockets::connection_closed);
}

TEST(stream_io, an_unbound_stream_fails_on_the_invalid_handle) {
  socket_stream_type stream;
  EXPECT_EQ(stream.connection().fd, -1);
  stream_element_array one(1, 1);
  try {
    (void)stream.read(one);
    ADD_FAILURE() << "no error";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(e.what(), "Receive error (" + support::errno_text(9, e.code()) + ")");
  }
  EXPECT_THROW(stream.write(one), sockets::connection_closed);
}

TEST_F(socket_stream, the_stream_keeps_its_copy_when_the_source_record_is_overwritten) {
  const auto [other_client, other_server] = support::make_raw_tcp_pair();
  // As the next accept would: the source record now holds another connection, and its
  // flags say the send side is shut.
  local = support::adopt(other_server);
  local.shut_down.send = true;

  send_from_peer(bytes("01000000 02000000 6F6B"));
  EXPECT_EQ(input_string(stream), "ok");
  output_string(stream, "back");
  EXPECT_EQ(support::read_exactly(peer, 12), bytes("01000000 04000000") + "back");

  // initialize rebinds the stream.
  const int first_server = stream.connection().fd;
  local.shut_down.send = false;
  stream.initialize(local);
  output_string(stream, "");
  EXPECT_EQ(support::read_exactly(other_client, 8), bytes("01000000 00000000"));
  support::close_fd(other_client);
  support::close_fd(first_server);
}

TEST_F(socket_stream, destroying_the_stream_leaves_the_connection_open) {
  {
    socket_stream_type other;
    other.initialize(local);
  }
  output_string(stream, "x");
  EXPECT_EQ(support::read_exactly(peer, 9), bytes("01000000 01000000") + "x");
}

TEST_F(socket_stream, writing_to_a_peer_that_has_gone_fails_with_connection_closed) {
  support::reset_close(peer);
  peer = -1;
  // The first sends may still be taken before the reset is seen; the loop is bounded.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    try {
      output_string(stream, "hello");
    } catch (const sockets::connection_closed&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
}

TEST(stream_io, integers_travel_as_4_bytes_least_significant_first) {
  const std::pair<std::int32_t, std::string> cases[] = {
      {0, bytes("00000000")},        {1, bytes("01000000")},
      {-1, bytes("FFFFFFFF")},       {-2, bytes("FEFFFFFF")},
      {-5, bytes("FBFFFFFF")},       {0x12345678, bytes("78563412")},
      {-0x12345678, bytes("88A9CBED")}, {int32_min, bytes("00000080")},
      {int32_max, bytes("FFFFFF7F")},
  };
  for (const auto& [value, wire] : cases) {
    SCOPED_TRACE(value);
    memory_stream stream(wire);
    write_integer(stream, value);
    EXPECT_EQ(stream.written, std::vector<std::string>{wire});
    EXPECT_EQ(read_integer(stream), value);
    EXPECT_EQ(stream.read_sizes, std::vector<int>{4});
  }
}

TEST_F(socket_stream, negative_integers_round_trip_over_a_connection) {
  const auto [client, server] = support::make_raw_tcp_pair();
  socket_stream_type writer;
  socket_stream_type reader;
  writer.initialize(support::adopt(client));
  reader.initialize(support::adopt(server));
  for (const std::int32_t value : {-1, -2, -256, -65536, int32_min, int32_min + 1}) {
    write_integer(writer, value);
    EXPECT_EQ(read_integer(reader), value);
  }
  support::close_fd(client);
  support::close_fd(server);
}

TEST(stream_io, characters_travel_as_one_unchanged_byte) {
  for (const char c : {'\0', 'A', '\n', '\xE9', '\xFF'}) {
    memory_stream stream(std::string(1, c));
    write_character(stream, c);
    EXPECT_EQ(stream.written, std::vector<std::string>{std::string(1, c)});
    EXPECT_EQ(read_character(stream), c);
  }
}

TEST(stream_io, a_stream_that_runs_short_is_an_end_error) {
  const std::pair<const char*, std::string> cases[] = {
      {"no byte", ""}, {"one byte", "a"}, {"three bytes", "abc"}};
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    memory_stream stream(input);
    EXPECT_THROW((void)read_integer(stream), sockets::stream_io::end_error);
  }
  memory_stream empty;
  EXPECT_THROW((void)read_character(empty), sockets::stream_io::end_error);
  memory_stream short_string(bytes("01000000 05000000 6865"));
  try {
    (void)input_string(short_string);
    ADD_FAILURE() << "no error";
  } catch (const sockets::stream_io::end_error& e) {
    EXPECT_EQ(e.image(), "SOCKETS.STREAM_IO.END_ERROR");
  }
}

}  // namespace
