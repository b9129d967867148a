// Endpoint queries over real loopback sockets: the peer and local ends of connected,
// accepted and bound sockets, the two address forms, and the errors of sockets that are
// not connected, closed or not bound; the IPv4 queries on an IPv6 socket and the
// queries of either family (peer_endpoint, local_endpoint).
#include "sockets/endpoints.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/support.h"

namespace {

using sockets::socket_fd;
using support::message_of;
using sockets::naming::address;
namespace naming = sockets::naming;
namespace thin = sockets::thin;

constexpr address loopback{127, 0, 0, 1};
constexpr address wildcard{0, 0, 0, 0};

// Both ends of a connection: client connected with the library to a raw listener's port,
// server accepted raw.
struct connection {
  // Builds the pair on one thread. The platform finishes the handshake while the connection waits
  // in the listener's queue, so connect returns before accept is called and accept then finds the
  // client waiting. Accepting first would block for good, because nothing else would connect.
  connection() {
    client.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    client.connect("127.0.0.1", listener.port);
    server = support::adopt(listener.accept());
  }
  // Each end is closed the way it was obtained: client was opened by the library and goes through
  // its shutdown, which also gives up the handle, while server is a raw accepted descriptor and is
  // closed by number.
  ~connection() {
    client.shutdown(sockets::shutdown_type::both);
    support::close_fd(server.fd);
  }
  // A copy would hold the same descriptor numbers, and its destructor would close them a second
  // time, perhaps hitting descriptors opened in between.
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  support::raw_listener listener;
  socket_fd client;
  socket_fd server;
};

// One query in a form that tables can hold. The queries return records, addresses and ports; run
// drops the result, since the tests that walk these tables look only at the error, and name tells
// in the trace which query failed.
struct named_query {
  const char* name;
  std::function<void(const socket_fd&)> run;
};

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference or, as the closed socket test does, a pointer to it.
const std::vector<named_query>& peer_queries() {
  static const std::vector<named_query> queries{
      {"get_peer", [](const socket_fd& s) { (void)naming::get_peer(s); }},
      {"get_peer_addr (address)", [](const socket_fd& s) { (void)naming::get_peer_addr(s); }},
      {"get_peer_addr (in_addr)",
       [](const socket_fd& s) {
         thin::in_addr result;
         naming::get_peer_addr(s, result);
       }},
      {"get_peer_port", [](const socket_fd& s) { (void)naming::get_peer_port(s); }},
  };
  return queries;
}

// Kept apart from the peer list because the two differ on a socket without a connection: the peer
// queries fail there, while the local address can still be read. On a closed handle both lists
// fail alike.
const std::vector<named_query>& local_queries() {
  static const std::vector<named_query> queries{
      {"get_sock", [](const socket_fd& s) { (void)naming::get_sock(s); }},
      {"get_sock_addr (address)", [](const socket_fd& s) { (void)naming::get_sock_addr(s); }},
      {"get_sock_addr (in_addr)",
       [](const socket_fd& s) {
         thin::in_addr result;
         naming::get_sock_addr(s, result);
       }},
      {"get_sock_port", [](const socket_fd& s) { (void)naming::get_sock_port(s); }},
  };
  return queries;
}

// The two address forms of both ends agree: to_in_addr of the address form is the record.
void expect_forms_agree(const socket_fd& s, bool connected) {
  thin::in_addr local_record;
  naming::get_sock_addr(s, local_record);
  EXPECT_EQ(naming::to_in_addr(naming::get_sock_addr(s)), local_record);
  // A peer query on a socket without a connection raises, which would end the calling test, so
  // callers pass false for bound and unbound sockets and only the local end is compared.
  if (connected) {
    thin::in_addr peer_record;
    naming::get_peer_addr(s, peer_record);
    EXPECT_EQ(naming::to_in_addr(naming::get_peer_addr(s)), peer_record);
  }
}

}  // namespace

TEST(endpoint, connected_socket_reports_the_address_and_port_it_connected_to) {
  connection c;
  EXPECT_EQ(naming::get_peer_addr(c.client), loopback);
  EXPECT_EQ(naming::get_peer_port(c.client), c.listener.port);
  EXPECT_EQ(naming::get_sock_addr(c.client), loopback);
  // The client never bound a port, so the platform picked one during connect. The expected number
  // is therefore read from the descriptor by the support helper and not by the query under test.
  EXPECT_EQ(naming::get_sock_port(c.client), support::local_port(c.client.fd));
}

TEST(endpoint, accepted_socket_reports_the_client_as_its_peer) {
  connection c;
  EXPECT_EQ(naming::get_peer_addr(c.server), loopback);
  EXPECT_EQ(naming::get_peer_port(c.server), support::local_port(c.client.fd));
  EXPECT_EQ(naming::get_peer_port(c.server), naming::get_sock_port(c.client));
  EXPECT_EQ(naming::get_sock_addr(c.server), loopback);
  // An accepted socket keeps the listener's port as its local port; what tells connections apart
  // is the peer's port, checked above.
  EXPECT_EQ(naming::get_sock_port(c.server), c.listener.port);
}

