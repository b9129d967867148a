// Connection set-up over real loopback sockets: bind, listen, accept_socket and connect,
// their range checks and failure reports, and the trace that connect writes when asked;
// the same over af_inet6 sockets (a dual-stack listener, an IPv6-only one, hosts of
// either family).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/addresses.h"
#include "sockets/endpoints.h"
#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::shutdown_type;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;
using support::message_of;

// As a port, int_max is out of range; as a queue size it is accepted and passed on to the
// platform.
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

// Only localhost: every lookup in the private namespace that is not localhost fails.
constexpr std::string_view private_hosts = "127.0.0.1 localhost\n";

// The local endpoint of a raw handle, as the platform reports it.
struct endpoint {
  std::string address;
  int port = 0;
};

// Reads the answer as a sockaddr_in, so it suits af_inet sockets alone; the IPv6 tests below use
// naming::local_endpoint.
endpoint local_endpoint(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  // The platform gives the port in network byte order; without ntohs, port 80 would read as 20480
  // on a little-endian machine.
  return {text, ntohs(a.sin_port)};
}

using support::is_open;

// The caller has to release the result with shutdown(shutdown_type::both), which also closes the
// descriptor; copies of the record share that one descriptor.
socket_fd new_stream_socket() { return support::new_socket(); }

// A descriptor that holds no socket: any platform call made with it fails with EBADF.
socket_fd no_socket() { return socket_fd{}; }

// ---- bind ----------------------------------------------------------------------------

TEST(connection, bind_attaches_the_port_and_address_asked_for) {
  struct bind_case {
    const char* host;
    bool chosen_port;
    const char* address;
  };
  // With port 0 the number is known only after the bind, so those rows can check no more than that
  // it is above 0; the rows with a chosen port check the exact number.
  constexpr bind_case cases[] = {
      {"", false, "0.0.0.0"},            // port 0: the platform picks; empty host: every address
      {"", true, "0.0.0.0"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"localhost", true, "127.0.0.1"},  // a name, answered by /etc/hosts
  };
  for (const bind_case& c : cases) {
    SCOPED_TRACE(std::string("host \"") + c.host + "\", " +
                 (c.chosen_port ? "a chosen port" : "port 0"));
    const int port = c.chosen_port ? support::refused_port() : 0;
    socket_fd sock = new_stream_socket();
    // A copy of the record, not a second socket: it holds the same descriptor number and serves
    // for comparison after the call.
    const socket_fd before = sock;
    sock.bind(port, c.host);
    // The record does not change on bind, so the result has to be read back from the platform.
    const endpoint bound = local_endpoint(sock.fd);
    EXPECT_EQ(bound.address, c.address);
    if (c.chosen_port) {
      EXPECT_EQ(bound.port, port);
    } else {
      EXPECT_GT(bound.port, 0);
    }
    EXPECT_EQ(sock, before);  // bind changes nothing in the record
    sock.shutdown(shutdown_type::both);
  }
}

TEST(connection, bind_on_a_port_in_use_reports_the_error_number) {
  const support::raw_listener taken;
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(std::string("host \"") + host + "\"");
    socket_fd sock = new_stream_socket();
    EXPECT_EQ(message_of<sockets::socket_error>([&] { sock.bind(taken.port, host); }),
              "Bind failed (errno is 98)");
    // A failed bind leaves the descriptor open, so it still has to be closed here.
    sock.shutdown(shutdown_type::both);
  }
}

// ---- listen and accept_socket --------------------------------------------------------

