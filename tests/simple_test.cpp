// The short way over loopback: a table of listeners (IPv4, IPv6, dual-stack with a client
// of either family) each served by accept and fed by every form of send and receive; the
// checks listen_on makes before anything else and the failures it passes on with their
// codes; datagrams of text and of bytes; the listener on a Unix path with its file's mode,
// stale file and removal, and its failures; the bound datagram socket, dual-stack with
// senders of either family, and its failures.
#include "sockets/simple.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/local.h"
#include "sockets/timeouts.h"
#include "support/support.h"

namespace {

using sockets::owned_socket;
using sockets::socket_domain;
using support::message_of;
namespace naming = sockets::naming;
using namespace std::string_view_literals;

// The text of bytes, for comparisons.
template <typename Range>
std::string text_of(const Range& bytes) {
  return {reinterpret_cast<const char*>(std::ranges::data(bytes)), std::ranges::size(bytes)};
}

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> bytes;
  for (const char c : text) {
    bytes.push_back(static_cast<std::byte>(c));
  }
  return bytes;
}

struct listening_case {
  std::string_view listen_host;  // as given to listen_on
  std::string_view client_host;  // as given to connect_to
  socket_domain listener_family;
  naming::ip_address peer;  // the client as the server sees it
};

const listening_case listening_cases[] = {
    {"127.0.0.1", "127.0.0.1", socket_domain::af_inet, naming::address{127, 0, 0, 1}},
    {"::1", "::1", socket_domain::af_inet6, naming::loopback_address6()},
    // Dual-stack: an IPv4 client is shown unmapped.
    {"", "127.0.0.1", socket_domain::af_inet6, naming::address{127, 0, 0, 1}},
    {"", "::1", socket_domain::af_inet6, naming::loopback_address6()},
};

TEST(simple, every_form_of_send_and_receive_crosses_each_kind_of_listener) {
  for (const auto& c : listening_cases) {
    SCOPED_TRACE("listen on \"" + std::string(c.listen_host) + "\", connect to " +
                 std::string(c.client_host));
    owned_socket listener = sockets::listen_on(0, c.listen_host);
    const naming::endpoint where = naming::local_endpoint(listener);
    EXPECT_EQ(where.address.family(), c.listener_family);
    ASSERT_NE(where.port, 0);

    owned_socket client = sockets::connect_to(c.client_host, where.port);
    owned_socket served = sockets::accept(listener);
    EXPECT_EQ(naming::peer_endpoint(served).address, c.peer);

    // From the client: a literal (its NUL is not sent), a std::string, spans of std::byte
    // and of char, and a vector of char.
    const std::string word = "two ";
    const auto bytes = bytes_of("three ");
    const std::array<const char, 5> chars{'f', 'o', 'u', 'r', ' '};
    const std::vector<char> vector{'f', 'i', 'v', 'e'};
    sockets::send(client, "one ");
    sockets::send(client, word);
    sockets::send(client, std::span<const std::byte>(bytes));
    sockets::send(client, std::span<const char>(chars));
    sockets::send(client, vector);
    char area[2] = {'!', '\0'};  // an array of char is bytes, sent whole: its NUL too
    sockets::send(client, area);
    const std::string_view sent = "one two three four five!\0"sv;

    // To the server: a fill of an array, then single receives into a subspan of bytes
    // until the rest is in.
    std::array<char, 8> first{};
    sockets::receive(served, first);
    EXPECT_EQ(text_of(first), sent.substr(0, 8));
    std::vector<std::byte> rest(64);
    std::size_t got = 0;
    while (got < sent.size() - first.size()) {
      got += sockets::receive_some(served, std::span(rest).subspan(got));
    }
    EXPECT_EQ(text_of(std::span(rest).first(got)), sent.substr(8));

    // And back: the client fills a vector of std::byte.
    sockets::send(served, "back"sv);
    std::vector<std::byte> answer(4);
    sockets::receive(client, answer);
    EXPECT_EQ(text_of(answer), "back");

    // The accepted socket owns its handle: its end closes the connection.
    { const owned_socket gone = std::move(served); }
    std::array<unsigned char, 1> none{};
    EXPECT_THROW((void)sockets::receive_some(client, none), sockets::connection_closed);
  }
}

