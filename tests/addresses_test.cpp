// Addresses of either family and IPv6 sockets: the text forms of IPv6 addresses (a table
// of valid and invalid texts), the family-neutral address, resolution of literals and (in
// a private mount namespace with its own hosts file) of names with both families, reverse
// lookups, and af_inet6 sockets over ::1: dual-stack accept of clients of both families,
// IPv6-only listeners, and the endpoint queries of either family.
#include "sockets/addresses.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/sockets.h"
#include "support/platform_calls.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;
using sockets::naming::address;
using sockets::naming::address6;
using sockets::naming::endpoint;
using sockets::naming::ip_address;
using sockets::naming::naming_error;
using support::message_of;
namespace naming = sockets::naming;

address6 bytes6(std::initializer_list<std::uint8_t> bytes) {
  address6 add;
  std::copy(bytes.begin(), bytes.end(), add.bytes.begin());
  return add;
}

const address6 loopback6 = bytes6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// ---- text forms ----------------------------------------------------------------------

TEST(address6_text, every_standard_form_parses_and_prints_in_the_compressed_form) {
  const struct {
    std::string_view text;
    std::string_view image;
  } cases[] = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},             // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80::1", "fe80::1"},                        // link-local, no zone
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},          // IPv4-mapped, dotted tail
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_TRUE(naming::is_ipv6_address(c.text));
    const address6 add = naming::parse_address6(c.text);
    EXPECT_EQ(naming::image(add), c.image);
    EXPECT_EQ(naming::parse_address6(c.image), add);
  }
  EXPECT_EQ(naming::parse_address6("::1"), loopback6);
  EXPECT_EQ(naming::parse_address6("::1"), naming::loopback_address6());
  EXPECT_EQ(naming::parse_address6("::"), naming::any_address6());
  EXPECT_EQ(naming::parse_address6("2001:db8::102:304"),
            bytes6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(naming::parse_address6("::ffff:1.2.3.4"), naming::v4_mapped(address{1, 2, 3, 4}));
  EXPECT_TRUE(naming::is_v4_mapped(naming::parse_address6("::ffff:1.2.3.4")));
  EXPECT_FALSE(naming::is_v4_mapped(naming::parse_address6("::1.2.3.4")));
  EXPECT_FALSE(naming::is_v4_mapped(loopback6));
}

TEST(address6_text, a_text_that_is_not_an_address_is_an_error_naming_it) {
  const std::string_view cases[] = {
      ":::",      "1::2::3", "12345::",  "g::",        "",           "1.2.3.4",
      ":",        "1:2:3:4:5:6:7:8:9",   "1:2:3:4:5:6:7",            "fe80::1%lo",
      "[::1]",    " ::1",    "::1 ",     "::ffff:1.2.3", "::ffff:1.2.3.256",
      "1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(naming::is_ipv6_address(text));
    EXPECT_EQ(message_of<sockets::constraint_error>([&] { (void)naming::parse_address6(text); }),
              "not an IPv6 address: \"" + std::string(text) + "\"");
  }
  // An address and more after a NUL is not that address.
  EXPECT_FALSE(naming::is_ipv6_address(std::string_view("::1\0", 4)));
  EXPECT_THROW((void)naming::parse_address6(std::string_view("::1\0", 4)),
               sockets::constraint_error);
}

// ---- either family -------------------------------------------------------------------

