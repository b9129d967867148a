// connect_to over loopback: literals of either family, and (in a private mount namespace
// with its own hosts file) a name with ::1 and 127.0.0.1 whose first address refuses and
// whose second listens, and one where both refuse; the trace, the family of the socket
// handed back, the sockets of the failed addresses closed on the way, and the limit of
// the whole call (a full listen queue never answers). The race of the addresses runs in a
// private network namespace too, where nftables drops the SYNs to the dead addresses; and
// the order of the addresses, by family; and what an observer hears of each attempt.
#include "sockets/connect_to.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/addresses.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#ifndef _WIN32
#include "support/dropped_syns.h"
#include "support/name_server.h"
#endif
#include "support/platform_calls.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using sockets::owned_socket;
using sockets::socket_domain;
using sockets::naming::address;
using sockets::naming::endpoint;
using support::message_of;
#ifndef _WIN32
using support::open_descriptors;
#endif
namespace naming = sockets::naming;
using namespace std::chrono_literals;

// The library's numbers of a failure (Linux's, on Windows too).
constexpr int econnrefused = sockets::constants::econnrefused;
constexpr int etimedout = sockets::constants::etimedout;

// What call raised as connect_to's connect_error beside an error of type Error: its
// message, code and failures; an empty message when it raised something else.
struct raised_failure {
  std::string message;
  std::error_code code;
  std::vector<sockets::connect_failure> failures;
};
template <typename Error>
raised_failure failure_of(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    const auto* listed = dynamic_cast<const sockets::connect_error*>(&e);
    EXPECT_NE(listed, nullptr) << "no connect_error: " << e.what();
    return {e.what(), e.code(), listed != nullptr ? listed->failures() : std::vector<sockets::connect_failure>{}};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another error raised: " << e.what();
  }
  return {};
}

// What an observer heard of the attempts: each attempt's address, outcome and error
// number (the time aside), and whether every report came on the thread that called.
struct heard_attempt {
  endpoint peer;
  sockets::connect_attempt_outcome outcome;
  int error_number;
  friend bool operator==(const heard_attempt&, const heard_attempt&) = default;
};
struct attempt_log {
  std::vector<heard_attempt> heard;
  bool on_the_calling_thread = true;
  bool elapsed_never_negative = true;
  [[nodiscard]] sockets::connect_observer observer() {
    return [this, caller = std::this_thread::get_id()](const sockets::connect_attempt& a) {
      heard.push_back({a.peer, a.outcome, a.error_number});
      on_the_calling_thread = on_the_calling_thread && std::this_thread::get_id() == caller;
      elapsed_never_negative = elapsed_never_negative && a.elapsed >= 0ns;
    };
  }
};
using enum sockets::connect_attempt_outcome;

// An IPv6-only listener on ::1, on a port the platform chose.
struct listener6 {
  listener6() {
    sock.socket(socket_domain::af_inet6, sockets::socket_type::sock_stream);
    sockets::set_ipv6_only(sock, true);
    sock.bind(0, "::1");
    sock.listen(4);
    port = naming::local_endpoint(sock).port;
  }
  owned_socket sock;
  std::int32_t port = 0;
};

// The family of the socket's own end, as the platform reports it.
socket_domain family_of(const sockets::socket_fd& sock) {
  return naming::local_endpoint(sock).address.family();
}

TEST(connect_to, a_literal_of_either_family_gives_a_socket_of_that_family) {
  const support::raw_listener four;  // on 127.0.0.1
  listener6 six;
  const struct {
    std::string_view host;
    std::int32_t port;
    naming::ip_address peer;
  } cases[] = {
      {"127.0.0.1", four.port, address{127, 0, 0, 1}},
      {"::1", six.port, naming::loopback_address6()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    const owned_socket sock = sockets::connect_to(c.host, c.port);
    EXPECT_EQ(family_of(sock), c.peer.family());
    EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{c.peer, c.port}));
  }
  support::close_fd(four.accept());
}

TEST(connect_to, checks_the_port_the_host_and_the_delay) {
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::connect_to("::1", 0); }),
            "port out of range 1..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::connect_to("::1", 65536); }),
            "port out of range 1..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [] { (void)sockets::connect_to("::1", 80, 0ms, -1ns); }),
            "connection attempt delay is negative");
  // The host is resolved before a port above 65535 is found.
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::connect_to("1::2::3", 65536); }),
            "Host not found: 1::2::3");
}

