// Multicast membership, inside a private network namespace of this process's own: before
// anything else runs, main moves the process into a new namespace whose only interface is
// a loopback with multicast on and a route for 239.0.0.0/8, so no datagram and no
// membership report of these tests ever leaves it. Where that cannot be set up (not root,
// no namespaces) the tests that would reach the network are skipped, saying why.
#include "sockets/datagrams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sockets/endpoints.h"
#include "support/platform_calls.h"
#include "support/private_network.h"
#include "support/support.h"

namespace {

using sockets::socket_fd;
using sockets::socket_level;
using sockets::socket_option;
using sockets::stream_element;
using sockets::naming::address;

constexpr address loopback{127, 0, 0, 1};
constexpr address group{239, 1, 2, 3};

// Why the private network is not there; empty once main has set it up.
std::string private_network_problem = "main has not run";

// Moves this process into a new network namespace and makes its loopback carry multicast:
// lo up with IFF_MULTICAST, and 239.0.0.0/8 routed to it (as `ip link set lo up multicast
// on` and `ip route add 239.0.0.0/8 dev lo` would). Returns what failed, or "".
std::string enter_private_network() {
  const std::string problem = support::enter_private_network(IFF_MULTICAST);
  if (!problem.empty()) {
    return problem;
  }
  return support::route_to_loopback(htonl(0xEF000000), htonl(0xFF000000),  // 239.0.0.0/8
                                    "239.0.0.0/8 dev lo");
}

std::span<const stream_element> bytes_of(std::string_view text) {
  return {reinterpret_cast<const stream_element*>(text.data()), text.size()};
}

socket_fd udp_socket() {
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  // A receive that waits for a datagram that never comes fails in time.
  const timeval limit{5, 0};
  EXPECT_EQ(::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  return sock;
}

// A receiver bound to a port on every address and a sender, in the private network.
class multicast : public ::testing::Test {
protected:
  void SetUp() override {
    if (!private_network_problem.empty()) {
      GTEST_SKIP() << "no private network namespace (" << private_network_problem
                   << "), and multicast is never tried outside one";
    }
    receiver.bind(0, "");
    port = sockets::naming::get_sock_port(receiver);
  }
  void TearDown() override {
    receiver.shutdown(sockets::shutdown_type::both);
    sender.shutdown(sockets::shutdown_type::both);
  }

  // The text of the next datagram the receiver gets, and its sender's port. (Its address
  // is 0.0.0.0 for a datagram to the group: the route to the group has no source address
  // of its own, and 127.0.0.1 has a narrower scope than the route.)
  std::string next_datagram(std::int32_t* from_port = nullptr) {
    std::vector<stream_element> area(1024);
    address sender_address;
    std::int32_t sender_port = 0;
    const auto n = sockets::receive_from(receiver, area, sender_address, sender_port);
    if (from_port != nullptr) {
      *from_port = sender_port;
    }
    return {reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(n)};
  }

  // Whether the receiver gets a datagram sent to the group: the sender sends it, then a
  // marker straight to the receiver, which comes first if the group's datagram was not
  // delivered. Nothing else may be waiting after them.
  bool group_datagram_arrives() {
    sockets::send_to(sender, bytes_of("to the group"), group, port);
    sockets::send_to(sender, bytes_of("marker"), loopback, port);
    bool arrived = false;
    std::string got = next_datagram();
    if (got == "to the group") {
      arrived = true;
      got = next_datagram();
    }
    EXPECT_EQ(got, "marker");
    char rest[16];
    EXPECT_EQ(::recv(receiver.fd, rest, sizeof rest, MSG_DONTWAIT), -1) << "a datagram too many";
    return arrived;
  }

  socket_fd receiver = udp_socket();
  socket_fd sender = udp_socket();
  std::int32_t port = 0;
};

TEST_F(multicast, a_member_receives_what_is_sent_to_the_group_until_it_leaves) {
  const std::pair<const char*, address> interfaces[] = {
      {"any interface", sockets::naming::any_address()}, {"127.0.0.1", loopback}};
  for (const auto& [name, interface] : interfaces) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(group_datagram_arrives()) << "before joining";
    sockets::join_group(receiver, group, interface);
    sockets::send_to(sender, bytes_of("to the group"), group, port);
    std::int32_t from_port = 0;
    EXPECT_EQ(next_datagram(&from_port), "to the group");
    EXPECT_EQ(from_port, sockets::naming::get_sock_port(sender));
    EXPECT_TRUE(group_datagram_arrives());
    sockets::leave_group(receiver, group, interface);
    EXPECT_FALSE(group_datagram_arrives()) << "after leaving";
  }
}

// The one-byte options of a sender to a group. A time to live of 0 keeps datagrams on
// this host, which still delivers them to its members. The loop option shows only on
// other interfaces than this loopback, which receives what it sends either way.
TEST_F(multicast, the_time_to_live_and_loop_options_are_read_back_and_members_here_receive) {
  sockets::join_group(receiver, group);
  struct case_row {
    socket_option option;
    std::int32_t value;
  };
  const case_row cases[] = {{socket_option::ip_multicast_ttl, 0},
                            {socket_option::ip_multicast_ttl, 1},
                            {socket_option::ip_multicast_ttl, 255},
                            {socket_option::ip_multicast_loop, 0},
                            {socket_option::ip_multicast_loop, 1}};
  for (const case_row& c : cases) {
    SCOPED_TRACE(std::string(sockets::image(c.option)) + " " + std::to_string(c.value));
    sockets::setsockopt(sender, socket_level::ipproto_ip, c.option, c.value);
    EXPECT_EQ(sockets::getsockopt(sender, socket_level::ipproto_ip, c.option), c.value);
    EXPECT_TRUE(group_datagram_arrives());
  }
}

TEST_F(multicast, platform_refusals_are_socket_errors_with_their_numbers) {
  socket_fd stream;
  stream.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  struct case_row {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const case_row cases[] = {
      {"joining twice",
       [&] {
         sockets::join_group(receiver, group);
         sockets::join_group(receiver, group);
       },
       "Join group failed (errno is 98)"},
      {"leaving a group not joined", [&] { sockets::leave_group(receiver, {239, 9, 9, 9}); },
       "Leave group failed (errno is 99)"},
      {"an interface address this host does not have",
       [&] { sockets::join_group(receiver, {239, 9, 9, 9}, {10, 9, 9, 9}); },
       "Join group failed (errno is 19)"},
      {"a group no route leads to", [&] { sockets::join_group(receiver, {224, 1, 1, 1}); },
       "Join group failed (errno is 19)"},
      {"a stream socket", [&] { sockets::join_group(stream, group); },
       "Join group failed (errno is 71)"},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::message_of<sockets::socket_error>(c.run), c.message);
  }
  stream.shutdown(sockets::shutdown_type::both);
}

TEST_F(multicast, the_first_and_last_multicast_addresses_are_groups) {
  for (const address edge : {address{224, 0, 0, 0}, address{239, 255, 255, 255}}) {
    SCOPED_TRACE(sockets::naming::image(edge));
    EXPECT_TRUE(sockets::is_multicast(edge));
    sockets::join_group(receiver, edge, loopback);
    sockets::leave_group(receiver, edge, loopback);
  }
}

// No platform call is made, so this runs with or without the private network.
TEST(multicast_checks, an_address_that_is_not_a_group_is_refused_before_any_call) {
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  for (const address refused : {address{0, 0, 0, 0}, address{127, 0, 0, 1},
                                address{223, 255, 255, 255}, address{240, 0, 0, 0},
                                address{255, 255, 255, 255}}) {
    const std::string text = sockets::naming::image(refused);
    SCOPED_TRACE(text);
    EXPECT_FALSE(sockets::is_multicast(refused));
    const std::string expected =
        "group " + text + " is not a multicast address (224.0.0.0 to 239.255.255.255)";
    const support::platform_calls calls;
    EXPECT_EQ(support::message_of<sockets::constraint_error>(
                  [&] { sockets::join_group(sock, refused); }),
              expected);
    EXPECT_EQ(support::message_of<sockets::constraint_error>(
                  [&] { sockets::leave_group(sock, refused, loopback); }),
              expected);
    EXPECT_EQ(calls.total(), 0U);
  }
  sock.shutdown(sockets::shutdown_type::both);
}

}  // namespace

// Its own main, so that the namespace is entered before GoogleTest or any test starts a
// thread: every thread made later is born in it.
int main(int argc, char** argv) {
  private_network_problem = enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