TEST(connection, accept_socket_gives_a_fresh_descriptor_and_leaves_the_listener_unchanged) {
  socket_fd listener = new_stream_socket();
  listener.bind(0, "127.0.0.1");
  listener.listen(5);
  // The bind asked for port 0, so the port the client must use is read from the platform.
  const int port = local_endpoint(listener.fd).port;
  const socket_fd before = listener;

  for (int round = 1; round <= 2; ++round) {  // the listener keeps listening
    SCOPED_TRACE("connection " + std::to_string(round));
    // The client connects before accept_socket is called. The platform completes the connection in
    // the listen queue, so one thread can play both ends without blocking.
    const int client = support::connect_loopback(port);
    ASSERT_GE(client, 0);
    // Whatever new_socket held is overwritten (its old values are not released).
    socket_fd accepted;
    // Stale values that differ from those of a new record; if accept_socket set the descriptor
    // alone, the checks of shut_down and buffer below would fail.
    accepted.shut_down = {true, true};
    accepted.buffer = std::make_shared<sockets::buffer_type>(16);
    listener.accept_socket(accepted);

    EXPECT_EQ(listener, before);
    EXPECT_TRUE(is_open(accepted.fd));
    // Listener, client and accepted socket are all open in this process at the same time, so their
    // descriptor numbers must differ.
    EXPECT_NE(accepted.fd, listener.fd);
    EXPECT_NE(accepted.fd, client);
    EXPECT_FALSE(accepted.shut_down.receive);
    EXPECT_FALSE(accepted.shut_down.send);
    EXPECT_EQ(accepted.buffer, nullptr);
    // It is the server end of the client's connection.
    ASSERT_TRUE(support::send_all(client, "ping"));
    // 4096 is an upper bound, not an amount to wait for: receive returns the four elements that
    // have arrived.
    const sockets::stream_element_array got = sockets::receive(accepted, 4096);
    EXPECT_EQ(got, (sockets::stream_element_array{'p', 'i', 'n', 'g'}));

    accepted.shutdown(shutdown_type::both);
    support::close_fd(client);
  }
  listener.shutdown(shutdown_type::both);
}

