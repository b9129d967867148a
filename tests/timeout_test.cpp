// Receive and send limits, connect and accept with a limit, over real loopback
// connections: a peer that stays silent, a peer that does not read, a listen queue kept
// full. Limits are tens of milliseconds; the tests check what is raised and that the call
// returned, never how long it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <istream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/endpoints.h"
#include "sockets/iostream.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"
#include "sockets/timeouts.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::socket_fd;
using sockets::stream_element;

// "IMAGE : message" of the socket_error that call raises (a timeout_error is one).
std::string raised(const std::function<void()>& call) {
  // When the call returns normally the text is "(nothing raised)", which the tests of an endless
  // limit compare with.
  return support::raised<sockets::socket_error>(call);
}

// The report of a receive or send that timed out on socket, with the limit the platform
// holds (Linux rounds a limit up to its clock tick).
std::string timed_out(std::string_view operation, std::chrono::microseconds limit) {
  // Whole milliseconds are written as ms and all else as us: 40000 us gives "40 ms", while 33333
  // us gives "33333 us".
  const std::string amount = limit.count() % 1000 == 0
                                 ? std::to_string(limit.count() / 1000) + " ms"
                                 : std::to_string(limit.count()) + " us";
  return "SOCKETS.TIMEOUT_ERROR : " + std::string(operation) + " timed out after " + amount;
}

// If fcntl fails it returns -1, which has every bit set, so a handle that is not open counts as
// not blocking.
bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A connected pair over loopback: client is the library's side, peer the raw other end.
class connected : public testing::Test {
protected:
  void SetUp() override {
    auto [a, b] = support::make_tcp_pair();
    client = a;
    peer = b.fd;
  }
  // This runs even after a failed ASSERT has left the test body early, so both ends are closed in
  // that case too.
  void TearDown() override {
    support::close_fd(client.fd);
    support::close_fd(peer);
  }

  socket_fd client;
  int peer = -1;
};

// ---- The limits themselves -----------------------------------------------------------

struct direction {
  const char* name;
  void (*set)(socket_fd&, std::chrono::nanoseconds);
  std::chrono::microseconds (*get)(const socket_fd&);
};
// The setters and getters of both directions have the same signatures, so each test of the limits
// is written once and run over this table.
constexpr direction directions[] = {
    {"receive", sockets::set_receive_timeout, sockets::receive_timeout},
    {"send", sockets::set_send_timeout, sockets::send_timeout},
};

TEST_F(connected, a_limit_reads_back_as_at_least_what_was_set_and_zero_removes_it) {
  for (const direction& d : directions) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.get(client), 0us);  // no limit until one is set
    d.set(client, 40ms);
    // The platform may round the limit up, so an exact comparison could fail. The upper bound of
    // one second catches a mistake in the units.
    EXPECT_GE(d.get(client), 40ms);
    EXPECT_LT(d.get(client), 1s);
    d.set(client, 0ms);
    EXPECT_EQ(d.get(client), 0us);
  }
}

TEST_F(connected, a_tiny_limit_is_rounded_up_rather_than_becoming_no_limit) {
  for (const direction& d : directions) {
    SCOPED_TRACE(d.name);
    // Cut down to whole microseconds, 1 ns would be 0, and a limit of 0 means waiting without end.
    // Rounding up keeps the request a limit.
    d.set(client, 1ns);
    EXPECT_GT(d.get(client), 0us);
  }
}

TEST_F(connected, a_negative_limit_is_a_constraint_error_and_keeps_the_limit_set_before) {
  for (const direction& d : directions) {
    SCOPED_TRACE(d.name);
    d.set(client, 40ms);
    // The counter starts after the 40 ms limit is set and is read before the getter runs, so it
    // covers the rejected call alone.
    support::platform_calls calls;
    EXPECT_EQ(support::message_of<sockets::constraint_error>([&] { d.set(client, -1ns); }),
              "timeout limit is negative");
    EXPECT_EQ(calls.total(), 0u);
    EXPECT_GE(d.get(client), 40ms);
  }
}

