// The calls the platform layer supplies itself (descriptor sets, c_poll, c_read/c_write,
// the vector transfers, c_socketpair), over real loopback sockets, with the faults of
// support/platform_calls.h for what Linux will not make on demand (short or failing
// transfers, a stranger that connects first, a poll that must not wait) and its recorder
// for calls that must not be made. socketpair of the socket core: sockets_test.
#include "sockets/thin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/constants.h"
#include "sockets/endpoints.h"
#include "sockets/sockets.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

namespace thin = sockets::thin;
namespace constants = sockets::constants;
using namespace std::chrono_literals;

constexpr std::int16_t marker = 0x5A5A;  // revents the tests expect to stay untouched
constexpr std::int16_t pollin = constants::pollin;
constexpr std::int16_t pollpri = constants::pollpri;
constexpr std::int16_t pollout = constants::pollout;
constexpr int wait_ms = 5000;  // a bound for waits that end as soon as something is ready

// A connected raw pair that closes what is still open when it goes.
struct raw_pair {
  raw_pair() { std::tie(a, b) = support::make_raw_tcp_pair(); }
  ~raw_pair() {
    close_a();
    close_b();
  }
  raw_pair(const raw_pair&) = delete;
  raw_pair& operator=(const raw_pair&) = delete;
  void close_a() {
    if (a >= 0) {
      ::close(a);
      a = -1;
    }
  }
  void close_b() {
    if (b >= 0) {
      ::close(b);
      b = -1;
    }
  }
  int a = -1;
  int b = -1;
};

// A raw pair whose end a has a byte to read (and, like every fresh socket, is writable).
struct readable_pair : raw_pair {
  readable_pair() { EXPECT_TRUE(support::send_all(b, "x")); }
};

thin::pollfd entry(int fd, int events) {
  return thin::pollfd{fd, static_cast<std::int16_t>(events), marker};
}

using support::is_open;
using support::open_descriptors;

using support::descriptor_limit;

std::string bytes_pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (char& c : s) {
    v = v * 1103515245U + 12345U;
    c = static_cast<char>(v >> 16);
  }
  return s;
}

using vector_call = std::function<int(int fd, const thin::iovec* iov, int iovcnt)>;

struct vector_transfer {
  const char* name;
  vector_call run;
};

const vector_transfer vector_transfers[] = {
    {"c_readv", [](int fd, const thin::iovec* iov, int n) { return thin::c_readv(fd, iov, n); }},
    {"c_writev", [](int fd, const thin::iovec* iov, int n) { return thin::c_writev(fd, iov, n); }},
};

}  // namespace

// ---- Descriptor sets ---------------------------------------------------------------------

TEST(emulation, fd_zero_empties_a_set) {
  thin::fd_set_type set;
  thin::fd_set(3, set);
  thin::fd_set(4, set);
  thin::fd_zero(set);
  EXPECT_EQ(set.fd_count, 0);
}

TEST(emulation, fd_set_appends_in_order_and_adds_duplicates) {
  thin::fd_set_type set;
  thin::fd_zero(set);
  for (const int fd : {7, 3, 7}) {
    thin::fd_set(fd, set);
  }
  ASSERT_EQ(set.fd_count, 3);
  EXPECT_EQ(set.fd_array[0], 7);
  EXPECT_EQ(set.fd_array[1], 3);
  EXPECT_EQ(set.fd_array[2], 7);
}

TEST(emulation, fd_set_on_a_full_set_leaves_it_unchanged) {
  thin::fd_set_type set;
  thin::fd_zero(set);
  for (int i = 0; i < thin::fd_set_type::capacity; ++i) {
    thin::fd_set(100 + i, set);
  }
  ASSERT_EQ(set.fd_count, 64);
  const thin::fd_set_type before = set;
  thin::fd_set(999, set);
  EXPECT_EQ(set.fd_count, 64);
  EXPECT_TRUE(std::equal(std::begin(set.fd_array), std::end(set.fd_array),
                         std::begin(before.fd_array)));
}

// ---- c_poll: arguments and time limits -----------------------------------------------------

TEST(emulation, c_poll_with_null_entries_fails_at_once) {
  EXPECT_EQ(thin::c_poll(nullptr, 1, -1), -1);  // would block forever if it waited
  EXPECT_EQ(thin::c_poll(nullptr, 0, 0), -1);
}