TEST(ip_address, either_text_form_parses_to_its_family) {
  const struct {
    std::string_view text;
    socket_domain family;
    std::string_view image;
  } cases[] = {
      {"127.0.0.1", socket_domain::af_inet, "127.0.0.1"},
      {"0.0.0.0", socket_domain::af_inet, "0.0.0.0"},
      {"::1", socket_domain::af_inet6, "::1"},
      {"::FFFF:127.0.0.1", socket_domain::af_inet6, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const ip_address add = naming::parse_ip_address(c.text);
    EXPECT_EQ(add.family(), c.family);
    EXPECT_EQ(naming::image(add), c.image);
  }
  // Only the four-part dotted form: the short forms that value takes are not addresses.
  for (const std::string_view text : {"127.1", "999", "1..2", "", "localhost", "1::2::3"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(message_of<sockets::constraint_error>([&] { (void)naming::parse_ip_address(text); }),
              "not an IP address: \"" + std::string(text) + "\"");
  }
}

TEST(ip_address, equality_and_order_keep_the_families_apart) {
  const ip_address v4 = address{127, 0, 0, 1};
  const ip_address mapped = naming::v4_mapped(address{127, 0, 0, 1});
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(v4, naming::parse_ip_address("127.0.0.1"));
  EXPECT_EQ(ip_address(), ip_address(address{0, 0, 0, 0}));
  // Ascending: IPv4 numerically, then IPv6 numerically.
  const std::vector<ip_address> ascending = {
      address{0, 0, 0, 0},        address{9, 255, 255, 255},       address{10, 0, 0, 0},
      address{255, 255, 255, 255}, naming::any_address6(),          loopback6,
      naming::parse_address6("::1:0"), naming::parse_address6("fe80::1"),
      naming::parse_address6("ffff::")};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(naming::image(ascending[i]) + " and " + naming::image(ascending[j]));
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

TEST(ip_address, the_other_family_s_address_is_a_constraint_error) {
  const ip_address v4 = address{10, 1, 2, 3};
  const ip_address v6 = loopback6;
  EXPECT_EQ(v4.v4(), (address{10, 1, 2, 3}));
  EXPECT_EQ(v6.v6(), loopback6);
  EXPECT_EQ(message_of<sockets::constraint_error>([&] { (void)v4.v6(); }),
            "not an IPv6 address: 10.1.2.3");
  EXPECT_EQ(message_of<sockets::constraint_error>([&] { (void)v6.v4(); }),
            "not an IPv4 address: ::1");
}

// ---- resolution ----------------------------------------------------------------------

// Whether call returns while this thread holds naming_lock: it takes no naming_lock. Either
// way the lock is released and the call's thread ends.
bool returns_without_the_lock(const std::function<void()>& call) {
  naming::naming_lock.lock();
  std::future<void> done = std::async(std::launch::async, call);
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  naming::naming_lock.unlock();
  done.get();
  return returned;
}

TEST(resolve, a_literal_of_either_family_is_its_only_address_and_is_never_looked_up) {
  const struct {
    std::string_view text;
    ip_address expected;
  } cases[] = {
      {"127.0.0.1", address{127, 0, 0, 1}},
      {"127.1", address{127, 0, 0, 1}},  // the short form, as connect takes it
      {"::1", loopback6},
      {"::ffff:10.0.0.1", naming::v4_mapped(address{10, 0, 0, 1})},
      {"fe80::1", naming::parse_address6("fe80::1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_TRUE(returns_without_the_lock([&] {
      EXPECT_EQ(naming::resolve(c.text), std::vector<ip_address>{c.expected});
    }));
  }
}

TEST(resolve, a_text_no_name_can_be_fails_without_a_lookup) {
  // A colon makes a text no name; the rest are not addresses in any form. None of them may
  // reach the name service, which would send them on to DNS.
  for (const std::string_view text : {"", "1::2::3", ":::", "g::", "[::1]", "1..2"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(message_of<naming_error>([&] { (void)naming::resolve(text); }),
              "Host not found: " + std::string(text));
  }
}

TEST(resolve, localhost_from_the_machine_s_hosts_file_gives_its_ipv4_address) {
  const std::vector<ip_address> got = naming::resolve("localhost");
  EXPECT_NE(std::find(got.begin(), got.end(), ip_address(address{127, 0, 0, 1})), got.end());
}

// The whole name service of the child runs: this file and nothing else.
constexpr std::string_view test_hosts =
    "127.0.0.1 localhost\n"
    "::1 both.test\n"
    "127.0.0.1 both.test\n"
    "::1 six.test\n"
    "127.0.0.1 four.test\n"
    "10.9.8.1 dup.test\n"
    "10.9.8.1 dup.test\n"
    "10.9.8.2 dup.test\n";

TEST(resolve_private_hosts, a_name_gives_every_address_of_both_families_once_in_order) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const address four{127, 0, 0, 1};
  EXPECT_EQ(naming::resolve("both.test"), (std::vector<ip_address>{loopback6, four}));
  EXPECT_EQ(naming::resolve("six.test"), (std::vector<ip_address>{loopback6}));
  EXPECT_EQ(naming::resolve("four.test"), (std::vector<ip_address>{four}));
  EXPECT_EQ(naming::resolve("dup.test"),
            (std::vector<ip_address>{address{10, 9, 8, 1}, address{10, 9, 8, 2}}));
  // Without the lock of the IPv4 lookups.
  EXPECT_TRUE(returns_without_the_lock([] { (void)naming::resolve("both.test"); }));
}

TEST(resolve_private_hosts, failed_lookups_name_what_was_asked_for) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const struct {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"unknown name", [] { (void)naming::resolve("nosuch.test"); },
       "Host not found: nosuch.test"},
      {"as passed", [] { (void)naming::resolve("No-Such.Test"); },
       "Host not found: No-Such.Test"},
      {"reverse IPv6", [] { (void)naming::reverse_lookup(naming::parse_address6("::2")); },
       "Host not found: ::2"},
      {"reverse IPv4", [] { (void)naming::reverse_lookup(address{10, 1, 2, 3}); },
       "Host not found: 10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of<naming_error>(c.call), c.message);
  }
}

TEST(resolve_private_hosts, reverse_lookups_give_the_name_of_either_family) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  EXPECT_EQ(naming::reverse_lookup(loopback6), "both.test");
  EXPECT_EQ(naming::reverse_lookup(address{10, 9, 8, 2}), "dup.test");
  EXPECT_TRUE(returns_without_the_lock([] { (void)naming::reverse_lookup(loopback6); }));
}