TEST(connect_to, a_refused_literal_names_the_host_the_port_and_the_reason) {
  const int port = support::refused_port();
  const auto got = failure_of<sockets::connection_refused>(
      [&] { (void)sockets::connect_to("127.0.0.1", port); });
  const std::string p = std::to_string(port);
  EXPECT_EQ(got.code, std::errc::connection_refused);
  EXPECT_EQ(got.message, "Unable to connect to 127.0.0.1 port " + p + ": 127.0.0.1:" + p +
                             " refused (" + support::errno_text(111, got.code) + ")");
  EXPECT_EQ(got.failures, (std::vector<sockets::connect_failure>{
                              {endpoint{address{127, 0, 0, 1}, port}, econnrefused, true}}));
}

#ifndef _WIN32  // Linux only: Linux drops the SYNs of a full listen queue
TEST(connect_to, a_limit_bounds_the_call_and_its_timeout_names_the_address) {
  listener6 six;
  const owned_socket sock = sockets::connect_to("::1", six.port, 10s);
  EXPECT_EQ(naming::peer_endpoint(sock).port, six.port);
  EXPECT_EQ(message_of<sockets::constraint_error>([&] {
              (void)sockets::connect_to("::1", six.port, -1ms);
            }),
            "timeout limit is negative");
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const std::string p = std::to_string(queue.port());
  const auto got = failure_of<sockets::timeout_error>(
      [&] { (void)sockets::connect_to("127.0.0.1", queue.port(), 50ms); });
  EXPECT_EQ(got.message,
            "Connect timed out after 50 ms: 127.0.0.1 port " + p + ": 127.0.0.1:" + p + " timed out");
  EXPECT_EQ(got.code, std::errc::timed_out);
  EXPECT_EQ(got.failures, (std::vector<sockets::connect_failure>{
                              {endpoint{address{127, 0, 0, 1}, queue.port()}, etimedout, true}}));
}
#endif


// The order of the attempts: interleaved by family, the first address's family first.
// A server that accepts each connection and resets it at once (linger 0), until stopped.
class resetting_server {
public:
  resetting_server()
      : thread_([this] {
          for (int i = 0; i < 64 && !stop_.load(); ++i) {
            const int accepted = listener_.accept(2s);
            if (accepted >= 0) {
              support::reset_close(accepted);
            }
          }
        }) {}
  ~resetting_server() {
    stop_.store(true);
    (void)support::connect_loopback(listener_.port);  // ends an accept that waits
    thread_.join();
  }
  resetting_server(const resetting_server&) = delete;
  resetting_server& operator=(const resetting_server&) = delete;
  [[nodiscard]] int port() const { return listener_.port; }

private:
  support::raw_listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reset that followed is the connection's first receive's to report, as after the
// platform's blocking connect.
void expect_reset_at_first_receive(sockets::socket_fd& sock) {
  try {
    (void)sockets::receive(sock, 1);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::connection_reset) << e.what();
  } catch (const sockets::connection_closed&) {
    ADD_FAILURE() << "the reset was lost";
  }
}

TEST(connect_to, a_connect_that_completed_is_a_connection_though_the_peer_reset_it_at_once) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const resetting_server server;
  // The poll that waits for the connect looks late, when the peer has reset the connection
  // already: the reset comes before the connect's outcome is read.
  const support::polls_start_late late(50ms);
  sockets::owned_socket by_name = sockets::connect_to("127.0.0.1", server.port());
  expect_reset_at_first_receive(by_name);
  sockets::socket_fd plain;
  plain.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  EXPECT_EQ(support::raised([&] { plain.connect("127.0.0.1", server.port()); }),
            "(nothing raised)");
  expect_reset_at_first_receive(plain);
  plain.shutdown(sockets::shutdown_type::both);
}