TEST(emulation, c_poll_times_out_with_zero_and_leaves_revents_untouched) {
  raw_pair p;
  for (const int timeout : {0, 50}) {
    SCOPED_TRACE(timeout);
    thin::pollfd fds[] = {entry(p.a, pollin)};
    EXPECT_EQ(thin::c_poll(fds, 1, timeout), 0);
    EXPECT_EQ(fds[0].revents, marker);
  }
}

TEST(emulation, c_poll_with_no_entries_times_out) {
  thin::pollfd unused = entry(-1, pollin);
  EXPECT_EQ(thin::c_poll(&unused, 0, 0), 0);
  EXPECT_EQ(unused.revents, marker);
}

// Sub-second limits must survive the split into seconds and microseconds, and every
// negative limit means no limit at all: each waits for a byte that comes a little later.
TEST(emulation, c_poll_waits_within_its_limit_for_a_late_byte) {
  for (const int timeout : {900, 2500, INT_MAX, -1, -1500, INT_MIN}) {
    SCOPED_TRACE(timeout);
    raw_pair p;
    support::peer_thread late([&] {
      std::this_thread::sleep_for(50ms);  // lets c_poll start waiting first
      support::send_all(p.b, "x");
    });
    thin::pollfd fds[] = {entry(p.a, pollin)};
    EXPECT_EQ(thin::c_poll(fds, 1, timeout), 1);
    EXPECT_EQ(fds[0].revents, pollin);
  }
}

TEST(emulation, c_poll_on_a_closed_handle_fails_and_leaves_revents_untouched) {
  readable_pair ready;
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  ::close(closed);
  thin::pollfd fds[] = {entry(ready.a, pollin), entry(closed, pollin)};
  errno = 0;
  EXPECT_EQ(thin::c_poll(fds, 2, wait_ms), -1);
  EXPECT_EQ(thin::errno_(), EBADF);
  EXPECT_EQ(fds[0].revents, marker);
  EXPECT_EQ(fds[1].revents, marker);
}

// select fails on a handle that is not open, and so must c_poll for a negative one (a
// default descriptor's handle is -1): the native poll skips negative handles, so the call
// would time out, or with no limit block for ever. It fails before any wait; an entry that
// watches nothing is still ignored, whatever its handle.
TEST(emulation, c_poll_fails_at_once_on_a_negative_handle_it_would_watch) {
  struct negative_case {
    const char* what;
    std::vector<thin::pollfd> fds;
    int timeout;
    int expected;
    std::vector<std::int16_t> revents;
  };
  readable_pair ready;
  const negative_case cases[] = {
      {"alone, timeout 0", {entry(-1, pollin)}, 0, -1, {marker}},
      {"alone, no limit", {entry(-1, pollin)}, -1, -1, {marker}},
      {"INT_MIN watched for urgent data", {entry(INT_MIN, pollpri)}, wait_ms, -1, {marker}},
      {"beside a ready handle",
       {entry(ready.a, pollin), entry(-1, pollout)},
       -1,
       -1,
       {marker, marker}},
      {"watching nothing, beside a ready handle",
       {entry(ready.a, pollin), entry(-1, 0)},
       -1,
       1,
       {pollin, 0}},
  };
  for (const negative_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<thin::pollfd> fds = c.fds;
    int result = 0;
    int error = 0;
    std::size_t waits = 0;
    {
      const support::platform_calls calls;
      {
        const support::polls_do_not_wait no_wait;  // a call that waits after all returns 0 at once
        errno = 0;
        result = thin::c_poll(fds.data(), static_cast<std::uint32_t>(fds.size()), c.timeout);
        error = thin::errno_();
      }
      waits = calls.count("poll");
    }
    EXPECT_EQ(result, c.expected);
    if (c.expected == -1) {
      EXPECT_EQ(error, EBADF);
    }
    EXPECT_EQ(waits, c.expected == -1 ? 0U : 1U);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(fds[i].revents, c.revents[i]) << "entry " << i;
    }
  }
}

// ---- c_poll: sets and results ---------------------------------------------------------------