// ---- IPv6 sockets --------------------------------------------------------------------

socket_fd new_socket(socket_domain domain) {
  socket_fd sock;
  sock.socket(domain, socket_type::sock_stream);
  return sock;
}

// A listener on every address, dual-stack unless v6_only, on a port the platform chose.
struct listener6 {
  explicit listener6(bool v6_only = false, std::string_view host = "") {
    if (v6_only) {
      sockets::set_ipv6_only(sock, true);
    }
    sock.bind(0, host);
    sock.listen(4);
    port = naming::local_endpoint(sock).port;
  }
  ~listener6() { sock.shutdown(sockets::shutdown_type::both); }
  listener6(const listener6&) = delete;
  listener6& operator=(const listener6&) = delete;

  socket_fd sock = new_socket(socket_domain::af_inet6);
  std::int32_t port = 0;
};

// A client that connected to host and the server end the listener accepted for it.
struct accepted_client {
  accepted_client(listener6& listener, socket_domain domain, std::string_view host)
      : client(new_socket(domain)) {
    client.connect(host, listener.port);
    listener.sock.accept_socket(server);
  }
  ~accepted_client() {
    client.shutdown(sockets::shutdown_type::both);
    server.shutdown(sockets::shutdown_type::both);
  }
  accepted_client(const accepted_client&) = delete;
  accepted_client& operator=(const accepted_client&) = delete;

  socket_fd client;
  socket_fd server;
};

