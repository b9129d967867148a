// The lookups under the limits, against a name server of the tests' own in a private
// network namespace (support/name_server.h): connect_to's AAAA and A lookups made apart and
// raced as RFC 8305 asks, the deadline and the limit ending a lookup under way, and the
// lookups given up on leaving nothing behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/thin.h"
#include "support/dropped_syns.h"
#include "support/name_server.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

namespace naming = sockets::naming;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using naming::address;
using naming::endpoint;
using sockets::owned_socket;
using sockets::socket_domain;
using support::dns_answer;
using support::record_type;

// Only localhost is named here, so a .test name gets an address only through what a test gives to
// server.answer.
constexpr std::string_view test_hosts = "127.0.0.1 localhost\n::1 localhost\n";

// In the parent: runs the test again in the private namespaces, with the name server's
// resolv.conf and `hosts: dns`; in the child, where the test goes on, the server runs.
#define IN_NAME_SERVER_NAMESPACE()                                                         \
  if (!support::in_private_hosts() || !support::in_private_network()) {                     \
    return support::rerun_in_private_hosts(test_hosts, 120s, support::name_server_options); \
  }                                                                                          \
  support::name_server server;                                                               \
  ASSERT_EQ(server.error(), "")

dns_answer at_once(std::string address) { return support::answered(std::move(address)); }
// The delay comes first here but second in support::answered, so the two arguments swap places on
// the way through.
dns_answer after(std::chrono::milliseconds delay, std::string address) {
  return support::answered(std::move(address), delay);
}
// With this answer a lookup can end only by a deadline, by a limit or by the resolver's own
// time-out, which the tests below have to keep apart.
const dns_answer never = support::never_answered();
const dns_answer nxdomain = support::nxdomain_answer();

// Fractional seconds on the steady clock, so that bounds such as 0.045 compare directly and a
// change of the system's time does not disturb them.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The local end carries the family the socket was made with, which tells which of the two raced
// families won.
socket_domain family_of(const sockets::socket_fd& sock) {
  return naming::local_endpoint(sock).address.family();
}

// The threads and the descriptors of this process.
std::size_t threads_now() {
  // The kernel keeps one entry in /proc/self/task for each live thread, the calling one included.
  // The count is a snapshot, so it is compared only after waiting for threads to end.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// What a connect_to by the deadline raised, and when.
struct ended {
  std::string message;
  std::error_code code;
  // Filled only from a connect_to_timeout; it stays empty after a connection or another error, so
  // a test asserts its size before indexing it.
  std::vector<sockets::connect_failure> failures;
  // Seconds from just before the call to its end, set whichever way the call ended.
  double after = 0;
};

// Turns each outcome into a value to compare: a connection or an unexpected standard exception
// becomes a message in parentheses, which matches no expected text and so shows in the failure
// output. A limit of 0 sets none, leaving the deadline alone to end the call.
ended connect_failing(const std::string& host, int port, clock_type::time_point when,
                      std::chrono::nanoseconds limit = 0ns) {
  ended got;
  const auto start = clock_type::now();
  try {
    (void)sockets::connect_to(host, port, when, limit);
    got.message = "(connected)";
  } catch (const sockets::connect_to_timeout& e) {
    got.message = e.what();
    got.code = e.code();
    got.failures = e.failures();
  } catch (const std::exception& e) {
    got.message = std::string("(another error: ") + e.what() + ")";
  }
  got.after = seconds_since(start);
  return got;
}

TEST(lookup_limits, a_slow_aaaa_answer_leaves_ipv4_to_connect_after_the_resolution_delay) {
  IN_NAME_SERVER_NAMESPACE();
  // The preferred family is the slow one: IPv4 is known at once but has to be held back briefly,
  // in case the AAAA answer is about to come.
  server.answer("slow6.test", record_type::aaaa, after(2000ms, "::1"));
  server.answer("slow6.test", record_type::a, at_once("127.0.0.1"));
  const support::raw_listener four;
  const auto start = clock_type::now();
  const owned_socket sock = sockets::connect_to("slow6.test", four.port, 5s);
  const double took = seconds_since(start);
  EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
  // RFC 8305 recommends a Resolution Delay of 50 ms; 45 ms leaves a little room for timing. A
  // connection made sooner would mean that IPv4 had not waited for IPv6 at all.
  EXPECT_GE(took, 0.045) << "the Resolution Delay is waited for the AAAA answer";
  EXPECT_LT(took, 0.5) << "not the AAAA answer's 2 s";
  // The kernel completes the handshake from the listener's backlog, so connect_to can return
  // before anything is accepted; the accepted end is taken and closed only here.
  support::close_fd(four.accept());
}

TEST(lookup_limits, a_slow_a_answer_leaves_ipv6_to_connect_at_once) {
  IN_NAME_SERVER_NAMESPACE();
  // The mirror of the case above. IPv6 is preferred, so its answer needs no Resolution Delay and
  // there is no lower bound on the time to check.
  server.answer("slow4.test", record_type::aaaa, at_once("::1"));
  server.answer("slow4.test", record_type::a, after(2000ms, "127.0.0.1"));
  const support::raw_listener six{support::raw_listener::ipv6_loopback{}};
  const auto start = clock_type::now();
  const owned_socket sock = sockets::connect_to("slow4.test", six.port, 5s);
  EXPECT_LT(seconds_since(start), 0.5) << "not the A answer's 2 s";
  EXPECT_EQ(family_of(sock), socket_domain::af_inet6);
  EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{naming::loopback_address6(), six.port}));
  support::close_fd(six.accept());
}