// Each entry goes into one set only, chosen by pollin, then pollout, then pollpri; the
// socket is readable (normal and urgent data) and writable, so the bits show the set.
TEST(emulation, c_poll_watches_each_entry_in_the_set_of_its_first_bit) {
  struct precedence_case {
    int events;
    int expected;
  };
  const precedence_case cases[] = {
      {pollin | pollout | pollpri, pollin}, {pollin | pollpri, pollin}, {pollin | pollout, pollin},
      {pollout | pollpri, pollout},         {pollin, pollin},           {pollout, pollout},
      {pollpri, pollpri},
  };
  readable_pair p;
  ASSERT_EQ(::send(p.b, "!", 1, MSG_OOB), 1);
  for (const precedence_case& c : cases) {
    SCOPED_TRACE(c.events);
    thin::pollfd fds[] = {entry(p.a, c.events)};
    EXPECT_EQ(thin::c_poll(fds, 1, wait_ms), 1);
    EXPECT_EQ(fds[0].revents, c.expected);
  }
}

TEST(emulation, c_poll_watches_a_read_and_write_entry_for_reading_only) {
  raw_pair p;  // writable, nothing to read
  thin::pollfd fds[] = {entry(p.a, pollin | pollout)};
  EXPECT_EQ(thin::c_poll(fds, 1, 50), 0);
  EXPECT_EQ(fds[0].revents, marker);
}

TEST(emulation, c_poll_counts_two_entries_for_one_socket_twice_with_both_bits) {
  readable_pair p;
  thin::pollfd fds[] = {entry(p.a, pollin), entry(p.a, pollout)};
  EXPECT_EQ(thin::c_poll(fds, 2, wait_ms), 2);
  EXPECT_EQ(fds[0].revents, pollin | pollout);
  EXPECT_EQ(fds[1].revents, pollin | pollout);
}

TEST(emulation, c_poll_never_reports_an_entry_without_known_bits) {
  readable_pair ready;
  readable_pair other;  // ready too, but its entries ask for nothing c_poll knows
  thin::pollfd fds[] = {entry(ready.a, pollin), entry(other.a, 0), entry(other.a, 8 | 16)};
  EXPECT_EQ(thin::c_poll(fds, 3, wait_ms), 1);
  EXPECT_EQ(fds[0].revents, pollin);
  EXPECT_EQ(fds[1].revents, 0);  // rebuilt like every entry, but never ready
  EXPECT_EQ(fds[2].revents, 0);

  thin::pollfd alone[] = {entry(other.a, 8)};
  EXPECT_EQ(thin::c_poll(alone, 1, 0), 0);
  EXPECT_EQ(alone[0].revents, marker);
}

TEST(emulation, c_poll_reports_end_of_file_as_readable) {
  raw_pair p;
  p.close_b();
  thin::pollfd fds[] = {entry(p.a, pollin)};
  EXPECT_EQ(thin::c_poll(fds, 1, wait_ms), 1);
  EXPECT_EQ(fds[0].revents, pollin);
}

// 64 read entries fill the read set; a 65th read entry is never watched, while an entry
// that goes into another set still is.
TEST(emulation, c_poll_watches_at_most_64_entries_per_set) {
  struct overflow_case {
    int events;
    int expected;
  };
  const overflow_case cases[] = {{pollin, 0}, {pollout, pollout}};
  readable_pair shared;
  readable_pair last;  // its own socket, ready for reading and writing
  for (const overflow_case& c : cases) {
    SCOPED_TRACE(c.events);
    std::vector<thin::pollfd> fds(64, entry(shared.a, pollin));
    fds.push_back(entry(last.a, c.events));
    EXPECT_EQ(thin::c_poll(fds.data(), 65, wait_ms), c.expected != 0 ? 65 : 64);
    for (std::size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(fds[i].revents, pollin) << "entry " << i;
    }
    EXPECT_EQ(fds[64].revents, c.expected);
  }
}

// select cannot watch descriptor numbers of 1024 and above; c_poll must.
TEST(emulation, c_poll_watches_descriptors_numbered_1024_and_above) {
  descriptor_limit limit;
  constexpr rlim_t wanted = 1100;
  if (limit.saved().rlim_cur < wanted) {
    if (limit.saved().rlim_max < wanted || !limit.set_soft(wanted)) {
      GTEST_SKIP() << "the descriptor limit cannot be raised to " << wanted;
    }
  }
  readable_pair p;
  const int high = ::fcntl(p.a, F_DUPFD_CLOEXEC, 1024);
  ASSERT_GE(high, 1024);
  thin::pollfd fds[] = {entry(high, pollin), entry(high, pollout)};
  EXPECT_EQ(thin::c_poll(fds, 2, wait_ms), 2);
  EXPECT_EQ(fds[0].revents, pollin | pollout);
  EXPECT_EQ(fds[1].revents, pollin | pollout);
  ::close(high);
}

