// Datagram sockets over loopback: an empty datagram is a datagram, not the peer's close,
// for every receive form and the text input above them, and sending empty data sends
// one empty datagram.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "sockets/endpoints.h"
#include "sockets/iostream.h"
#include "sockets/sockets.h"
#include "support/support.h"

namespace {

using sockets::socket_fd;
using sockets::stream_element;
using sockets::stream_element_array;

std::string text_of(std::span<const stream_element> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A receiving UDP socket on 127.0.0.1 and a sender connected to it.
class datagrams : public ::testing::Test {
protected:
  void SetUp() override {
    receiver.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    receiver.bind(0, "127.0.0.1");
    sender.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    sender.connect("127.0.0.1", sockets::naming::get_sock_port(receiver));
    // A receive that waits for a datagram that never comes fails in time.
    const timeval limit{5, 0};
    ASSERT_EQ(::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  }
  void TearDown() override {
    receiver.shutdown(sockets::shutdown_type::both);
    sender.shutdown(sockets::shutdown_type::both);
  }

  // Sends each datagram with a raw call; an empty string is an empty datagram.
  void send_raw(std::initializer_list<std::string_view> datagrams) const {
    for (const std::string_view d : datagrams) {
      ASSERT_EQ(::send(sender.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
  }

  socket_fd receiver;
  socket_fd sender;
};

TEST_F(datagrams, the_function_receive_returns_an_empty_array_for_an_empty_datagram) {
  send_raw({"", "abc"});
  const stream_element_array empty = sockets::receive(receiver, 100);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.first(), 1);
  EXPECT_EQ(empty.last(), 0);
  EXPECT_EQ(text_of(sockets::receive(receiver, 100)), "abc");
}

TEST_F(datagrams, receive_some_sets_last_before_first_for_an_empty_datagram) {
  send_raw({"", "abc"});
  stream_element_array data(5, 8);
  data[8] = 'z';
  sockets::stream_element_offset last = 0;
  sockets::receive_some(receiver, data, last);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(data[8], 'z');  // untouched
  sockets::receive_some(receiver, data, last);
  EXPECT_EQ(last, 7);
  EXPECT_EQ(text_of(data.bytes().first(3)), "abc");
}

// The operations that want bytes go on to the next datagram. A 1-byte receive takes a
// whole datagram, so each character comes in one of its own.
TEST_F(datagrams, operations_that_want_bytes_pass_over_empty_datagrams) {
  struct reader {
    const char* name;
    bool buffered;
    std::function<std::string(socket_fd&)> read;
    std::string expected;
  };
  const reader readers[] = {
      {"filling receive", false,
       [](socket_fd& s) {
         stream_element_array data(1, 2);
         sockets::receive(s, data.bytes());
         return text_of(data);
       },
       "ab"},
      {"get", false, [](socket_fd& s) { return sockets::get(s); }, "a"},
      {"get_char", false, [](socket_fd& s) { return std::string(1, sockets::get_char(s)); }, "a"},
      {"get_char, buffered", true,
       [](socket_fd& s) { return std::string(1, sockets::get_char(s)); }, "a"},
      {"get_line", false, [](socket_fd& s) { return sockets::get_line(s); }, "ab"},
      {"get_line, buffered", true, [](socket_fd& s) { return sockets::get_line(s); }, "ab"},
      {"iostream getline", false,
       [](socket_fd& s) {
         sockets::socket_iostream stream(s);
         std::string line;
         std::getline(stream, line);
         return line;
       },
       "ab"},
  };
  for (const reader& r : readers) {
    SCOPED_TRACE(r.name);
    if (r.buffered) {
      sockets::set_buffer(receiver, 100);
    }
    send_raw({"", "a", "", "b", "", "\n"});
    EXPECT_EQ(r.read(receiver), r.expected);
    sockets::unset_buffer(receiver);
    char rest[8];
    while (::recv(receiver.fd, rest, sizeof rest, MSG_DONTWAIT) >= 0) {
    }
  }
}

TEST_F(datagrams, sending_empty_data_sends_one_empty_datagram) {
  const std::function<void()> senders[] = {
      [&] { sender.send(stream_element_array{}); },
      [&] { sockets::put(sender, ""); },
  };
  for (const auto& send_empty : senders) {
    send_empty();
    send_raw({"end"});
    char buffer[8];
    EXPECT_EQ(::recv(receiver.fd, buffer, sizeof buffer, 0), 0);  // the empty datagram
    EXPECT_EQ(::recv(receiver.fd, buffer, sizeof buffer, 0), 3);
  }
}

}  // namespace