TEST(timeouts, limits_of_a_closed_handle_fail_as_for_a_handle_that_is_not_open_without_a_call) {
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sock.shutdown(sockets::shutdown_type::both);
  // Created after the socket was opened and closed, so those calls are not counted. Error 9 is
  // EBADF on Linux, reported here although the platform was never asked.
  support::platform_calls calls;
  for (const direction& d : directions) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(raised([&] { d.set(sock, 40ms); }),
              "SOCKETS.SOCKET_ERROR : Setsockopt failed (errno is 9)");
    EXPECT_EQ(raised([&] { (void)d.get(sock); }),
              "SOCKETS.SOCKET_ERROR : Getsockopt failed (errno is 9)");
  }
  EXPECT_EQ(calls.total(), 0u);
}

// ---- A silent peer -------------------------------------------------------------------

TEST_F(connected, every_receiving_operation_reports_a_silent_peer_as_a_timeout) {
  struct receiving {
    const char* name;
    // Says whether the handle gets a buffer before the call, since reading through a buffer and
    // reading without one both have to report the timeout.
    bool buffered;
    std::function<void(socket_fd&)> call;
  };
  const receiving cases[] = {
      {"function receive", false, [](socket_fd& s) { (void)sockets::receive(s, 16); }},
      {"filling receive", false,
       [](socket_fd& s) {
         stream_element area[4] = {};
         sockets::receive(s, std::span<stream_element>(area));
       }},
      {"receive_some", false,
       [](socket_fd& s) {
         sockets::stream_element_array area(1, 8);
         sockets::stream_element_offset last = 0;
         sockets::receive_some(s, area, last);
       }},
      {"get", false, [](socket_fd& s) { (void)sockets::get(s); }},
      {"get, buffered", true, [](socket_fd& s) { (void)sockets::get(s); }},
      {"get_char", false, [](socket_fd& s) { (void)sockets::get_char(s); }},
      {"get_char, buffered", true, [](socket_fd& s) { (void)sockets::get_char(s); }},
      {"get_line", false, [](socket_fd& s) { (void)sockets::get_line(s); }},
      {"get_line, buffered", true, [](socket_fd& s) { (void)sockets::get_line(s); }},
      {"get_line with a maximum, buffered", true,
       [](socket_fd& s) { (void)sockets::get_line(s, 80); }},
      {"stream adapter", false,
       [](socket_fd& s) {
         sockets::stream_io::socket_stream_type stream;
         stream.initialize(s);
         (void)sockets::stream_io::read_integer(stream);
       }},
      {"iostream with badbit exceptions", false,
       [](socket_fd& s) {
         sockets::socket_iostream stream(s);
         // A standard stream catches what its buffer throws and sets badbit. With badbit in the
         // exception mask it throws the same exception on, so the timeout reaches the caller with
         // its own message.
         stream.exceptions(std::ios::badbit);
         std::string line;
         std::getline(stream, line);
       }},
  };
  sockets::set_receive_timeout(client, 30ms);
  // The expected text is built from the limit read back, not from 30 ms, because the report names
  // the limit that the platform holds.
  const std::string expected = timed_out("Receive", sockets::receive_timeout(client));
  for (const receiving& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one connection, so the buffer is set or removed before each; otherwise a row
    // would run with what the row before it left.
    if (c.buffered) {
      sockets::set_buffer(client, 64);
    } else {
      sockets::unset_buffer(client);
    }
    EXPECT_EQ(raised([&] { c.call(client); }), expected);
  }
}

TEST_F(connected, a_timeout_is_caught_as_a_socket_error_and_the_connection_goes_on) {
  sockets::set_receive_timeout(client, 30ms);
  EXPECT_THROW((void)sockets::get_char(client), sockets::socket_error);
  ASSERT_TRUE(support::send_all(peer, "x"));
  EXPECT_EQ(sockets::get_char(client), 'x');
}

TEST_F(connected, an_iostream_without_exceptions_shows_a_timeout_as_badbit_and_reads_on_once_cleared) {
  sockets::set_receive_timeout(client, 30ms);
  sockets::socket_iostream stream(client);
  std::string line;
  std::getline(stream, line);
  // The exception mask is empty here, so getline swallows the timeout and only the stream's state
  // shows it.
  EXPECT_TRUE(stream.bad());
  // Without clear the next getline would fail at once, without reading, because the stream is
  // still marked bad.
  stream.clear();
  ASSERT_TRUE(support::send_all(peer, "late\n"));
  std::getline(stream, line);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(line, "late");
}

