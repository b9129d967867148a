// The short way over loopback: a table of listeners (IPv4, IPv6, dual-stack with a client
// of either family) each served by accept and fed by every form of send and receive; the
// checks listen_on makes before anything else and the failures it passes on with their
// codes; datagrams of text and of bytes.
#include "sockets/simple.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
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

}  // namespace
