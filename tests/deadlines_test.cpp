// Deadlines per handle over real loopback connections: a peer that trickles one byte every
// 50 ms against a 300 ms deadline, a peer that does not read, a full listen queue, another
// thread that moves the deadline, signals every 20 ms. The tests check what is raised,
// what is kept and which calls are made; the only times they wait on are generous
// watchdogs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/un.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "sockets/connect_to.h"
#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/deadlines.h"
#include "sockets/iostream.h"
#include "sockets/local.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"
#include "sockets/timeouts.h"
#include "support/platform_calls.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::socket_fd;
using sockets::stream_element;

// Bounds how long a test waits for a result, never how soon one must come: a slow machine only
// makes a test slower. The trickle lasts at most about 10 s (200 rounds of 50 ms), so its end
// falls within this bound too.
constexpr auto watchdog = 20s;
// The report for a receiving operation, shared by get_line, get_char, receive_from and
// receive_descriptors. It has to be defined above the waiting_operations table, which copies it:
// globals of one source file are initialized in the order of their definitions.
const std::string deadline_passed = "SOCKETS.TIMEOUT_ERROR : Receive stopped at the deadline";

using support::raised;

// A connected pair the library opened (so that its handles have a shared state): client is
// the side under test, peer the other end, used raw.
struct pair_of_sockets {
  pair_of_sockets() { client.socketpair(other, sockets::socket_domain::af_inet,
                                        sockets::socket_type::sock_stream); }
  // Some tests close an end themselves, directly or through a copy, so each end is shut down only
  // if its handle is still open.
  ~pair_of_sockets() {
    if (!client.handle_closed()) {
      client.shutdown(sockets::shutdown_type::both);
    }
    if (!other.handle_closed()) {
      other.shutdown(sockets::shutdown_type::both);
    }
  }
  // A copy would have a second destructor working on the same two handles.
  pair_of_sockets(const pair_of_sockets&) = delete;
  pair_of_sockets& operator=(const pair_of_sockets&) = delete;
  [[nodiscard]] int peer() const { return other.fd; }
  socket_fd client;
  socket_fd other;
};

