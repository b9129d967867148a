// What the Winsock side of the platform layer gives above it, over real loopback sockets
// under Wine: code() conditions as on Linux, the messages' Winsock numbers, the limits in
// milliseconds, and handles that name their sockets whole. The options and Unix-domain
// calls Windows lacks are rows of the tables of options_test and local_test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "sockets/all.h"

namespace {

using namespace std::chrono_literals;

// Members are initialised in the order they are declared, and each needs the one before: the
// client asks the listener for its system-chosen port, and accept takes the connection the client
// has made. One thread is enough because a TCP connect completes in the listener's backlog before
// accept is called. Reordering the fields would break this.
struct tcp_pair {
  sockets::owned_socket listener = sockets::listen_on(0, "127.0.0.1");
  sockets::owned_socket client =
      sockets::connect_to("127.0.0.1", sockets::naming::local_endpoint(listener).port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
};

// Passes only if body raises Error or a type derived from it; another exception type leaves the
// helper and fails the test in the framework. The code is compared with a portable condition, not
// by number, so the raw Winsock value goes into the failure text.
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
  // The port comes from a listener that lives only in the inner block, so it was free a moment ago
  // and nobody listens on it at the connect.
  std::int32_t port = 0;
  {
    sockets::owned_socket gone = sockets::listen_on(0, "127.0.0.1");
    port = sockets::naming::local_endpoint(gone).port;
  }
  try {
    (void)sockets::connect_to("127.0.0.1", port, 5s);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    // The same code meets both checks: its value stays the native 10061, while its category maps
    // that to the portable condition.
    EXPECT_EQ(e.code(), std::errc::connection_refused);
    EXPECT_EQ(e.code().value(), 10061);  // WSAECONNREFUSED
    EXPECT_NE(std::string(e.what()).find("(errno is 10061)"), std::string::npos) << e.what();
  }
}

// The platform layer's connect within a limit, and a connect's outcome on a closed handle,
// which is refused before any call whatever its entry says.
TEST(winsock, a_connect_within_a_limit_is_made_or_refused_with_its_number) {
  namespace thin = sockets::thin;
  sockets::owned_socket listener = sockets::listen_on(0, "127.0.0.1");
  std::int32_t refused = 0;
  {
    sockets::owned_socket gone = sockets::listen_on(0, "127.0.0.1");
    refused = sockets::naming::local_endpoint(gone).port;
  }
  // The number is compared only in the row whose result is not 0, so the 0 in the first row is
  // never checked.
  const struct {
    const char* name;
    std::int32_t port;
    int result;
    int number;
  } cases[] = {{"a listener", sockets::naming::local_endpoint(listener).port, 0, 0},
               {"a refused port", refused, -1, sockets::constants::econnrefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This handle is a plain int with no owner, so every pass opens its own and must reach
    // closesocket below. That is why the checks after this one are EXPECT, which carry on after a
    // failure.
    const int fd = thin::socket(sockets::constants::af_inet, sockets::constants::sock_stream, 0);
    ASSERT_GE(fd, 0);
    thin::sockaddr_in record{};
    record.sin_family = static_cast<std::uint16_t>(sockets::constants::af_inet);
    record.sin_port = sockets::utils::port_to_network(c.port);
    record.sin_addr = sockets::naming::to_in_addr(sockets::naming::address{127, 0, 0, 1});
    EXPECT_EQ(thin::connect_within(fd, &record, sizeof record, thin::timeval{10, 0}), c.result);
    if (c.result != 0) {
      // Read before closesocket, since a later call may replace the stored error.
      EXPECT_EQ(thin::errno_(), c.number);
    }
    EXPECT_EQ(thin::closesocket(fd), 0);
  }
  // With pollout the entry looks like a finished connect, yet handle -1 must still give ebadf.
  for (const std::int16_t revents : {std::int16_t{0}, std::int16_t{sockets::constants::pollout}}) {
    SCOPED_TRACE(revents);
    EXPECT_EQ(thin::connect_finish(-1, revents), -1);
    EXPECT_EQ(thin::errno_(), sockets::constants::ebadf);
  }
}

TEST(winsock, a_bind_to_a_port_in_use_has_address_in_use) {
  // Must stay in scope through the second listen_on, which asks for the same address and port.
  sockets::owned_socket first = sockets::listen_on(0, "127.0.0.1");
  const std::int32_t port = sockets::naming::local_endpoint(first).port;
  expect_raised<sockets::socket_error>([&] { (void)sockets::listen_on(port, "127.0.0.1"); },
                                       std::errc::address_in_use);
}

TEST(winsock, the_receive_limit_reads_back_in_whole_milliseconds) {
  tcp_pair pair;
  // 250 ms would read back as 0 if cut to seconds; 1500 ms below needs both its whole second and
  // its remaining 500 ms kept.
  sockets::set_receive_timeout(pair.server, 250ms);
  EXPECT_EQ(sockets::receive_timeout(pair.server), 250ms);
  sockets::set_send_timeout(pair.server, 1500ms);
  EXPECT_EQ(sockets::send_timeout(pair.server), 1500ms);
}

TEST(winsock, a_receive_limit_ends_a_receive_with_timed_out) {
  tcp_pair pair;
  // The client stays open and sends nothing, so neither a line nor the peer's end can finish the
  // receive before the limit.
  sockets::set_receive_timeout(pair.server, 200ms);
  expect_raised<sockets::timeout_error>([&] { (void)sockets::get_line(pair.server); },
                                        std::errc::timed_out);
}

TEST(winsock, a_deadline_set_from_another_thread_wakes_a_blocked_receive) {
  tcp_pair pair;
  // Done before the thread starts, so the socket is already wakeable when the deadline changes
  // under the receive.
  sockets::set_wakeable(pair.server, true);
  std::thread setter([&] {
    // The pause gives the main thread time to block in get_line; the deadline of 0ns then expires
    // at once.
    std::this_thread::sleep_for(200ms);
    sockets::set_deadline(pair.server, 0ns);
  });
  expect_raised<sockets::timeout_error>([&] { (void)sockets::get_line(pair.server); },
                                        std::errc::timed_out);
  // The thread holds pair by reference, so it has to finish before pair is destroyed.
  setter.join();
}

TEST(winsock, lines_cross_a_pair_of_each_family_and_the_peer_end_is_seen) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    sockets::owned_socket listener = sockets::listen_on(0);
    sockets::owned_socket client =
        sockets::connect_to(host, sockets::naming::local_endpoint(listener).port, 5s);
    sockets::owned_socket server = sockets::accept(listener);
    // Both lines are sent before either is read. TCP keeps no message boundaries and may deliver
    // them together, so get_line must split them and keep the second for the next call.
    sockets::put_line(client, "one");
    sockets::put_line(client, "two");
    EXPECT_EQ(sockets::get_line(server), "one");
    EXPECT_EQ(sockets::get_line(server), "two");
    // Both lines are already read, so the next receive finds the end of the stream and not
    // leftover data.
    client.shutdown(sockets::shutdown_type::both);
    EXPECT_THROW((void)sockets::get_line(server), sockets::connection_closed);
  }
}

