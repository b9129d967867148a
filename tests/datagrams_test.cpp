// Datagram sockets over loopback (sockets/datagrams.h): datagrams addressed one by one, a
// server that answers whoever asked, empty datagrams, the report of a datagram longer than
// its area, and the checks made before any platform call; an empty datagram is a datagram,
// not the peer's close, for every receive form of the socket core and the text input
// above them, and sending empty data sends one empty datagram.
#include "sockets/datagrams.h"
#include "sockets/timeouts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#endif

#include "sockets/endpoints.h"
#include "sockets/iostream.h"
#include "sockets/sockets.h"
#include "support/platform_calls.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;
using sockets::stream_element_array;
using sockets::stream_element;
using sockets::naming::address;

// Exercises UDP over loopback with real sockets: a test sends text through bytes_of, a receive
// helper takes it into an area of its own and hands back text plus sender, and that sender is
// often the address of the next send. A receiving socket has to be bound to port 0 and its port
// read back before anything can be sent to it. Datagrams queue in the receiver, so a test reads
// them in the order they were sent and drains what it no longer needs. Refusals are tables of
// refused_call rows run through outcome while a platform_calls counter is alive, so the setup
// stands before the counter.
constexpr address loopback{127, 0, 0, 1};

// Gives a view, not a copy, so the text must live until the call that uses it returns. A temporary
// such as "re: " + asked.text is fine as an argument, because it lives to the end of the full
// expression.
std::span<const stream_element> bytes_of(std::string_view text) {
  return {reinterpret_cast<const stream_element*>(text.data()), text.size()};
}

// Copies by length, so the string stays valid after the receiving area is gone, zero bytes are
// kept and an empty span gives an empty string.
std::string text_of(std::span<const stream_element> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Leaves the socket unbound. A test that receives on a known port binds it itself, and one that
// only sends gets its port from the platform at the first send.
socket_fd udp_socket() {
  socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  // A receive that waits for a datagram that never comes fails in time.
  sockets::set_receive_timeout(sock, std::chrono::seconds(5));
  return sock;
}

// What one receive_from gave: the datagram's text and its sender.
// Winsock cuts a datagram longer than the area (WSAEMSGSIZE) without saying how long it was,
// which datagram_truncated reports on Linux: a case that reads the length skips on Windows.
#define SKIP_WHERE_A_TRUNCATED_LENGTH_IS_UNKNOWN()                                           \
  if (support::raw::under_windows()) {                                                      \
    GTEST_SKIP() << "Winsock does not tell a truncated datagram's length (WSAEMSGSIZE)";   \
  }                                                                                         \
  static_cast<void>(0)

struct received {
  std::string text;
  address from;
  std::int32_t port = 0;
};

// The default room of 65536 is above the 65507 bytes an IPv4 UDP datagram can carry, so truncation
// arises only when a test passes a smaller room. The count cuts the area down to the datagram:
// "after" gives n = 5 and the first five elements, and an empty datagram gives n = 0 and an empty
// text.
received receive_one(socket_fd& sock, std::size_t room = 65536) {
  std::vector<stream_element> area(room);
  received got;
  const sockets::stream_element_count n = sockets::receive_from(sock, area, got.from, got.port);
  got.text = text_of(std::span(area).first(static_cast<std::size_t>(n)));
  return got;
}

// A server bound to 127.0.0.1 and clients that are never connected nor bound: each
// client's port is the one its first send_to was given by the platform.
class udp : public ::testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the platform pick a free port, so runs side by side do not collide. The clients
    // can only learn the choice by reading it back, which is why the bind comes first.
    server.bind(0, "127.0.0.1");
    server_port = sockets::naming::get_sock_port(server);
  }
  // GoogleTest runs this after a fatal assertion in the test body too, so a case that stops early
  // still gives up its three handles.
  void TearDown() override {
    for (socket_fd* s : {&server, &client, &other_client}) {
      s->shutdown(sockets::shutdown_type::both);
    }
  }

  // GoogleTest builds a new fixture object for each test, so these initializers give every case
  // fresh sockets with empty queues.
  socket_fd server = udp_socket();
  socket_fd client = udp_socket();
  socket_fd other_client = udp_socket();
  std::int32_t server_port = 0;
};