TEST_F(connected, the_filling_receive_keeps_the_bytes_it_stored_before_the_timeout) {
  sockets::set_receive_timeout(client, 30ms);
  // Two of the four bytes wanted arrive. They are stored in the first two places, the wait for the
  // third runs out, and the dashes show that the rest was not touched.
  ASSERT_TRUE(support::send_all(peer, "ab"));
  stream_element area[4] = {'-', '-', '-', '-'};
  EXPECT_THROW(sockets::receive(client, std::span<stream_element>(area)), sockets::timeout_error);
  EXPECT_EQ(std::string(area, area + 4), "ab--");
}

TEST_F(connected, get_line_keeps_an_unfinished_line_in_the_buffer_and_loses_it_without_one) {
  struct keeping {
    const char* name;
    bool buffered;
    bool into_string;         // get_line(client, line) rather than the returning form
    std::string line_at_timeout;  // what get_line(client, line) left in line
    std::string line_after;
  };
  // Each row sends "par\r-", lets get_line time out, then sends "tial\r\n". With a buffer the
  // second call sees all of it and gives "par-tial"; without one the first part has already been
  // taken from the connection, so only "tial" is left.
  const keeping cases[] = {
      {"buffered: the next get_line returns the whole line, CRs dropped", true, false, "",
       "par-tial"},
      {"unbuffered: the characters read before are lost", false, false, "", "tial"},
      {"buffered, into a string: it is left empty, the line comes whole next", true, true, "",
       "par-tial"},
      {"unbuffered, into a string: it holds what was taken", false, true, "par-", "tial"},
  };
  sockets::set_receive_timeout(client, 30ms);
  for (const keeping& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.buffered) {
      sockets::set_buffer(client, 64);
    } else {
      sockets::unset_buffer(client);
    }
    ASSERT_TRUE(support::send_all(peer, "par\r-"));
    // Old content in the string shows that get_line replaces it even when it fails: the buffered
    // form leaves "" and the unbuffered one "par-", never the older line.
    std::string line = "an older line";
    if (c.into_string) {
      EXPECT_THROW(sockets::get_line(client, line), sockets::timeout_error);
      EXPECT_EQ(line, c.line_at_timeout);
    } else {
      EXPECT_THROW((void)sockets::get_line(client), sockets::timeout_error);
    }
    ASSERT_TRUE(support::send_all(peer, "tial\r\n"));
    if (c.into_string) {
      sockets::get_line(client, line);
      EXPECT_EQ(line, c.line_after);
    } else {
      EXPECT_EQ(sockets::get_line(client), c.line_after);
    }
  }
}

TEST_F(connected, a_non_blocking_handle_without_a_limit_still_reports_a_plain_receive_error) {
  // The flags are read first and O_NONBLOCK is added to them, so the others stay as they were.
  ASSERT_EQ(::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK), 0);
  // Error 11 is EAGAIN on Linux, which the platform also gives when a receive limit runs out. With
  // no limit set it must not be reported as a timeout.
  EXPECT_EQ(raised([&] { (void)sockets::receive(client, 16); }),
            "SOCKETS.SOCKET_ERROR : Receive error (errno is 11)");
}

// ---- A peer that does not read -------------------------------------------------------

TEST_F(connected, a_send_to_a_peer_that_does_not_read_times_out_and_what_went_stays_sent) {
  // Small buffers at both ends fill long before the 8 MiB below are taken, so the send has to wait
  // for a peer that never reads.
  sockets::setsockopt(client, sockets::socket_level::sol_socket, sockets::socket_option::so_sndbuf,
                      4096);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockets::set_send_timeout(client, 30ms);
  std::vector<stream_element> data(8 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The pattern repeats every 251 bytes, which does not divide the usual block sizes. A lost
    // block of 4096 bytes would shift the values by 80 (4096 is 16 times 251 plus 80), and the
    // comparison at the end would fail.
    data[i] = static_cast<stream_element>(i % 251);
  }
  EXPECT_EQ(raised([&] { client.send(data); }),
            timed_out("Send", sockets::send_timeout(client)));

  // What the platform took arrives: a prefix of the data, not all of it.
  std::string arrived;
  // The client stays open, so no end of the stream tells when to stop. The loop ends once nothing
  // has come for 200 ms, and the turn count bounds it in any case.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) {
      break;
    }
    char piece[65536];
    const auto n = ::recv(peer, piece, sizeof piece, 0);
    if (n <= 0) {
      break;
    }
    arrived.append(piece, static_cast<std::size_t>(n));
  }
  ASSERT_GT(arrived.size(), 0u);
  ASSERT_LT(arrived.size(), data.size());
  // Plain char may be signed, so both sides are compared as stream_element; otherwise bytes from
  // 128 to 250 could turn negative and differ.
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), data.begin(),
                         [](char a, stream_element b) { return static_cast<stream_element>(a) == b; }));
}