TEST(simple, listen_on_checks_the_port_and_the_backlog_before_anything_else) {
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::listen_on(-1); }),
            "port out of range 0..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::listen_on(65536, "1::2::3"); }),
            "port out of range 0..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::listen_on(0, "1::2::3", 0); }),
            "backlog below 1");
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::listen_on(0, "1::2::3"); }),
            "Host not found: 1::2::3");
}

TEST(simple, a_port_in_use_is_a_bind_failure_with_its_code_in_either_form) {
  for (const std::string_view host : {"127.0.0.1"sv, "::1"sv, ""sv}) {
    SCOPED_TRACE(std::string(host));
    const owned_socket first = sockets::listen_on(0, host);
    const auto port = naming::local_endpoint(first).port;
    try {
      (void)sockets::listen_on(port, host);
      ADD_FAILURE() << "a second listener on port " << port;
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), std::errc::address_in_use);
      EXPECT_EQ(std::string_view(e.what()), "Bind failed (errno is 98)");
    }
  }
}

TEST(simple, accept_on_a_socket_that_does_not_listen_fails_and_accepts_nothing) {
  owned_socket plain;
  plain.socket(socket_domain::af_inet, sockets::socket_type::sock_stream);
  try {
    (void)sockets::accept(plain);
    ADD_FAILURE() << "accepted on a socket that does not listen";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

TEST(simple, datagrams_of_text_and_of_bytes_arrive_whole_with_their_sender) {
  owned_socket receiver;
  receiver.socket(socket_domain::af_inet, sockets::socket_type::sock_dgram);
  receiver.bind(0, "127.0.0.1");
  const auto port = naming::local_endpoint(receiver).port;
  owned_socket sender;
  sender.socket(socket_domain::af_inet, sockets::socket_type::sock_dgram);
  const naming::address loopback{127, 0, 0, 1};

  const auto bytes = bytes_of("bytes");
  sockets::send_to(sender, "text", loopback, port);
  sockets::send_to(sender, std::span<const std::byte>(bytes), loopback, port);
  sockets::send_to(sender, std::vector<char>{'c', 'h', 'a', 'r', 's'}, loopback, port);
  for (const std::string_view expected : {"text"sv, "bytes"sv, "chars"sv}) {
    std::array<char, 16> area{};
    naming::address from;
    std::int32_t from_port = 0;
    const std::size_t n = sockets::receive_from(receiver, area, from, from_port);
    EXPECT_EQ(text_of(std::span(area).first(n)), expected);
    EXPECT_EQ(from, loopback);
    EXPECT_EQ(from_port, naming::local_endpoint(sender).port);
  }

  // A datagram longer than the area keeps its head and reports both lengths.
  sockets::send_to(sender, "longer than four", loopback, port);
  std::array<std::byte, 4> small{};
  naming::address from;
  std::int32_t from_port = 0;
  try {
    (void)sockets::receive_from(receiver, small, from, from_port);
    ADD_FAILURE() << "a long datagram was not reported";
  } catch (const sockets::datagram_truncated& e) {
    EXPECT_EQ(e.code(), std::errc::message_size);
    EXPECT_EQ(text_of(small), "long");
  }
}

// ---- listen_on a Unix path -----------------------------------------------------------

// A directory of its own for each test's socket files, removed with all it holds.
class simple_unix : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/sockets-simple-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    baseline = support::open_descriptors();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  [[nodiscard]] std::string at(std::string_view name) const { return dir + "/" + std::string(name); }
  [[nodiscard]] sockets::unix_address address(std::string_view name) const {
    return sockets::unix_address::from_path(at(name));
  }
  [[nodiscard]] bool exists(std::string_view name) const {
    struct stat status {};
    return ::lstat(at(name).c_str(), &status) == 0;
  }
  // The permission bits of the file at name, or -1.
  [[nodiscard]] int mode_of(std::string_view name) const {
    struct stat status {};
    return ::lstat(at(name).c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
  }

  std::string dir;
  std::size_t baseline = 0;
};

TEST_F(simple_unix, a_listener_on_a_path_serves_a_client_with_its_mode_and_removes_its_file) {
  {
    owned_socket listener = sockets::listen_on(address("srv.sock"), {.mode = 0600});
    EXPECT_EQ(mode_of("srv.sock"), 0600);
    EXPECT_EQ(sockets::local_unix_address(listener), address("srv.sock"));
    owned_socket client = sockets::connect_to(address("srv.sock"));
    owned_socket served = sockets::accept(listener);
    sockets::set_receive_timeout(served, std::chrono::seconds(10));
    sockets::set_receive_timeout(client, std::chrono::seconds(10));
    sockets::send(client, "ping");
    std::array<char, 4> area{};
    sockets::receive(served, area);
    EXPECT_EQ(text_of(area), "ping");
    sockets::send(served, "pong");
    sockets::receive(client, area);
    EXPECT_EQ(text_of(area), "pong");
    EXPECT_TRUE(exists("srv.sock"));
  }
  EXPECT_FALSE(exists("srv.sock"));  // the listener's end removed the file it made
  EXPECT_EQ(support::open_descriptors(), baseline);
}

TEST_F(simple_unix, a_stale_file_is_replaced_when_asked_and_a_moved_listener_keeps_its_file) {
  {
    owned_socket dead = sockets::listen_on(address("srv.sock"));
    ASSERT_EQ(::close(dead.release()), 0);  // a server that died: its file stays
  }
  ASSERT_TRUE(exists("srv.sock"));
  try {
    (void)sockets::listen_on(address("srv.sock"));
    ADD_FAILURE() << "bound over a stale file without being asked";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
  owned_socket moved;
  {
    owned_socket listener = sockets::listen_on(address("srv.sock"), {.remove_stale_file = true});
    moved = std::move(listener);
  }
  EXPECT_TRUE(exists("srv.sock"));  // the file goes with the handle, not with the first owner
  const owned_socket client = sockets::connect_to(address("srv.sock"));
  moved = owned_socket{};
  EXPECT_FALSE(exists("srv.sock"));
}

TEST_F(simple_unix, a_listener_on_a_path_fails_with_its_code_and_keeps_nothing) {
  std::ofstream(at("regular")) << "x";
  const owned_socket live = sockets::listen_on(address("live.sock"));
  struct failure_case {
    const char* name;
    sockets::unix_bind_options options;
    std::errc code;
  };
  const failure_case cases[] = {
      // Never another kind of file, and never a live socket's, stale handling or not.
      {"regular", {.remove_stale_file = true}, std::errc::address_in_use},
      {"live.sock", {.remove_stale_file = true}, std::errc::address_in_use},
      {"live.sock", {}, std::errc::address_in_use},
      {"missing/srv.sock", {}, std::errc::no_such_file_or_directory},
  };
  for (const auto& [name, options, code] : cases) {
    SCOPED_TRACE(name);
    try {
      (void)sockets::listen_on(address(name), options);
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(std::string_view(e.what()),
                "Bind failed (errno is " + std::to_string(static_cast<int>(code)) + ")");
    }
  }
  std::string kept;
  std::ifstream(at("regular")) >> kept;
  EXPECT_EQ(kept, "x");  // left as it was
  EXPECT_TRUE(exists("live.sock"));
  // The checks before any bind: a mode out of range, a backlog below 1; no file is made.
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [&] { (void)sockets::listen_on(address("bad.sock"), {.mode = 010000}); }),
            "socket file mode out of range 0..07777");
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [&] { (void)sockets::listen_on(address("bad.sock"), {}, 0); }),
            "backlog below 1");
  EXPECT_FALSE(exists("bad.sock"));
  EXPECT_EQ(support::open_descriptors(), baseline + 1);  // the live listener alone
}