TEST(connect_to, tries_the_addresses_interleaved_by_family) {
  const naming::ip_address a4{address{127, 0, 0, 1}};
  const naming::ip_address b4{address{127, 0, 0, 2}};
  const naming::ip_address c4{address{127, 0, 0, 3}};
  const naming::ip_address a6 = naming::loopback_address6();
  const naming::ip_address b6 = naming::parse_ip_address("fd00::2");
  const naming::ip_address c6 = naming::parse_ip_address("fd00::3");
  using list = std::vector<naming::ip_address>;
  const struct {
    const char* name;
    list given;
    list tried;
  } cases[] = {
      {"none", {}, {}},
      {"one", {a4}, {a4}},
      {"one family keeps its order", {b4, a4, c4}, {b4, a4, c4}},
      {"IPv6 first", {a6, b6, c6, a4, b4}, {a6, a4, b6, b4, c6}},
      {"IPv4 first", {a4, b4, a6}, {a4, a6, b4}},
      {"already interleaved", {a6, a4, b6, b4}, {a6, a4, b6, b4}},
      {"the other family's rest last", {a4, a6, b6, c6}, {a4, a6, b6, c6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sockets::connect_order(c.given), c.tried);
  }
}

#ifndef _WIN32
// The closes among the calls recorded of sockets of the race (descriptors a connect was
// made on), not of the wake handles of its lookups.
std::size_t socket_closes(const support::platform_calls& calls) {
  std::vector<int> connected;
  std::size_t closes = 0;
  for (const support::platform_call& call : calls.calls()) {
    if (call.name == "connect") {
      connected.push_back(call.fd);
    } else if (const auto found = std::find(connected.begin(), connected.end(), call.fd);
               call.name == "close" && found != connected.end()) {
      ++closes;
      connected.erase(found);
    }
  }
  return closes;
}
#endif

TEST(connect_to_lookup, resolve_by_a_deadline_answers_as_resolve_does) {
  const auto soon = sockets::deadline_clock::now() + 10s;
  EXPECT_EQ(naming::resolve("localhost", soon), naming::resolve("localhost"));
  EXPECT_EQ(naming::resolve("127.0.0.1", soon), (std::vector<naming::ip_address>{address{127, 0, 0, 1}}));
  EXPECT_EQ(support::raised([] {
              (void)naming::resolve("localhost", sockets::deadline_clock::now() - 1s);
            }),
            "SOCKETS.TIMEOUT_ERROR : Lookup stopped at the deadline: localhost");
  EXPECT_EQ(message_of<naming::naming_error>([&] { (void)naming::resolve("", soon); }),
            "Host not found: ");
  // connect_to by its deadline, the lookup and the connect within it.
  const support::raw_listener four;
  const owned_socket sock = sockets::connect_to("localhost", four.port, soon);
  EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
  support::close_fd(four.accept());
}

constexpr std::string_view test_hosts =
    "127.0.0.1 localhost\n"
    "::1 both.test\n"
    "127.0.0.1 both.test\n";

#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, falls_back_from_a_refusing_address_to_a_listening_one) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  // ::1 comes first and nothing listens there on this port; 127.0.0.1 listens.
  const support::raw_listener four;
  ASSERT_EQ(naming::resolve("both.test"),
            (std::vector<naming::ip_address>{naming::loopback_address6(), address{127, 0, 0, 1}}));
  sockets::set_connect_trace(true);
  testing::internal::CaptureStdout();
  support::platform_calls calls;
  {
    const owned_socket sock = sockets::connect_to("both.test", four.port);
    EXPECT_EQ(calls.count("socket"), 2U);
    EXPECT_EQ(socket_closes(calls), 1U) << "the socket of the refusing address is closed";
    EXPECT_EQ(family_of(sock), socket_domain::af_inet);
    EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
  }
  sockets::set_connect_trace(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "both.test233");
  support::close_fd(four.accept());
  // The first address listening: taken at once, one socket.
  listener6 six;
  calls.clear();
  const owned_socket sock = sockets::connect_to("both.test", six.port);
  EXPECT_EQ(calls.count("socket"), 1U);
  EXPECT_EQ(family_of(sock), socket_domain::af_inet6);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, an_observer_hears_of_the_refused_attempt_then_the_connected_one) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const support::raw_listener four;  // ::1 refuses on this port, 127.0.0.1 listens
  const endpoint six_end{naming::loopback_address6(), four.port};
  const endpoint four_end{address{127, 0, 0, 1}, four.port};
  for (const std::chrono::nanoseconds delay : {std::chrono::nanoseconds(250ms), 0ns}) {
    SCOPED_TRACE(delay.count());
    attempt_log log;
    {
      const owned_socket sock = sockets::connect_to("both.test", four.port, 0ms, delay,
                                                    log.observer());
      EXPECT_EQ(naming::peer_endpoint(sock), four_end);
    }
    EXPECT_EQ(log.heard, (std::vector<heard_attempt>{{six_end, failed, econnrefused},
                                                     {four_end, connected, 0}}));
    EXPECT_TRUE(log.on_the_calling_thread);
    EXPECT_TRUE(log.elapsed_never_negative);
    support::close_fd(four.accept());
  }
  // The same by a deadline; and an empty observer is none.
  attempt_log log;
  {
    const owned_socket sock = sockets::connect_to("both.test", four.port,
                                                  sockets::deadline_clock::now() + 10s, 0ms,
                                                  sockets::connection_attempt_delay,
                                                  log.observer());
    EXPECT_EQ(log.heard.size(), 2U);
  }
  support::close_fd(four.accept());
  {
    const owned_socket sock = sockets::connect_to("both.test", four.port, 0ms,
                                                  sockets::connection_attempt_delay,
                                                  sockets::connect_observer());
    EXPECT_EQ(naming::peer_endpoint(sock), four_end);
  }
  support::close_fd(four.accept());
  // Every address refusing: one report each, the failures as the error lists them.
  const int port = support::refused_port();
  attempt_log refused;
  const auto got = failure_of<sockets::connection_refused>([&] {
    (void)sockets::connect_to("both.test", port, 0ms, sockets::connection_attempt_delay,
                              refused.observer());
  });
  EXPECT_EQ(refused.heard,
            (std::vector<heard_attempt>{
                {endpoint{naming::loopback_address6(), port}, failed, econnrefused},
                {endpoint{address{127, 0, 0, 1}, port}, failed, econnrefused}}));
  EXPECT_EQ(got.failures.size(), 2U);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, what_the_observer_raises_passes_through_and_leaves_no_socket_open) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const support::raw_listener four;  // ::1 refuses on this port, 127.0.0.1 listens
  const struct {
    const char* name;
    sockets::connect_attempt_outcome raise_at;
    std::size_t sockets_made;
  } cases[] = {
      {"at the refused attempt", failed, 1},
      {"at the connected attempt", connected, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = open_descriptors();
    support::platform_calls calls;
    const sockets::connect_observer observer = [&](const sockets::connect_attempt& a) {
      if (a.outcome == c.raise_at) {
        throw std::runtime_error("observer");
      }
    };
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                (void)sockets::connect_to("both.test", four.port, 0ms,
                                          sockets::connection_attempt_delay, observer);
              }),
              "observer");
    EXPECT_EQ(calls.count("socket"), c.sockets_made);
    EXPECT_EQ(socket_closes(calls), c.sockets_made) << "every socket of the call is closed";
    EXPECT_EQ(open_descriptors(), before);
    if (c.raise_at == connected) {
      support::close_fd(four.accept());  // the connection made, closed at once
    }
  }
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, every_address_refusing_is_connection_refused_naming_each) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const int port = support::refused_port();
  const std::string p = std::to_string(port);
  for (const std::chrono::nanoseconds delay : {std::chrono::nanoseconds(250ms), 0ns}) {
    SCOPED_TRACE(delay.count());
    const std::size_t before = open_descriptors();
    support::platform_calls calls;
    const auto got = failure_of<sockets::connection_refused>(
        [&] { (void)sockets::connect_to("both.test", port, 0ms, delay); });
    EXPECT_EQ(got.message, "Unable to connect to both.test port " + p + ": [::1]:" + p +
                               " refused (errno is 111); 127.0.0.1:" + p +
                               " refused (errno is 111)");
    EXPECT_EQ(got.code, std::errc::connection_refused);
    EXPECT_EQ(got.failures,
              (std::vector<sockets::connect_failure>{
                  {endpoint{naming::loopback_address6(), port}, econnrefused, true},
                  {endpoint{address{127, 0, 0, 1}, port}, econnrefused, true}}));
    EXPECT_EQ(calls.count("socket"), 2U);
    EXPECT_EQ(socket_closes(calls), 2U) << "no socket is left open";
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::connect_to("nosuch.test", 80); }),
            "Host not found: nosuch.test");
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, a_long_list_of_failures_is_cut_as_every_message_is) {
  std::string hosts;
  for (int i = 1; i <= 12; ++i) {
    hosts += "127.0.0." + std::to_string(i) + " many.test\n";
  }
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(hosts);
  }
  const int port = support::refused_port();  // on 127.0.0.1; nothing listens on the others
  const auto got = failure_of<sockets::connection_refused>(
      [&] { (void)sockets::connect_to("many.test", port); });
  EXPECT_EQ(got.message.size(), sockets::error::max_message_length);
  EXPECT_EQ(got.message.rfind("Unable to connect to many.test port ", 0), 0U) << got.message;
  ASSERT_EQ(got.failures.size(), 12U) << "the list is whole";
  for (const sockets::connect_failure& failure : got.failures) {
    EXPECT_EQ(failure.code(), std::errc::connection_refused);
  }
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_hosts, a_refusing_first_address_and_a_silent_last_one_is_a_timeout) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  // ::1 refuses on this port; 127.0.0.1 never answers (its listen queue is full). The
  // limit leaves room for the refusal to be seen on a loaded machine.
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  const std::string p = std::to_string(queue.port());
  const auto got = failure_of<sockets::timeout_error>(
      [&] { (void)sockets::connect_to("both.test", queue.port(), 300ms); });
  EXPECT_EQ(got.message, "Connect timed out after 300 ms: both.test port " + p + ": [::1]:" + p +
                             " refused (errno is 111); 127.0.0.1:" + p + " timed out");
  EXPECT_EQ(got.code, std::errc::timed_out);
  ASSERT_EQ(got.failures.size(), 2U);
  EXPECT_EQ(got.failures[1].error_number, etimedout);
}
#endif