TEST(connection, listen_and_accept_failures_report_the_error_number) {
  // A bound stream socket that does not listen, and a datagram socket.
  socket_fd bound = new_stream_socket();
  // Bound but never put into the listening state, which makes the platform's accept fail with 22,
  // EINVAL.
  bound.bind(0, "127.0.0.1");
  socket_fd datagram;
  datagram.socket(socket_domain::af_inet, socket_type::sock_dgram);
  socket_fd invalid = no_socket();

  struct failure_case {
    const char* what;
    // Points at one of the three sockets above and owns nothing; two rows share invalid, which
    // works because a failed call leaves the record as it was.
    socket_fd* sock;
    bool accept;
    const char* message;
  };
  // The numbers are Linux error codes: 9 is EBADF (no such descriptor), 95 is EOPNOTSUPP (a
  // datagram socket cannot listen) and 22 is EINVAL (accept without listen).
  const failure_case cases[] = {
      {"listen on no socket", &invalid, false, "Listen failed (errno is 9)"},
      {"listen on a datagram socket", &datagram, false, "Listen failed (errno is 95)"},
      {"accept on no socket", &invalid, true, "Accept system call failed (errno is 9)"},
      {"accept on a socket that does not listen", &bound, true,
       "Accept system call failed (errno is 22)"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    const socket_fd sock_before = *c.sock;
    socket_fd target;
    // Recognisable values in the target, so that a partial overwrite by the failing accept would
    // show in the comparison with target_before. The rows that call listen do not touch the
    // target.
    target.shut_down = {true, false};
    target.buffer = std::make_shared<sockets::buffer_type>(8);
    const socket_fd target_before = target;
    const std::string message = message_of<sockets::socket_error>([&] {
      if (c.accept) {
        c.sock->accept_socket(target);
      } else {
        c.sock->listen(5);
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(*c.sock, sock_before);
    EXPECT_EQ(target, target_before);  // a failed accept leaves new_socket unchanged
  }
  // The third socket, invalid, holds no descriptor and needs no release.
  bound.shutdown(shutdown_type::both);
  datagram.shutdown(shutdown_type::both);
}

// ---- connect -------------------------------------------------------------------------

TEST(connection, connect_reaches_a_listener_by_dotted_text_and_by_name) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const support::raw_listener listener;
    socket_fd sock = new_stream_socket();
    const socket_fd before = sock;
    sock.connect(host, listener.port);
    EXPECT_EQ(sock, before);
    // Accepting after connect has returned works in one thread, since the finished connection
    // waits in the listen queue.
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    // Reading these two bytes at the accepted end shows that it belongs to the connection sock
    // made, and that sock can be written to after connect.
    sockets::put(sock, "hi");
    EXPECT_EQ(support::read_exactly(server, 2), "hi");
    support::close_fd(server);
    sock.shutdown(shutdown_type::both);
  }
}

TEST(connection, connect_to_a_port_without_listener_is_refused_and_leaves_the_socket_open) {
  socket_fd sock = new_stream_socket();
  const socket_fd before = sock;
  // Covers the case where connect returns normally: neither handler runs then, and the check after
  // the try block fails because the flag is still false.
  bool refused = false;
  try {
    sock.connect("127.0.0.1", support::refused_port());
  } catch (const sockets::connection_refused& e) {
    refused = true;
    // No text of its own: the message is the place of the raise.
    EXPECT_NE(std::string(e.what()).find(':'), std::string::npos) << e.what();
  } catch (const sockets::error& e) {
    ADD_FAILURE() << "raised " << e.image() << " : " << e.what();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(sock, before);
  EXPECT_TRUE(is_open(sock.fd));  // closing it is up to the caller
  sock.shutdown(shutdown_type::both);
  // Asks about the number saved in before, so the check does not depend on what shutdown leaves in
  // sock.
  EXPECT_FALSE(is_open(before.fd));
}

// ---- range checks --------------------------------------------------------------------

// On a descriptor without a socket every platform call fails, so a constraint_error
// shows that the check came first, and a platform failure that the check was passed.
TEST(connection, ports_are_checked_before_any_platform_call) {
  enum class outcome { constraint_error, bind_failed, refused };
  struct port_case {
    bool bind;
    std::int32_t port;
    outcome expected;
  };
  // The rows lie on both sides of each limit. Bind takes 0..65535, so 0 and 65535 get through to
  // the platform while -1 and 65536 do not. Connect takes 1..65535, so for it 0 is an error and 1
  // is the lowest port that gets through.
  constexpr port_case cases[] = {
      {true, 65536, outcome::constraint_error},   {true, -1, outcome::constraint_error},
      {true, int_max, outcome::constraint_error}, {true, int_min, outcome::constraint_error},
      {true, 65535, outcome::bind_failed},        {true, 0, outcome::bind_failed},
      {false, 65536, outcome::constraint_error},  {false, 0, outcome::constraint_error},
      {false, -1, outcome::constraint_error},     {false, int_max, outcome::constraint_error},
      {false, int_min, outcome::constraint_error}, {false, 65535, outcome::refused},
      {false, 1, outcome::refused},
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(std::string(c.bind ? "bind" : "connect") + " port " + std::to_string(c.port));
    socket_fd sock = no_socket();
    // Wrapped in a lambda so that the switch below can run the same call under whichever check the
    // row expects; it runs once for each row.
    const auto call = [&] {
      if (c.bind) {
        sock.bind(c.port, "127.0.0.1");
      } else {
        sock.connect("127.0.0.1", c.port);
      }
    };
    switch (c.expected) {
      case outcome::constraint_error:
        EXPECT_THROW(call(), sockets::constraint_error);
        break;
      case outcome::bind_failed:
        EXPECT_EQ(message_of<sockets::socket_error>(call), "Bind failed (errno is 9)");
        break;
      case outcome::refused:
        // No host has refused anything here: the descriptor is invalid, and connect reports that
        // platform failure as connection_refused too. This is why the type of the error is enough
        // to show that the port check was passed.
        EXPECT_THROW(call(), sockets::connection_refused);
        break;
    }
  }
}

TEST(connection, a_queue_size_below_1_is_refused_before_any_platform_call) {
  for (const std::int32_t queue_size : {0, -1, int_min}) {
    SCOPED_TRACE(queue_size);
    socket_fd sock = no_socket();
    EXPECT_THROW(sock.listen(queue_size), sockets::constraint_error);
  }
  // There is no upper limit on the queue size: int_max gets past the check, and the error that
  // comes back is the platform's EBADF.
  socket_fd sock = no_socket();
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sock.listen(int_max); }),
            "Listen failed (errno is 9)");
}