TEST(endpoint, the_platform_record_holds_the_port_in_network_order) {
  connection c;
  const thin::sockaddr_in record = naming::get_peer(c.client);
  // The conversion matters on little-endian machines: port 8080 is 0x1F90, stored as the bytes 1F
  // 90, and read there without ntohs it would come out as 0x901F, which is 36895.
  EXPECT_EQ(ntohs(record.sin_port), c.listener.port);
  EXPECT_EQ(record.sin_family, AF_INET);
  EXPECT_EQ(naming::to_address(record.sin_addr), loopback);
}

TEST(endpoint, bound_socket_reports_the_chosen_port_and_its_local_address) {
  struct bound_case {
    const char* host;
    address expected;
  };
  const bound_case cases[] = {{"", wildcard}, {"127.0.0.1", loopback}};
  for (const bound_case& bc : cases) {
    SCOPED_TRACE(std::string("host \"") + bc.host + "\"");
    // A port with no listener, taken anew for each case. It must be a real number and not 0, so
    // that the query can be compared with exactly what was passed to bind.
    const int port = support::refused_port();
    socket_fd s;
    s.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    s.bind(port, bc.host);
    EXPECT_EQ(naming::get_sock_port(s), port);
    EXPECT_EQ(naming::get_sock_addr(s), bc.expected);
    expect_forms_agree(s, false);
    s.shutdown(sockets::shutdown_type::both);
  }
}

TEST(endpoint, address_forms_always_agree) {
  connection c;
  expect_forms_agree(c.client, true);
  expect_forms_agree(c.server, true);
  socket_fd unbound;
  unbound.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  // Only addresses are compared by the helper, never ports, so a datagram socket that was never
  // bound can go through it: its local address is readable although its port is still 0.
  expect_forms_agree(unbound, false);
  unbound.shutdown(sockets::shutdown_type::both);
}

TEST(endpoint, not_connected_socket_fails_every_peer_query_with_enotconn) {
  socket_fd unbound_stream;
  unbound_stream.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  socket_fd unbound_datagram;
  unbound_datagram.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
  socket_fd listening;
  listening.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  // Port 0 lets the platform choose a free one. The listening socket thus has a complete local end
  // and still no peer, which separates "not connected" from "not bound".
  listening.bind(0, "127.0.0.1");
  listening.listen(1);

  const std::pair<const char*, socket_fd*> sockets_under_test[] = {
      {"unbound stream", &unbound_stream},
      {"unbound datagram", &unbound_datagram},
      {"listening", &listening}};
  for (const auto& entry : sockets_under_test) {
    const socket_fd& s = *entry.second;
    for (const named_query& q : peer_queries()) {
      SCOPED_TRACE(std::string(entry.first) + ", " + q.name);
      EXPECT_EQ(message_of<naming::naming_error>([&] { q.run(s); }), "Unknown error 107: ");
    }
  }
  // The sockets are closed only after the last query. Closing one inside the loop above would turn
  // its remaining errors from 107, not connected, into 9, bad descriptor.
  for (const auto& entry : sockets_under_test) {
    entry.second->shutdown(sockets::shutdown_type::both);
  }
}

TEST(endpoint, closed_socket_fails_every_query_with_ebadf) {
  socket_fd closed;
  closed.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  closed.shutdown(sockets::shutdown_type::both);  // the number stays, the handle is gone
  const socket_fd never_opened;                   // fd -1
  const std::pair<const char*, const socket_fd*> sockets_under_test[] = {
      {"closed", &closed}, {"never opened", &never_opened}};
  for (const auto& entry : sockets_under_test) {
    const socket_fd& s = *entry.second;
    // Pointers to the two static lists go into the braces, so the lists and their functions are
    // not copied for each socket.
    for (const auto* queries : {&peer_queries(), &local_queries()}) {
      for (const named_query& q : *queries) {
        SCOPED_TRACE(std::string(entry.first) + ", " + q.name);
        // Both sockets reach the same error by different numbers, one stale and one -1. Nothing
        // may open a descriptor between the shutdown and these queries: the platform hands out the
        // lowest free number, which could be the stale one.
        EXPECT_EQ(message_of<naming::naming_error>([&] { q.run(s); }), "Unknown error 9: ");
      }
    }
  }
}

TEST(endpoint, naming_error_of_a_query_has_the_naming_image) {
  socket_fd unbound;
  unbound.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  try {
    (void)naming::get_peer_port(unbound);
    // Without this line a query that returned normally would skip the handler and the test would
    // pass without checking anything.
    ADD_FAILURE() << "no error raised";
  } catch (const naming::naming_error& e) {
    EXPECT_EQ(e.image(), "SOCKETS.NAMING.NAMING_ERROR");
  }
  unbound.shutdown(sockets::shutdown_type::both);
}

