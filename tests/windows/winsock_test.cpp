// What the Winsock side of the platform layer gives above it, over real loopback sockets
// under Wine: code() conditions as on Linux, the messages' Winsock numbers, the limits in
// milliseconds, and handles that name their sockets whole. The options and Unix-domain
// calls Windows lacks are rows of the tables of options_test and local_test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "sockets/all.h"

namespace {

using namespace std::chrono_literals;

struct tcp_pair {
  sockets::owned_socket listener = sockets::listen_on(0, "127.0.0.1");
  sockets::owned_socket client =
      sockets::connect_to("127.0.0.1", sockets::naming::local_endpoint(listener).port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
};

template <typename Error>
void expect_raised(const std::function<void()>& body, std::errc condition) {
  try {
    body();
    ADD_FAILURE() << "nothing raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), condition) << e.what() << ", code() " << e.code().value();
  }
}

TEST(winsock, a_refused_connect_has_connection_refused_and_the_winsock_number_in_its_message) {
  std::int32_t port = 0;
  {
    sockets::owned_socket gone = sockets::listen_on(0, "127.0.0.1");
    port = sockets::naming::local_endpoint(gone).port;
  }
  try {
    (void)sockets::connect_to("127.0.0.1", port, 5s);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
    EXPECT_EQ(e.code().value(), 10061);  // WSAECONNREFUSED
    EXPECT_NE(std::string(e.what()).find("(errno is 10061)"), std::string::npos) << e.what();
  }
}

TEST(winsock, a_bind_to_a_port_in_use_has_address_in_use) {
  sockets::owned_socket first = sockets::listen_on(0, "127.0.0.1");
  const std::int32_t port = sockets::naming::local_endpoint(first).port;
  expect_raised<sockets::socket_error>([&] { (void)sockets::listen_on(port, "127.0.0.1"); },
                                       std::errc::address_in_use);
}

TEST(winsock, the_receive_limit_reads_back_in_whole_milliseconds) {
  tcp_pair pair;
  sockets::set_receive_timeout(pair.server, 250ms);
  EXPECT_EQ(sockets::receive_timeout(pair.server), 250ms);
  sockets::set_send_timeout(pair.server, 1500ms);
  EXPECT_EQ(sockets::send_timeout(pair.server), 1500ms);
}

TEST(winsock, a_receive_limit_ends_a_receive_with_timed_out) {
  tcp_pair pair;
  sockets::set_receive_timeout(pair.server, 200ms);
  expect_raised<sockets::timeout_error>([&] { (void)sockets::get_line(pair.server); },
                                        std::errc::timed_out);
}

TEST(winsock, a_deadline_set_from_another_thread_wakes_a_blocked_receive) {
  tcp_pair pair;
  sockets::set_wakeable(pair.server, true);
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    sockets::set_deadline(pair.server, 0ns);
  });
  expect_raised<sockets::timeout_error>([&] { (void)sockets::get_line(pair.server); },
                                        std::errc::timed_out);
  setter.join();
}

TEST(winsock, lines_cross_a_pair_of_each_family_and_the_peer_end_is_seen) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    sockets::owned_socket listener = sockets::listen_on(0);
    sockets::owned_socket client =
        sockets::connect_to(host, sockets::naming::local_endpoint(listener).port, 5s);
    sockets::owned_socket server = sockets::accept(listener);
    sockets::put_line(client, "one");
    sockets::put_line(client, "two");
    EXPECT_EQ(sockets::get_line(server), "one");
    EXPECT_EQ(sockets::get_line(server), "two");
    client.shutdown(sockets::shutdown_type::both);
    EXPECT_THROW((void)sockets::get_line(server), sockets::connection_closed);
  }
}

}  // namespace