TEST(lookup_limits, silent_answers_end_at_the_deadline_and_at_the_limit) {
  IN_NAME_SERVER_NAMESPACE();
  server.answer("silent.test", record_type::aaaa, never);
  server.answer("silent.test", record_type::a, never);
  // No lookup is ever answered, so nothing is connected to and the port matters only as text in
  // the message and as a number in the failures' endpoints.
  const int port = support::refused_port();
  const std::string p = std::to_string(port);
  // IPv6 stands before IPv4, the same order in which the failures are listed: index 0 is the AAAA
  // lookup, index 1 the A lookup.
  const std::string lookups = "IPv6 lookup timed out; IPv4 lookup timed out";
  {
    const ended got = connect_failing("silent.test", port, clock_type::now() + 700ms);
    EXPECT_EQ(got.message, "Connect stopped at the deadline: silent.test port " + p + ": " + lookups);
    EXPECT_EQ(got.code, std::errc::timed_out);
    ASSERT_EQ(got.failures.size(), 2U);
    EXPECT_TRUE(got.failures[0].lookup);
    // A lookup that failed has no address to report, so its peer is the wildcard address of its
    // family with the port asked for.
    EXPECT_EQ(got.failures[0].peer, (endpoint{naming::any_address6(), port}));
    EXPECT_FALSE(got.failures[0].tried);
    EXPECT_EQ(got.failures[1].peer, (endpoint{naming::any_address(), port}));
    // The deadline is computed before connect_failing takes its start time, so slightly less than
    // 0.7 s can be measured; 0.69 allows for that.
    EXPECT_GE(got.after, 0.69);
    EXPECT_LT(got.after, 1.2) << "ended at the deadline, not by the resolver's own time-out";
  }
  {
    // Both bounds are given and the earlier one ends the call: 600 ms comes long before 10 s, so
    // the message names the limit and not the deadline.
    const ended got = connect_failing("silent.test", port, clock_type::now() + 10s, 600ms);
    EXPECT_EQ(got.message, "Connect timed out after 600 ms: silent.test port " + p + ": " + lookups);
    EXPECT_EQ(got.code, std::errc::timed_out);
    EXPECT_LT(got.after, 1.2);
  }
  {
    const auto start = clock_type::now();
    // Here resolve is called without a connect, and its error names the host once rather than
    // listing each family's lookup.
    EXPECT_EQ(support::raised(
                  [] { (void)naming::resolve("silent.test", clock_type::now() + 300ms); }),
              "SOCKETS.TIMEOUT_ERROR : Lookup stopped at the deadline: silent.test");
    EXPECT_LT(seconds_since(start), 1.0);
  }
  {
    // An IPv6 socket's connect resolves under its deadline.
    owned_socket sock;
    sock.socket(socket_domain::af_inet6, sockets::socket_type::sock_stream);
    sockets::set_deadline(sock, 300ms);
    const auto start = clock_type::now();
    // The socket's own connect reports the bare deadline message, without the host, port and
    // per-lookup list that connect_to adds.
    EXPECT_EQ(support::raised([&] { sock.connect("silent.test", port); }),
              "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline");
    EXPECT_LT(seconds_since(start), 1.0);
  }
}