// Linux only from here on: the race needs nftables in a private network namespace.
#ifndef _WIN32
// The race, in a private network namespace whose nftables rules drop the SYNs to the dead
// addresses: they neither connect nor refuse.
constexpr support::private_namespace_options private_network{.network = true};

// Skips in the parent when nft is missing: the child's rules need it.
bool nft_missing() { return support::nft_path().empty(); }

// What one race in the private network left: the socket, the calls made, the trace, what
// an observer heard.
struct race_outcome {
  owned_socket sock;
  std::vector<support::platform_call> calls;
  std::string trace;
  attempt_log log;
};

race_outcome race(std::int32_t port, std::chrono::nanoseconds limit,
                  std::chrono::nanoseconds delay = sockets::connection_attempt_delay) {
  race_outcome outcome;
  sockets::set_connect_trace(true);
  testing::internal::CaptureStdout();
  {
    support::platform_calls calls;
    try {
      outcome.sock = sockets::connect_to("both.test", port, limit, delay, outcome.log.observer());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no connection: " << e.what();
    }
    outcome.calls = calls.calls();
  }
  sockets::set_connect_trace(false);
  outcome.trace = testing::internal::GetCapturedStdout();
  return outcome;
}

// The descriptors the calls connected, and whether each was closed among them.
std::vector<std::pair<int, bool>> connects_and_closes(
    const std::vector<support::platform_call>& calls) {
  std::vector<std::pair<int, bool>> seen;
  for (const support::platform_call& call : calls) {
    if (call.name == "connect") {
      seen.emplace_back(call.fd, false);
    } else if (call.name == "close") {
      for (auto& [fd, closed] : seen) {
        closed = closed || fd == call.fd;
      }
    }
  }
  return seen;
}