TEST(endpoint, local_port_of_an_unbound_socket_is_a_constraint_error) {
  for (const auto type : {sockets::socket_type::sock_stream, sockets::socket_type::sock_dgram}) {
    SCOPED_TRACE(sockets::image(type));
    socket_fd unbound;
    unbound.socket(sockets::socket_domain::af_inet, type);
    // The platform answers this query without error and gives port 0. The failure comes from the
    // library, which returns positive ports only, hence constraint_error and not naming_error.
    EXPECT_THROW((void)naming::get_sock_port(unbound), sockets::constraint_error);
    // The address itself is there: the wildcard.
    EXPECT_EQ(naming::get_sock_addr(unbound), wildcard);
    unbound.shutdown(sockets::shutdown_type::both);
  }
}

TEST(endpoint, queries_run_from_several_threads_on_one_socket) {
  connection c;
  const int client_port = support::local_port(c.client.fd);
  constexpr int threads = 4;
  constexpr int rounds = 200;
  // One counter for each thread: different elements of a vector of int may be written at the same
  // time without a lock, while a single shared counter would be a data race.
  std::vector<int> mismatches(threads, 0);
  {
    // The braces around the workers are needed: leaving them destroys the jthreads, which joins
    // them, so the counters are read only after the last write and the connection outlives all
    // queries.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run;
      // everything else is shared by reference.
      workers.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          try {
            if (naming::get_peer_port(c.server) != client_port ||
                naming::get_sock_port(c.server) != c.listener.port ||
                naming::get_peer_addr(c.server) != loopback) {
              ++mismatches[static_cast<std::size_t>(t)];
            }
          } catch (const sockets::error&) {
            // An error must be counted here and not let out, because an exception that leaves a
            // thread's function ends the whole program.
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      });
    }
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

// ---- IPv6 sockets: the IPv4 queries refuse them, the queries of either family take them

namespace {

using sockets::socket_domain;
using sockets::naming::naming_error;
using support::accepted_client;
using support::listener6;
using support::new_socket;

}  // namespace

TEST(ipv6_sockets, the_ipv4_endpoint_queries_refuse_an_ipv6_socket) {
  listener6 listener;
  accepted_client pair(listener, socket_domain::af_inet6, "::1");
  // The same text is expected from client, accepted and listening sockets alike, for both ends and
  // for the record form, so the refusal depends on the socket's family and not on its state.
  const std::string refused = "Not an IPv4 endpoint: AF_INET6";
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"get_peer", [&] { (void)naming::get_peer(pair.client); }},
      {"get_sock", [&] { (void)naming::get_sock(pair.client); }},
      {"get_peer_addr", [&] { (void)naming::get_peer_addr(pair.server); }},
      {"get_peer_port", [&] { (void)naming::get_peer_port(pair.server); }},
      {"get_sock_addr", [&] { (void)naming::get_sock_addr(listener.sock); }},
      {"get_sock_port", [&] { (void)naming::get_sock_port(listener.sock); }},
      {"get_sock_addr record",
       [&] {
         sockets::thin::in_addr record;
         naming::get_sock_addr(pair.server, record);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of<naming_error>(c.call), refused);
  }
}

TEST(ipv6_sockets, the_endpoint_queries_of_either_family_fail_as_the_ipv4_ones) {
  socket_fd unconnected = new_socket(socket_domain::af_inet6);
  EXPECT_EQ(message_of<naming_error>([&] { (void)naming::peer_endpoint(unconnected); }),
            "Unknown error 107: ");
  // For an unbound socket this query returns port 0 as part of the endpoint, where get_sock_port
  // raises constraint_error; callers that accept an unbound socket can use it without a handler.
  EXPECT_EQ(naming::local_endpoint(unconnected), (naming::endpoint{naming::any_address6(), 0}));
  unconnected.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(message_of<naming_error>([&] { (void)naming::local_endpoint(unconnected); }),
            "Unknown error 9: ");
  // An IPv4 socket's endpoints, through the same queries.
  auto [server, client] = support::make_tcp_pair();
  // The expected endpoints of the IPv4 pair are put together from the IPv4 queries, so a
  // difference between the two groups of functions shows up here.
  EXPECT_EQ(naming::peer_endpoint(client),
            (naming::endpoint{address{127, 0, 0, 1}, naming::get_peer_port(client)}));
  EXPECT_EQ(naming::local_endpoint(client), (naming::endpoint{naming::get_sock_addr(client),
                                                       naming::get_sock_port(client)}));
  server.shutdown(sockets::shutdown_type::both);
  client.shutdown(sockets::shutdown_type::both);
}