TEST(ipv6_sockets, a_dual_stack_listener_accepts_clients_of_both_families) {
  listener6 listener;
  EXPECT_FALSE(sockets::ipv6_only(listener.sock));
  EXPECT_EQ(naming::local_endpoint(listener.sock),
            (endpoint{naming::any_address6(), listener.port}));
  const struct {
    const char* what;
    socket_domain domain;
    std::string_view host;
    ip_address peer;
  } cases[] = {
      {"IPv4 client", socket_domain::af_inet, "127.0.0.1", address{127, 0, 0, 1}},
      {"IPv6 client", socket_domain::af_inet6, "::1", loopback6},
      // An IPv6 socket reaches an IPv4 address in its mapped form.
      {"IPv6 client to an IPv4 address", socket_domain::af_inet6, "127.0.0.1",
       address{127, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accepted_client pair(listener, c.domain, c.host);
    const endpoint client_end = naming::local_endpoint(pair.client);
    EXPECT_EQ(client_end.address, c.peer);
    // Each end sees the other: an IPv4 peer as its IPv4 address, not ::ffff:127.0.0.1.
    EXPECT_EQ(naming::peer_endpoint(pair.server), client_end);
    EXPECT_EQ(naming::peer_endpoint(pair.client), (endpoint{c.peer, listener.port}));
    EXPECT_EQ(naming::local_endpoint(pair.server), (endpoint{c.peer, listener.port}));
    sockets::put_line(pair.client, "over " + naming::image(c.peer));
    EXPECT_EQ(sockets::get_line(pair.server), "over " + naming::image(c.peer));
    sockets::put_line(pair.server, "back");
    EXPECT_EQ(sockets::get_line(pair.client), "back");
  }
}

TEST(ipv6_sockets, an_ipv6_only_listener_refuses_ipv4_clients) {
  listener6 listener(true);
  EXPECT_TRUE(sockets::ipv6_only(listener.sock));
  {
    accepted_client six(listener, socket_domain::af_inet6, "::1");
    EXPECT_EQ(naming::peer_endpoint(six.server).address, ip_address(loopback6));
  }
  for (const socket_domain domain : {socket_domain::af_inet, socket_domain::af_inet6}) {
    SCOPED_TRACE(std::string(sockets::image(domain)));
    socket_fd four = new_socket(domain);
    EXPECT_THROW(four.connect("127.0.0.1", listener.port), sockets::connection_refused);
    four.shutdown(sockets::shutdown_type::both);
  }
}

TEST(ipv6_sockets, bind_takes_an_address_of_either_family) {
  const struct {
    std::string_view host;
    ip_address local;
  } cases[] = {
      {"::1", loopback6},
      {"127.0.0.1", address{127, 0, 0, 1}},  // in its mapped form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    listener6 listener(false, c.host);
    EXPECT_EQ(naming::local_endpoint(listener.sock), (endpoint{c.local, listener.port}));
    accepted_client pair(listener, c.local.family(), c.host);
    EXPECT_EQ(naming::peer_endpoint(pair.client).address, c.local);
  }
}

TEST(ipv6_sockets, connect_and_bind_keep_the_checks_and_errors_of_ipv4_sockets) {
  socket_fd sock = new_socket(socket_domain::af_inet6);
  EXPECT_THROW(sock.connect("::1", 0), sockets::constraint_error);
  EXPECT_THROW(sock.connect("::1", 65536), sockets::constraint_error);
  EXPECT_THROW(sock.bind(-1, ""), sockets::constraint_error);
  EXPECT_THROW(sock.bind(65536, "::1"), sockets::constraint_error);
  EXPECT_EQ(message_of<naming_error>([&] { sock.connect("1::2::3", 80); }),
            "Host not found: 1::2::3");
  EXPECT_EQ(message_of<naming_error>([&] { sock.bind(0, "1::2::3"); }), "Host not found: 1::2::3");
  try {
    sock.connect("::1", support::refused_port());
    ADD_FAILURE() << "connected to a refused port";
  } catch (const sockets::connection_refused& refused) {
    EXPECT_EQ(refused.code(), std::errc::connection_refused);
  }
  sock.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sock.bind(0, ""); }),
            "Bind failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_ipv6_only(sock, true); }),
            "Setsockopt failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { (void)sockets::ipv6_only(sock); }),
            "Getsockopt failed (errno is 9)");
  // The option belongs to IPv6 sockets.
  socket_fd four = new_socket(socket_domain::af_inet);
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_ipv6_only(four, true); }),
            "Setsockopt failed (errno is 92)");
  four.shutdown(sockets::shutdown_type::both);
}