// ---- c_read and c_write -----------------------------------------------------------------------

TEST(emulation, c_write_and_c_read_make_one_transfer_each) {
  raw_pair p;
  EXPECT_EQ(thin::c_write(p.a, "hello", 5), 5);
  char buffer[64] = {};
  EXPECT_EQ(thin::c_read(p.b, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  p.close_a();
  EXPECT_EQ(thin::c_read(p.b, buffer, sizeof buffer), 0);
}

TEST(emulation, c_read_and_c_write_on_a_bad_handle_fail) {
  char buffer[4] = {};
  errno = 0;
  EXPECT_EQ(thin::c_read(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(thin::errno_(), EBADF);
  errno = 0;
  EXPECT_EQ(thin::c_write(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(thin::errno_(), EBADF);
}

// A negative count must never become a huge unsigned length (which once sent 65,482 bytes
// of this process's memory to the peer): the call fails with EINVAL before any platform
// call, so nothing is taken from the connection and nothing goes to the peer.
TEST(emulation, transfers_with_a_negative_count_fail_with_einval_and_move_nothing) {
  using transfer_call = std::function<int(int fd, char* buffer, std::size_t size, int count)>;
  const std::pair<const char*, transfer_call> transfers[] = {
      {"c_read", [](int fd, char* b, std::size_t, int n) { return thin::c_read(fd, b, n); }},
      {"c_write", [](int fd, char* b, std::size_t, int n) { return thin::c_write(fd, b, n); }},
      {"c_readv",
       [](int fd, char* b, std::size_t size, int n) {
         const thin::iovec v{b, size};
         return thin::c_readv(fd, &v, n);
       }},
      {"c_writev",
       [](int fd, char* b, std::size_t size, int n) {
         const thin::iovec v{b, size};
         return thin::c_writev(fd, &v, n);
       }},
  };
  for (const auto& [name, transfer] : transfers) {
    for (const int count : {-1, INT_MIN}) {
      SCOPED_TRACE(std::string(name) + " count " + std::to_string(count));
      raw_pair p;
      // A byte waits at a, so that a read that wrongly goes ahead returns at once, and
      // within the buffer.
      ASSERT_TRUE(support::send_all(p.b, "x"));
      char buffer[64] = {};
      int result = 0;
      int error = 0;
      std::size_t transfers_made = 0;
      std::size_t platform_calls_made = 0;
      {
        const support::platform_calls calls;
        errno = 0;
        result = transfer(p.a, buffer, sizeof buffer, count);
        error = thin::errno_();
        transfers_made = calls.count("send") + calls.count("recv");
        platform_calls_made = calls.total();
      }
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error, EINVAL);
      EXPECT_EQ(transfers_made, 0U);
      EXPECT_EQ(platform_calls_made, 0U);
      EXPECT_EQ(::recv(p.a, buffer, sizeof buffer, MSG_DONTWAIT), 1);  // still there
      p.close_a();
      EXPECT_EQ(support::read_until_close(p.b).size(), 0U);
    }
  }
}

// Without MSG_NOSIGNAL the send after a reset would raise SIGPIPE and end this process.
TEST(emulation, sends_to_a_reset_peer_fail_with_epipe_instead_of_a_signal) {
  const std::pair<const char*, std::function<int(int)>> senders[] = {
      {"c_write", [](int fd) { return thin::c_write(fd, "x", 1); }},
      {"c_writev",
       [](int fd) {
         char byte = 'x';
         const thin::iovec v{&byte, 1};
         return thin::c_writev(fd, &v, 1);
       }},
  };
  for (const auto& [name, send_one] : senders) {
    SCOPED_TRACE(name);
    raw_pair p;
    support::reset_close(p.b);
    p.b = -1;
    bool saw_epipe = false;
    for (int i = 0; i < 10 && !saw_epipe; ++i) {  // the first failure may report the reset
      saw_epipe = send_one(p.a) == -1 && thin::errno_() == EPIPE;
    }
    EXPECT_TRUE(saw_epipe);
  }
}

// ---- c_readv and c_writev --------------------------------------------------------------------

TEST(emulation, vector_transfers_with_no_vectors_return_zero_without_a_platform_call) {
  const thin::iovec v{nullptr, 0};
  for (const vector_transfer& t : vector_transfers) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.run(-1, &v, 0), 0);  // a call on handle -1 would have failed
  }
}

TEST(emulation, vector_transfers_with_null_vectors_fail) {
  for (const vector_transfer& t : vector_transfers) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.run(-1, nullptr, 1), -1);
    EXPECT_EQ(t.run(-1, nullptr, 0), -1);
  }
}

TEST(emulation, vector_transfers_that_fail_before_any_byte_return_minus_one) {
  char byte = 0;
  const thin::iovec v{&byte, 1};
  for (const vector_transfer& t : vector_transfers) {
    SCOPED_TRACE(t.name);
    errno = 0;
    EXPECT_EQ(t.run(-1, &v, 1), -1);
    EXPECT_EQ(thin::errno_(), EBADF);
  }
}

TEST(emulation, c_writev_sends_the_vectors_in_order) {
  raw_pair p;
  char first[] = {'a', 'b', 'c'};
  char third[] = {'d', 'e', 'f', 'g', 'h'};
  const thin::iovec vectors[] = {{first, 3}, {nullptr, 0}, {third, 5}};
  EXPECT_EQ(thin::c_writev(p.a, vectors, 3), 8);
  p.close_a();
  EXPECT_EQ(support::read_until_close(p.b), "abcdefgh");
}

TEST(emulation, c_readv_fills_the_vectors_in_order) {
  raw_pair p;
  ASSERT_TRUE(support::send_all(p.b, "abcdefghij"));
  char first[3] = {};
  char third[5] = {};
  const thin::iovec vectors[] = {{first, 3}, {nullptr, 0}, {third, 5}};
  EXPECT_EQ(thin::c_readv(p.a, vectors, 3), 8);
  EXPECT_EQ(std::string(first, 3), "abc");
  EXPECT_EQ(std::string(third, 5), "defgh");
  char rest[2] = {};
  EXPECT_EQ(thin::c_read(p.a, rest, 2), 2);  // nothing read beyond the vectors
  EXPECT_EQ(std::string(rest, 2), "ij");
}

// When the peer closes before the vectors are full, c_readv returns what came so far.
TEST(emulation, c_readv_returns_the_count_so_far_when_the_peer_closes) {
  for (const std::string sent : {"", "abc", "abcdef"}) {
    SCOPED_TRACE("sent \"" + sent + "\"");
    raw_pair p;
    ASSERT_TRUE(support::send_all(p.b, sent));
    p.close_b();
    std::string first(4, '-');
    std::string second(4, '-');
    const thin::iovec vectors[] = {{first.data(), 4}, {second.data(), 4}};
    EXPECT_EQ(thin::c_readv(p.a, vectors, 2), static_cast<int>(sent.size()));
    EXPECT_EQ((first + second).substr(0, sent.size()), sent);
    EXPECT_EQ((first + second).substr(sent.size()), std::string(8 - sent.size(), '-'));
  }
}

TEST(emulation, c_writev_of_several_megabytes_arrives_whole_and_in_order) {
  raw_pair p;
  const std::string first = bytes_pattern(3 << 20, 1);
  const std::string second = bytes_pattern(1, 2);
  const std::string third = bytes_pattern(5 << 20, 3);
  std::string received;
  {
    support::peer_thread reader([&] { received = support::read_until_close(p.b, 20s); });
    const thin::iovec vectors[] = {{const_cast<char*>(first.data()), first.size()},
                                   {nullptr, 0},
                                   {const_cast<char*>(second.data()), second.size()},
                                   {const_cast<char*>(third.data()), third.size()}};
    EXPECT_EQ(thin::c_writev(p.a, vectors, 4),
              static_cast<int>(first.size() + second.size() + third.size()));
    p.close_a();
  }
  EXPECT_TRUE(received == first + second + third) << "received " << received.size() << " bytes";
}

// A platform that takes 2 bytes at a time: the rest of a vector goes before the next one
// is looked at, and every send carries MSG_NOSIGNAL.
TEST(emulation, c_writev_continues_a_short_send_within_its_vector) {
  raw_pair p;
  char first[] = {'a', 'b', 'c'};
  char third[] = {'d', 'e', 'f', 'g', 'h'};
  const thin::iovec vectors[] = {{first, 3}, {nullptr, 0}, {third, 5}};
  std::vector<support::transfer_call> calls;
  {
    const support::transfer_fault hook(support::transfer_fault::on::send, 2);
    EXPECT_EQ(thin::c_writev(p.a, vectors, 3), 8);
    calls = hook.calls();
  }
  const std::pair<const void*, std::size_t> expected[] = {
      {first, 3}, {first + 2, 1}, {third, 5}, {third + 2, 3}, {third + 4, 1}};
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].buf, expected[i].first);
    EXPECT_EQ(calls[i].len, expected[i].second);
    EXPECT_NE(calls[i].flags & MSG_NOSIGNAL, 0);
  }
  p.close_a();
  EXPECT_EQ(support::read_until_close(p.b), "abcdefgh");
}