// ---- Connect with a limit ------------------------------------------------------------

class connecting : public testing::Test {
protected:
  void SetUp() override {
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  }
  void TearDown() override { sock.shutdown(sockets::shutdown_type::both); }
  socket_fd sock;
};

TEST_F(connecting, a_full_listen_queue_times_out_and_leaves_the_socket_open_blocking_and_unconnectable) {
  const support::full_listen_queue queue;
  // With room in the queue the connect would simply succeed, so the test stops here if there was
  // nothing to wait for.
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  EXPECT_EQ(raised([&] { sockets::connect(sock, "127.0.0.1", queue.port(), 50ms); }),
            "SOCKETS.TIMEOUT_ERROR : Connect timed out after 50 ms");
  EXPECT_FALSE(sock.handle_closed());
  EXPECT_TRUE(is_blocking(sock.fd));
  // The second attempt on the same socket is refused and does not time out again. To try once more
  // a caller needs a new socket.
  EXPECT_THROW(sockets::connect(sock, "127.0.0.1", queue.port(), 50ms),
               sockets::connection_refused);
}

TEST_F(connecting, a_refused_connection_stays_connection_refused) {
  EXPECT_THROW(sockets::connect(sock, "127.0.0.1", support::refused_port(), 1s),
               sockets::connection_refused);
  EXPECT_TRUE(is_blocking(sock.fd));
}

TEST_F(connecting, a_connection_made_in_time_is_an_ordinary_blocking_connection) {
  const support::raw_listener listener;
  // A host name is given here instead of an address, so the timed connect is also tested with a
  // name to resolve. The 5 s are only an upper bound.
  sockets::connect(sock, "localhost", listener.port, 5s);
  EXPECT_TRUE(is_blocking(sock.fd));
  const int accepted = listener.accept();
  ASSERT_GE(accepted, 0);
  sockets::put(sock, "hi");
  EXPECT_EQ(support::read_exactly(accepted, 2), "hi");
  support::close_fd(accepted);
}

TEST_F(connecting, the_arguments_are_checked_as_by_connect_and_a_negative_limit_first) {
  struct bad_call {
    const char* name;
    std::int32_t port;
    std::chrono::nanoseconds limit;
    std::string message;
  };
  // The first row breaks both rules and expects the message about the limit, which fixes the order
  // of the checks. The ports 0 and 65536 are the nearest values outside the range.
  const bad_call cases[] = {
      {"negative limit, bad port too", 0, -1ms, "timeout limit is negative"},
      {"port below 1", 0, 50ms, "port out of range 1..65535"},
      {"port above 65535", 65536, 50ms, "port out of range 1..65535"},
  };
  for (const bad_call& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::message_of<sockets::constraint_error>(
                  [&] { sockets::connect(sock, "127.0.0.1", c.port, c.limit); }),
              c.message);
  }
}

TEST_F(connecting, a_zero_limit_is_the_plain_connect) {
  const support::raw_listener listener;
  sockets::connect(sock, "127.0.0.1", listener.port, 0s);
  const int accepted = listener.accept();
  EXPECT_GE(accepted, 0);
  support::close_fd(accepted);
}