// ---- datagram_on ---------------------------------------------------------------------

struct datagram_case {
  std::string_view bind_host;  // as given to datagram_on
  socket_domain sender_family;
  naming::ip_address to;    // where the sender sends
  naming::ip_address seen;  // the sender as receive_from tells it
  socket_domain socket_family;
};

const datagram_case datagram_cases[] = {
    {"127.0.0.1", socket_domain::af_inet, naming::address{127, 0, 0, 1},
     naming::address{127, 0, 0, 1}, socket_domain::af_inet},
    {"::1", socket_domain::af_inet6, naming::loopback_address6(), naming::loopback_address6(),
     socket_domain::af_inet6},
    // Dual-stack: senders of both families reach one socket; an IPv4 one is told unmapped.
    {"", socket_domain::af_inet, naming::address{127, 0, 0, 1}, naming::address{127, 0, 0, 1},
     socket_domain::af_inet6},
    {"", socket_domain::af_inet6, naming::loopback_address6(), naming::loopback_address6(),
     socket_domain::af_inet6},
};

TEST(simple_datagrams, a_bound_datagram_socket_hears_and_answers_senders_of_each_family) {
  for (const auto& c : datagram_cases) {
    SCOPED_TRACE("bound on \"" + std::string(c.bind_host) + "\", sent to " + naming::image(c.to));
    owned_socket server = sockets::datagram_on(0, c.bind_host);
    sockets::set_receive_timeout(server, std::chrono::seconds(10));
    const naming::endpoint where = naming::local_endpoint(server);
    EXPECT_EQ(where.address.family(), c.socket_family);
    ASSERT_NE(where.port, 0);

    owned_socket sender;
    sender.socket(c.sender_family, sockets::socket_type::sock_dgram);
    sockets::set_receive_timeout(sender, std::chrono::seconds(10));
    sockets::send_to(sender, "question", naming::endpoint{c.to, where.port});
    std::array<char, 16> area{};
    naming::endpoint from;
    const std::size_t n = sockets::receive_from(server, area, from);
    EXPECT_EQ(text_of(std::span(area).first(n)), "question");
    EXPECT_EQ(from.address, c.seen);
    EXPECT_EQ(from.port, naming::local_endpoint(sender).port);

    sockets::send_to(server, "answer", from);
    naming::endpoint back;
    const std::size_t m = sockets::receive_from(sender, area, back);
    EXPECT_EQ(text_of(std::span(area).first(m)), "answer");
    EXPECT_EQ(back.port, where.port);
  }
}

TEST(simple_datagrams, datagram_on_checks_the_port_first_and_a_port_in_use_is_a_bind_failure) {
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::datagram_on(-1); }),
            "port out of range 0..65535");
  EXPECT_EQ(message_of<sockets::constraint_error>([] { (void)sockets::datagram_on(65536, "1::2::3"); }),
            "port out of range 0..65535");
  EXPECT_EQ(message_of<naming::naming_error>([] { (void)sockets::datagram_on(0, "1::2::3"); }),
            "Host not found: 1::2::3");
  const std::size_t baseline = support::open_descriptors();
  for (const std::string_view host : {"127.0.0.1"sv, "::1"sv, ""sv}) {
    SCOPED_TRACE(std::string(host));
    const owned_socket first = sockets::datagram_on(0, host);
    const auto port = naming::local_endpoint(first).port;
    try {
      (void)sockets::datagram_on(port, host);
      ADD_FAILURE() << "a second datagram socket on port " << port;
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), std::errc::address_in_use);
      EXPECT_EQ(std::string_view(e.what()), "Bind failed (errno is 98)");
    }
  }
  EXPECT_EQ(support::open_descriptors(), baseline);  // nothing kept of the failed ones
}

}  // namespace