// A port below the parameter's range is refused at the call, before the host is looked
// up: with naming_lock held here, a lookup could not finish.
TEST(connection, a_port_below_the_range_is_refused_before_the_host_is_looked_up) {
  // Port 0 appears for connect but not for bind, where it is valid and would go on to the lookup.
  const std::function<void(socket_fd&)> calls[] = {
      [](socket_fd& s) { s.bind(-1, "localhost"); },
      [](socket_fd& s) { s.connect("localhost", 0); },
      [](socket_fd& s) { s.connect("localhost", -1); },
  };
  int index = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE("call " + std::to_string(index++));
    // Declared before the thread, and therefore destroyed after it: the jthread joins in its
    // destructor while the promise it writes to still exists.
    std::promise<bool> outcome;
    std::future<bool> refused = outcome.get_future();
    sockets::naming::naming_lock.lock();
    // The call runs in a thread of its own because one that did reach the lookup would block on
    // naming_lock; the test can then give up waiting instead of hanging.
    std::jthread caller([&] {
      socket_fd sock = no_socket();
      try {
        // Each way out of the try block sets the promise once: false for a normal return or
        // another error, true for constraint_error. An exception leaving the thread function would
        // end the whole process.
        call(sock);
        outcome.set_value(false);
      } catch (const sockets::constraint_error&) {
        outcome.set_value(true);
      } catch (...) {
        outcome.set_value(false);
      }
    });
    const bool returned = refused.wait_for(10s) == std::future_status::ready;
    // The lock must be released before anything can leave this scope, including the ASSERT below.
    // A caller blocked in a lookup would otherwise never finish, and the join in the jthread's
    // destructor would wait forever.
    sockets::naming::naming_lock.unlock();  // before caller is joined
    ASSERT_TRUE(returned);
    EXPECT_TRUE(refused.get());
  }
}

// ---- hosts that cannot be resolved ---------------------------------------------------

TEST(connection, unresolvable_hosts_raise_naming_error_from_bind_and_connect) {
  // The first run takes this branch and has the test run again with the private hosts file; in
  // that second run the condition is false and the body below is executed.
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(private_hosts);
  }
  socket_fd sock = new_stream_socket();
  const socket_fd before = sock;
  // Port 0 is valid for bind, so the unknown host is the only thing wrong with this call.
  EXPECT_EQ(message_of<sockets::naming::naming_error>([&] { sock.bind(0, "nosuchhost"); }),
            "Host not found: nosuchhost");
  EXPECT_EQ(message_of<sockets::naming::naming_error>(
                [&] { sock.connect("nosuchhost", support::refused_port()); }),
            "Host not found: nosuchhost");
  // The lookup comes before the check of the port's upper bound.
  EXPECT_THROW(sock.connect("nosuchhost", 65536), sockets::naming::naming_error);
  EXPECT_THROW(sock.bind(65536, "nosuchhost"), sockets::naming::naming_error);
  EXPECT_EQ(sock, before);
  EXPECT_EQ(local_endpoint(sock.fd).port, 0);  // never bound
  sock.shutdown(shutdown_type::both);
}

// ---- the connect trace ---------------------------------------------------------------