// Checks that the race ended connected to want, well within its 5 s limit (an attempt
// delay of 250 ms, not a SYN timeout), with both addresses tried and the loser closed,
// the observer told of the winner, then of the loser abandoned.
void expect_won_by(race_outcome& outcome, const endpoint& want) {
  ASSERT_GE(outcome.sock.fd, 0);
  EXPECT_EQ(naming::peer_endpoint(outcome.sock), want);
  ASSERT_EQ(outcome.log.heard.size(), 2U);
  EXPECT_EQ(outcome.log.heard[0], (heard_attempt{want, connected, 0}));
  EXPECT_NE(outcome.log.heard[1].peer, want);
  EXPECT_EQ(outcome.log.heard[1].outcome, abandoned);
  EXPECT_TRUE(outcome.log.on_the_calling_thread);
  EXPECT_EQ(outcome.trace, "both.test233") << "one 3 for each attempt";
  const auto connects = connects_and_closes(outcome.calls);
  ASSERT_EQ(connects.size(), 2U) << "both addresses tried";
  for (const auto& [fd, closed] : connects) {
    EXPECT_EQ(closed, fd != outcome.sock.fd) << "descriptor " << fd;
  }
}
#endif  // _WIN32

#ifndef _WIN32
// Runs the test again in a private mount and network namespace with test_hosts, where SYNs
// to an address can be dropped; skips where nft is missing.
#define IN_PRIVATE_NETWORK()                                                               \
  do {                                                                                     \
    if (!support::in_private_hosts()) {                                                    \
      if (nft_missing()) {                                                                 \
        GTEST_SKIP() << "nft not found (Debian package nftables): no SYNs can be dropped"; \
      }                                                                                    \
      return support::rerun_in_private_hosts(test_hosts, 60s, private_network);            \
    }                                                                                      \
  } while (false)
