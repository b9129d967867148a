/*
 * Sends one line through a connected pair of sockets, then shuts both ends in full.
 */
#include <gtest/gtest.h>

#include "support/support.h"

TEST(smoke, a_connected_pair_carries_a_line) {
  auto [client, server] = support::make_tcp_pair();
  sockets::put_line(client, "hello");
  EXPECT_EQ(sockets::get_line(server), "hello");
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}