// Writes one byte every 50 ms to each peer, at most count times, until stopped.
class trickle {
public:
  trickle(std::vector<int> peers, int count)
      : thread_([this, peers = std::move(peers), count] {
          for (int i = 0; i < count && !stop_.load(); ++i) {
            for (const int peer : peers) {
              (void)support::raw::send(peer, "x", 1);
            }
            sent_.store(i + 1);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~trickle() { stop(); }
  trickle(const trickle&) = delete;
  trickle& operator=(const trickle&) = delete;
  // Stops it and waits for its end; the bytes sent to each peer.
  int stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return sent_.load();
  }

private:
  // Both atomics stay declared above thread_: members are initialized in order of declaration, and
  // the thread uses these two as soon as it starts.
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// A zero wait only polls. The futures given to it come from std::async with launch::async, so the
// status is never deferred and "not ready" means the operation has not returned.
bool still_running(std::future<std::string>& f) {
  return f.wait_for(0s) != std::future_status::ready;
}

// ---- The deadline itself -------------------------------------------------------------

TEST(deadline, is_none_until_set_reads_back_is_shared_by_copies_and_cleared) {
  pair_of_sockets p;
  EXPECT_FALSE(sockets::deadline(p.client).has_value());
  const auto when = sockets::deadline_clock::now() + 1h;
  sockets::set_deadline(p.client, when);
  const socket_fd copy = p.client;
  EXPECT_EQ(sockets::deadline(copy), when);
  // Copied while the deadline is set, then used to clear it: the original loses its deadline as
  // well, because the two share one state instead of each holding a value.
  socket_fd later_copy = p.client;
  sockets::clear_deadline(later_copy);
  EXPECT_FALSE(sockets::deadline(p.client).has_value());
  sockets::set_deadline(p.client, 1h);
  // This hour is counted from a later moment than the one in when, so the exact value is unknown
  // and only a lower bound with a minute of slack is checked.
  EXPECT_GT(*sockets::deadline(copy), when - 1min);
}

// An adopted descriptor has no shared state to hold a deadline. Setting one must therefore fail
// loudly, while reading and clearing stay harmless and report none. The raw descriptors are closed
// by hand at the end, since no library handle closes them here.
TEST(deadline, a_handle_assigned_by_hand_can_have_none) {
  const auto [a, b] = support::make_raw_tcp_pair();
  socket_fd by_hand = support::adopt(a);
  try {
    sockets::set_deadline(by_hand, 1s);
    // Reached only if set_deadline returns. The test catches the exception itself because it
    // checks the error code as well as the text.
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_STREQ(e.what(), "Deadline needs a handle the library opened");
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
  EXPECT_FALSE(sockets::deadline(by_hand).has_value());
  sockets::clear_deadline(by_hand);  // nothing to clear
  support::close_fd(a);
  support::close_fd(b);
}

TEST(deadline, an_operation_after_it_raises_at_once_without_a_platform_call) {
  SKIP_WITHOUT_FAULT_INJECTION();
  pair_of_sockets p;
  ASSERT_TRUE(support::send_all(p.peer(), "a whole line\r\n"));
  sockets::set_deadline(p.client, 0s);
  const support::platform_calls calls;
  EXPECT_EQ(raised([&] { (void)sockets::get_line(p.client); }), deadline_passed);
  EXPECT_EQ(raised([&] { sockets::put_line(p.client, "late"); }),
            "SOCKETS.TIMEOUT_ERROR : Send stopped at the deadline");
  EXPECT_EQ(raised([&] { sockets::await_ready(p.client, sockets::readiness::readable, "Read"); }),
            "SOCKETS.TIMEOUT_ERROR : Read stopped at the deadline");
  EXPECT_EQ(calls.total(), 0u);
  // The line is still there for a reader without a deadline.
  sockets::clear_deadline(p.client);
  EXPECT_EQ(sockets::get_line(p.client), "a whole line");
}

TEST(deadline, with_a_per_wait_limit_the_one_that_passes_first_ends_the_wait_with_its_message) {
  pair_of_sockets p;
  sockets::set_receive_timeout(p.client, 30ms);
  sockets::set_deadline(p.client, 1h);
  EXPECT_EQ(raised([&] { (void)sockets::get_char(p.client); }),
            "SOCKETS.TIMEOUT_ERROR : Receive timed out after " +
                std::to_string(sockets::receive_timeout(p.client).count() / 1000) + " ms");
  sockets::set_receive_timeout(p.client, 1h);
  sockets::set_deadline(p.client, 30ms);
  EXPECT_EQ(raised([&] { (void)sockets::get_char(p.client); }), deadline_passed);
}

#ifndef _WIN32  // Linux only: Linux drops the SYNs of a full listen queue
TEST(deadline, the_timed_connect_and_accept_end_at_whichever_of_the_limit_and_the_deadline_comes_first) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  socket_fd listener;
  listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  listener.bind(0, "127.0.0.1");
  listener.listen(1);
  const struct {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds deadline;
    const char* connect_report;
    const char* accept_report;
  } cases[] = {
      {1h, 50ms, "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline",
       "SOCKETS.TIMEOUT_ERROR : Accept stopped at the deadline"},
      {50ms, 1h, "SOCKETS.TIMEOUT_ERROR : Connect timed out after 50 ms",
       "SOCKETS.TIMEOUT_ERROR : Accept timed out after 50 ms"},
  };
  for (const auto& c : cases) {
    socket_fd sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    sockets::set_deadline(sock, c.deadline);
    EXPECT_EQ(raised([&] { sockets::connect(sock, "127.0.0.1", queue.port(), c.limit); }),
              c.connect_report);
    sock.shutdown(sockets::shutdown_type::both);
    sockets::set_deadline(listener, c.deadline);
    socket_fd accepted;
    EXPECT_EQ(raised([&] { sockets::accept_socket(listener, accepted, c.limit); }),
              c.accept_report);
    EXPECT_EQ(accepted.fd, -1);
  }
  listener.shutdown(sockets::shutdown_type::both);
}
#endif


TEST(deadline, a_connect_made_in_time_is_an_ordinary_connection_under_its_deadline) {
  socket_fd listener;
  listener.socket(sockets::socket_domain::af_inet6, sockets::socket_type::sock_stream);
  listener.bind(0, "::1");
  listener.listen(1);
  // Binding to port 0 lets the platform choose a free port, which has to be read back before
  // anyone can connect.
  const int port = support::local_port(listener.fd);
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet6, sockets::socket_type::sock_stream);
  sockets::set_deadline(sock, 1h);
  sockets::set_deadline(listener, 1h);
  // Connect and accept can run one after the other on a single thread because the platform
  // completes the connection into the listen queue before accept is called.
  sock.connect("::1", port);
  socket_fd accepted;
  listener.accept_socket(accepted);
  sockets::put_line(sock, "over IPv6");
  EXPECT_EQ(sockets::get_line(accepted), "over IPv6");
  for (socket_fd* s : {&sock, &accepted, &listener}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

TEST(deadline, datagrams_are_received_by_it_and_a_silent_sender_ends_the_wait_at_it) {
  for (const auto domain : {sockets::socket_domain::af_inet, sockets::socket_domain::af_inet6}) {
    const bool v6 = domain == sockets::socket_domain::af_inet6;
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    socket_fd receiver;
    socket_fd sender;
    receiver.socket(domain, sockets::socket_type::sock_dgram);
    sender.socket(domain, sockets::socket_type::sock_dgram);
    receiver.bind(0, v6 ? "::1" : "127.0.0.1");
    const sockets::naming::endpoint to = sockets::naming::local_endpoint(receiver);
    sockets::set_deadline(receiver, 300ms);
    sockets::set_deadline(sender, 1h);
    const std::string text = "datagram";
    sockets::send_to(sender, {reinterpret_cast<const stream_element*>(text.data()), text.size()},
                     to);
    std::vector<stream_element> area(64);
    sockets::naming::endpoint from;
    EXPECT_EQ(sockets::receive_from(receiver, area, from), static_cast<int>(text.size()));
    EXPECT_EQ(raised([&] { (void)sockets::receive_from(receiver, area, from); }), deadline_passed);
    receiver.shutdown(sockets::shutdown_type::both);
    sender.shutdown(sockets::shutdown_type::both);
  }
}

#ifndef _WIN32  // Linux only: Windows has no Unix-domain socket pair
TEST(deadline, a_unix_domain_pair_obeys_it_as_a_tcp_one_does) {
  socket_fd a;
  socket_fd b;
  a.socketpair(b, sockets::socket_domain::af_unix, sockets::socket_type::sock_stream);
  sockets::set_buffer(a, 64);
  sockets::set_deadline(a, 1h);
  ASSERT_TRUE(support::send_all(b.fd, "unfinished"));
  auto read = std::async(std::launch::async,
                         [&] { return raised([&] { (void)sockets::get_line(a); }); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  sockets::set_deadline(b, 0s);  // b's own deadline: a's reader waits on
  EXPECT_TRUE(still_running(read));
  sockets::set_deadline(a, 0s);
  ASSERT_EQ(read.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(read.get(), deadline_passed);
  sockets::clear_deadline(a);
  ASSERT_TRUE(support::send_all(b.fd, " line\n"));
  EXPECT_EQ(sockets::get_line(a), "unfinished line");
  // Descriptors are received by the deadline too.
  std::vector<stream_element> area(8);
  sockets::set_deadline(a, 50ms);
  EXPECT_EQ(raised([&] { (void)sockets::receive_descriptors(a, area, 1); }), deadline_passed);
  a.shutdown(sockets::shutdown_type::both);
  b.shutdown(sockets::shutdown_type::both);
}
#endif


TEST(deadline, set_and_not_reached_changes_nothing_that_is_received_or_sent) {
  pair_of_sockets p;
  sockets::set_deadline(p.client, 1h);
  sockets::set_buffer(p.client, 16);
  ASSERT_TRUE(support::send_all(p.peer(), "first\r\nsecond line, longer than the buffer\n"));
  EXPECT_EQ(sockets::get_line(p.client), "first");
  EXPECT_EQ(sockets::get_line(p.client), "second line, longer than the buffer");
  sockets::put_line(p.client, "answer");
  EXPECT_EQ(support::read_exactly(p.peer(), 8), "answer\r\n");
  support::raw::shutdown_send(p.peer());
  EXPECT_NE(raised([&] { (void)sockets::get_char(p.client); }).find("CONNECTION_CLOSED : "),
            std::string::npos);
}

// ---- A trickling peer, operation by operation ----------------------------------------

struct operation_case {
  const char* name;
  std::function<void(socket_fd&)> prepare;  // on both sockets before the operation
  std::function<void(socket_fd&)> call;
  std::string expected;
  // What the operation keeps, checked on the socket the deadline ended once the trickle
  // has stopped after sent bytes.
  std::function<void(socket_fd&, int peer, int sent)> kept;
};

// Rows with this setting, apart from the filling receive, have no kept check: they promise nothing
// about the bytes read before the deadline.
void no_buffer(socket_fd& s) { sockets::unset_buffer(s); }
void buffer_of_64(socket_fd& s) { sockets::set_buffer(s, 64); }

TEST(trickling_peer, each_operation_ends_at_the_deadline_and_without_one_still_waits) {
  // The filling receive's areas: the one of the socket with the deadline, and the other's.
  std::vector<stream_element> with_area(4096);
  std::vector<stream_element> other_area(4096);
  const socket_fd* with_deadline = nullptr;
  const operation_case cases[] = {
      {"filling receive", no_buffer,
       [&](socket_fd& s) {
         auto& area = &s == with_deadline ? with_area : other_area;
         sockets::receive(s, std::span<stream_element>(area));
       },
       deadline_passed,
       [&](socket_fd&, int, int) {
         // The bytes stored before stay at the start of the area.
         EXPECT_EQ(with_area[0], 'x');
       }},
      {"get_line with a buffer", buffer_of_64, [](socket_fd& s) { (void)sockets::get_line(s); },
       deadline_passed,
       [](socket_fd& s, int peer, int sent) {
         // The unfinished line went back into the buffer: the next get_line has all of it.
         ASSERT_TRUE(support::send_all(peer, "\n"));
         EXPECT_EQ(sockets::get_line(s), std::string(static_cast<std::size_t>(sent), 'x'));
       }},
      {"get_line without a buffer", no_buffer, [](socket_fd& s) { (void)sockets::get_line(s); },
       deadline_passed, nullptr},
      {"bounded get_line with a buffer", buffer_of_64,
       [](socket_fd& s) { (void)sockets::get_line(s, 1000); }, deadline_passed,
       [](socket_fd& s, int peer, int sent) {
         ASSERT_TRUE(support::send_all(peer, "\n"));
         EXPECT_EQ(sockets::get_line(s, 1000), std::string(static_cast<std::size_t>(sent), 'x'));
       }},
      {"stream adapter's input_string", no_buffer,
       [](socket_fd& s) {
         sockets::stream_io::socket_stream_type stream;
         stream.initialize(s);
         (void)sockets::stream_io::input_string(stream);
       },
       deadline_passed, nullptr},
      {"getline on a socket_iostream", no_buffer,
       [](socket_fd& s) {
         sockets::socket_iostream stream(s);
         stream.exceptions(std::ios::badbit);
         std::string line;
         std::getline(stream, line);
       },
       deadline_passed, nullptr},
  };
  for (const operation_case& c : cases) {
    SCOPED_TRACE(c.name);
    pair_of_sockets with, without;
    for (socket_fd* s : {&with.client, &without.client}) {
      c.prepare(*s);
      // A per-wait limit that the trickle never lets pass.
      sockets::set_receive_timeout(*s, 2s);
    }
    sockets::set_deadline(with.client, 300ms);
    with_deadline = &with.client;
    trickle bytes({with.peer(), without.peer()}, 200);
    auto ended =
        std::async(std::launch::async, [&] { return raised([&] { c.call(with.client); }); });
    auto waiting =
        std::async(std::launch::async, [&] { return raised([&] { c.call(without.client); }); });
    ASSERT_EQ(ended.wait_for(watchdog), std::future_status::ready);
    EXPECT_EQ(ended.get(), c.expected);
    // The deadline, not the per-wait limit, ended it: the same operation without one waits on.
    EXPECT_TRUE(still_running(waiting));
    const int sent = bytes.stop();
    support::raw::shutdown_both(without.peer());
    ASSERT_EQ(waiting.wait_for(watchdog), std::future_status::ready);
    (void)waiting.get();
    if (c.kept) {
      sockets::clear_deadline(with.client);
      c.kept(with.client, with.peer(), sent);
    }
  }
}

TEST(trickling_peer, a_put_to_a_peer_that_does_not_read_ends_at_the_deadline) {
  pair_of_sockets with, without;
  for (socket_fd* s : {&with.client, &without.client}) {
    sockets::setsockopt(*s, sockets::socket_level::sol_socket, sockets::socket_option::so_sndbuf,
                        4096);
    sockets::set_send_timeout(*s, 2s);
  }
  const std::string data(8 << 20, 'd');
  sockets::set_deadline(with.client, 300ms);
  auto ended = std::async(std::launch::async,
                          [&] { return raised([&] { sockets::put(with.client, data); }); });
  auto waiting = std::async(std::launch::async,
                            [&] { return raised([&] { sockets::put(without.client, data); }); });
  ASSERT_EQ(ended.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(ended.get(), "SOCKETS.TIMEOUT_ERROR : Send stopped at the deadline");
  EXPECT_TRUE(still_running(waiting));
  without.other.shutdown(sockets::shutdown_type::both);  // closed unread: the sender is reset
  ASSERT_EQ(waiting.wait_for(watchdog), std::future_status::ready);
  (void)waiting.get();
  // What the platform took before stays sent: a prefix of the data arrives.
  const std::string arrived = support::read_exactly(with.peer(), 1, 2s);
  EXPECT_EQ(arrived, "d");
}

#ifndef _WIN32  // Linux only: Linux drops the SYNs of a full listen queue
TEST(trickling_peer, connect_to_into_a_full_listen_queue_ends_at_the_deadline) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  auto ended = std::async(std::launch::async, [&] {
    return raised([&] {
      (void)sockets::connect_to("127.0.0.1", queue.port(), sockets::deadline_clock::now() + 300ms);
    });
  });
  // Without the deadline, a per-wait limit longer than the watchdog's check.
  auto waiting = std::async(std::launch::async, [&] {
    return raised([&] { (void)sockets::connect_to("127.0.0.1", queue.port(), 1500ms); });
  });
  ASSERT_EQ(ended.wait_for(watchdog), std::future_status::ready);
  const std::string port = std::to_string(queue.port());
  EXPECT_EQ(ended.get(), "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline: 127.0.0.1 port " +
                             port + ": 127.0.0.1:" + port + " timed out");
  EXPECT_TRUE(still_running(waiting));
  ASSERT_EQ(waiting.wait_for(watchdog), std::future_status::ready);
  (void)waiting.get();
}
#endif


TEST(trickling_peer, connect_to_after_its_deadline_tries_no_address) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const support::platform_calls calls;
  EXPECT_EQ(raised([] {
              (void)sockets::connect_to("127.0.0.1", 9, sockets::deadline_clock::now() - 1s);
            }),
            "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline: 127.0.0.1 port 9");
  EXPECT_EQ(calls.count("connect"), 0u);
  EXPECT_EQ(calls.count("socket"), 0u);
}

// A socket whose own receive trickles (one byte every 50 ms, without waiting under the
// deadline): the class-wide operations over it still end at the deadline, between calls.
class trickling_socket : public socket_fd {
public:
  // Returns one byte that is never a line end, so a get_line over it can finish only by the
  // deadline. It writes to the first element without a check and so needs a non-empty area.
  sockets::stream_element_count receive(std::span<stream_element> into) override {
    std::this_thread::sleep_for(50ms);
    into[0] = 'x';
    return 1;
  }
};

TEST(trickling_peer, the_class_wide_operations_over_a_derived_receive_end_at_the_deadline) {
  trickling_socket s;
  socket_fd other;
  s.socketpair(other, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sockets::set_deadline(s, 300ms);
  auto ended = std::async(std::launch::async,
                          [&] { return raised([&] { (void)sockets::get_line(s); }); });
  ASSERT_EQ(ended.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(ended.get(), deadline_passed);
  s.shutdown(sockets::shutdown_type::both);
  other.shutdown(sockets::shutdown_type::both);
}

// ---- Waking a waiting thread ---------------------------------------------------------

// Linux only, the table of waiting operations: it waits on a full listen queue, which Linux
// keeps by dropping SYNs, for descriptors over a Unix-domain pair, and on handles made
// non-blocking with fcntl.
#ifndef _WIN32
// Sockets on which an operation waits for ever: a reader with an unfinished line, a
// writer to a peer that does not read, an acceptor, a connect into a full listen queue,
// a datagram receiver and a receiver of descriptors.
struct waiting_sockets {
  waiting_sockets() {
    sockets::setsockopt(writer.client, sockets::socket_level::sol_socket,
                        sockets::socket_option::so_sndbuf, 4096);
    listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    listener.bind(0, "127.0.0.1");
    listener.listen(4);
    connector.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    datagrams.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    datagrams.bind(0, "127.0.0.1");
    local.socketpair(local_peer, sockets::socket_domain::af_unix,
                     sockets::socket_type::sock_stream);
    sockets::set_buffer(reader.client, 64);
  }
  ~waiting_sockets() {
    for (socket_fd* s : {&listener, &connector, &datagrams, &local, &local_peer}) {
      if (!s->handle_closed()) {
        s->shutdown(sockets::shutdown_type::both);
      }
    }
  }
  waiting_sockets(const waiting_sockets&) = delete;
  waiting_sockets& operator=(const waiting_sockets&) = delete;
  pair_of_sockets reader, writer;
  socket_fd listener, connector, datagrams, local, local_peer;
  support::full_listen_queue queue;
  std::string data = std::string(8 << 20, 'd');
};

// An operation that waits for ever on one of the sockets, what it raises once another
// thread moves that socket's deadline to now, and the socket.
struct waiting_operation {
  const char* name;
  std::string raises;
  socket_fd& (*socket)(waiting_sockets&);
  void (*wait)(waiting_sockets&);
  // Whether it is woken without a deadline before it on a handle not made wakeable.
  bool woken_always = false;
};

// The non-blocking test pairs its answers with these rows by position, so a row added or moved
// here needs the same change there.
const waiting_operation waiting_operations[] = {
    {"get_line", deadline_passed, [](waiting_sockets& w) -> socket_fd& { return w.reader.client; },
     [](waiting_sockets& w) { (void)sockets::get_line(w.reader.client); }},
    {"put", "SOCKETS.TIMEOUT_ERROR : Send stopped at the deadline",
     [](waiting_sockets& w) -> socket_fd& { return w.writer.client; },
     [](waiting_sockets& w) { sockets::put(w.writer.client, w.data); }},
    {"accept_socket", "SOCKETS.TIMEOUT_ERROR : Accept stopped at the deadline",
     [](waiting_sockets& w) -> socket_fd& { return w.listener; },
     [](waiting_sockets& w) {
       socket_fd accepted;
       w.listener.accept_socket(accepted);
     },
     true},
    {"connect", "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline",
     [](waiting_sockets& w) -> socket_fd& { return w.connector; },
     [](waiting_sockets& w) { w.connector.connect("127.0.0.1", w.queue.port()); }, true},
    {"receive_from", deadline_passed, [](waiting_sockets& w) -> socket_fd& { return w.datagrams; },
     [](waiting_sockets& w) {
       std::vector<stream_element> area(64);
       sockets::naming::endpoint from;
       (void)sockets::receive_from(w.datagrams, area, from);
     }},
    {"receive_descriptors", deadline_passed,
     [](waiting_sockets& w) -> socket_fd& { return w.local; },
     [](waiting_sockets& w) {
       std::vector<stream_element> area(64);
       (void)sockets::receive_descriptors(w.local, area, 4);
     },
     true},
};

// How the waits begin: under a far deadline, on a handle made wakeable without one, or with
// neither (only the operations woken always are run then).
enum class begun : std::uint8_t { under_a_far_deadline, on_a_wakeable_handle, with_neither };

// Puts the socket on the wait the parameter says, before its operation begins.
void prepare(socket_fd& sock, begun how) {
  if (how == begun::under_a_far_deadline) {
    sockets::set_deadline(sock, 1h);
  }
  if (how == begun::on_a_wakeable_handle) {
    sockets::set_wakeable(sock, true);
  }
}

class waking_each : public testing::TestWithParam<begun> {};

INSTANTIATE_TEST_SUITE_P(, waking_each,
                         testing::Values(begun::under_a_far_deadline, begun::on_a_wakeable_handle,
                                         begun::with_neither),
                         [](const testing::TestParamInfo<begun>& info) -> std::string {
                           switch (info.param) {
                             case begun::under_a_far_deadline:
                               return "under_a_far_deadline";
                             case begun::on_a_wakeable_handle:
                               return "on_a_wakeable_handle";
                             case begun::with_neither:
                               break;
                           }
                           return "with_neither";
                         });

TEST_P(waking_each, a_deadline_moved_to_now_from_another_thread_ends_every_waiting_operation) {
  waiting_sockets w;
  ASSERT_TRUE(w.queue.full()) << "the listen queue could not be filled";
  std::vector<const waiting_operation*> ops;
  for (const waiting_operation& op : waiting_operations) {
    if (GetParam() != begun::with_neither || op.woken_always) {
      ops.push_back(&op);
    }
  }
  for (const waiting_operation* op : ops) {
    prepare(op->socket(w), GetParam());
  }
  ASSERT_TRUE(support::send_all(w.reader.peer(), "unfinished"));
  std::vector<std::future<std::string>> waits;
  for (const waiting_operation* op : ops) {
    waits.push_back(std::async(std::launch::async, [&w, op] {
      return raised([&] { op->wait(w); });
    }));
  }
  // Each is waiting (as far as a test can tell without a signal of their own).
  std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_TRUE(still_running(waits[i])) << ops[i]->name;
  }
  // Copies share the deadline: moving it through one wakes the waiters of all.
  for (const waiting_operation* op : ops) {
    socket_fd copy = op->socket(w);
    sockets::set_deadline(copy, sockets::deadline_clock::now());
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(ops[i]->name);
    ASSERT_EQ(waits[i].wait_for(watchdog), std::future_status::ready);
    EXPECT_EQ(waits[i].get(), ops[i]->raises);
  }
  // The connection goes on: the unfinished line was kept.
  if (GetParam() != begun::with_neither) {
    sockets::clear_deadline(w.reader.client);
    ASSERT_TRUE(support::send_all(w.reader.peer(), " line\n"));
    EXPECT_EQ(sockets::get_line(w.reader.client), "unfinished line");
  }
}


TEST_P(waking_each, operation_on_a_handle_its_owner_made_non_blocking_answers_at_once) {
  waiting_sockets w;
  ASSERT_TRUE(w.queue.full()) << "the listen queue could not be filled";
  // Each answers as the platform's own call on such a handle: EAGAIN, or EINPROGRESS for
  // the connect.
  const std::pair<const char*, std::string> answers[] = {
      {"get_line", "SOCKETS.SOCKET_ERROR 11"},
      {"put", "SOCKETS.CONNECTION_CLOSED 11"},
      {"accept_socket", "SOCKETS.SOCKET_ERROR 11"},
      {"connect", "SOCKETS.CONNECTION_REFUSED 115"},
      {"receive_from", "SOCKETS.SOCKET_ERROR 11"},
      {"receive_descriptors", "SOCKETS.SOCKET_ERROR 11"},
  };
  for (std::size_t i = 0; i < std::size(waiting_operations); ++i) {
    const waiting_operation& op = waiting_operations[i];
    SCOPED_TRACE(op.name);
    ASSERT_EQ(answers[i].first, std::string(op.name));
    const int fd = op.socket(w).fd;
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    prepare(op.socket(w), GetParam());
    auto answer = std::async(std::launch::async, [&w, &op]() -> std::string {
      try {
        op.wait(w);
      } catch (const sockets::error& e) {
        return std::string(e.image()) + " " + std::to_string(e.code().value());
      }
      return "(nothing raised)";
    });
    ASSERT_EQ(answer.wait_for(watchdog), std::future_status::ready);
    EXPECT_EQ(answer.get(), answers[i].second);
  }
}
#endif  // _WIN32

#ifndef _WIN32  // Linux only: lowers the descriptor limit (prlimit)
TEST(waking, a_thread_left_without_a_wake_handle_still_ends_at_a_deadline_moved_to_now) {
  pair_of_sockets p;
  sockets::set_deadline(p.client, 1h);
  // One wait and one line while descriptors are free: a sanitizer's first type check of
  // what they use opens a file.
  sockets::await_ready(p.client, sockets::readiness::writable, "Send");
  ASSERT_TRUE(support::send_all(p.peer(), "first\n"));
  EXPECT_EQ(sockets::get_line(p.client), "first");
  // The reader's thread starts first; it makes its first wait once no descriptor is left
  // to open.
  std::promise<void> go;
  auto read = std::async(std::launch::async, [&, started = go.get_future()] {
    started.wait();
    return raised([&] { (void)sockets::get_line(p.client); });
  });
  std::optional<support::descriptor_limit> limit(std::in_place);
  ASSERT_TRUE(limit->allow_only(0));
  go.set_value();
  std::this_thread::sleep_for(100ms);
  limit.reset();
  EXPECT_TRUE(still_running(read));
  sockets::set_deadline(p.client, 0s);
  ASSERT_EQ(read.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(read.get(), deadline_passed);
}
#endif


TEST(waking, clear_deadline_from_another_thread_leaves_the_reader_waiting_for_ever) {
  pair_of_sockets p;
  sockets::set_deadline(p.client, 300ms);
  auto read = std::async(std::launch::async,
                         [&] { return raised([&] { (void)sockets::get_line(p.client); }); });
  sockets::clear_deadline(p.client);
  // Well past the deadline, the reader still waits; a line ends its wait.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(still_running(read));
  ASSERT_TRUE(support::send_all(p.peer(), "at last\n"));
  ASSERT_EQ(read.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(read.get(), "(nothing raised)");
}

// A program's own calls right after a library wait that another thread's change of the
// deadline ended: none of them is interrupted (the wake reaches the library's wait only),
// and the change itself never waits for the thread it wakes.
#ifndef _WIN32  // Linux only: the program's own calls there are a pipe's, and poll
TEST(waking, reaches_only_the_librarys_wait_and_never_waits_for_the_woken_thread) {
  constexpr int threads = 8;
  constexpr int wakes_each = 12'500;  // 100,000 in all, unless the time runs out first
  const auto stop_at = std::chrono::steady_clock::now() + 30s;
  std::atomic<int> interrupted{0};
  std::atomic<int> wakes{0};
  std::atomic<std::int64_t> longest_change_us{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      pair_of_sockets p;
      sockets::set_wakeable(p.client, true);
      const socket_fd waker_copy = p.client;
      int own[2];
      ASSERT_EQ(::pipe2(own, O_NONBLOCK | O_CLOEXEC), 0);
      // The reader's turns: 1, it is about to wait; 2, it has left the wait; 0, the waker
      // has cleared the deadline; -1, the reader is done.
      std::atomic<int> phase{0};
      std::thread waker([&, copy = waker_copy]() mutable {
        for (;;) {
          int now = phase.load();
          while (now != 1 && now != -1) {
            phase.wait(now);
            now = phase.load();
          }
          if (now == -1) {
            return;
          }
          const auto start = std::chrono::steady_clock::now();
          sockets::set_deadline(copy, 0s);
          const auto set_took = std::chrono::steady_clock::now() - start;
          for (int seen = phase.load(); seen != 2; seen = phase.load()) {
            phase.wait(seen);
          }
          const auto clear_start = std::chrono::steady_clock::now();
          sockets::clear_deadline(copy);
          const auto took = std::max(set_took, std::chrono::steady_clock::now() - clear_start);
          const std::int64_t longer =
              std::chrono::duration_cast<std::chrono::microseconds>(took).count();
          std::int64_t seen = longest_change_us.load();
          while (longer > seen && !longest_change_us.compare_exchange_weak(seen, longer)) {
          }
          phase.store(0);
          phase.notify_all();
        }
      });
      char byte = 0;
      for (int i = 0; i < wakes_each && std::chrono::steady_clock::now() < stop_at; ++i) {
        phase.store(1);
        phase.notify_all();
        try {
          (void)sockets::get_char(p.client);
        } catch (const sockets::timeout_error&) {
          wakes.fetch_add(1);
        }
        phase.store(2);
        phase.notify_all();
        // The program's own calls, at once: a poll, a read and a sleep.
        pollfd entry{own[0], POLLIN, 0};
        if (::poll(&entry, 1, 1) == -1 && errno == EINTR) {
          interrupted.fetch_add(1);
        }
        if (::read(own[0], &byte, 1) == -1 && errno == EINTR) {
          interrupted.fetch_add(1);
        }
        const timespec pause{0, 20'000};
        if (::nanosleep(&pause, nullptr) == -1 && errno == EINTR) {
          interrupted.fetch_add(1);
        }
        for (int seen = phase.load(); seen != 0; seen = phase.load()) {
          phase.wait(seen);
        }
      }
      phase.store(-1);
      phase.notify_all();
      waker.join();
      ::close(own[0]);
      ::close(own[1]);
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(interrupted.load(), 0);
  EXPECT_GE(wakes.load(), threads * 100) << "too few wakes to tell";
  // One write per waiting thread: a change that waited for the woken thread to leave its
  // call, as a signal resent until then does, takes the woken thread's time.
  EXPECT_LT(longest_change_us.load(), 100'000);
}
#endif


// Linux only from here to the wait for a derived socket's transfers: the table runs over
// Unix-domain queues (Windows has no Unix-domain datagrams) and handles made non-blocking by
// their owner with fcntl (Winsock cannot say whether a handle is non-blocking), and the
// signals are POSIX's.
#ifndef _WIN32
// ---- Where the two ways to wait differ on the platform ----------------------------------

// How a socket of the table below waits: the platform's own calls (a handle assigned by
// hand, which the library did not open), or the library's, without a deadline, under a
// far one, or made wakeable.
enum class waits : std::uint8_t { platform_calls, library_plain, far_deadline, wakeable };

std::string waits_name(const testing::TestParamInfo<waits>& info) {
  constexpr const char* names[] = {"platform_calls", "library_plain", "far_deadline", "wakeable"};
  return names[static_cast<int>(info.param)];
}

// A new socket of domain and type, made to wait as how says. One assigned by hand is made
// with the platform's own call and adopted.
socket_fd waiting_as(waits how, sockets::socket_domain domain, sockets::socket_type type) {
  if (how == waits::platform_calls) {
    const int native_domain = domain == sockets::socket_domain::af_unix ? AF_UNIX : AF_INET;
    const int native_type = type == sockets::socket_type::sock_dgram ? SOCK_DGRAM : SOCK_STREAM;
    return support::adopt(::socket(native_domain, native_type | SOCK_CLOEXEC, 0));
  }
  socket_fd sock;
  sock.socket(domain, type);
  if (how == waits::far_deadline) {
    sockets::set_deadline(sock, 1h);
  } else if (how == waits::wakeable) {
    sockets::set_wakeable(sock, true);
  }
  return sock;
}

// A directory of its own for the socket files of a test, removed with all it holds.
struct socket_directory {
  socket_directory() {
    char pattern[] = "/tmp/sockets-waits-XXXXXX";
    path = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~socket_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  socket_directory(const socket_directory&) = delete;
  socket_directory& operator=(const socket_directory&) = delete;
  [[nodiscard]] sockets::unix_address at(const char* name) const {
    return sockets::unix_address::from_path(path + "/" + name);
  }
  std::string path;
};

// A Unix-domain stream listener at address whose queue is full: raw connects that do not
// wait are made until the platform answers EAGAIN. accept_one makes room for one more.
struct full_unix_listener {
  explicit full_unix_listener(const sockets::unix_address& address) {
    listener.socket(sockets::socket_domain::af_unix, sockets::socket_type::sock_stream);
    sockets::bind(listener, address);
    listener.listen(1);
    ::sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.name().data(), address.name().size());
    for (int i = 0; i < 16 && !full; ++i) {
      const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(filler, reinterpret_cast<const ::sockaddr*>(&to), sizeof to) == 0) {
        fillers.push_back(filler);
        continue;
      }
      full = errno == EAGAIN;
      ::close(filler);
    }
  }
  ~full_unix_listener() {
    for (const int filler : fillers) {
      ::close(filler);
    }
    listener.shutdown(sockets::shutdown_type::both);
  }
  full_unix_listener(const full_unix_listener&) = delete;
  full_unix_listener& operator=(const full_unix_listener&) = delete;
  void accept_one() {
    socket_fd accepted;
    listener.accept_socket(accepted);
    accepted.shutdown(sockets::shutdown_type::both);
  }
  socket_fd listener;
  std::vector<int> fillers;
  bool full = false;
};

// A Unix-domain datagram receiver at address whose queue is full: raw datagrams that do
// not wait are sent until the platform answers EAGAIN.
struct full_unix_receiver {
  explicit full_unix_receiver(const sockets::unix_address& address) {
    receiver.socket(sockets::socket_domain::af_unix, sockets::socket_type::sock_dgram);
    sockets::bind(receiver, address);
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.name().data(), address.name().size());
    sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 100000 && !full; ++i) {
      full = ::sendto(sender, "queued", 6, MSG_DONTWAIT, reinterpret_cast<const ::sockaddr*>(&to),
                      sizeof to) == -1 &&
             errno == EAGAIN;
    }
  }
  ~full_unix_receiver() {
    ::close(sender);
    receiver.shutdown(sockets::shutdown_type::both);
  }
  full_unix_receiver(const full_unix_receiver&) = delete;
  full_unix_receiver& operator=(const full_unix_receiver&) = delete;
  void receive_one() {
    char datagram[16];
    (void)::recv(receiver.fd, datagram, sizeof datagram, 0);
  }
  socket_fd receiver;
  ::sockaddr_un to{};
  int sender = -1;
  bool full = false;
};

// The platform's answers that differ between a call that blocks and one that does not,
// which the library's wait gives as the blocking call gives them, whichever way the socket
// waits.
class where_the_waits_differ : public testing::TestWithParam<waits> {};

INSTANTIATE_TEST_SUITE_P(, where_the_waits_differ,
                         testing::Values(waits::platform_calls, waits::library_plain,
                                         waits::far_deadline, waits::wakeable),
                         waits_name);

TEST_P(where_the_waits_differ, a_refused_connect_leaves_the_socket_connectable) {
  const support::raw_listener listener;
  socket_fd sock = waiting_as(GetParam(), sockets::socket_domain::af_inet,
                              sockets::socket_type::sock_stream);
  try {
    sock.connect("127.0.0.1", support::refused_port());
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
  }
  EXPECT_EQ(raised([&] { sock.connect("127.0.0.1", listener.port); }), "(nothing raised)");
  const int served = listener.accept();
  EXPECT_GE(served, 0);
  support::close_fd(served);
  sock.shutdown(sockets::shutdown_type::both);
}

#ifndef _WIN32  // Linux only: Windows has no Unix-domain socket pair
TEST_P(where_the_waits_differ, a_unix_connect_to_a_full_queue_waits_for_room) {
  const socket_directory dir;
  full_unix_listener queue(dir.at("full"));
  ASSERT_TRUE(queue.full) << "the listen queue could not be filled";
  socket_fd sock = waiting_as(GetParam(), sockets::socket_domain::af_unix,
                              sockets::socket_type::sock_stream);
  auto connected = std::async(std::launch::async,
                              [&] { return raised([&] { sockets::connect(sock, dir.at("full")); }); });
  EXPECT_EQ(connected.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  queue.accept_one();
  ASSERT_EQ(connected.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(connected.get(), "(nothing raised)");
  sock.shutdown(sockets::shutdown_type::both);
}
#endif


#ifndef _WIN32  // Linux only: Windows has no Unix-domain socket pair
TEST_P(where_the_waits_differ, a_unix_datagram_to_a_full_receiver_waits_for_room_without_spinning) {
  const socket_directory dir;
  full_unix_receiver receiver(dir.at("receiver"));
  ASSERT_TRUE(receiver.full) << "the receiver's queue could not be filled";
  socket_fd sock = waiting_as(GetParam(), sockets::socket_domain::af_unix,
                              sockets::socket_type::sock_dgram);
  const std::string text = "one more";
  std::chrono::microseconds busy{};  // the sending thread's processor time
  auto sent = std::async(std::launch::async, [&] {
    const auto used = [] {
      rusage usage{};
      ::getrusage(RUSAGE_THREAD, &usage);
      return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = used();
    std::string outcome = raised([&] {
      sockets::send_to(sock, {reinterpret_cast<const stream_element*>(text.data()), text.size()},
                       dir.at("receiver"));
    });
    busy = used() - before;
    return outcome;
  });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  receiver.receive_one();
  ASSERT_EQ(sent.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(sent.get(), "(nothing raised)");
  // A wait takes no processor time; a spin takes all of the 100 ms it waits.
  EXPECT_LT(busy, 50ms);
  sock.shutdown(sockets::shutdown_type::both);
}
#endif


#ifndef _WIN32  // Linux only: Linux drops the SYNs of a full listen queue
TEST_P(where_the_waits_differ, a_connect_on_a_handle_its_owner_made_non_blocking_answers_at_once) {
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  socket_fd sock = waiting_as(GetParam(), sockets::socket_domain::af_inet,
                              sockets::socket_type::sock_stream);
  ASSERT_EQ(::fcntl(sock.fd, F_SETFL, ::fcntl(sock.fd, F_GETFL) | O_NONBLOCK), 0);
  try {
    sock.connect("127.0.0.1", queue.port());
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    EXPECT_EQ(e.code().value(), EINPROGRESS);
  }
  sock.shutdown(sockets::shutdown_type::both);
}
#endif


#ifndef _WIN32  // Linux only: Windows has no Unix-domain socket pair
TEST(deadline, ends_a_unix_connect_to_a_full_queue_and_a_datagram_to_a_full_receiver) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const socket_directory dir;
  full_unix_listener queue(dir.at("full"));
  ASSERT_TRUE(queue.full) << "the listen queue could not be filled";
  full_unix_receiver receiver(dir.at("receiver"));
  ASSERT_TRUE(receiver.full) << "the receiver's queue could not be filled";
  socket_fd connector = waiting_as(waits::library_plain, sockets::socket_domain::af_unix,
                                   sockets::socket_type::sock_stream);
  sockets::set_deadline(connector, 200ms);
  EXPECT_EQ(raised([&] { sockets::connect(connector, dir.at("full")); }),
            "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline");
  socket_fd sender = waiting_as(waits::library_plain, sockets::socket_domain::af_unix,
                                sockets::socket_type::sock_dgram);
  sockets::set_deadline(sender, 200ms);
  const support::platform_calls calls;
  const stream_element byte[] = {'x'};
  EXPECT_EQ(raised([&] { sockets::send_to(sender, byte, dir.at("receiver")); }),
            "SOCKETS.TIMEOUT_ERROR : Send stopped at the deadline");
  EXPECT_LE(calls.count("sendto"), 2U) << "the wait spun";
  connector.shutdown(sockets::shutdown_type::both);
  sender.shutdown(sockets::shutdown_type::both);
}
#endif


// ---- Signals -------------------------------------------------------------------------

extern "C" void ignore_signal(int) {}

#ifndef _WIN32  // Linux only: signals are POSIX's
TEST(signals, a_signal_every_20_ms_does_not_extend_the_deadline) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: every wait sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  pair_of_sockets p;
  sockets::set_deadline(p.client, 300ms);
  std::atomic<bool> done{false};
  std::promise<pthread_t> reader_thread;
  auto read = std::async(std::launch::async, [&] {
    reader_thread.set_value(::pthread_self());
    std::string result = raised([&] { (void)sockets::get_line(p.client); });
    done.store(true);
    return result;
  });
  const pthread_t target = reader_thread.get_future().get();
  // Each signal restarting the whole 300 ms would keep the reader waiting for ever.
  for (int i = 0; i < 1000 && !done.load(); ++i) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(read.wait_for(watchdog), std::future_status::ready);
  EXPECT_EQ(read.get(), deadline_passed);
  ::sigaction(SIGUSR1, &old, nullptr);
}
#endif


#endif  // _WIN32

// ---- The wait for transfers of a derived socket's own --------------------------------

TEST(await_ready, returns_once_the_handle_is_ready_and_raises_each_limit_with_its_message) {
  pair_of_sockets p;
  sockets::await_ready(p.client, sockets::readiness::writable, "Write");
  ASSERT_TRUE(support::send_all(p.peer(), "x"));
  sockets::await_ready(p.client, sockets::readiness::readable, "Read");
  EXPECT_EQ(sockets::get_char(p.client), 'x');
  sockets::set_receive_timeout(p.client, 30ms);
  EXPECT_EQ(raised([&] { sockets::await_ready(p.client, sockets::readiness::readable, "Read"); }),
            "SOCKETS.TIMEOUT_ERROR : Read timed out after " +
                std::to_string(sockets::receive_timeout(p.client).count() / 1000) + " ms");
  // Zero removes the per-wait limit, so that only the deadline can end the next wait.
  sockets::set_receive_timeout(p.client, 0s);
  sockets::set_deadline(p.client, 30ms);
  EXPECT_EQ(raised([&] { sockets::await_ready(p.client, sockets::readiness::readable, "Read"); }),
            "SOCKETS.TIMEOUT_ERROR : Read stopped at the deadline");
  // Closing through the copy closes the handle for p.client as well. The 30 ms deadline has
  // already passed by now, yet the report must be the closed connection: that check comes before
  // the deadline.
  socket_fd closed = p.client;
  closed.shutdown(sockets::shutdown_type::both);
  EXPECT_NE(raised([&] { sockets::await_ready(p.client, sockets::readiness::readable, "Read"); })
                .find("CONNECTION_CLOSED : "),
            std::string::npos);
}

// A stream socket that neither listens nor is connected can never turn readable: Linux's
// poll reports it at once (POLLHUP), and so does the wait on every platform, so that the
// call after it fails at once rather than the wait never ending. The deadline only bounds
// a wait that would hang: its timeout_error fails the case.
TEST(await_ready, ends_for_a_stream_socket_without_a_peer_before_the_deadline) {
  socket_fd unconnected;
  unconnected.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sockets::set_deadline(unconnected, 10s);
  EXPECT_EQ(raised([&] { sockets::await_ready(unconnected, sockets::readiness::readable, "Read"); }),
            "(nothing raised)");
  unconnected.shutdown(sockets::shutdown_type::both);
}

}  // namespace