// A limit too long for the clock ("forever") is no limit: the sums with it saturate.
TEST(timeouts, a_limit_of_forever_waits_as_long_as_it_takes_for_connect_and_accept) {
  // This is about 292 years. Added to the present time of a nanosecond clock it would overflow,
  // and an overflowed deadline could lie in the past and end the wait at once.
  constexpr auto forever = std::chrono::nanoseconds::max();
  socket_fd listener;
  listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  listener.bind(0, "127.0.0.1");
  listener.listen(4);
  const int port = sockets::naming::get_sock_port(listener);
  // The timed connect has to work for a handle opened by the library as well as for a raw one
  // taken over by adopt, so both go through the same steps.
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "a handle assigned by hand" : "a handle the library opened");
    socket_fd sock;
    if (by_hand) {
      sock = support::adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    } else {
      sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    }
    EXPECT_EQ(raised([&] { sockets::connect(sock, "127.0.0.1", port, forever); }),
              "(nothing raised)");
    socket_fd accepted;
    sockets::accept_socket(listener, accepted, forever);
    accepted.shutdown(sockets::shutdown_type::both);
    sock.shutdown(sockets::shutdown_type::both);
  }
  // An accept that waits for ever until a client comes.
  socket_fd accepted;
  // The accept runs on its own thread and writes to accepted by reference, so this thread leaves
  // that variable alone until the result is in.
  auto waiting = std::async(std::launch::async, [&] {
    return raised([&] { sockets::accept_socket(listener, accepted, forever); });
  });
  // Still unfinished after 100 ms means that the accept is waiting. The client connected next is
  // what lets it return.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  const int client = support::connect_loopback(port);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "(nothing raised)");
  EXPECT_GE(accepted.fd, 0);
  accepted.shutdown(sockets::shutdown_type::both);
  support::close_fd(client);
  listener.shutdown(sockets::shutdown_type::both);
}

TEST(timeouts, a_timed_connect_on_a_closed_handle_is_refused_without_a_connect_call) {
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sock.shutdown(sockets::shutdown_type::both);
  support::platform_calls calls;
  EXPECT_THROW(sockets::connect(sock, "127.0.0.1", 80, 50ms), sockets::connection_refused);
  // Only calls of connect are counted, so the test says nothing about other calls made on the way
  // to the refusal.
  EXPECT_EQ(calls.count("connect"), 0u);
}

// ---- Accept with a limit -------------------------------------------------------------

class accepting : public testing::Test {
protected:
  void SetUp() override {
    listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    // Port 0 lets the platform pick a free one, so tests running side by side do not collide.
    // Those that need the number ask get_sock_port for it.
    listener.bind(0, "127.0.0.1");
    listener.listen(4);
  }
  void TearDown() override { listener.shutdown(sockets::shutdown_type::both); }
  socket_fd listener;
};

TEST_F(accepting, no_client_within_the_limit_is_a_timeout_and_leaves_new_socket_unchanged) {
  socket_fd accepted;
  EXPECT_EQ(raised([&] { sockets::accept_socket(listener, accepted, 30ms); }),
            "SOCKETS.TIMEOUT_ERROR : Accept timed out after 30 ms");
  // A default socket_fd is what accepted started as, so equality shows that the timeout wrote
  // nothing to it.
  EXPECT_EQ(accepted, socket_fd{});
}

TEST_F(accepting, a_waiting_client_is_accepted) {
  // The platform completes the connection while it waits in the listen queue, so the client can
  // connect on this same thread before anything accepts it.
  const int client = support::connect_loopback(sockets::naming::get_sock_port(listener));
  ASSERT_GE(client, 0);
  socket_fd accepted;
  sockets::accept_socket(listener, accepted, 5s);
  EXPECT_GE(accepted.fd, 0);
  accepted.shutdown(sockets::shutdown_type::both);
  support::close_fd(client);
}

TEST_F(accepting, a_negative_limit_or_a_closed_handle_fails_before_any_call) {
  socket_fd accepted;
  support::platform_calls calls;
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { sockets::accept_socket(listener, accepted, -1ms); }),
            "timeout limit is negative");
  socket_fd closed = listener;
  closed.shutdown(sockets::shutdown_type::both);
  // Closing the handle may itself have been counted, so the counter is emptied first; the total of
  // 0 then speaks for the refused accept alone.
  calls.clear();
  EXPECT_EQ(raised([&] { sockets::accept_socket(closed, accepted, 30ms); }),
            "SOCKETS.SOCKET_ERROR : Accept system call failed (errno is 9)");
  EXPECT_EQ(calls.total(), 0u);
  EXPECT_EQ(accepted, socket_fd{});
}

}  // namespace