#endif

#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, a_dead_first_address_gives_way_to_a_listening_second) {
  IN_PRIVATE_NETWORK();
  const support::raw_listener four;  // 127.0.0.1 listens; [::1] on its port never answers
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port}}), "");
  const std::size_t before = open_descriptors();
  {
    race_outcome outcome = race(four.port, 5s);
    expect_won_by(outcome, endpoint{address{127, 0, 0, 1}, four.port});
    EXPECT_EQ(family_of(outcome.sock), socket_domain::af_inet);
    EXPECT_FALSE(outcome.sock.handle_closed());
  }
  support::close_fd(four.accept());
  EXPECT_EQ(open_descriptors(), before);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, a_dead_ipv4_first_address_gives_way_to_a_listening_ipv6_one) {
  if (!support::in_private_hosts()) {
    if (nft_missing()) {
      GTEST_SKIP() << "nft not found (Debian package nftables): no SYNs can be dropped";
    }
    return support::rerun_in_private_hosts(test_hosts, 60s, support::name_server_options);
  }
  // IPv4 first: the A answer comes at once, the AAAA one after the Resolution Delay, and
  // its address joins the race in its place.
  support::name_server server;
  ASSERT_EQ(server.error(), "");
  server.answer("both.test", support::record_type::a, support::answered("127.0.0.1"));
  server.answer("both.test", support::record_type::aaaa,
                support::answered("::1", sockets::resolution_delay + 100ms));
  const listener6 six;  // [::1] listens; 127.0.0.1 on its port never answers
  ASSERT_EQ(support::drop_syns_to({{address{127, 0, 0, 1}, six.port}}), "");
  const std::size_t before = open_descriptors();
  {
    race_outcome outcome = race(six.port, 5s);
    expect_won_by(outcome, endpoint{naming::loopback_address6(), six.port});
    EXPECT_EQ(family_of(outcome.sock), socket_domain::af_inet6);
  }
  EXPECT_EQ(open_descriptors(), before);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, both_addresses_dead_is_the_limit_naming_both) {
  IN_PRIVATE_NETWORK();
  const int port = support::refused_port();
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), port},
                                   {address{127, 0, 0, 1}, port}}),
            "");
  const std::string p = std::to_string(port);
  const std::size_t before = open_descriptors();
  support::platform_calls calls;
  attempt_log log;
  // Longer than the attempt delay, so that the second attempt starts beside the first.
  const auto got = failure_of<sockets::timeout_error>([&] {
    (void)sockets::connect_to("both.test", port, 1500ms, sockets::connection_attempt_delay,
                              log.observer());
  });
  EXPECT_EQ(log.heard, (std::vector<heard_attempt>{
                           {endpoint{naming::loopback_address6(), port}, timed_out, etimedout},
                           {endpoint{address{127, 0, 0, 1}, port}, timed_out, etimedout}}));
  EXPECT_EQ(got.message, "Connect timed out after 1500 ms: both.test port " + p + ": [::1]:" +
                             p + " timed out; 127.0.0.1:" + p + " timed out");
  EXPECT_EQ(got.code, std::errc::timed_out);
  EXPECT_EQ(got.failures, (std::vector<sockets::connect_failure>{
                              {endpoint{naming::loopback_address6(), port}, etimedout, true},
                              {endpoint{address{127, 0, 0, 1}, port}, etimedout, true}}));
  for (const auto& [fd, closed] : connects_and_closes(calls.calls())) {
    EXPECT_TRUE(closed) << "descriptor " << fd;
  }
  EXPECT_EQ(open_descriptors(), before);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, no_delay_tries_one_address_at_a_time) {
  IN_PRIVATE_NETWORK();
  const support::raw_listener four;
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port}}), "");
  const std::string p = std::to_string(four.port);
  const std::size_t before = open_descriptors();
  support::platform_calls calls;
  // A limit below the least share (2 s) is the first address's whole: the second is never
  // started.
  const auto got = failure_of<sockets::timeout_error>(
      [&] { (void)sockets::connect_to("both.test", four.port, 400ms, 0ms); });
  EXPECT_EQ(got.message, "Connect timed out after 400 ms: both.test port " + p + ": [::1]:" +
                             p + " timed out; 127.0.0.1:" + p + " not tried");
  EXPECT_EQ(got.failures, (std::vector<sockets::connect_failure>{
                              {endpoint{naming::loopback_address6(), four.port}, etimedout, true},
                              {endpoint{address{127, 0, 0, 1}, four.port}, etimedout, false}}));
  EXPECT_EQ(calls.count("connect"), 1U);
  EXPECT_EQ(open_descriptors(), before);
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, no_delay_shares_a_long_limit_among_the_addresses) {
  IN_PRIVATE_NETWORK();
  const support::raw_listener four;
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port}}), "");
  attempt_log log;
  const auto start = std::chrono::steady_clock::now();
  // 4.4 s for two addresses: 2.2 s each, so that the dead first one leaves the second its
  // turn.
  const owned_socket sock = sockets::connect_to("both.test", four.port, 4400ms, 0ms,
                                                log.observer());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
  EXPECT_EQ(log.heard, (std::vector<heard_attempt>{
                           {endpoint{naming::loopback_address6(), four.port}, timed_out, etimedout},
                           {endpoint{address{127, 0, 0, 1}, four.port}, connected, 0}}));
  EXPECT_GE(took, 2100ms);
  EXPECT_LT(took, 4000ms);
  support::close_fd(four.accept());
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, an_attempt_delay_below_ten_ms_is_raised_to_it) {
  IN_PRIVATE_NETWORK();
  const support::raw_listener four;
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port}}), "");
  using std::chrono::nanoseconds;
  for (const nanoseconds delay : {nanoseconds(1ns), nanoseconds(1ms), nanoseconds(9ms)}) {
    SCOPED_TRACE(delay.count());
    std::chrono::nanoseconds waited{};
    const sockets::connect_observer observer = [&](const sockets::connect_attempt& a) {
      if (a.outcome == abandoned) {
        waited = a.elapsed;  // the dead first attempt, under way until the second connected
      }
    };
    const owned_socket sock = sockets::connect_to("both.test", four.port, 5s, delay, observer);
    EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
    EXPECT_GE(waited, sockets::minimum_attempt_delay);
    support::close_fd(four.accept());
  }
}
#endif


