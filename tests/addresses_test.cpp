// Addresses of either family: the text forms of IPv6 addresses (a table of valid and
// invalid texts), the family-neutral address, resolution of literals and (in a private
// mount namespace with its own hosts file) of names with both families, reverse lookups,
// and the image of an endpoint. The IPv6 sockets themselves are tested beside their IPv4
// siblings: set-up in connection_test, endpoint queries in endpoint_test, datagrams in
// datagrams_test.
#include "sockets/addresses.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/endpoints.h"
#include "sockets/sockets.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::socket_domain;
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

// ---- Endpoints -----------------------------------------------------------------------

TEST(endpoint, its_image_brackets_an_ipv6_address) {
  EXPECT_EQ(naming::image(endpoint{address{127, 0, 0, 1}, 80}), "127.0.0.1:80");
  EXPECT_EQ(naming::image(endpoint{loopback6, 8080}), "[::1]:8080");
  EXPECT_EQ(naming::image(endpoint{naming::v4_mapped(address{1, 2, 3, 4}), 0}),
            "[::ffff:1.2.3.4]:0");
}

}  // namespace
