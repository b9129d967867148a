// Failure reports of platform calls (raise_with_message) and port byte order.
#include "sockets/utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "sockets/sockets.h"
#include "support/support.h"

// Checks the text of thrown socket errors and the byte order of ports. The error tests go from a
// table of fixed errno values to a failure raised by the platform itself. The port tests go from
// hand-picked values to a sweep of the full 16-bit range against htons. In the table, a negative
// number follows "is" with no space, and with_errno false leaves the message unchanged even when
// errno is nonzero.
TEST(utils, raise_with_message_appends_the_error_number_in_its_fixed_form) {
  const struct {
    int number;
    bool with_errno;
    std::string_view message;
    std::string_view expected;
  } cases[] = {
      {0, true, "Bind failed", "Bind failed (errno is 0)"},
      {10022, true, "Listen failed", "Listen failed (errno is 10022)"},
      {98, true, "Bind failed", "Bind failed (errno is 98)"},
      {-1, true, "Receive error", "Receive error (errno is-1)"},
      {-2147483647 - 1, true, "x", "x (errno is-2147483648)"},
      {0, true, "", " (errno is 0)"},
      {0, false, "Setsockopt called with wrong arguments", "Setsockopt called with wrong arguments"},
      {22, false, "Setsockopt called with wrong arguments", "Setsockopt called with wrong arguments"},
      {-1, false, "Getsockopt called with wrong arguments", "Getsockopt called with wrong arguments"},
      {9, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(support::message_of<sockets::socket_error>([&] {
                // Here, so that nothing run before the call can change it.
                errno = c.number;
                sockets::utils::raise_with_message(c.message, c.with_errno);
              }),
              c.expected);
  }
}

TEST(utils, raise_with_message_reports_a_real_platform_failure) {
  // listen on a UDP socket is refused by the platform with EOPNOTSUPP.
  sockets::socket_fd udp;
  udp.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  try {
    udp.listen(1);
    ADD_FAILURE() << "listen on a UDP socket succeeded";
  } catch (const sockets::socket_error& e) {
    // The number comes from the macro because the value of EOPNOTSUPP differs between platforms.
    EXPECT_EQ(std::string(e.what()), "Listen failed (errno is " + std::to_string(EOPNOTSUPP) + ")");
  }
  udp.shutdown(sockets::shutdown_type::both);
}

TEST(utils, port_to_network_swaps_the_two_bytes) {
  using sockets::utils::port_to_network;
  EXPECT_EQ(port_to_network(0), 0);
  // 80 is 0x0050, so swapping its bytes gives 0x5000. These constants hold on a little-endian
  // host.
  EXPECT_EQ(port_to_network(80), 0x5000);
  EXPECT_EQ(port_to_network(0x1234), 0x3412);
  EXPECT_EQ(port_to_network(65535), 0xFFFF);
  // In memory the high byte of the port comes first.
  const std::uint16_t network = port_to_network(80);
  unsigned char bytes[2];
  std::memcpy(bytes, &network, 2);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x50);
}

TEST(utils, port_to_network_is_network_order_and_its_own_inverse_for_every_port) {
  using sockets::utils::port_to_network;
  // The counter is an int because a 16-bit one would wrap from 65535 to 0 and never end the loop.
  for (int port = 0; port <= 65535; ++port) {
    const std::uint16_t network = port_to_network(port);
    ASSERT_EQ(network, htons(static_cast<std::uint16_t>(port))) << port;
    // Swapping twice restores the port: 0x1234 becomes 0x3412, then 0x1234 again. ASSERT stops at
    // the first mismatch, so one fault cannot print thousands of failures.
    ASSERT_EQ(port_to_network(network), port) << port;
  }
}