// Captures standard output, and switches the trace off again at the end whatever the
// test did.
class connection_trace : public testing::Test {
protected:
  // Puts the old buffer back while output_ still exists, since members are destroyed after this
  // body; std::cout is never left pointing at a destroyed buffer.
  ~connection_trace() override {
    sockets::set_connect_trace(false);
    std::cout.rdbuf(saved_);
  }

  std::string captured() {
    std::cout.flush();
    return output_.str();
  }

  // Must stay declared before saved_: members are initialised in order of declaration, and the
  // initialiser of saved_ uses this stream's buffer.
  std::ostringstream output_;

private:
  // Installs the capturing buffer and keeps the one it replaces in a single step, before the test
  // body starts.
  std::streambuf* saved_ = std::cout.rdbuf(output_.rdbuf());
};

// The switch belongs to no particular socket, so this test also relies on earlier ones having
// turned the trace off, as the fixture's destructor does.
TEST_F(connection_trace, is_off_by_default) {
  EXPECT_FALSE(sockets::connect_trace());
  const support::raw_listener listener;
  socket_fd sock = new_stream_socket();
  sock.connect("127.0.0.1", listener.port);
  // A refused connect must be as silent as a successful one, so both are made before the output is
  // compared.
  socket_fd refused = new_stream_socket();
  EXPECT_THROW(refused.connect("localhost", support::refused_port()), sockets::connection_refused);
  EXPECT_EQ(captured(), "");
  refused.shutdown(shutdown_type::both);
  sock.shutdown(shutdown_type::both);
}

TEST_F(connection_trace, writes_the_host_then_2_then_3_without_line_ends) {
  sockets::set_connect_trace(true);
  EXPECT_TRUE(sockets::connect_trace());
  const support::raw_listener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    output_.str("");
    socket_fd sock = new_stream_socket();
    sock.connect(host, listener.port);
    std::cout << "rest";  // what comes next continues the same line
    EXPECT_EQ(captured(), std::string(host) + "23rest");
    sock.shutdown(shutdown_type::both);
  }
}

TEST_F(connection_trace, shows_how_far_a_failed_connect_got) {
  sockets::set_connect_trace(true);
  // The platform connect failed: all three pieces were written before it.
  socket_fd sock = new_stream_socket();
  EXPECT_THROW(sock.connect("127.0.0.1", support::refused_port()), sockets::connection_refused);
  EXPECT_EQ(captured(), "127.0.0.123");
  sock.shutdown(shutdown_type::both);
  // A port out of range is found after the address, before "3".
  output_.str("");
  // A record without a socket is enough, as neither call below gets as far as the platform; if one
  // did, connection_refused would be raised in place of constraint_error.
  socket_fd none = no_socket();
  EXPECT_THROW(none.connect("127.0.0.1", 65536), sockets::constraint_error);
  EXPECT_EQ(captured(), "127.0.0.12");
  // One below the range is refused at the call, before anything is written.
  output_.str("");
  EXPECT_THROW(none.connect("127.0.0.1", 0), sockets::constraint_error);
  EXPECT_EQ(captured(), "");
}

TEST_F(connection_trace, writes_only_the_host_when_resolution_fails) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(private_hosts);
  }
  sockets::set_connect_trace(true);
  socket_fd sock = new_stream_socket();
  // The host is written before it is looked up, and "2" only after the lookup has succeeded, so a
  // failed lookup leaves the bare name.
  EXPECT_THROW(sock.connect("nosuchhost", 80), sockets::naming::naming_error);
  EXPECT_EQ(captured(), "nosuchhost");
  sock.shutdown(shutdown_type::both);
}

TEST_F(connection_trace, is_silent_again_once_switched_off) {
  sockets::set_connect_trace(true);
  sockets::set_connect_trace(false);
  const support::raw_listener listener;
  socket_fd sock = new_stream_socket();
  sock.connect("127.0.0.1", listener.port);
  EXPECT_EQ(captured(), "");
  sock.shutdown(shutdown_type::both);
}