TEST_F(udp, a_server_answers_each_client_at_the_endpoint_that_receive_from_gave) {
  // The second round shows that answering one client does not tie the server's socket to it: the
  // same socket still hears both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sockets::send_to(client, bytes_of("from the first"), loopback, server_port);
    sockets::send_to(other_client, bytes_of("from the second"), loopback, server_port);
    // The server knows its clients only from what receive_from told it.
    for (int request = 0; request < 2; ++request) {
      const received asked = receive_one(server);
      EXPECT_EQ(asked.from, loopback);
      // The reply quotes the request, so an answer sent to the wrong port would show up as the
      // other client's text. This also means the test does not depend on which client the server
      // hears first.
      sockets::send_to(server, bytes_of("re: " + asked.text), asked.from, asked.port);
    }
    const std::pair<socket_fd*, const char*> replies[] = {
        {&client, "re: from the first"}, {&other_client, "re: from the second"}};
    for (const auto& [sock, expected] : replies) {
      const received reply = receive_one(*sock);
      EXPECT_EQ(reply.text, expected);
      EXPECT_EQ(reply.from, loopback);
      EXPECT_EQ(reply.port, server_port);
    }
  }
}

TEST_F(udp, empty_datagrams_go_both_ways_and_are_received_as_empty) {
  sockets::send_to(client, {}, loopback, server_port);
  // If the empty datagram were dropped, the first receive below would already return "after". If
  // it were taken for a close, the second receive would fail.
  sockets::send_to(client, bytes_of("after"), loopback, server_port);
  const received empty_request = receive_one(server);
  EXPECT_EQ(empty_request.text, "");
  // The client was never bound, so its port exists only since its first send; it could not have
  // been read in SetUp.
  EXPECT_EQ(empty_request.port, sockets::naming::get_sock_port(client));
  EXPECT_EQ(receive_one(server).text, "after");

  sockets::send_to(server, {}, empty_request.from, empty_request.port);
  // A marker in the one-element area: a count of 0 has to leave it as it is, while the sender's
  // address and port are still filled in.
  stream_element untouched = 'u';
  address from;
  std::int32_t port = 0;
  EXPECT_EQ(sockets::receive_from(client, std::span(&untouched, 1), from, port), 0);
  EXPECT_EQ(untouched, 'u');
  EXPECT_EQ(from, loopback);
  EXPECT_EQ(port, server_port);
  // An empty area takes an empty datagram without a report.
  sockets::send_to(server, {}, empty_request.from, empty_request.port);
  // Zero bytes fit into zero elements, so this is no truncation, unlike the row "one byte into
  // none" of the next test.
  EXPECT_EQ(sockets::receive_from(client, std::span<stream_element>(), from, port), 0);
}