TEST(emulation, c_readv_continues_a_short_receive_within_its_vector) {
  raw_pair p;
  ASSERT_TRUE(support::send_all(p.b, "abcdefgh"));
  char first[3] = {};
  char third[5] = {};
  const thin::iovec vectors[] = {{first, 3}, {nullptr, 0}, {third, 5}};
  std::vector<support::transfer_call> calls;
  {
    const support::transfer_fault hook(support::transfer_fault::on::recv, 2);
    EXPECT_EQ(thin::c_readv(p.a, vectors, 3), 8);
    calls = hook.calls();
  }
  const std::pair<const void*, std::size_t> expected[] = {
      {first, 3}, {first + 2, 1}, {third, 5}, {third + 2, 3}, {third + 4, 1}};
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].buf, expected[i].first);
    EXPECT_EQ(calls[i].len, expected[i].second);
  }
  EXPECT_EQ(std::string(first, 3) + std::string(third, 5), "abcdefgh");
}

// A failure after some bytes moved returns the count so far; before any, -1 with the
// platform's error number.
TEST(emulation, vector_transfers_that_fail_midway_return_the_count_so_far) {
  struct failure_case {
    int fail_at;
    int expected;
  };
  const failure_case cases[] = {{0, -1}, {1, 3}, {2, 4}, {3, 7}};
  for (const bool writing : {false, true}) {
    for (const failure_case& c : cases) {
      SCOPED_TRACE(std::string(writing ? "c_writev" : "c_readv") + " failing call " +
                   std::to_string(c.fail_at));
      raw_pair p;
      std::string first(4, '-');
      std::string second(4, '-');
      const thin::iovec vectors[] = {{first.data(), 4}, {second.data(), 4}};
      int result = 0;
      errno = 0;
      if (writing) {
        const support::transfer_fault hook(support::transfer_fault::on::send, 3, c.fail_at, ECONNRESET);
        result = thin::c_writev(p.a, vectors, 2);
      } else {
        ASSERT_TRUE(support::send_all(p.b, "abcdefgh"));
        const support::transfer_fault hook(support::transfer_fault::on::recv, 3, c.fail_at, ECONNRESET);
        result = thin::c_readv(p.a, vectors, 2);
      }
      EXPECT_EQ(result, c.expected);
      if (c.expected == -1) {
        EXPECT_EQ(thin::errno_(), ECONNRESET);
      }
    }
  }
}

