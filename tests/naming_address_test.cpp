// Addresses and their text forms: image, value (through the platform's inet_addr),
// is_ip_address, the platform record conversions and the wildcard address.
#include "sockets/naming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

namespace {

using sockets::naming::address;

// Addresses with every value 0..255 in each component position, the others fixed.
std::vector<address> spread() {
  std::vector<address> all;
  for (int position = 0; position < 4; ++position) {
    for (int v = 0; v <= 255; ++v) {
      // The four fixed parts differ from one another, so a conversion that swapped or reversed
      // components would change the result: position 1 with v = 7 gives 1.7.133.244.
      address a{1, 22, 133, 244};
      // The chain of conditionals that follows yields the component itself and not a copy, so
      // assigning to it changes a.
      const auto part = static_cast<sockets::naming::address_component>(v);
      (position == 0 ? a.h1 : position == 1 ? a.h2 : position == 2 ? a.h3 : a.h4) = part;
      all.push_back(a);
    }
  }
  all.push_back({0, 0, 0, 0});
  all.push_back({255, 255, 255, 255});
  return all;
}

}  // namespace

TEST(naming_address, image_writes_the_dotted_decimal_text) {
  const struct {
    address add;
    std::string_view text;
  } cases[] = {
      {{192, 168, 0, 1}, "192.168.0.1"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 0, 0, 1}, "10.0.0.1"},
      {{7, 70, 100, 9}, "7.70.100.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sockets::naming::image(c.add), c.text);
    // The overload for the platform record must give the same text, which also takes each row
    // through to_in_addr.
    EXPECT_EQ(sockets::naming::image(sockets::naming::to_in_addr(c.add)), c.text);
  }
}

TEST(naming_address, value_takes_the_text_as_inet_addr_does) {
  constexpr address rejected{255, 255, 255, 255};
  const struct {
    std::string_view text;
    address add;
  } cases[] = {
      {"10.0.0.1", {10, 0, 0, 1}},
      {"192.168.0.1", {192, 168, 0, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"127.1", {127, 0, 0, 1}},     // short forms, as the C library has always read them
      {"10.1.2", {10, 1, 0, 2}},
      {"0x7f.1", {127, 0, 0, 1}},    // hexadecimal parts too
      {"abc def", rejected},         // rejected text: no error, all bits set
      {"", rejected},
      {"256.1.1.1", rejected},
      {"1.2.3.4.5", rejected},
      {"1..2", rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sockets::naming::value(c.text), c.add);
  }
}

TEST(naming_address, value_reads_only_the_characters_of_the_text) {
  // The text is not NUL-terminated: value must stop at its end, not at the next NUL.
  const std::string buffer = "10.0.0.12345";
  EXPECT_EQ(sockets::naming::value(std::string_view(buffer).substr(0, 8)), (address{10, 0, 0, 1}));
}

// True means only that no character is other than a digit or a dot, so the empty text passes and
// so does "999". It does not promise that value accepts the text: "1..2" is true here and rejected
// there.
TEST(naming_address, is_ip_address_looks_only_at_the_characters) {
  const struct {
    std::string_view text;
    bool expected;
  } cases[] = {
      {"", true},         {"1..2", true},      {"999", true},   {"1.2.3.4.5", true},
      {"300.1", true},    {"192.168.0.1", true}, {".", true},   {" 1.2.3.4", false},
      {"1.2.3.4 ", false}, {"-1", false},      {"a", false},    {"1.2.3.4a", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sockets::naming::is_ip_address(c.text), c.expected);
  }
}

TEST(naming_address, value_of_image_gives_the_address_back) {
  for (const address& a : spread()) {
    ASSERT_EQ(sockets::naming::value(sockets::naming::image(a)), a) << sockets::naming::image(a);
  }
}

TEST(naming_address, to_address_of_to_in_addr_gives_the_address_back) {
  for (const address& a : spread()) {
    ASSERT_EQ(sockets::naming::to_address(sockets::naming::to_in_addr(a)), a)
        << sockets::naming::image(a);
  }
}

TEST(naming_address, to_in_addr_lies_in_memory_in_network_order) {
  const sockets::thin::in_addr record = sockets::naming::to_in_addr({127, 0, 0, 1});
  unsigned char bytes[4];
  // Copying the bytes out shows their order in memory; comparing the record as an integer would
  // depend on the byte order of the host.
  std::memcpy(bytes, &record, 4);
  EXPECT_EQ(bytes[0], 0x7F);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x01);
  // The same bytes as the system's own record for the address.
  const std::uint32_t system = ::inet_addr("192.168.10.200");
  const sockets::thin::in_addr ours = sockets::naming::to_in_addr({192, 168, 10, 200});
  EXPECT_EQ(std::memcmp(&system, &ours, 4), 0);
}

TEST(naming_address, any_address_is_the_wildcard) {
  EXPECT_EQ(sockets::naming::any_address(), (address{0, 0, 0, 0}));
  EXPECT_EQ(sockets::naming::image(sockets::naming::any_address()), "0.0.0.0");
  EXPECT_EQ(sockets::naming::to_in_addr(sockets::naming::any_address()), sockets::thin::inaddr_any);
  // The wildcard is zero in either byte order; the comparison checks that the library's own
  // constant has the same four bytes as the system's.
  const std::uint32_t wildcard = htonl(INADDR_ANY);
  EXPECT_EQ(std::memcmp(&wildcard, &sockets::thin::inaddr_any, 4), 0);
}