TEST_F(udp, a_datagram_longer_than_the_area_is_reported_with_both_lengths_and_its_sender) {
  SKIP_WHERE_A_TRUNCATED_LENGTH_IS_UNKNOWN();
  struct case_row {
    const char* name;
    std::string datagram;
    std::size_t room;
  };
  const case_row cases[] = {
      {"ten bytes into four", "0123456789", 4},
      {"one byte into none", "x", 0},
      {"the longest datagram into a kibibyte", std::string(65507, 'L'), 1024},
  };
  // A throwaway datagram shows which port the server sees for this client. It is received at once,
  // so the loop starts with an empty queue.
  const std::int32_t client_port = [&] {
    sockets::send_to(client, bytes_of("hello"), loopback, server_port);
    return receive_one(server).port;
  }();
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::send_to(client, bytes_of(c.datagram), loopback, server_port);
    // Sent before the long datagram is read, so it is already behind it in the queue. Leftover
    // bytes of the cut datagram would be read in its place.
    sockets::send_to(client, bytes_of("next"), loopback, server_port);
    // The extra element is a guard. With room 4 the vector has five elements and index 4 must
    // still be '.' after the call; with room 0 the guard is index 0, so the check at area[c.room]
    // is valid for that row too.
    std::vector<stream_element> area(c.room + 1, '.');  // one byte beyond the area
    address from;
    std::int32_t port = 0;
    try {
      (void)sockets::receive_from(server, std::span(area).first(c.room), from, port);
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::socket_error& e) {  // a handler of platform failures sees it
      const auto* truncated = dynamic_cast<const sockets::datagram_truncated*>(&e);
      // The assertion leaves the test when the cast gives null, so the lines below may dereference
      // the pointer.
      ASSERT_NE(truncated, nullptr) << e.what();
      EXPECT_EQ(truncated->image(), "SOCKETS.DATAGRAM_TRUNCATED");
      EXPECT_EQ(e.code(), std::errc::message_size);
      EXPECT_EQ(std::string(e.what()), "datagram of " + std::to_string(c.datagram.size()) +
                                           " bytes longer than the area of " +
                                           std::to_string(c.room) + " bytes");
      EXPECT_EQ(truncated->datagram_length(), static_cast<int>(c.datagram.size()));
      EXPECT_EQ(truncated->stored_length(), static_cast<int>(c.room));
    }
    // The call raises and yet keeps what fitted: for ten bytes into four, the area holds "0123".
    EXPECT_EQ(text_of(std::span(area).first(c.room)), c.datagram.substr(0, c.room));
    EXPECT_EQ(area[c.room], '.');
    // The sender is filled in although the call ended with an exception, so a caller can still
    // answer whoever sent the long datagram. A timeout, by contrast, leaves both arguments alone.
    EXPECT_EQ(from, loopback);
    EXPECT_EQ(port, client_port);
    // The rest of that datagram is gone; the next one comes whole.
    EXPECT_EQ(receive_one(server).text, "next");
  }
  // A datagram that fills its area exactly is no truncation.
  sockets::send_to(client, bytes_of("fits"), loopback, server_port);
  EXPECT_EQ(receive_one(server, 4).text, "fits");
}

TEST_F(udp, a_datagram_too_large_for_the_platform_is_a_send_error_and_the_largest_goes_whole) {
  const std::string largest(65507, 'x');  // 65535 less the IPv4 and UDP headers
  try {
    // 65508 bytes, one more than the largest payload. The joined string is a temporary that lives
    // until send_to has returned.
    sockets::send_to(client, bytes_of(largest + "x"), loopback, server_port);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::message_size);
    EXPECT_EQ(e.what(), "Send error (" + support::errno_text(90, e.code()) + ")");
  }
  // The refused send leaves the client usable, and the default room of receive_one takes all 65507
  // bytes without cutting them.
  sockets::send_to(client, bytes_of(largest), loopback, server_port);
  EXPECT_EQ(receive_one(server).text, largest);
}