// With real sockets: a non-blocking sender whose peer reads nothing fills the buffers and
// then fails with EAGAIN, so c_writev returns the part that went; the next call moves
// nothing and fails.
TEST(emulation, c_writev_returns_the_part_a_full_connection_took) {
  raw_pair p;
  constexpr int small_buffer = 65536;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
  ::setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  ASSERT_EQ(::fcntl(p.a, F_SETFL, ::fcntl(p.a, F_GETFL) | O_NONBLOCK), 0);
  const std::string data = bytes_pattern(32 << 20, 4);
  const thin::iovec vectors[] = {{const_cast<char*>(data.data()), data.size()}};
  const int sent = thin::c_writev(p.a, vectors, 1);
  ASSERT_GT(sent, 0);
  ASSERT_LT(static_cast<std::size_t>(sent), data.size());
  errno = 0;
  EXPECT_EQ(thin::c_writev(p.a, vectors, 1), -1);
  EXPECT_EQ(thin::errno_(), EAGAIN);
  p.close_a();
  EXPECT_TRUE(support::read_until_close(p.b) == data.substr(0, static_cast<std::size_t>(sent)));
}

// ---- c_socketpair ---------------------------------------------------------------------------------

TEST(emulation, c_socketpair_refuses_other_arguments_without_a_platform_call) {
  struct argument_case {
    const char* what;
    int domain;
    int typ;
    bool null_pair;
  };
  const argument_case cases[] = {
      {"domain 0", 0, constants::sock_stream, false},
      {"domain AF_UNIX", AF_UNIX, constants::sock_stream, false},
      {"datagram", constants::af_inet, constants::sock_dgram, false},
      {"raw", constants::af_inet, SOCK_RAW, false},
      {"null pair", constants::af_inet, constants::sock_stream, true},
  };
  const std::size_t before = open_descriptors();
  for (const argument_case& c : cases) {
    SCOPED_TRACE(c.what);
    thin::two_int pair = {-7, -7};
    errno = EDOM;  // an earlier error that must survive
    EXPECT_EQ(thin::c_socketpair(c.domain, c.typ, 0, c.null_pair ? nullptr : &pair), -1);
    EXPECT_EQ(thin::errno_(), EDOM);
    EXPECT_EQ(pair[0], -7);
    EXPECT_EQ(pair[1], -7);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(emulation, c_socketpair_gives_the_accepted_end_first_and_the_connector_second) {
  const std::size_t before = open_descriptors();
  thin::two_int pair = {-1, -1};
  ASSERT_EQ(thin::c_socketpair(constants::af_inet, constants::sock_stream, 0, &pair), 0);
  EXPECT_EQ(open_descriptors(), before + 2);  // the listener is gone
  for (const int fd : pair) {
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(support::peer_port(pair[0]), support::local_port(pair[1]));
  EXPECT_EQ(support::peer_port(pair[1]), support::local_port(pair[0]));
  EXPECT_TRUE(support::send_all(pair[0], "to connector"));
  EXPECT_EQ(support::read_exactly(pair[1], 12), "to connector");
  EXPECT_TRUE(support::send_all(pair[1], "to accepted"));
  EXPECT_EQ(support::read_exactly(pair[0], 11), "to accepted");
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(open_descriptors(), before);
}

// On every local address, any host that reaches the machine could connect to the
// listener while the pair is made, and so make it fail; on loopback no other host can.
TEST(emulation, c_socketpair_listens_on_loopback_only) {
  thin::two_int pair = {-1, -1};
  std::vector<support::platform_call> made;
  int result = 0;
  {
    const support::platform_calls calls;
    result = thin::c_socketpair(constants::af_inet, constants::sock_stream, 0, &pair);
    made = calls.calls();
  }
  EXPECT_EQ(result, 0);
  std::vector<std::string> binds;
  for (const support::platform_call& call : made) {
    if (call.name == "bind") {
      binds.push_back(call.address);
    }
  }
  EXPECT_EQ(binds, std::vector<std::string>{"127.0.0.1:0"});
  if (result == 0) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// With room for none, one or two more descriptors the listener, the connector or the
// accepted socket cannot be made; whatever was made is closed again.
TEST(emulation, c_socketpair_closes_what_it_made_when_a_step_fails) {
  const std::size_t before = open_descriptors();
  for (const int room : {0, 1, 2}) {
    SCOPED_TRACE("room for " + std::to_string(room));
    int result = 0;
    int error = 0;
    thin::two_int pair = {-7, -7};
    {
      const descriptor_limit limit;
      ASSERT_TRUE(limit.allow_only(room));
      result = thin::c_socketpair(constants::af_inet, constants::sock_stream, 0, &pair);
      error = thin::errno_();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(pair[0], -7);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// A stranger that reaches the listener before the connector is accepted first; the pair
// is refused rather than made with the stranger.
TEST(emulation, c_socketpair_refuses_a_stranger_that_connects_first) {
  const std::size_t before = open_descriptors();
  thin::two_int pair = {-7, -7};
  int result = 0;
  {
    const support::stranger_connects_first stranger;
    result = thin::c_socketpair(constants::af_inet, constants::sock_stream, 0, &pair);
    ASSERT_GE(stranger.fd(), 0);
    EXPECT_EQ(stranger.result(), 0);
    EXPECT_EQ(open_descriptors(), before + 1);  // only the stranger is left
  }  // which the fault closes as it ends
  EXPECT_EQ(result, -1);
  EXPECT_EQ(pair[0], -7);
  EXPECT_EQ(open_descriptors(), before);
}