TEST(ipv6_sockets, the_ipv4_endpoint_queries_refuse_an_ipv6_socket) {
  listener6 listener;
  accepted_client pair(listener, socket_domain::af_inet6, "::1");
  const std::string refused = "Not an IPv4 endpoint: AF_INET6";
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"get_peer", [&] { (void)naming::get_peer(pair.client); }},
      {"get_sock", [&] { (void)naming::get_sock(pair.client); }},
      {"get_peer_addr", [&] { (void)naming::get_peer_addr(pair.server); }},
      {"get_peer_port", [&] { (void)naming::get_peer_port(pair.server); }},
      {"get_sock_addr", [&] { (void)naming::get_sock_addr(listener.sock); }},
      {"get_sock_port", [&] { (void)naming::get_sock_port(listener.sock); }},
      {"get_sock_addr record",
       [&] {
         sockets::thin::in_addr record;
         naming::get_sock_addr(pair.server, record);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of<naming_error>(c.call), refused);
  }
}

TEST(ipv6_sockets, the_endpoint_queries_of_either_family_fail_as_the_ipv4_ones) {
  socket_fd unconnected = new_socket(socket_domain::af_inet6);
  EXPECT_EQ(message_of<naming_error>([&] { (void)naming::peer_endpoint(unconnected); }),
            "Unknown error 107: ");
  EXPECT_EQ(naming::local_endpoint(unconnected), (endpoint{naming::any_address6(), 0}));
  unconnected.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(message_of<naming_error>([&] { (void)naming::local_endpoint(unconnected); }),
            "Unknown error 9: ");
  // An IPv4 socket's endpoints, through the same queries.
  auto [server, client] = support::make_tcp_pair();
  EXPECT_EQ(naming::peer_endpoint(client),
            (endpoint{address{127, 0, 0, 1}, naming::get_peer_port(client)}));
  EXPECT_EQ(naming::local_endpoint(client), (endpoint{naming::get_sock_addr(client),
                                                       naming::get_sock_port(client)}));
  server.shutdown(sockets::shutdown_type::both);
  client.shutdown(sockets::shutdown_type::both);
}

TEST(ipv6_sockets, the_ipv4_datagram_calls_refuse_an_ipv6_socket_before_any_call) {
  socket_fd udp;
  udp.socket(socket_domain::af_inet6, socket_type::sock_dgram);
  udp.bind(0, "::1");
  sockets::stream_element area[8];
  address from{1, 2, 3, 4};
  std::int32_t port = 7;
  const support::platform_calls calls;
  EXPECT_EQ(message_of<sockets::constraint_error>([&] {
              sockets::send_to(udp, std::span(area, 1), address{127, 0, 0, 1}, 9);
            }),
            "send_to needs an IPv4 socket");
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [&] { (void)sockets::receive_from(udp, area, from, port); }),
            "receive_from needs an IPv4 socket");
  EXPECT_EQ(calls.total(), 0U);
  EXPECT_EQ(from, (address{1, 2, 3, 4}));
  EXPECT_EQ(port, 7);
  udp.shutdown(sockets::shutdown_type::both);
}

TEST(endpoint, its_image_brackets_an_ipv6_address) {
  EXPECT_EQ(naming::image(endpoint{address{127, 0, 0, 1}, 80}), "127.0.0.1:80");
  EXPECT_EQ(naming::image(endpoint{loopback6, 8080}), "[::1]:8080");
  EXPECT_EQ(naming::image(endpoint{naming::v4_mapped(address{1, 2, 3, 4}), 0}),
            "[::ffff:1.2.3.4]:0");
}

TEST(ipv6_sockets_private_hosts, connect_and_bind_take_names_of_either_family) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const struct {
    std::string_view name;
    ip_address reached;
  } cases[] = {
      {"six.test", loopback6},
      {"both.test", loopback6},                 // its first IPv6 address
      {"four.test", address{127, 0, 0, 1}},     // in its mapped form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    listener6 listener(false, c.name);
    EXPECT_EQ(naming::local_endpoint(listener.sock).address, c.reached);
    accepted_client pair(listener, socket_domain::af_inet6, c.name);
    EXPECT_EQ(naming::peer_endpoint(pair.client), (endpoint{c.reached, listener.port}));
  }
  socket_fd sock = new_socket(socket_domain::af_inet6);
  EXPECT_EQ(message_of<naming_error>([&] { sock.connect("nosuch.test", 80); }),
            "Host not found: nosuch.test");
  sock.shutdown(sockets::shutdown_type::both);
}

}  // namespace