TEST_F(udp, a_receive_from_that_outlasts_its_limit_is_a_timeout_and_leaves_the_sender) {
  // Replaces the 5 seconds that udp_socket set. The limit stays in force for the last receive of
  // this test as well.
  sockets::set_receive_timeout(server, std::chrono::milliseconds(20));
  std::vector<stream_element> area(16);
  // Values that no datagram here could bring, so an argument overwritten before the timeout would
  // be noticed.
  address from{1, 2, 3, 4};
  std::int32_t port = 7;
  try {
    (void)sockets::receive_from(server, area, from, port);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::timeout_error& e) {
    // A search from position 0 that must answer 0 is a test for the prefix; the duration that
    // follows it in the message is not compared.
    EXPECT_EQ(std::string(e.what()).rfind("Receive timed out after ", 0), 0U) << e.what();
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  EXPECT_EQ(from, (address{1, 2, 3, 4}));
  EXPECT_EQ(port, 7);
  // The socket serves on after the timeout.
  sockets::send_to(client, bytes_of("late"), loopback, server_port);
  EXPECT_EQ(receive_one(server).text, "late");
}

#ifndef _WIN32  // Linux only: an unconnected socket learns of an ICMP error through IP_RECVERR
TEST_F(udp, a_platform_failure_of_a_receive_leaves_the_sender_as_it_was) {
  // With IP_RECVERR an unconnected socket learns of the port unreachable message that
  // its datagram to a closed port brought back.
  const int on = 1;
  ASSERT_EQ(::setsockopt(client.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  socket_fd closed = udp_socket();
  closed.bind(0, "127.0.0.1");
  // The port has to be read while the socket is open. Closing it then leaves a port number with no
  // receiver behind it, which is what makes the platform answer the datagram with an ICMP error.
  const std::int32_t closed_port = sockets::naming::get_sock_port(closed);
  closed.shutdown(sockets::shutdown_type::both);
  sockets::send_to(client, bytes_of("anyone?"), loopback, closed_port);
  address from{1, 2, 3, 4};
  std::int32_t port = 1234;
  stream_element area[16];
  // 111 is ECONNREFUSED on Linux. The error waiting on the socket ends the receive, so it does not
  // run into its 5 second limit.
  EXPECT_EQ(support::message_of<sockets::socket_error>(
                [&] { (void)sockets::receive_from(client, area, from, port); }),
            "Receive error (errno is 111)");
  EXPECT_EQ(from, (address{1, 2, 3, 4}));
  EXPECT_EQ(port, 1234);
}
#endif


// ---- Checks before any platform call -------------------------------------------------

struct refused_call {
  const char* name;
  // The lambdas capture the test's locals by reference, so a row may only be run while those
  // locals are alive.
  std::function<void()> run;
  std::string expected;  // the image of the error, a space and its message
};

// Joins image and message, so one comparison covers both the kind of error and its text, for
// example "CONSTRAINT_ERROR port out of range 1..65535". A call that succeeds yields a text that
// no row expects, and an exception outside sockets::error passes through and fails the test.
std::string outcome(const std::function<void()>& run) {
  try {
    run();
  } catch (const sockets::error& e) {
    return std::string(e.image()) + ' ' + e.what();
  }
  return "(nothing raised)";
}

#ifndef _WIN32  // Linux only: reserves 2 GiB of address space with mmap
TEST(udp_checks, bad_arguments_and_stream_sockets_are_refused_before_any_call) {
  socket_fd datagram = udp_socket();
  socket_fd stream;
  stream.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  // More bytes than one platform call takes, reserved but never readable: nothing may
  // look at them.
  const std::size_t huge = std::size_t{1} << 31;
  // PROT_NONE makes a read of these pages fault, so a length check that touched the data first
  // would crash the test instead of passing unnoticed. MAP_NORESERVE keeps the mapping from
  // claiming swap space.
  void* const reserved =
      ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const std::span<const stream_element> too_long(static_cast<const stream_element*>(reserved),
                                                 huge);
  address from;
  std::int32_t port = 0;
  stream_element area[4];
  const std::string bad_port = "CONSTRAINT_ERROR port out of range 1..65535";
  // The fourth row is wrong in two ways, port and socket kind, and expects the port message: this
  // fixes the order of the checks. The last row reports errno 90, EMSGSIZE on Linux, although no
  // call was made, so the code comes from the library's own length check.
  const refused_call cases[] = {
      {"port 0", [&] { sockets::send_to(datagram, {}, loopback, 0); }, bad_port},
      {"port -1", [&] { sockets::send_to(datagram, {}, loopback, -1); }, bad_port},
      {"port 65536", [&] { sockets::send_to(datagram, {}, loopback, 65536); }, bad_port},
      {"a bad port on a stream socket",
       [&] { sockets::send_to(stream, {}, loopback, 0); }, bad_port},
      {"send_to on a stream socket", [&] { sockets::send_to(stream, {}, loopback, 9); },
       "CONSTRAINT_ERROR send_to needs a datagram socket"},
      {"receive_from on a stream socket",
       [&] { (void)sockets::receive_from(stream, area, from, port); },
       "CONSTRAINT_ERROR receive_from needs a datagram socket"},
      {"2 GiB of data", [&] { sockets::send_to(datagram, too_long, loopback, 9); },
       "SOCKETS.SOCKET_ERROR Send error (errno is 90)"},
  };
  for (const refused_call& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and after all sockets are open, so its total covers the row's call
    // alone.
    const support::platform_calls calls;
    EXPECT_EQ(outcome(c.run), c.expected);
    EXPECT_EQ(calls.total(), 0U);
  }
  ::munmap(reserved, huge);
  datagram.shutdown(sockets::shutdown_type::both);
  stream.shutdown(sockets::shutdown_type::both);
}
#endif


// A handle assigned by hand carries no record of its kind, so the platform is asked.
TEST(udp_checks, a_handle_assigned_by_hand_is_asked_what_kind_of_socket_it_is) {
  SKIP_WITHOUT_FAULT_INJECTION();
  // Opened outside the library and only then adopted, so the handle arrives without the record
  // that socket_fd::socket would leave.
  const int raw_stream = support::raw::socket(support::raw::af_inet(), support::raw::sock_stream());
  const int raw_datagram = support::raw::socket(support::raw::af_inet(), support::raw::sock_dgram());
  ASSERT_GE(raw_stream, 0);
  ASSERT_GE(raw_datagram, 0);
  socket_fd stream = support::adopt(raw_stream);
  socket_fd datagram = support::adopt(raw_datagram);
  socket_fd receiver = udp_socket();
  receiver.bind(0, "127.0.0.1");
  {
    // The inner block ends the counter before the successful send and the shutdowns, so only the
    // refused send is counted.
    const support::platform_calls calls;
    EXPECT_EQ(outcome([&] { sockets::send_to(stream, {}, loopback, 9); }),
              "CONSTRAINT_ERROR send_to needs a datagram socket");
    EXPECT_EQ(calls.count("getsockopt"), 1U);
    // The single call is the getsockopt that asks for the kind; with a total of 1 there was no
    // attempt to send.
    EXPECT_EQ(calls.total(), 1U);
  }
  sockets::send_to(datagram, bytes_of("by hand"), loopback,
                   sockets::naming::get_sock_port(receiver));
  EXPECT_EQ(receive_one(receiver).text, "by hand");
  for (socket_fd* s : {&stream, &datagram, &receiver}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

TEST(udp_checks, a_closed_handle_or_a_shut_direction_makes_no_call) {
  SKIP_WITHOUT_FAULT_INJECTION();
  socket_fd closed = udp_socket();
  // Copied while the socket is open, then left behind by the shutdown of the original. Linux gives
  // a new descriptor the lowest free number, so send_shut may well get the old one, and a stale
  // copy that still sent would reach a socket that is not its own.
  const socket_fd stale_copy = closed;
  closed.shutdown(sockets::shutdown_type::both);
  socket_fd send_shut = udp_socket();
  send_shut.shutdown(sockets::shutdown_type::send);
  socket_fd receive_shut = udp_socket();
  receive_shut.shutdown(sockets::shutdown_type::receive);
  address from;
  std::int32_t port = 0;
  stream_element area[4];
  const std::string closed_error = "SOCKETS.CONNECTION_CLOSED";
  // The two group calls differ from the rest: on a closed handle they report a socket_error with
  // errno 9, EBADF on Linux, where sending and receiving raise connection_closed. They too must
  // get there without a platform call.
  const refused_call cases[] = {
      {"send_to, closed", [&] { sockets::send_to(closed, {}, loopback, 9); }, closed_error},
      {"send_to, stale copy",
       [&] {
         socket_fd s = stale_copy;
         sockets::send_to(s, {}, loopback, 9);
       },
       closed_error},
      {"receive_from, closed", [&] { (void)sockets::receive_from(closed, area, from, port); },
       closed_error},
      {"send_to, send shut", [&] { sockets::send_to(send_shut, {}, loopback, 9); },
       closed_error},
      {"receive_from, receive shut",
       [&] { (void)sockets::receive_from(receive_shut, area, from, port); }, closed_error},
      {"join_group, closed", [&] { sockets::join_group(closed, {239, 1, 2, 3}); },
       "SOCKETS.SOCKET_ERROR Join group failed (errno is 9)"},
      {"leave_group, closed", [&] { sockets::leave_group(closed, {239, 1, 2, 3}); },
       "SOCKETS.SOCKET_ERROR Leave group failed (errno is 9)"},
  };
  for (const refused_call& c : cases) {
    SCOPED_TRACE(c.name);
    const support::platform_calls calls;
    // The message of connection_closed is where it was raised: only its image is compared.
    EXPECT_EQ(outcome(c.run).substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(calls.total(), 0U);
  }
  // Only one direction of these two was shut, so their handles are still open and need the full
  // shutdown. The first socket was already closed above.
  send_shut.shutdown(sockets::shutdown_type::both);
  receive_shut.shutdown(sockets::shutdown_type::both);
}

// ---- Either family ---------------------------------------------------------------------

using sockets::naming::endpoint;

// The family is the caller's choice because an IPv6 socket bound to every address can serve both
// families, while an IPv4 socket serves its own.
socket_fd udp_socket(sockets::socket_domain domain) {
  socket_fd sock;
  sock.socket(domain, sockets::socket_type::sock_dgram);
  sockets::set_receive_timeout(sock, std::chrono::seconds(5));
  return sock;
}

// One datagram received with the endpoint form: its text and its sender.
std::pair<std::string, endpoint> receive_one_from(socket_fd& sock, std::size_t room = 65536) {
  std::vector<stream_element> area(room);
  endpoint from;
  const sockets::stream_element_count n = sockets::receive_from(sock, area, from);
  // The text is copied out before the area goes out of scope. For "ping" the count is 4, so the
  // rest of the 65536 elements is left out.
  return {text_of(std::span(area).first(static_cast<std::size_t>(n))), from};
}

TEST(udp_either_family, a_dual_stack_server_answers_clients_over_127_0_0_1_and_the_ipv6_loopback) {
  socket_fd server = udp_socket(sockets::socket_domain::af_inet6);
  server.bind(0, "");  // every address of both families
  const std::int32_t port = sockets::naming::local_endpoint(server).port;
  socket_fd client4 = udp_socket(sockets::socket_domain::af_inet);
  socket_fd client6 = udp_socket(sockets::socket_domain::af_inet6);
  // Both endpoints carry the same port and lead to the one server socket; the address alone
  // decides the family a client uses.
  const endpoint server4{loopback, port};
  const endpoint server6{sockets::naming::loopback_address6(), port};
  const struct {
    const char* name;
    socket_fd* client;
    endpoint to;
  } cases[] = {{"IPv4 client", &client4, server4}, {"IPv6 client", &client6, server6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::send_to(*c.client, bytes_of("ping"), c.to);
    const auto [question, asker] = receive_one_from(server);
    EXPECT_EQ(question, "ping");
    // The IPv4 client is heard as 127.0.0.1, not in the mapped form.
    EXPECT_EQ(asker, (endpoint{c.to.address, sockets::naming::local_endpoint(*c.client).port}));
    sockets::send_to(server, bytes_of("pong"), asker);
    const auto [answer, answerer] = receive_one_from(*c.client);
    EXPECT_EQ(answer, "pong");
    EXPECT_EQ(answerer, c.to);
  }
  for (socket_fd* s : {&server, &client4, &client6}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

TEST(udp_either_family, an_ipv6_datagram_longer_than_the_area_keeps_its_sender) {
  SKIP_WHERE_A_TRUNCATED_LENGTH_IS_UNKNOWN();
  socket_fd server = udp_socket(sockets::socket_domain::af_inet6);
  server.bind(0, "::1");
  socket_fd client = udp_socket(sockets::socket_domain::af_inet6);
  sockets::send_to(client, bytes_of("0123456789"), sockets::naming::local_endpoint(server));
  std::vector<stream_element> area(4);
  endpoint from;
  try {
    (void)sockets::receive_from(server, area, from);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::datagram_truncated& e) {
    EXPECT_EQ(e.datagram_length(), 10);
    EXPECT_EQ(e.stored_length(), 4);
  }
  // Four of the ten bytes are kept. As with IPv4, both the area and the sender are filled in
  // although the call raised.
  EXPECT_EQ(text_of(area), "0123");
  EXPECT_EQ(from, (endpoint{sockets::naming::loopback_address6(),
                            sockets::naming::local_endpoint(client).port}));
  server.shutdown(sockets::shutdown_type::both);
  client.shutdown(sockets::shutdown_type::both);
}

TEST(udp_either_family, endpoints_a_socket_cannot_reach_are_refused_before_or_by_the_platform) {
  SKIP_WITHOUT_FAULT_INJECTION();
  socket_fd four = udp_socket(sockets::socket_domain::af_inet);
  socket_fd six = udp_socket(sockets::socket_domain::af_inet6);
  socket_fd stream;
  stream.socket(sockets::socket_domain::af_inet6, sockets::socket_type::sock_stream);
  endpoint from;
  stream_element area[4];
  const endpoint ipv6_end{sockets::naming::loopback_address6(), 9};
  // Each row has a single fault. The port row aims at an IPv4 address, which a dual-stack socket
  // could reach, and the stream socket is an IPv6 one, so its family suits the endpoint and only
  // its kind is wrong.
  const refused_call before_any_call[] = {
      {"an IPv6 endpoint from an IPv4 socket", [&] { sockets::send_to(four, {}, ipv6_end); },
       "CONSTRAINT_ERROR send_to an IPv6 endpoint needs an IPv6 socket"},
      {"port 0", [&] { sockets::send_to(six, {}, endpoint{loopback, 0}); },
       "CONSTRAINT_ERROR port out of range 1..65535"},
      {"send_to on a stream socket", [&] { sockets::send_to(stream, {}, ipv6_end); },
       "CONSTRAINT_ERROR send_to needs a datagram socket"},
      {"receive_from on a stream socket",
       [&] { (void)sockets::receive_from(stream, area, from); },
       "CONSTRAINT_ERROR receive_from needs a datagram socket"},
  };
  for (const refused_call& c : before_any_call) {
    SCOPED_TRACE(c.name);
    const support::platform_calls calls;
    EXPECT_EQ(outcome(c.run), c.expected);
    EXPECT_EQ(calls.total(), 0U);
  }
  // An IPv6-only socket has no mapped form of an IPv4 address to send to.
  sockets::set_ipv6_only(six, true);
  EXPECT_EQ(outcome([&] { sockets::send_to(six, bytes_of("x"), endpoint{loopback, 9}); }),
            "SOCKETS.SOCKET_ERROR Send error (errno is 101)");
  for (socket_fd* s : {&four, &six, &stream}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

// ---- Empty datagrams through the stream operations ------------------------------------

// A receiving UDP socket on 127.0.0.1 and a sender connected to it.
class datagrams : public ::testing::Test {
protected:
  void SetUp() override {
    receiver.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    // Has to precede the sender's connect, which needs the port chosen here. For UDP, connect
    // exchanges nothing; it fixes the peer, so that send_raw can send without an address.
    receiver.bind(0, "127.0.0.1");
    sender.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    sender.connect("127.0.0.1", sockets::naming::get_sock_port(receiver));
    // A receive that waits for a datagram that never comes fails in time.
    ASSERT_EQ(support::raw::limit_waits(receiver.fd, 5), 0);
  }
  void TearDown() override {
    receiver.shutdown(sockets::shutdown_type::both);
    sender.shutdown(sockets::shutdown_type::both);
  }

  // Sends each datagram with a raw call; an empty string is an empty datagram.
  void send_raw(std::initializer_list<std::string_view> datagrams) const {
    for (const std::string_view d : datagrams) {
      // For an empty string the expected result is 0, so an error of -1 still stands out. A fatal
      // assertion leaves only this helper, and the calling test goes on.
      ASSERT_EQ(support::raw::send(sender.fd, d.data(), d.size()), static_cast<long>(d.size()));
    }
  }

  socket_fd receiver;
  socket_fd sender;
};

TEST_F(datagrams, the_function_receive_returns_an_empty_array_for_an_empty_datagram) {
  send_raw({"", "abc"});
  const stream_element_array empty = sockets::receive(receiver, 100);
  EXPECT_TRUE(empty.empty());
  // An empty array has the bounds 1..0: last is one below first, which makes its length zero.
  EXPECT_EQ(empty.first(), 1);
  EXPECT_EQ(empty.last(), 0);
  EXPECT_EQ(text_of(sockets::receive(receiver, 100)), "abc");
}

TEST_F(datagrams, receive_some_sets_last_before_first_for_an_empty_datagram) {
  send_raw({"", "abc"});
  // Bounds 5..8, four elements. Starting at 5 tells an offset from a count: the empty datagram
  // gives last = 5 - 1 = 4, and "abc" then fills 5, 6 and 7 and gives last = 7.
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
         // Two elements to fill, while the datagrams carry one byte each, so the receive has to go
         // past an empty datagram before "a" and another before "b".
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
         // If an empty datagram counted as end of file, getline would stop at the first one and
         // return an empty line.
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
    // An empty datagram stands before each character. A line reader skips, takes "a", skips, takes
    // "b", skips, and ends at the newline, which is not part of its result.
    send_raw({"", "a", "", "b", "", "\n"});
    EXPECT_EQ(r.read(receiver), r.expected);
    sockets::unset_buffer(receiver);
    char rest[8];
    // Drains what this reader left, since the receiver is shared by all rows: after get, four
    // datagrams remain, "", "b", "" and the newline. A wait of 0 returns at once when the queue is
    // empty, and accepting a result of 0 carries the loop past the empty datagrams.
    while (support::raw::wait_readable(receiver.fd, 0) == 1 &&
           support::raw::recv(receiver.fd, rest, sizeof rest) >= 0) {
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
    // Marks the end of what was sent. If send_empty sent nothing, the first receive would give 3;
    // if it sent two datagrams, the second would give 0.
    send_raw({"end"});
    char buffer[8];
    EXPECT_EQ(support::raw::recv(receiver.fd, buffer, sizeof buffer), 0);  // the empty datagram
    EXPECT_EQ(support::raw::recv(receiver.fd, buffer, sizeof buffer), 3);
  }
}

// ---- IPv6 sockets ---------------------------------------------------------------------

TEST(ipv6_sockets, the_ipv4_datagram_calls_refuse_an_ipv6_socket_before_any_call) {
  SKIP_WITHOUT_FAULT_INJECTION();
  socket_fd udp;
  udp.socket(socket_domain::af_inet6, socket_type::sock_dgram);
  udp.bind(0, "::1");
  sockets::stream_element area[8];
  address from{1, 2, 3, 4};
  std::int32_t port = 7;
  // Counts from here on, after the socket was opened and bound, so a total of 0 speaks for the two
  // refused calls.
  const support::platform_calls calls;
  EXPECT_EQ(support::message_of<sockets::constraint_error>([&] {
              // One byte, a valid port and a datagram socket: the family is the only thing left to
              // refuse.
              sockets::send_to(udp, std::span(area, 1), address{127, 0, 0, 1}, 9);
            }),
            "send_to needs an IPv4 socket");
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { (void)sockets::receive_from(udp, area, from, port); }),
            "receive_from needs an IPv4 socket");
  EXPECT_EQ(calls.total(), 0U);
  EXPECT_EQ(from, (address{1, 2, 3, 4}));
  EXPECT_EQ(port, 7);
  udp.shutdown(sockets::shutdown_type::both);
}

}  // namespace