#ifndef _WIN32  // Linux only: needs a private mount (and network) namespace with its own hosts file
TEST(connect_to_private_network, a_handle_deadline_bounds_the_whole_race_and_stays_on_the_socket) {
  IN_PRIVATE_NETWORK();
  const support::raw_listener four;  // 127.0.0.1 listens; [::1] on its port never answers
  const int dead = support::refused_port();  // nothing answers on either address
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port},
                                   {naming::loopback_address6(), dead},
                                   {address{127, 0, 0, 1}, dead}}),
            "");
  const std::size_t before = open_descriptors();
  {
    // The deadline comes before the limit: it ends the race, both attempts under way.
    const std::string p = std::to_string(dead);
    const auto got = failure_of<sockets::timeout_error>([&] {
      (void)sockets::connect_to("both.test", dead, sockets::deadline_clock::now() + 1500ms, 10s);
    });
    EXPECT_EQ(got.message, "Connect stopped at the deadline: both.test port " + p + ": [::1]:" +
                               p + " timed out; 127.0.0.1:" + p + " timed out");
    EXPECT_EQ(got.code, std::errc::timed_out);
    ASSERT_EQ(got.failures.size(), 2U);
    EXPECT_TRUE(got.failures[1].tried);
  }
  {
    // The winner of a race by a deadline keeps it.
    const auto when = sockets::deadline_clock::now() + 5s;
    const owned_socket sock = sockets::connect_to("both.test", four.port, when);
    EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
    EXPECT_EQ(sockets::deadline(sock), when);
  }
  support::close_fd(four.accept());
  EXPECT_EQ(open_descriptors(), before);
}
#endif


}  // namespace