TEST(lookup_limits, a_deadline_moved_from_another_thread_ends_an_ipv6_connects_lookup) {
  IN_NAME_SERVER_NAMESPACE();
  server.answer("silent.test", record_type::aaaa, never);
  server.answer("silent.test", record_type::a, never);
  owned_socket sock;
  sock.socket(socket_domain::af_inet6, sockets::socket_type::sock_stream);
  std::string got;
  const auto start = clock_type::now();
  // The lambda writes got on the other thread, and this thread reads it only after join, so the
  // string needs no lock. The socket is shared on purpose: its deadline is moved while its connect
  // is running.
  std::thread connecting([&] {
    got = support::raised([&] { sock.connect("silent.test", 80); });
  });
  // Gives the other thread time to get into the lookup, so that the new deadline has a wait to
  // interrupt.
  std::this_thread::sleep_for(100ms);
  sockets::set_deadline(sock, 0s);  // wakes the lookup's wait
  connecting.join();
  EXPECT_EQ(got, "SOCKETS.TIMEOUT_ERROR : Connect stopped at the deadline");
  // The sleep takes 0.1 s of this; the bound stays under 1 s so that an end by the resolver's
  // time-out would fail the test.
  EXPECT_LT(seconds_since(start), 0.8) << "not the resolver's own time-out of 1 s";
}

TEST(lookup_limits, nxdomain_for_one_family_connects_over_the_other) {
  IN_NAME_SERVER_NAMESPACE();
  const support::raw_listener four;
  const support::raw_listener six{support::raw_listener::ipv6_loopback{}};
  // Each row denies one family and answers the other at once, with the port of the listener of the
  // family that remains. The negative answer must not fail the whole call, nor hold the good one
  // back.
  const struct {
    const char* name;
    dns_answer aaaa;
    dns_answer a;
    int port;
    socket_domain family;
  } cases[] = {
      {"no6.test", nxdomain, at_once("127.0.0.1"), four.port, socket_domain::af_inet},
      {"no4.test", at_once("::1"), nxdomain, six.port, socket_domain::af_inet6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.name, record_type::aaaa, c.aaaa);
    server.answer(c.name, record_type::a, c.a);
    const auto start = clock_type::now();
    const owned_socket sock = sockets::connect_to(c.name, c.port, 5s);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(family_of(sock), c.family);
    // The connection waits at the listener of the row's family only, so that one has to be chosen
    // for accept.
    support::close_fd((c.family == socket_domain::af_inet ? four : six).accept());
  }
  server.answer("none.test", record_type::aaaa, nxdomain);
  server.answer("none.test", record_type::a, nxdomain);
  // With both families denied there is nothing to wait for: the result is a naming_error, not a
  // time-out, and resolve below gives the same text.
  EXPECT_EQ(support::message_of<naming::naming_error>(
                [] { (void)sockets::connect_to("none.test", 80, 5s); }),
            "Host not found: none.test");
  EXPECT_EQ(support::message_of<naming::naming_error>([] {
              (void)naming::resolve("none.test", clock_type::now() + 5s);
            }),
            "Host not found: none.test");
}

TEST(lookup_limits, a_dead_ipv6_address_gives_way_to_an_ipv4_one_that_answers_later) {
  IN_NAME_SERVER_NAMESPACE();
  if (support::nft_path().empty()) {
    GTEST_SKIP() << "nft not found (Debian package nftables): no SYNs can be dropped";
  }
  const support::raw_listener four;
  ASSERT_EQ(support::drop_syns_to({{naming::loopback_address6(), four.port}}), "");
  // The AAAA answer at once, its address dead; the A answer 100 ms later: the IPv4
  // attempt starts once the attempt delay has passed, beside the IPv6 one.
  server.answer("both.test", record_type::aaaa, at_once("::1"));
  server.answer("both.test", record_type::a, after(100ms, "127.0.0.1"));
  std::vector<sockets::connect_attempt> heard;
  // Holds heard by reference, so the vector has to outlive the connect_to call that reports into
  // it.
  const sockets::connect_observer observer = [&](const sockets::connect_attempt& a) {
    heard.push_back(a);
  };
  const auto start = clock_type::now();
  const owned_socket sock =
      sockets::connect_to("both.test", four.port, 5s, sockets::connection_attempt_delay, observer);
  const double took = seconds_since(start);
  EXPECT_EQ(naming::peer_endpoint(sock), (endpoint{address{127, 0, 0, 1}, four.port}));
  // The A answer is there after 0.1 s, so a connection at about that time would mean the attempt
  // delay, counted from the IPv6 attempt, had been skipped.
  EXPECT_GE(took, 0.24) << "the IPv4 attempt waits for the attempt delay";
  EXPECT_LT(took, 1.0);
  ASSERT_EQ(heard.size(), 2U);
  // Attempts are heard of as they end, not as they start: the IPv4 one started second but is
  // reported first, and the IPv6 one is given up once there is a winner.
  EXPECT_EQ(heard[0].outcome, sockets::connect_attempt_outcome::connected);
  EXPECT_EQ(heard[1].peer, (endpoint{naming::loopback_address6(), four.port}));
  EXPECT_EQ(heard[1].outcome, sockets::connect_attempt_outcome::abandoned);
  support::close_fd(four.accept());
}