// ---- IPv6 sockets: the same set-up over af_inet6 ---------------------------------------

namespace naming = sockets::naming;
using naming::address;
using naming::ip_address;
using naming::naming_error;
using support::accepted_client;
using support::listener6;
using support::new_socket;

const naming::address6 loopback6 = naming::loopback_address6();

// The whole name service of the child runs: this file and nothing else.
constexpr std::string_view ipv6_hosts =
    "127.0.0.1 localhost\n"
    "::1 both.test\n"
    "127.0.0.1 both.test\n"
    "::1 six.test\n"
    "127.0.0.1 four.test\n";

// With the IPv6-only option off, one af_inet6 listener on the any-address also takes IPv4
// connections. The three rows cover both client families and an IPv6 socket that connects to an
// IPv4 address.
TEST(ipv6_sockets, a_dual_stack_listener_accepts_clients_of_both_families) {
  listener6 listener;
  EXPECT_FALSE(sockets::ipv6_only(listener.sock));
  EXPECT_EQ(naming::local_endpoint(listener.sock),
            (naming::endpoint{naming::any_address6(), listener.port}));
  const struct {
    const char* what;
    socket_domain domain;
    std::string_view host;
    // Serves as the expected address of both ends: a client that connects to a loopback address
    // here gets that same address as its own, so the two ends differ in their port alone.
    ip_address peer;
  } cases[] = {
      {"IPv4 client", socket_domain::af_inet, "127.0.0.1", address{127, 0, 0, 1}},
      {"IPv6 client", socket_domain::af_inet6, "::1", loopback6},
      // An IPv6 socket reaches an IPv4 address in its mapped form.
      {"IPv6 client to an IPv4 address", socket_domain::af_inet6, "127.0.0.1",
       address{127, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accepted_client pair(listener, c.domain, c.host);
    const naming::endpoint client_end = naming::local_endpoint(pair.client);
    EXPECT_EQ(client_end.address, c.peer);
    // Each end sees the other: an IPv4 peer as its IPv4 address, not ::ffff:127.0.0.1.
    EXPECT_EQ(naming::peer_endpoint(pair.server), client_end);
    EXPECT_EQ(naming::peer_endpoint(pair.client), (naming::endpoint{c.peer, listener.port}));
    // An accepted socket keeps the listener's port, but its address is the one the client
    // connected to, not the any-address the listener is bound to.
    EXPECT_EQ(naming::local_endpoint(pair.server), (naming::endpoint{c.peer, listener.port}));
    // Short lines fit in the socket buffers, so each end can write before the other reads, all in
    // one thread.
    sockets::put_line(pair.client, "over " + naming::image(c.peer));
    EXPECT_EQ(sockets::get_line(pair.server), "over " + naming::image(c.peer));
    sockets::put_line(pair.server, "back");
    EXPECT_EQ(sockets::get_line(pair.client), "back");
  }
}

TEST(ipv6_sockets, an_ipv6_only_listener_refuses_ipv4_clients) {
  listener6 listener(true);
  EXPECT_TRUE(sockets::ipv6_only(listener.sock));
  {
    // Shows first that the listener does accept connections; without this, the refusals below
    // could also come from a listener that does not work.
    accepted_client six(listener, socket_domain::af_inet6, "::1");
    EXPECT_EQ(naming::peer_endpoint(six.server).address, ip_address(loopback6));
  }
  for (const socket_domain domain : {socket_domain::af_inet, socket_domain::af_inet6}) {
    SCOPED_TRACE(std::string(sockets::image(domain)));
    socket_fd four = new_socket(domain);
    EXPECT_THROW(four.connect("127.0.0.1", listener.port), sockets::connection_refused);
    four.shutdown(sockets::shutdown_type::both);
  }
}

TEST(ipv6_sockets, bind_takes_an_address_of_either_family) {
  const struct {
    std::string_view host;
    ip_address local;
  } cases[] = {
      {"::1", loopback6},
      {"127.0.0.1", address{127, 0, 0, 1}},  // in its mapped form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    // The IPv6-only option has to be off (false) here, because the platform does not let an
    // IPv6-only socket bind the mapped form of an IPv4 address.
    listener6 listener(false, c.host);
    EXPECT_EQ(naming::local_endpoint(listener.sock), (naming::endpoint{c.local, listener.port}));
    accepted_client pair(listener, c.local.family(), c.host);
    EXPECT_EQ(naming::peer_endpoint(pair.client).address, c.local);
  }
}

// One socket goes through all the failing calls up to the shutdown, which also requires that each
// failure leaves it usable for the next.
TEST(ipv6_sockets, connect_and_bind_keep_the_checks_and_errors_of_ipv4_sockets) {
  socket_fd sock = new_socket(socket_domain::af_inet6);
  EXPECT_THROW(sock.connect("::1", 0), sockets::constraint_error);
  EXPECT_THROW(sock.connect("::1", 65536), sockets::constraint_error);
  EXPECT_THROW(sock.bind(-1, ""), sockets::constraint_error);
  EXPECT_THROW(sock.bind(65536, "::1"), sockets::constraint_error);
  EXPECT_EQ(message_of<naming_error>([&] { sock.connect("1::2::3", 80); }),
            "Host not found: 1::2::3");
  EXPECT_EQ(message_of<naming_error>([&] { sock.bind(0, "1::2::3"); }), "Host not found: 1::2::3");
  // Written as a try block rather than EXPECT_THROW because the code carried by the exception is
  // checked too.
  try {
    sock.connect("::1", support::refused_port());
    ADD_FAILURE() << "connected to a refused port";
  } catch (const sockets::connection_refused& refused) {
    EXPECT_EQ(refused.code(), std::errc::connection_refused);
  }
  // This closes the descriptor, so the three calls on sock that follow pass their own checks and
  // then get EBADF, number 9, from the platform.
  sock.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sock.bind(0, ""); }),
            "Bind failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_ipv6_only(sock, true); }),
            "Setsockopt failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { (void)sockets::ipv6_only(sock); }),
            "Getsockopt failed (errno is 9)");
  // The option belongs to IPv6 sockets.
  socket_fd four = new_socket(socket_domain::af_inet);
  // The descriptor is valid this time, but an IPv4 socket does not know an IPv6-level option: 92
  // is ENOPROTOOPT on Linux.
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_ipv6_only(four, true); }),
            "Setsockopt failed (errno is 92)");
  four.shutdown(sockets::shutdown_type::both);
}

TEST(ipv6_sockets_private_hosts, connect_and_bind_take_names_of_either_family) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(ipv6_hosts);
  }
  // The names are used for bind as well as for connect, so each row expects both to settle on the
  // same address. For both.test, which has an address of each family, an af_inet6 socket takes
  // ::1.
  const struct {
    std::string_view name;
    ip_address reached;
  } cases[] = {
      {"six.test", loopback6},
      {"both.test", loopback6},                 // its first IPv6 address
      {"four.test", address{127, 0, 0, 1}},     // in its mapped form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    listener6 listener(false, c.name);
    EXPECT_EQ(naming::local_endpoint(listener.sock).address, c.reached);
    // The client is af_inet6 in all rows, four.test included, so that row has the mapped form at
    // both the listening and the connecting end.
    accepted_client pair(listener, socket_domain::af_inet6, c.name);
    EXPECT_EQ(naming::peer_endpoint(pair.client), (naming::endpoint{c.reached, listener.port}));
  }
  socket_fd sock = new_socket(socket_domain::af_inet6);
  EXPECT_EQ(message_of<naming_error>([&] { sock.connect("nosuch.test", 80); }),
            "Host not found: nosuch.test");
  sock.shutdown(sockets::shutdown_type::both);
}

}  // namespace