// The service's start-up, apart from the library's own: Winsock counts start-ups, and each
// asks for its own version.
TEST(winsock, the_service_start_up_keeps_winsocks_answer_for_version_1_1) {
  ASSERT_NO_THROW(sockets::windows_link::start_service());
  const auto& record = sockets::windows_link::wsainfo;
  // Winsock packs a version with the major number in the low byte and the minor in the high one.
  // wversion is the version agreed for this start-up, here 1.1, while whighversion is the highest
  // the library supports, whatever was asked.
  EXPECT_EQ(record.wversion, 0x0101);
  EXPECT_GE(record.whighversion, 0x0202);
  EXPECT_NE(record.szdescription[0], '\0');
  tcp_pair pair;  // the library still has the Winsock 2.2 it asked for
  sockets::put_line(pair.client, "after");
  EXPECT_EQ(sockets::get_line(pair.server), "after");
}

TEST(winsock, a_refused_service_start_up_raises_wsavernotsupported_and_changes_nothing) {
  // A successful start-up first gives the record a known answer, so the test does not depend on
  // another having run and can tell whether the refused call overwrites it.
  sockets::windows_link::start_service();
  const std::uint16_t before = sockets::windows_link::wsainfo.wversion;
  try {
    sockets::windows_link::start_service(0x0000);  // version 0.0: Winsock has none
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::windows_link::wsavernotsupported& e) {
    EXPECT_EQ(e.image(), "SOCKETS.WINDOWS_LINK.WSAVERNOTSUPPORTED");
    // regex_match must cover the whole text, so a directory before the file name would fail, while
    // the line number is free to change.
    EXPECT_TRUE(std::regex_match(e.what(), std::regex(R"(windows_link\.cpp:[0-9]+)"))) << e.what();
  }
  EXPECT_EQ(sockets::windows_link::wsainfo.wversion, before);
  EXPECT_TRUE(sockets::windows_link::started());
}

}  // namespace