TEST(lookup_limits, a_name_the_hosts_file_holds_is_answered_at_once) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(
        "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 Four.test\n::1 six.test\n");
  }
  namespace thin = sockets::thin;
  // The file writes Four.test, so the first two rows show that case is ignored. A family of 0
  // accepts either, while a name held only with an IPv4 address is not local when IPv6 is asked
  // for.
  const struct {
    const char* node;
    int family;
    bool local;
  } cases[] = {
      {"four.test", sockets::constants::af_inet, true},
      {"FOUR.TEST", 0, true},
      {"four.test", sockets::constants::af_inet6, false},
      {"six.test", sockets::constants::af_inet6, true},
      {"six.test", sockets::constants::af_inet, false},
      {"other.test", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + std::to_string(c.family));
    EXPECT_EQ(thin::lookup_is_local(c.node, c.family), c.local);
  }
  thin::addrinfo hints{};
  hints.ai_family = sockets::constants::af_inet;
  hints.ai_socktype = sockets::constants::sock_stream;
  // Counted just before the request starts, so that a wake descriptor opened for it would show as
  // a difference.
  const std::size_t descriptors = support::open_descriptors();
  thin::lookup* const request = thin::lookup_start("four.test", &hints);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(thin::lookup_handle(request), -1) << "no wait, no wake handle";
  EXPECT_EQ(support::open_descriptors(), descriptors);
  thin::addrinfo* list = nullptr;
  EXPECT_EQ(thin::lookup_answer(request, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, sockets::constants::af_inet);
  // The answer's list is released on its own, apart from the request, which lookup_end ends.
  thin::freeaddrinfo(list);
  thin::lookup_end(request);
}

TEST(lookup_limits, a_name_server_is_never_taken_for_the_hosts_file) {
  IN_NAME_SERVER_NAMESPACE();
  // The hosts file does hold localhost, but with `hosts: dns` the resolver does not consult it, so
  // the name must not be reported as local.
  EXPECT_FALSE(sockets::thin::lookup_is_local("localhost", 0)) << "hosts: dns";
}

TEST(lookup_limits, a_thousand_lookups_given_up_on_leave_no_thread_and_no_descriptor) {
  IN_NAME_SERVER_NAMESPACE();
  // Answered well after each deadline, so that every lookup is given up on while under way
  // or queued.
  server.answer("late.test", record_type::aaaa, after(100ms, "::1"));
  server.answer("late.test", record_type::a, after(100ms, "127.0.0.1"));
  // Both baselines are taken with the name server already running, so what it uses is counted in
  // them and does not pass for a leak.
  const std::size_t threads = threads_now();
  const std::size_t descriptors = support::open_descriptors();
  // Until every lookup given up on has finished: glibc answers 20 at once, the others wait
  // their turn in its queue, each the server's 100 ms; its idle threads end a second after
  // their last request.
  const auto settled = [&] {
    const auto wait_start = clock_type::now();
    // Gives up after 30 s without failing; the expectations after the call report what is left. At
    // 20 at a time, a thousand queued requests take 50 rounds of 100 ms, 5 s, and two thousand
    // take 10 s.
    while ((threads_now() != threads || support::open_descriptors() != descriptors) &&
           clock_type::now() - wait_start < 30s) {
      std::this_thread::sleep_for(50ms);
    }
  };
  // Returns how many lookups ended as time-outs. The count falls short if one ends otherwise or if
  // 60 s run out first, so comparing it with the number asked for checks both.
  const auto give_up = [](int count) {
    int timed_out = 0;
    const auto start = clock_type::now();
    for (int i = 0; i < count && clock_type::now() - start < 60s; ++i) {
      try {
        (void)naming::resolve("late.test", clock_type::now() + 1ms);
      } catch (const sockets::timeout_error& e) {
        timed_out += e.code() == std::errc::timed_out ? 1 : 0;
      }
    }
    return timed_out;
  };
  // A first thousand, so that glibc's own lasting allocations are made before the count:
  // its pool of queued requests grows to the longest queue, and is kept for later ones.
  EXPECT_EQ(give_up(1000), 1000);
  settled();
  // Read only after settling, since requests still queued hold memory of their own. The 32 KiB
  // allowed below is about 32 bytes for each of the second thousand; 150 bytes kept for each would
  // come to about 150,000 and fail.
  const std::size_t memory = ::mallinfo2().uordblks;
  EXPECT_EQ(give_up(1000), 1000);
  settled();
  EXPECT_EQ(threads_now(), threads);
  EXPECT_EQ(support::open_descriptors(), descriptors);
  // Nothing of the requests is kept (a cancelled one would keep about 150 bytes).
  EXPECT_LT(::mallinfo2().uordblks, memory + 32 * 1024);
}

}  // namespace
