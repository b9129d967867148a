// connect_to over loopback: literals of either family, and (in a private mount namespace
// with its own hosts file) a name with ::1 and 127.0.0.1 whose first address refuses and
// whose second listens, and one where both refuse; the trace, the family of the socket
// handed back, the sockets of the failed addresses closed on the way, and a limit on each
// address's connect (a full listen queue never answers).
#include "sockets/connect_to.h"

#include <chrono>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "sockets/addresses.h"
#include "sockets/endpoints.h"
#include "support/platform_calls.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using sockets::owned_socket;
using sockets::socket_domain;
using sockets::naming::address;
using sockets::naming::endpoint;
using support::message_of;
namespace naming = sockets::naming;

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

TEST(connect_to, checks_the_port_and_the_host_as_connect_does) {
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::connect_to("::1", 0); }),
            "port out of range 1..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::connect_to("::1", 65536); }),
            "port out of range 1..65535");
  // The host is resolved before a port above 65535 is found.
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::connect_to("1::2::3", 65536); }),
            "Host not found: 1::2::3");
}

TEST(connect_to, a_refused_literal_names_the_host_the_port_and_the_reason) {
  const int port = support::refused_port();
  try {
    (void)sockets::connect_to("127.0.0.1", port);
    ADD_FAILURE() << "connected to a refused port";
  } catch (const sockets::connection_refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "Unable to connect to 127.0.0.1 port " +
                                               std::to_string(port) +
                                               ": last address 127.0.0.1 (errno is 111)");
    EXPECT_EQ(refused.code(), std::errc::connection_refused);
  }
}

TEST(connect_to, a_limit_bounds_each_connect_and_a_timeout_on_the_last_address_is_reported) {
  using namespace std::chrono_literals;
  listener6 six;
  const owned_socket sock = sockets::connect_to("::1", six.port, 10s);
  EXPECT_EQ(naming::peer_endpoint(sock).port, six.port);
  EXPECT_EQ(message_of<sockets::constraint_error>([&] {
              (void)sockets::connect_to("::1", six.port, -1ms);
            }),
            "timeout limit is negative");
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  try {
    (void)sockets::connect_to("127.0.0.1", queue.port(), 50ms);
    ADD_FAILURE() << "connected through a full listen queue";
  } catch (const sockets::timeout_error& timeout) {
    EXPECT_EQ(std::string(timeout.what()), "Connect timed out after 50 ms: 127.0.0.1 port " +
                                               std::to_string(queue.port()) +
                                               ", last address 127.0.0.1");
    EXPECT_EQ(timeout.code(), std::errc::timed_out);
  }
}

constexpr std::string_view test_hosts =
    "127.0.0.1 localhost\n"
    "::1 both.test\n"
    "127.0.0.1 both.test\n";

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
    EXPECT_EQ(calls.count("close"), 1U) << "the socket of the refusing address is closed";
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

TEST(connect_to_private_hosts, every_address_refusing_is_connection_refused_naming_the_last) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const int port = support::refused_port();
  support::platform_calls calls;
  try {
    (void)sockets::connect_to("both.test", port);
    ADD_FAILURE() << "connected to a refused port";
  } catch (const sockets::connection_refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "Unable to connect to both.test port " +
                                               std::to_string(port) +
                                               ": last address 127.0.0.1 (errno is 111)");
    EXPECT_EQ(refused.code(), std::errc::connection_refused);
  }
  EXPECT_EQ(calls.count("socket"), 2U);
  EXPECT_EQ(calls.count("close"), 2U) << "no socket is left open";
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::connect_to("nosuch.test", 80); }),
            "Host not found: nosuch.test");
}

TEST(connect_to_private_hosts, a_refusing_first_address_and_a_silent_last_one_is_a_timeout) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  using namespace std::chrono_literals;
  // ::1 refuses on this port; 127.0.0.1 never answers (its listen queue is full).
  const support::full_listen_queue queue;
  ASSERT_TRUE(queue.full()) << "the listen queue could not be filled";
  EXPECT_EQ(message_of<sockets::timeout_error>([&] {
              (void)sockets::connect_to("both.test", queue.port(), 50ms);
            }),
            "Connect timed out after 50 ms: both.test port " + std::to_string(queue.port()) +
                ", last address 127.0.0.1");
}

}  // namespace
