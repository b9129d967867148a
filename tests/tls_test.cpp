// The TLS library over real loopback connections and real certificates (made at test time
// by support/tls_material): verification, the end of a stream, limits, hostile peers, one
// reader and one writer at once, ALPN and SNI, the contexts' errors.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "sockets/deadlines.h"
#include "sockets/owned.h"
#include "sockets/timeouts.h"
#include "sockets/tls.h"
#include "support/pairs.h"
#include "support/platform_calls.h"
#include "support/support.h"
#include "support/tls_material.h"

namespace {

using namespace std::chrono_literals;
using sockets::owned_socket;
using sockets::shutdown_type;
using sockets::tls::client_config;
using sockets::tls::client_context;
using sockets::tls::server_config;
using sockets::tls::server_context;
using sockets::tls::tls_error;
using sockets::tls::tls_socket;
using sockets::tls::tls_step;

const support::tls_material& files() { return support::tls_files(); }

// The two ends of a TCP connection over loopback, before any TLS.
struct tcp_ends {
  // One call on accepted connects both members, with connecting handed in as the other end. The
  // library opens both descriptors itself, and the owned_socket members own them until a test
  // moves one into a tls_socket.
  tcp_ends() { accepted.socketpair(connecting, sockets::socket_domain::af_inet,
                                   sockets::socket_type::sock_stream); }
  owned_socket connecting;
  owned_socket accepted;
};

// Only the two file names are set and every other field keeps its default. Tests that need more,
// such as a client certificate or a key log, change the returned value before they make a context
// of it.
server_config server_with(const std::string& cert, const std::string& key) {
  return server_config{.certificate_chain_file = cert, .private_key_file = key};
}

client_config trusting(const std::string& ca) { return client_config{.ca_files = {ca}}; }

// A client that keeps no sessions, so that each handshake is a full one and shows the
// certificate the server presents now (a resumed one shows its session's first).
client_config full_handshakes_trusting(const std::string& ca) {
  return client_config{.ca_files = {ca}, .keep_sessions = false};
}

// What became of one end of a handshake: the line it read (server) or nothing, or the
// message and verify result of the tls_error it met.
struct outcome {
  // On the server this means that the line was read. On the client it means only that no error
  // other than connection_closed came up, so an orderly close by the server after it has read the
  // line counts as success.
  bool ok = false;
  std::string line;
  std::string error;
  // Stays 0, which is X509_V_OK, unless a tls_error fills it in, so tests can compare it directly
  // with the result they expect for a handshake that passes.
  long verify_result = 0;
};

// A handshake between a server of server_side and a client of client_side that checks
// peer_name; on success the client sends one line and the server reads it.
std::pair<outcome, outcome> handshake(const server_config& server_side,
                                      const client_config& client_side,
                                      const std::string& peer_name) {
  // Both contexts are new for each call, so nothing a client context keeps between connections
  // carries over from one table row to the next. They are declared before the future, so they
  // outlive the server's thread, which uses them by reference.
  const server_context server_ctx(server_side);
  const client_context client_ctx(client_side);
  tcp_ends ends;
  // Each side's handshake waits for the other's messages, so the two cannot run one after the
  // other in a single thread. The future's destructor waits for the thread, which keeps the
  // captured locals valid even if this function leaves early.
  auto server = std::async(std::launch::async, [&] {
    outcome o;
    try {
      // The two threads move different members of ends, this one accepted and the other
      // connecting, so they need no lock.
      tls_socket s(server_ctx, std::move(ends.accepted), 10s);
      sockets::set_receive_timeout(s, 10s);
      o.line = sockets::get_line(s);
      o.ok = true;
    } catch (const tls_error& e) {
      o.error = e.what();
      o.verify_result = e.verify_result();
    } catch (const std::exception& e) {
      // The wrapping keeps an error of another type from ever matching an expected TLS message, so
      // the comparison in the test fails and prints what really came.
      o.error = std::string("(another error: ") + e.what() + ")";
    }
    return o;
  });
  outcome c;
  try {
    // The socket lives only inside the try block. It is gone before server.get() below waits, so a
    // server still receiving meets the end of the connection rather than its 10 s limit.
    tls_socket s(client_ctx, std::move(ends.connecting), peer_name, 10s);
    sockets::set_receive_timeout(s, 10s);
    // A server that refuses the client after the client's side of the handshake ended
    // (TLS 1.3) says so in an alert that the next receive meets. It may have closed with
    // the client's last handshake record unread, so that the send meets its reset first.
    try {
      sockets::put_line(s, "application data");
    } catch (const sockets::connection_closed&) {
    }
    // This receive is where a late refusal shows up. An alert from the server leaves as a
    // tls_error and is recorded below, while the server's close after it has read the line is a
    // connection_closed and is swallowed.
    try {
      (void)sockets::get(s);
    } catch (const sockets::connection_closed&) {
    }
    c.ok = true;
  } catch (const tls_error& e) {
    c.error = e.what();
    c.verify_result = e.verify_result();
  } catch (const std::exception& e) {
    c.error = std::string("(another error: ") + e.what() + ")";
  }
  // The server's outcome comes first in the pair. Getting it waits for the server's thread, and by
  // then the client's socket has already been destroyed.
  return {server.get(), c};
}

// Each row is one complete handshake with contexts of its own. A row without a client_error must
// deliver the line, and the others must give the exact message and leave the server without any
// line.
TEST(tls, verification_passes_the_right_ca_and_name_and_refuses_everything_else) {
  const auto& f = files();
  const auto server = server_with(f.server_cert, f.server_key);
  struct row {
    const char* name;
    server_config server_side;
    client_config client_side;
    std::string peer_name;
    const char* client_error;  // empty: the line arrives
    const char* or_error = "";  // another outcome the race of a reset may give instead
  };
  // The server checks client certificates against its own ca_files, so requiring a certificate
  // takes both settings. The two client configurations below differ only in which CA issued their
  // certificate.
  server_config mutual = server;
  mutual.require_client_certificate = true;
  mutual.ca_files = {f.ca};
  client_config with_certificate = trusting(f.ca);
  with_certificate.certificate_chain_file = f.client_cert;
  with_certificate.private_key_file = f.client_key;
  client_config with_other_certificate = trusting(f.ca);
  with_other_certificate.certificate_chain_file = f.other_client_cert;
  with_other_certificate.private_key_file = f.other_client_key;
  // The refusals of a wrong server certificate begin with "TLS handshake", because the client
  // itself finds them while connecting. The last two begin with "TLS receive": in TLS 1.3 the
  // client has finished its side before the server judges the client's certificate.
  const row rows[] = {
      {"the right CA and name", server, trusting(f.ca), "localhost", ""},
      {"the right CA and an IPv4 literal", server, trusting(f.ca), "127.0.0.1", ""},
      {"the right CA and an IPv6 literal", server, trusting(f.ca), "::1", ""},
      {"a client certificate where one is required", mutual, with_certificate, "localhost", ""},
      {"an untrusted CA", server, trusting(f.other_ca), "localhost",
       "TLS handshake: certificate verify failed: unable to get local issuer certificate "
       "(checking \"localhost\")"},
      {"a self-signed certificate", server_with(f.self_signed_cert, f.self_signed_key),
       trusting(f.ca), "localhost",
       "TLS handshake: certificate verify failed: self-signed certificate (checking "
       "\"localhost\")"},
      {"the wrong name", server, trusting(f.ca), "wrong.example",
       "TLS handshake: certificate verify failed: hostname mismatch (checking "
       "\"wrong.example\")"},
      {"an expired certificate", server_with(f.expired_cert, f.expired_key), trusting(f.ca),
       "localhost",
       "TLS handshake: certificate verify failed: certificate has expired (checking "
       "\"localhost\")"},
      {"an IP literal against a DNS-only certificate", server_with(f.other_cert, f.other_key),
       trusting(f.ca), "127.0.0.1",
       "TLS handshake: certificate verify failed: IP address mismatch (checking "
       "\"127.0.0.1\")"},
      {"no client certificate where one is required", mutual, trusting(f.ca), "localhost",
       "TLS receive: tlsv13 alert certificate required",
       "TLS receive: Connection reset by peer (errno is 104)"},
      {"a client certificate of another CA", mutual, with_other_certificate, "localhost",
       "TLS receive: tlsv1 alert unknown ca",
       "TLS receive: Connection reset by peer (errno is 104)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto [server_end, client_end] = handshake(r.server_side, r.client_side, r.peer_name);
    if (*r.client_error == '\0') {
      EXPECT_TRUE(client_end.ok) << client_end.error;
      EXPECT_TRUE(server_end.ok) << server_end.error;
      EXPECT_EQ(server_end.line, "application data");
      continue;
    }
    // The alternative counts only for a row that has one. For "an untrusted CA" or_error is empty,
    // so the message must equal client_error. For "no client certificate" the reset message passes
    // as it is, and any third message fails against client_error.
    if (*r.or_error == '\0' || client_end.error != r.or_error) {
      EXPECT_EQ(client_end.error, r.client_error);
    }
    // The server met a refusal, never an application byte.
    EXPECT_FALSE(server_end.ok) << "the server read \"" << server_end.line << "\"";
    // Only a client that refused the server has a verify result to show. In the client certificate
    // rows it was the server that refused, so the client's result is not looked at there.
    if (std::string_view(r.client_error).find("verify failed") != std::string_view::npos) {
      EXPECT_NE(client_end.verify_result, 0);
    }
  }
}

TEST(tls, a_verification_failure_is_a_socket_error_with_its_verify_result_and_openssl_error) {
  const auto& f = files();
  const server_context server_ctx(server_with(f.self_signed_cert, f.self_signed_key));
  const client_context client_ctx(trusting(f.ca));
  tcp_ends ends;
  support::peer_thread server([&] {
    // The client's refusal reaches this end as a tls_error too. It is dropped here because the
    // test is about what the client reports.
    try {
      tls_socket s(server_ctx, std::move(ends.accepted), 10s);
    } catch (const tls_error&) {
    }
  });
  try {
    tls_socket s(client_ctx, std::move(ends.connecting), "localhost", 10s);
    ADD_FAILURE() << "the handshake passed";
  } catch (const sockets::socket_error& e) {
    const auto* tls = dynamic_cast<const tls_error*>(&e);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->image(), "SOCKETS.TLS.TLS_ERROR");
    EXPECT_EQ(tls->step(), tls_step::handshake);
    EXPECT_EQ(tls->verify_result(), 18);  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    EXPECT_NE(tls->openssl_error(), 0u);
    // A refused certificate is not a failed platform call, so code() holds no error while
    // openssl_error() and verify_result() do.
    EXPECT_FALSE(tls->code());
  }
}

// ---- The end of a stream -------------------------------------------------------------

TEST(tls, close_notify_is_the_orderly_close_and_every_later_receive_says_so_again) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  sockets::put(*pair.server, "last words");
  // The close_notify follows the data in the stream, so the client gets the last words first and
  // meets the end only at its next receive.
  pair.server->shutdown(shutdown_type::both);
  EXPECT_EQ(sockets::get(*pair.client), "last words");
  EXPECT_THROW((void)sockets::get(*pair.client), sockets::connection_closed);
  // The second receive after the end must report the close again. It must not wait for data that
  // cannot come, nor turn the orderly close into another kind of error.
  EXPECT_THROW((void)sockets::get(*pair.client), sockets::connection_closed);
}

TEST(tls, a_close_without_close_notify_in_the_middle_of_a_body_is_a_truncation) {
  // The same cut is made twice and only allow_truncation differs, so the difference between
  // connection_closed and tls_error comes from that setting alone.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "the context allows truncation" : "by default");
    const auto& f = files();
    client_config config = trusting(f.ca);
    config.allow_truncation = allowed;
    const client_context client_ctx(config);
    const server_context server_ctx(server_with(f.server_cert, f.server_key));
    tcp_ends ends;
    auto server = std::async(std::launch::async,
                             [&] { return tls_socket(server_ctx, std::move(ends.accepted), 10s); });
    tls_socket client(client_ctx, std::move(ends.connecting), "localhost", 10s);
    tls_socket server_end = server.get();
    sockets::put(server_end, "half a bo");
    // The plain close underneath, without close_notify.
    server_end.socket_fd::shutdown(shutdown_type::both);
    // Data that arrived whole before the cut is still handed over. The truncation is told by the
    // receive after it, so a caller has to receive until the end to learn that the body is
    // incomplete.
    EXPECT_EQ(sockets::get(client), "half a bo");
    if (allowed) {
      EXPECT_THROW((void)sockets::get(client), sockets::connection_closed);
    } else {
      EXPECT_EQ(support::message_of<tls_error>([&] { (void)sockets::get(client); }),
                "TLS receive: the peer closed the connection without close_notify (unexpected "
                "eof while reading)");
    }
  }
}

TEST(tls, shutdown_of_the_send_side_sends_close_notify_and_the_other_way_still_works) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  pair.client->shutdown(shutdown_type::send);
  // The server sees the client's close_notify as the end of what it can receive, yet it can still
  // send, as the line going the other way shows.
  EXPECT_THROW((void)sockets::get(*pair.server), sockets::connection_closed);
  sockets::put_line(*pair.server, "still here");
  EXPECT_EQ(sockets::get_line(*pair.client), "still here");
  // Once its send side is shut, the client refuses to send with the same connection_closed that a
  // peer's close would give.
  EXPECT_THROW(sockets::put(*pair.client, "x"), sockets::connection_closed);
}

TEST(tls, the_end_of_life_sends_close_notify_and_a_moved_socket_goes_on) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // The pair holds its ends through a base type, and the move constructor under test needs the
  // tls_socket itself. The cast to a reference throws if the end is of any other type.
  auto& client = dynamic_cast<tls_socket&>(*pair.client);
  tls_socket moved(std::move(client));
  // A moved-from socket behaves like a closed one: it raises connection_closed and leaves the
  // connection, which now belongs to moved, undisturbed.
  EXPECT_THROW(sockets::put(client, "x"), sockets::connection_closed);
  sockets::put_line(moved, "from the new owner");
  EXPECT_EQ(sockets::get_line(*pair.server), "from the new owner");
  { tls_socket ended(std::move(moved)); }
  // The block above took the connection into a local and ended it at its closing brace. The server
  // must see an orderly end here, which takes a close_notify, since a bare close is a truncation
  // under a default context.
  EXPECT_THROW((void)sockets::get(*pair.server), sockets::connection_closed);
}

// ---- Limits --------------------------------------------------------------------------

TEST(tls, receive_and_send_limits_bound_the_waits_through_tls) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // Limits that are whole ticks of any Linux clock (100, 250, 300 or 1000 Hz).
  sockets::set_receive_timeout(*pair.client, 100ms);
  try {
    (void)sockets::get(*pair.client);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::timeout_error& e) {
    EXPECT_STREQ(e.what(), "Receive timed out after 100 ms");
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  // A peer that does not read: the send fills the platform's buffers, then gives up.
  sockets::set_send_timeout(*pair.client, 100ms);
  // 1 << 20 elements are 1 MiB, so the 64 sends below would offer 64 MiB that nobody reads. The
  // loop is expected to end early with the timeout, once the buffers between the two ends are
  // full.
  const std::vector<sockets::stream_element> block(1 << 20, 'x');
  EXPECT_EQ(support::message_of<sockets::timeout_error>([&] {
              for (int i = 0; i < 64; ++i) {
                pair.client->send(block);
              }
            }),
            "Send timed out after 100 ms");
}

// The bytes between two TCP ends, passed on by a thread of its own: from the client's end
// at once, from the server's end one at a time, 20 ms apart, while slow is set. Ends when
// either side closes, or after 30 s.
class relay {
public:
  // The thread starts in the initializer list and reads slow, so slow must be initialised first.
  // Members are initialised in the order of their declaration, which is why thread_ stands last in
  // the class.
  relay(int client_side, int server_side)
      : thread_([this, client_side, server_side] { run(client_side, server_side); }) {}
  // The join waits for run to return, so a test should close one side first. Otherwise the
  // destructor can take as long as run's own 30 s bound.
  ~relay() { thread_.join(); }
  // The thread holds this, so a relay must stay where it was made. That is also why the test
  // builds it in place inside an optional.
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;
  std::atomic<bool> slow{false};

private:
  void run(int client_side, int server_side) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      // Index 0 is the client's side and index 1 the server's, so p[1 - from] is where the bytes
      // read from p[from] go.
      pollfd p[2] = {{client_side, POLLIN, 0}, {server_side, POLLIN, 0}};
      // The 100 ms limit brings the loop back to its end time even when neither side sends
      // anything.
      if (::poll(p, 2, 100) < 0) {
        return;
      }
      char bytes[4096];
      for (int from = 0; from < 2; ++from) {
        // Hang-ups and errors are let through as well as data, so that the recv below meets them
        // and ends the relay. Skipping them would leave poll returning at once, over and over.
        if ((p[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        // Only bytes from the server's side are slowed, and slow is read again for each turn, so a
        // test can switch the pace while a record is on its way.
        const bool trickled = from == 1 && slow.load();
        const ssize_t got = ::recv(p[from].fd, bytes, trickled ? 1 : sizeof bytes, 0);
        // The test for got <= 0 comes first, so the conversion to size_t is made only for a
        // positive count.
        if (got <= 0 || !support::send_all(p[1 - from].fd,
                                            std::string_view(bytes, static_cast<std::size_t>(got)))) {
          return;
        }
        if (trickled) {
          // There is a single thread for both directions, so this pause holds back the client's
          // bytes for 20 ms as well.
          std::this_thread::sleep_for(20ms);
        }
      }
    }
  }
  std::thread thread_;
};

TEST(tls, a_receive_limit_bounds_a_record_that_trickles_in_as_a_whole_under_either_wait) {
  const server_context server_ctx(server_with(files().server_cert, files().server_key));
  const client_context client_ctx(trusting(files().ca));
  for (const bool wakeable : {false, true}) {
    SCOPED_TRACE(wakeable ? "wakeable" : "the platform's wait");
    // Two separate TCP connections with the relay in the middle: the client talks to
    // to_client.accepted, the relay carries the bytes to to_server.connecting, and the server sits
    // at to_server.accepted.
    tcp_ends to_client;
    tcp_ends to_server;
    std::optional<relay> between;
    // The relay gets bare descriptor numbers and the tcp_ends go on owning them. Both pairs are
    // declared before the relay, so they are destroyed after its thread has been joined.
    between.emplace(to_client.accepted.fd, to_server.connecting.fd);
    std::promise<void> go;
    auto server = std::async(std::launch::async, [&] {
      tls_socket s(server_ctx, std::move(to_server.accepted), 10s);
      // The server holds its line back until the client has set its limit and slowed the relay.
      // Without this the record could cross at full speed before the test has begun.
      go.get_future().wait();
      sockets::put_line(s, std::string(300, 'x'));  // one record, some 350 bytes
      sockets::set_receive_timeout(s, 10s);
      try {
        (void)sockets::get(s);  // until the client has gone
      } catch (const std::exception&) {
      }
    });
    tls_socket client(client_ctx, std::move(to_client.connecting), "localhost", 10s);
    sockets::set_wakeable(client, wakeable);
    sockets::set_receive_timeout(client, 200ms);
    // Slow has to be set before the server is let go, since the server sends as soon as the
    // promise is kept.
    between->slow = true;
    go.set_value();
    // Every byte comes within 200 ms of the one before, the whole record in some 7 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(support::message_of<sockets::timeout_error>([&] { (void)sockets::get_line(client); }),
              "Receive timed out after 200 ms");
    // A limit that started again at each byte would never run out, because the bytes come 20 ms
    // apart and the limit is 200 ms. The receive would then last the whole trickle, about 350
    // times 20 ms or 7 s, well past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Nothing was lost: the record, whole, once the rest may come.
    between->slow = false;
    sockets::set_receive_timeout(client, 10s);
    // The bytes already taken in before the timeout must have been kept, since a TLS record can be
    // decrypted only as a whole. The same call, made again, gives the complete line.
    EXPECT_EQ(sockets::get_line(client), std::string(300, 'x'));
    // The closing order matters. The client's close ends the relay, and the reset below joins its
    // thread. The relay closes no descriptor, so to_server.connecting is then shut by hand, which
    // ends the server's last receive before its thread is waited for.
    client.shutdown(shutdown_type::both);
    between.reset();  // ends at the client's close
    to_server.connecting.shutdown(shutdown_type::both);
    server.get();
  }
}

TEST(tls, the_handles_deadline_ends_the_waits_through_tls_as_over_plain_tcp) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // A deadline belongs to the handle and is one point in time for whatever waits on it, unlike the
  // receive limit above. The message therefore names the deadline and gives no duration.
  sockets::set_deadline(*pair.client, 100ms);
  EXPECT_EQ(support::message_of<sockets::timeout_error>([&] { (void)sockets::get(*pair.client); }),
            "Receive stopped at the deadline");
  // A deadline that has passed ends a send at its first wait.
  sockets::set_deadline(*pair.client, 0ms);
  const std::vector<sockets::stream_element> block(1 << 20, 'x');
  EXPECT_EQ(support::message_of<sockets::timeout_error>([&] {
              for (int i = 0; i < 64; ++i) {
                pair.client->send(block);
              }
            }),
            "Send stopped at the deadline");
  sockets::clear_deadline(*pair.client);
  pair.server->send(block);  // the connection goes on without the deadline
  std::vector<sockets::stream_element> into(16);
  // Sixteen elements are room for only a small part of what was sent. Any positive count is enough
  // to show that the connection outlived the two expired deadlines.
  EXPECT_GT(pair.client->receive(into), 0U);
}

// A raw server that reads the ClientHello, then answers with reply (nothing when empty)
// and keeps the connection open until the client has gone.
void scripted_server(int handle, const std::string& reply) {
  char hello[4096];
  pollfd p{handle, POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1) {
    (void)::recv(handle, hello, sizeof hello, 0);
  }
  if (!reply.empty()) {
    (void)support::send_all(handle, reply);
  }
  (void)support::read_until_close(handle, 10s);
}

TEST(tls, a_handshake_that_stops_halfway_ends_at_the_limit) {
  const client_context context(trusting(files().ca));
  struct row {
    const char* name;
    std::chrono::milliseconds handshake_limit;
    std::chrono::milliseconds receive_limit;
    const char* message;
  };
  // Each row sets exactly one of the two limits. A handshake limit of 0 ms does not expire at once
  // but leaves the wait to the socket's own receive limit, and the message names the limit that
  // ended it.
  const row rows[] = {
      {"the handshake limit", 100ms, 0ms, "Handshake timed out after 100 ms"},
      {"the socket's receive limit", 0ms, 100ms, "Receive timed out after 100 ms"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [client_handle, server_handle] = support::make_raw_tcp_pair();
    // The init capture gives the thread its own copy of the descriptor number, independent of the
    // structured binding in the loop.
    support::peer_thread server([handle = server_handle] {
      scripted_server(handle, "");
      support::close_fd(handle);
    });
    owned_socket connecting;
    // The assignment goes through the base class, so that the adopted raw descriptor fills the
    // socket_fd part of the owned_socket, which can then be moved into a tls_socket like any
    // other.
    static_cast<sockets::socket_fd&>(connecting) = support::adopt(client_handle);
    if (r.receive_limit.count() > 0) {
      sockets::set_receive_timeout(connecting, r.receive_limit);
    }
    EXPECT_EQ(support::message_of<sockets::timeout_error>([&] {
                tls_socket s(context, std::move(connecting), "localhost", r.handshake_limit);
              }),
              r.message);
  }
}

TEST(tls, a_handshake_that_stops_halfway_ends_at_the_handles_deadline) {
  const client_context context(trusting(files().ca));
  // Both ends opened by the library, so that the handle can have a deadline.
  owned_socket accepted;
  owned_socket connecting;
  accepted.socketpair(connecting, sockets::socket_domain::af_inet,
                      sockets::socket_type::sock_stream);
  support::peer_thread server([handle = accepted.fd] { scripted_server(handle, ""); });
  // The deadline at 100 ms comes well before the handshake's own 10 s limit. The earlier one ends
  // the wait and is the one named in the message.
  sockets::set_deadline(connecting, 100ms);
  EXPECT_EQ(support::message_of<sockets::timeout_error>([&] {
              tls_socket s(context, std::move(connecting), "localhost", 10s);
            }),
            "Handshake stopped at the deadline");
}

TEST(tls, a_deadline_moved_from_another_thread_ends_a_handshake_begun_without_one) {
  const client_context context(trusting(files().ca));
  owned_socket accepted;
  owned_socket connecting;
  accepted.socketpair(connecting, sockets::socket_domain::af_inet,
                      sockets::socket_type::sock_stream);
  support::peer_thread server([handle = accepted.fd] { scripted_server(handle, ""); });
  sockets::socket_fd copy = connecting;  // shares the handle's deadline
  auto handshake = std::async(std::launch::async, [&] {
    // No handshake limit is given and the handle has no deadline yet, so when the wait begins
    // nothing is set that would end it.
    return support::message_of<sockets::timeout_error>(
        [&] { tls_socket s(context, std::move(connecting), "localhost"); });
  });
  // A status of timeout means that the handshake is still waiting after 100 ms. Only then does
  // setting the deadline test a wait that has already begun, and not one that starts with the
  // deadline in place.
  EXPECT_EQ(handshake.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  sockets::set_deadline(copy, 0s);
  // Zero seconds puts the deadline in the present, and the waiting thread must notice it within a
  // second. The assertion comes before get(), which would block if the handshake were still
  // waiting.
  ASSERT_EQ(handshake.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(handshake.get(), "Handshake stopped at the deadline");
}

TEST(tls, a_peer_name_is_a_host_name_or_an_ip_literal_checked_before_any_byte_is_sent) {
  const client_context context(trusting(files().ca));
  // The explicit length carries the embedded null into the string, where a plain literal would
  // stop at "localhost". The literal with \xa4 is split because the d after it would be read as
  // part of the escape. The last name has a label of 64 letters, one more than DNS allows.
  const std::string refused[] = {
      ".example.test",
      "*.example.test",
      std::string("localhost\0.evil.test", 21),
      "localhost..",
      ".",
      "127.0.0.1.",
      "exa mple.test",
      "-start.test",
      "end-.test",
      "a..b",
      "under_score.test",
      "b\xc3\xa4" "d.test",
      "[127.0.0.1]",
      "[::1",
      "fe80::1%lo",
      "1.2.3",
      std::string(64, 'a') + ".test",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    tcp_ends ends;
    // The number is noted before the socket is moved away, so that the calls made on it can still
    // be counted afterwards.
    const int fd = ends.connecting.fd;
    const support::platform_calls calls;
    const std::string message = support::message_of<sockets::constraint_error>(
        [&] { tls_socket s(context, std::move(ends.connecting), name, 2s); });
    EXPECT_NE(message.find("is neither a host name nor an IP address"), std::string::npos)
        << message;
    // The refused socket is still closed at its end of life, so close and shutdown are taken out
    // of the count. With one of each on the descriptor the sum is 2 - 1 - 1 = 0, and a send or
    // poll would leave at least 1.
    EXPECT_EQ(calls.count_on(fd) - calls.count("close") - calls.count("shutdown"), 0u)
        << "a call was made on the socket before the name was refused";
  }
  // Names that are taken: the handshake goes on to verify them.
  const auto& f = files();
  const auto server = server_with(f.server_cert, f.server_key);
  // The same certificate has to match every spelling: another letter case, the trailing dot of an
  // absolute name, brackets around an IPv6 address, and ::1 written out in full.
  for (const char* name : {"localhost", "LocalHost", "localhost.", "127.0.0.1", "::1", "[::1]",
                           "0:0:0:0:0:0:0:1", "[0:0:0:0:0:0:0:1]"}) {
    SCOPED_TRACE(name);
    const auto [server_end, client_end] = handshake(server, trusting(f.ca), name);
    EXPECT_TRUE(client_end.ok) << client_end.error;
  }
}

// A server certificate names its host in its subject alternative names; the subject's
// common name counts only where the client allows the fallback, and then only for a host
// name and a certificate without DNS names.
TEST(tls, the_subjects_common_name_names_no_peer_unless_the_client_allows_the_fallback) {
  const auto& f = files();
  struct row {
    const char* name;
    std::string cert, key;
    std::string peer_name;
    bool fallback;
    long verify_result;         // X509_V_OK: the line arrives
    const char* client_error = "";
  };
  // The rows vary one thing at a time. The first two differ only in the fallback. The row with a
  // CN beside alternative names fails although the fallback is on, and the last one shows that the
  // fallback never applies to an IP address.
  const row rows[] = {
      {"the CN alone names the host", f.cn_only_cert, f.cn_only_key, "localhost", false,
       X509_V_ERR_HOSTNAME_MISMATCH,
       "TLS handshake: certificate verify failed: hostname mismatch (checking \"localhost\")"},
      {"the CN alone, with the fallback", f.cn_only_cert, f.cn_only_key, "localhost", true,
       X509_V_OK},
      {"the CN alone, with the fallback, for an absolute name", f.cn_only_cert, f.cn_only_key,
       "localhost.", true, X509_V_OK},
      {"a CN beside alternative names that do not name the host", f.cn_beside_cert,
       f.cn_beside_key, "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH,
       "TLS handshake: certificate verify failed: hostname mismatch (checking \"localhost\")"},
      {"an alternative name that names the host", f.server_cert, f.server_key, "localhost",
       false, X509_V_OK},
      {"an IP address in the alternative names", f.server_cert, f.server_key, "127.0.0.1", false,
       X509_V_OK},
      {"an IPv6 address in the alternative names", f.server_cert, f.server_key, "::1", false,
       X509_V_OK},
      {"an IP address in the CN alone", f.cn_address_cert, f.cn_address_key, "127.0.0.1", false,
       X509_V_ERR_IP_ADDRESS_MISMATCH,
       "TLS handshake: certificate verify failed: IP address mismatch (checking \"127.0.0.1\")"},
      {"an IP address in the CN alone, with the fallback", f.cn_address_cert, f.cn_address_key,
       "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH,
       "TLS handshake: certificate verify failed: IP address mismatch (checking \"127.0.0.1\")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client_config client_side = trusting(f.ca);
    client_side.common_name_fallback = r.fallback;
    const auto [server_end, client_end] =
        handshake(server_with(r.cert, r.key), client_side, r.peer_name);
    // For a row that passes this compares with the 0 that outcome starts with, because only a
    // tls_error fills the field in.
    EXPECT_EQ(client_end.verify_result, r.verify_result);
    if (r.verify_result == X509_V_OK) {
      EXPECT_TRUE(client_end.ok) << client_end.error;
      EXPECT_EQ(server_end.line, "application data");
    } else {
      EXPECT_EQ(client_end.error, r.client_error);
      EXPECT_FALSE(server_end.ok) << "the server read \"" << server_end.line << "\"";
    }
  }
  // The fallback has to be asked for: a client configuration left alone accepts alternative names
  // only.
  EXPECT_FALSE(client_config{}.common_name_fallback);
}

// An absolute name is its name without the dot: sent so as SNI and verified so, over a
// real connection; the socket keeps the name as it was given.
TEST(tls, a_name_with_one_trailing_dot_is_sent_and_verified_as_the_name_without_it) {
  const auto& f = files();
  const server_context server_ctx(server_with(f.server_cert, f.server_key));
  const client_context client_ctx(trusting(f.ca));
  for (const char* name : {"localhost.", "LOCALHOST."}) {
    SCOPED_TRACE(name);
    tcp_ends ends;
    auto server = std::async(std::launch::async,
                             [&] { return tls_socket(server_ctx, std::move(ends.accepted), 10s); });
    tls_socket client(client_ctx, std::move(ends.connecting), name, 10s);
    tls_socket server_end = server.get();
    EXPECT_TRUE(client.peer_verified());
    EXPECT_EQ(client.peer_name(), name);
    // The last character, the dot, is cut off and the rest must arrive unchanged. For "LOCALHOST."
    // the server sees "LOCALHOST", still in capitals.
    EXPECT_EQ(server_end.server_name(), std::string(name, std::strlen(name) - 1));
    sockets::set_receive_timeout(server_end, 10s);
    sockets::put_line(client, "absolute");
    EXPECT_EQ(sockets::get_line(server_end), "absolute");
  }
  // The name without the dot is still checked: another name fails as itself.
  const auto [server_end, client_end] =
      handshake(server_with(f.server_cert, f.server_key), trusting(f.ca), "wrong.example.");
  EXPECT_EQ(client_end.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  // The dot is left out of the check but kept in the message, which quotes the name as the caller
  // gave it.
  EXPECT_EQ(client_end.error,
            "TLS handshake: certificate verify failed: hostname mismatch (checking "
            "\"wrong.example.\")");
}

// ---- Faults of the platform under TLS ---------------------------------------------------

TEST(tls, a_failing_platform_call_during_the_handshake_is_a_handshake_error_with_its_number) {
  const struct {
    const char* call;
    int error_number;
  } faults[] = {{"send", ENOBUFS}, {"recv", ECONNRESET}, {"poll", ENOMEM}};
  const auto& f = files();
  const server_context server_ctx(server_with(f.server_cert, f.server_key));
  const client_context client_ctx(trusting(f.ca));
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.call);
    tcp_ends ends;
    // Send and recv are made to fail on the client's descriptor alone, so the server goes on
    // normally. The poll fault is given -1 in place of a descriptor and reaches the server's polls
    // too, hence the separate server for that row.
    const bool every_poll = std::string_view(fault.call) == "poll";
    support::peer_thread server([&] {
      if (every_poll) {
        // Polls fail here too: a server that reads the ClientHello and waits for the
        // client's end in blocking receives, so that the client is the one to wait.
        const timeval limit{10, 0};
        (void)::setsockopt(ends.accepted.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char bytes[4096];
        // This server reads and never answers, so the client runs out of data and has to wait,
        // which is when it meets the failing poll. The loop ends when the client closes or after
        // 10 s without a byte.
        while (::recv(ends.accepted.fd, bytes, sizeof bytes, 0) > 0) {
        }
        return;
      }
      try {
        tls_socket s(server_ctx, std::move(ends.accepted), 2s);
      } catch (const sockets::error&) {
      }
    });
    // Read before the move below, since failing_call needs the number and the socket has given it
    // up by the time the handshake runs.
    const int fd = ends.connecting.fd;
    try {
      // The fault lasts as long as this object, which is declared before the socket and inside the
      // try block, so it covers the whole handshake and is gone before the next row.
      const support::failing_call fails(fault.call, fault.error_number, every_poll ? -1 : fd);
      tls_socket s(client_ctx, std::move(ends.connecting), "localhost", 2s);
      ADD_FAILURE() << "the handshake passed";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::handshake);
      EXPECT_EQ(e.code().value(), fault.error_number) << e.what();
      // The prefix "TLS handshake: " is 15 characters long. The text after it belongs to the
      // platform and is not compared.
      EXPECT_EQ(std::string_view(e.what()).substr(0, 15), "TLS handshake: ") << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
    }
  }
}

TEST(tls, a_failing_platform_call_during_a_record_is_reported_and_a_failed_wait_keeps_the_connection) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  auto& client = dynamic_cast<tls_socket&>(*pair.client);
  sockets::set_receive_timeout(client, 10s);
  // A wait that fails (nothing has come, so the receive waits): its number, and the
  // connection goes on once the platform works again.
  {
    // The enclosing block ends the fault, so the put_line and get_line after it run on a working
    // platform and show whether the connection survived.
    const support::failing_call fails("poll", ENOMEM);
    try {
      (void)sockets::get(client);
      ADD_FAILURE() << "nothing raised";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::receive);
      EXPECT_EQ(e.code(), std::errc::not_enough_memory) << e.what();
    }
  }
  sockets::put_line(*pair.server, "after the failed wait");
  EXPECT_EQ(sockets::get_line(client), "after the failed wait");
  // A receive that fails underneath: its number.
  sockets::put_line(*pair.server, "unread");
  {
    // The fault is tied to the client's descriptor. The line sent above is already on its way, so
    // the client has a reason to call recv and meets the error there.
    const support::failing_call fails("recv", EIO, client.fd);
    try {
      (void)sockets::get_line(client);
      ADD_FAILURE() << "nothing raised";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::receive);
      EXPECT_EQ(e.code().value(), EIO) << e.what();
    }
  }
  // A send that fails underneath: the peer gone is the connection's end, another failure
  // a tls_error, each with its number.
  auto other = support::make_stream_pair(support::pair_kind::tls);
  const struct {
    int error_number;
    const char* report;
  } sends[] = {{EPIPE, "SOCKETS.CONNECTION_CLOSED"}, {ENOBUFS, "SOCKETS.TLS.TLS_ERROR"}};
  for (const auto& s : sends) {
    SCOPED_TRACE(s.report);
    // Every number gets a pair of its own, so that what the first failure does to its connection
    // cannot influence the second.
    auto fresh = support::make_stream_pair(support::pair_kind::tls);
    const support::failing_call fails("send", s.error_number, fresh.client->fd);
    try {
      sockets::put_line(*fresh.client, "lost");
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::error& e) {
      // The class of the error depends on the number: EPIPE means that the peer has gone and gives
      // a connection_closed, while ENOBUFS gives a tls_error. Both keep the number in code().
      EXPECT_EQ(e.image(), s.report);
      EXPECT_EQ(e.code().value(), s.error_number) << e.what();
    }
  }
}

TEST(tls, a_handle_closed_by_another_copy_refuses_every_call_without_a_platform_call) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // Copying into a socket_fd takes only the base part. The copy shares the handle with the TLS
  // socket but knows nothing of TLS, so the close below sends no close_notify.
  sockets::socket_fd copy = *pair.client;
  copy.socket_fd::shutdown(shutdown_type::both);  // closes the handle under the TLS socket
  // Counting starts only after the close, so whatever that call did does not count.
  const support::platform_calls calls;
  EXPECT_THROW((void)sockets::get(*pair.client), sockets::connection_closed);
  EXPECT_THROW(sockets::put(*pair.client, "x"), sockets::connection_closed);
  // The refusal has to come from the state of the shared handle and not from a failed call. Once a
  // descriptor is closed, the platform may give the same number to another file, and a call on it
  // would reach that one.
  EXPECT_EQ(calls.total(), 0u);
}

using support::open_descriptors;

TEST(tls, garbage_instead_of_a_server_hello_is_a_handshake_error_and_leaks_nothing) {
  const client_context context(trusting(files().ca));
  (void)open_descriptors();
  const std::size_t before = open_descriptors();
  // The client meets two kinds of answer that are not TLS: readable text from an HTTP server and a
  // run of zero bytes. Each must end as a tls_error of the handshake step, with no timeout and no
  // wait.
  for (const std::string& reply :
       {std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), std::string(64, '\0')}) {
    auto [client_handle, server_handle] = support::make_raw_tcp_pair();
    support::peer_thread server([handle = server_handle, reply] {
      scripted_server(handle, reply);
      support::close_fd(handle);
    });
    owned_socket connecting;
    static_cast<sockets::socket_fd&>(connecting) = support::adopt(client_handle);
    try {
      tls_socket s(context, std::move(connecting), "localhost", 10s);
      ADD_FAILURE() << "the handshake passed";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::handshake);
      EXPECT_EQ(std::string_view(e.what()).substr(0, 15), "TLS handshake: ") << e.what();
    }
  }
  // The count is tried repeatedly and not just once, because descriptors are closed by other
  // threads as well and may go a moment after the client's error.
  EXPECT_TRUE(support::eventually([&] { return open_descriptors() == before; }));
}

TEST(tls, a_peer_that_closes_during_the_handshake_is_a_handshake_error) {
  const client_context context(trusting(files().ca));
  auto [client_handle, server_handle] = support::make_raw_tcp_pair();
  support::peer_thread server([handle = server_handle] {
    char hello[4096];
    pollfd p{handle, POLLIN, 0};
    // The ClientHello is read before the close. Closing a TCP socket with unread data sends a
    // reset, and the client would then report a connection error where this test expects the end
    // of the stream.
    if (::poll(&p, 1, 10000) == 1) {
      (void)::recv(handle, hello, sizeof hello, 0);
    }
    support::close_fd(handle);
  });
  owned_socket connecting;
  static_cast<sockets::socket_fd&>(connecting) = support::adopt(client_handle);
  EXPECT_EQ(support::message_of<tls_error>([&] {
              tls_socket s(context, std::move(connecting), "localhost", 10s);
            }),
            "TLS handshake: the peer closed the connection during the handshake (unexpected "
            "eof while reading)");
}

TEST(tls, a_record_larger_than_the_protocol_allows_is_a_receive_error) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // An application-data record header announcing 65535 bytes, then some of them.
  std::string record("\x17\x03\x03\xff\xff", 5);
  record += std::string(1000, 'x');
  // Written straight to the descriptor under the server's TLS socket, so the bytes arrive as they
  // are, without encryption. TLS 1.3 allows at most 16384 + 256 bytes in a record, so the
  // announced 65535 is already too many.
  ASSERT_TRUE(support::send_all(pair.server->fd, record));
  sockets::set_receive_timeout(*pair.client, 10s);
  try {
    (void)sockets::get(*pair.client);
    ADD_FAILURE() << "nothing raised";
  } catch (const tls_error& e) {
    EXPECT_EQ(e.step(), tls_step::receive);
    EXPECT_NE(e.openssl_error(), 0u);
  }
}

// A TLS 1.2 server of raw OpenSSL that asks for a renegotiation after its first record:
// the client refuses it, which the server takes as a fatal handshake failure, and the
// client then meets the server's alert. Never a hang, never a renegotiated session.
TEST(tls, a_renegotiation_is_refused_and_the_connection_ends_with_a_tls_error) {
  const auto& f = files();
  const client_context context(trusting(f.ca));
  tcp_ends ends;
  // Carries the cipher's name out of the server's thread. The test waits for this value, so both
  // branches below have to set it.
  std::promise<std::string> server_cipher;
  support::peer_thread server([&] {
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    // TLS 1.3 has no renegotiation, so the connection must be held at 1.2 for the server to be
    // able to ask for one.
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(native, f.server_cert.c_str());
    SSL_CTX_use_PrivateKey_file(native, f.server_key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(native);
    sockets::set_receive_timeout(ends.accepted, 10s);
    // The SSL object uses the descriptor without owning it, so SSL_free leaves it open and the
    // shutdown at the end of this thread closes the connection.
    SSL_set_fd(ssl, ends.accepted.fd);
    if (SSL_accept(ssl) == 1) {
      server_cipher.set_value(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
      SSL_write(ssl, "before", 6);
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);  // sends the HelloRequest
      char answer[16];
      (void)SSL_read(ssl, answer, sizeof answer);  // meets the client's refusal
    } else {
      server_cipher.set_value("(no handshake)");  // so that the test never waits for it
    }
    SSL_free(ssl);
    SSL_CTX_free(native);
    ends.accepted.shutdown(shutdown_type::both);
  });
  tls_socket client(context, std::move(ends.connecting), "localhost", 10s);
  sockets::set_receive_timeout(client, 10s);
  EXPECT_EQ(client.protocol_version(), "TLSv1.2");
  EXPECT_EQ(sockets::get(client), "before");
  // A TLS 1.2 suite, named as the other end's OpenSSL names it.
  EXPECT_EQ(client.cipher(), server_cipher.get_future().get());
  // OpenSSL names the TLS 1.3 suites with a leading TLS_ and the older ones without it, so this
  // confirms from the name alone that a 1.2 suite is in use.
  EXPECT_FALSE(client.cipher().starts_with("TLS_")) << client.cipher();
  try {
    (void)sockets::get(client);
    ADD_FAILURE() << "nothing raised";
  } catch (const tls_error& e) {
    EXPECT_EQ(e.step(), tls_step::receive) << e.what();
  }
}

// ---- Threads -------------------------------------------------------------------------

TEST(tls, one_reader_and_one_writer_work_at_once_on_each_end) {
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  for (auto* end : {pair.client.get(), pair.server.get()}) {
    sockets::set_receive_timeout(*end, 20s);
    sockets::set_send_timeout(*end, 20s);
  }
  // More than the platform's buffers hold in each direction, so that each writer waits
  // for room while the reader of the same socket waits for records.
  constexpr std::size_t total = 8u << 20;
  // Sends total bytes from one end to the other, with the writer in a thread of its own and the
  // reader in the caller's. Block by block that is 8 MiB / 64 KiB = 128 sends, while the reader
  // takes whatever sizes come and counts to the same total.
  const auto pump = [&](sockets::socket_fd& from, sockets::socket_fd& to, char fill) {
    std::atomic<bool> intact{true};
    support::peer_thread writer([&] {
      const std::vector<sockets::stream_element> block(64 * 1024, static_cast<sockets::stream_element>(fill));
      for (std::size_t sent = 0; sent < total; sent += block.size()) {
        from.send(block);
      }
    });
    std::vector<sockets::stream_element> got(64 * 1024);
    for (std::size_t taken = 0; taken < total;) {
      const auto n = static_cast<std::size_t>(to.receive(got));
      for (std::size_t i = 0; i < n; ++i) {
        // Each direction has its own letter, so an element that was damaged or that came from the
        // other direction shows up as a wrong value.
        intact = intact && got[i] == static_cast<sockets::stream_element>(fill);
      }
      taken += n;
    }
    return intact.load();
  };
  // One pump runs in a thread and the other here, so four loops work at the same time and each
  // socket has exactly one reader and one writer. Run one after the other, they would never use
  // both directions of a socket together.
  auto up = std::async(std::launch::async, [&] { return pump(*pair.client, *pair.server, 'u'); });
  const bool down = pump(*pair.server, *pair.client, 'd');
  EXPECT_TRUE(down);
  EXPECT_TRUE(up.get());
}

// Every thread sends its own number and must read the same one back, so a line delivered to the
// wrong connection would show. The line is short enough to wait in the buffers while the same
// thread goes from writing to reading.
TEST(tls, one_context_serves_many_connections_on_many_threads) {
  std::vector<std::future<std::string>> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(std::async(std::launch::async, [i] {
      auto pair = support::make_stream_pair(support::pair_kind::tls);
      sockets::put_line(*pair.client, "connection " + std::to_string(i));
      return sockets::get_line(*pair.server);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)].get(), "connection " + std::to_string(i));
  }
}

// ---- Certificates replaced while a server serves ----------------------------------------

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A handshake of a new client (trusting the test CA, checking localhost) with a new server
// end of context; the certificates the server presented, and both ends to go on with.
struct made_connection {
  tls_socket client;
  tls_socket server;
};

made_connection connect_to(const server_context& context, const client_context& client_ctx) {
  tcp_ends ends;
  auto server = std::async(std::launch::async,
                           [&] { return tls_socket(context, std::move(ends.accepted), 10s); });
  // Made empty and filled inside the try block, so that it is still there for the return after the
  // block has ended.
  tls_socket client;
  try {
    client = tls_socket(client_ctx, std::move(ends.connecting), "localhost", 10s);
  } catch (...) {
    // The server's thread is collected before the error goes on, because it still works with ends.
    // Its own exception is usually a consequence of the client's and would hide the cause.
    try {
      (void)server.get();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the client's failure is the one told
    }
    throw;
  }
  // The client's handshake is done by now, but the server's may still fail. In that case get()
  // throws here and the client is closed on the way out.
  return {std::move(client), server.get()};
}

TEST(tls, a_replaced_certificate_is_presented_from_the_next_handshake_and_open_connections_keep_theirs) {
  const auto& f = files();
  const std::string first = file_text(f.server_cert);
  const std::string renewed = file_text(f.renewed_chain);
  ASSERT_NE(first, renewed);
  server_context server_ctx(server_with(f.server_cert, f.server_key));
  const server_context shared_copy = server_ctx;  // copies share the certificate too
  const client_context client_ctx(full_handshakes_trusting(f.ca));

  made_connection before = connect_to(server_ctx, client_ctx);
  EXPECT_EQ(before.client.peer_certificates(), first);
  server_ctx.replace_certificate(f.renewed_chain, f.renewed_key);
  // The replacement was made through server_ctx and the connection comes through its copy, which
  // shows that a server already holding a copy needs no new context.
  made_connection after = connect_to(shared_copy, client_ctx);
  EXPECT_EQ(after.client.peer_certificates(), renewed);
  EXPECT_TRUE(after.client.peer_verified());
  // The connection made before goes on, both ways, with the certificate it had.
  sockets::put_line(before.client, "still here");
  EXPECT_EQ(sockets::get_line(before.server), "still here");
  sockets::put_line(before.server, "and back");
  EXPECT_EQ(sockets::get_line(before.client), "and back");
  // Asked again after the replacement: the open connection must still name the chain it was made
  // with and not the one the context holds now.
  EXPECT_EQ(before.client.peer_certificates(), first);
  // And back again.
  server_ctx.replace_certificate(f.server_cert, f.server_key);
  EXPECT_EQ(connect_to(server_ctx, client_ctx).client.peer_certificates(), first);
  // What a server end tells of a client that presented none.
  EXPECT_EQ(after.server.peer_certificates(), "");
  // A socket that was never connected gives the same empty text as a peer without a certificate,
  // so neither case is an error.
  EXPECT_EQ(tls_socket().peer_certificates(), "");
}

TEST(tls, a_replacement_that_does_not_load_or_match_is_refused_and_changes_nothing) {
  const auto& f = files();
  server_context server_ctx(server_with(f.server_cert, f.server_key));
  const client_context client_ctx(trusting(f.ca));
  const std::string first = file_text(f.server_cert);
  // The row with a key that is not the chain's matters most. Its chain loads and only the key
  // fails, so a replacement that took effect piece by piece would leave the new chain in place
  // beside the old key.
  const struct {
    const char* name;
    std::string chain, key;
    std::string error;
  } rows[] = {
      {"a chain file that is not there", "/nonexistent/chain.pem", f.renewed_key,
       "TLS context: cannot load the certificate chain \"/nonexistent/chain.pem\": No such "
       "file or directory"},
      {"a key file that is not there", f.renewed_chain, "/nonexistent/key.pem",
       "TLS context: cannot load the private key \"/nonexistent/key.pem\": No such file or "
       "directory"},
      {"a key that is not the chain's", f.renewed_chain, f.server_key,
       "TLS context: cannot load the private key \"" + f.server_key + "\": key values mismatch"},
      {"a key where the chain should be", f.renewed_key, f.renewed_key,
       "TLS context: cannot load the certificate chain \"" + f.renewed_key + "\": no start line"},
      {"no files", "", "", "TLS context: a server needs a certificate chain and its private key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      server_ctx.replace_certificate(row.chain, row.key);
      ADD_FAILURE() << "replaced";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::context);
      EXPECT_EQ(std::string(e.what()), row.error);
    }
    // A handshake follows each refusal, so a row that did damage the context is named by its own
    // trace and not discovered at the end.
    const made_connection next = connect_to(server_ctx, client_ctx);
    EXPECT_EQ(next.client.peer_certificates(), first);
  }
}

TEST(tls, handshakes_on_many_threads_while_the_certificate_changes_see_one_whole_chain_or_the_other) {
  const auto& f = files();
  const std::string first = file_text(f.server_cert);
  const std::string renewed = file_text(f.renewed_chain);
  server_context server_ctx(server_with(f.server_cert, f.server_key));
  const client_context client_ctx(full_handshakes_trusting(f.ca));
  constexpr int threads = 4;
  constexpr int handshakes_each = 20;
  // Counts the handshaking threads still at work. The replacer stops when it reaches zero.
  std::atomic<int> running{threads};
  std::atomic<int> replacements{0};
  support::peer_thread replacer([&] {
    // Back and forth until the handshakes end (a bound of its own besides).
    for (int i = 0; running.load() > 0 && i < 100000; ++i) {
      if (i % 2 == 0) {
        server_ctx.replace_certificate(f.renewed_chain, f.renewed_key);
      } else {
        server_ctx.replace_certificate(f.server_cert, f.server_key);
      }
      replacements.fetch_add(1);
    }
  });
  std::vector<std::future<std::vector<std::string>>> seen;
  for (int t = 0; t < threads; ++t) {
    seen.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> presented;
      try {
        for (int i = 0; i < handshakes_each; ++i) {
          made_connection c = connect_to(server_ctx, client_ctx);
          sockets::put_line(c.client, "ping");
          // The certificate text counts only if a line also crosses the connection, so a handshake
          // that mixed one chain with the other key could not pass for a good one.
          presented.push_back(sockets::get_line(c.server) == "ping" ? c.client.peer_certificates()
                                                                    : "(no line)");
        }
      } catch (const std::exception& e) {
        // A failure is stored as text that equals neither chain, so it is reported with its
        // message when the results are counted.
        presented.push_back(std::string("(failed: ") + e.what() + ")");
      }
      // Placed after the try statement so that a thread that failed is counted down too. Otherwise
      // the replacer would run on to its own bound of 100000.
      running.fetch_sub(1);
      return presented;
    }));
  }
  int of_first = 0;
  int of_renewed = 0;
  for (auto& thread : seen) {
    for (const std::string& chain : thread.get()) {
      if (chain == first) {
        ++of_first;
      } else if (chain == renewed) {
        ++of_renewed;
      } else {
        ADD_FAILURE() << "a handshake presented neither chain: " << chain.substr(0, 200);
      }
    }
  }
  // The replacer must have stopped before its last certificate is worked out below. While it ran,
  // both the count and the context could still change.
  replacer.join();
  // 4 threads with 20 handshakes each make 80. A thread that fails stops early, so its missing
  // handshakes lower the sum as well.
  EXPECT_EQ(of_first + of_renewed, threads * handshakes_each);
  EXPECT_GT(replacements.load(), 0);
  // The last replacement is the one the next handshake presents.
  const std::string last = replacements.load() % 2 == 1 ? renewed : first;
  EXPECT_EQ(connect_to(server_ctx, client_ctx).client.peer_certificates(), last);
}

// ---- Key logs ------------------------------------------------------------------------

// A directory of the test's own, removed at its end.
struct scratch_directory {
  scratch_directory() {
    // mkdtemp writes the name it chose over the six X's, so this has to be an array that can be
    // changed and not a pointer to a literal.
    char name[] = "/tmp/sockets-keylog-XXXXXX";
    // If no directory could be made, path stays empty. The tests assert on that before they build
    // any file name from it.
    if (::mkdtemp(name) != nullptr) {
      path = name;
    }
  }
  // Two copies would both remove the same directory, the first of them while the other was still
  // in use.
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  ~scratch_directory() {
    // With an error_code remove_all reports a failure there and does not throw it, as an exception
    // must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Whether line is one NSS key log line of TLS 1.3: a label, 32 bytes of client random and
// a secret of 32 or 48 bytes, in lower-case hex.
bool is_key_log_line(const std::string& line) {
  std::istringstream fields(line);
  std::string label, random, secret, more;
  fields >> label >> random >> secret;
  const auto hex = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  static const std::set<std::string> labels = {
      "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
      "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"};
  // Two hex digits make a byte, so 64 digits are 32 bytes and 96 are 48. The last condition needs
  // a fourth field to be absent, which catches two lines run together into one.
  return labels.contains(label) && random.size() == 64 && hex(random) &&
         (secret.size() == 64 || secret.size() == 96) && hex(secret) && !(fields >> more);
}

TEST(tls, a_key_log_holds_whole_nss_lines_of_both_ends_from_many_threads_in_a_file_of_mode_0600) {
  const auto& f = files();
  const scratch_directory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string log = directory.path + "/keys";
  server_config server_side = server_with(f.server_cert, f.server_key);
  server_side.key_log_file = log;
  client_config client_side = trusting(f.ca);
  // Both contexts write to the same file, so lines from different contexts as well as from
  // different threads could be mixed up if they were not written whole.
  client_side.key_log_file = log;
  const server_context server_ctx(server_side);
  const client_context client_ctx(client_side);
  struct ::stat status {};
  // No handshake has taken place yet, so making the contexts must already have created the file.
  // The mask 0777 leaves the permission bits and drops the bits for the file's type.
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  constexpr int threads = 4;
  constexpr int handshakes_each = 5;
  std::vector<std::future<void>> done;
  for (int t = 0; t < threads; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < handshakes_each; ++i) {
        (void)connect_to(server_ctx, client_ctx);
      }
    }));
  }
  for (auto& d : done) {
    d.get();
  }
  // Read only after every thread has been waited for. A line broken by another writer would fail
  // the check of its form, and a lost one would show in the count.
  std::ifstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(is_key_log_line(line)) << line;
  }
  // Each TLS 1.3 handshake has five secrets, written by each of its two ends.
  EXPECT_EQ(lines, std::size_t{threads * handshakes_each * 5 * 2});
}

TEST(tls, without_a_key_log_file_nothing_is_written_whatever_the_environment_says) {
  const auto& f = files();
  const scratch_directory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string named = directory.path + "/from-the-environment";
  // SSLKEYLOGFILE is the variable that many TLS programs take as the name of a key log. It points
  // into the empty scratch directory, so a library that followed it would leave a file there.
  ASSERT_EQ(::setenv("SSLKEYLOGFILE", named.c_str(), 1), 0);
  {
    const server_context server_ctx(server_with(f.server_cert, f.server_key));
    const client_context client_ctx(trusting(f.ca));
    (void)connect_to(server_ctx, client_ctx);
  }
  ::unsetenv("SSLKEYLOGFILE");
  // The contexts and the connection ended with the block above, so anything they might still have
  // written at their end would be there by now. Even an empty file would fail this.
  EXPECT_TRUE(std::filesystem::is_empty(directory.path));
}

TEST(tls, a_key_log_file_that_cannot_be_opened_fails_the_context_with_the_platforms_reason) {
  const auto& f = files();
  client_config client_side = trusting(f.ca);
  client_side.key_log_file = "/nonexistent/keys";
  server_config server_side = server_with(f.server_cert, f.server_key);
  server_side.key_log_file = "/nonexistent/keys";
  // Wrapping the two constructors lets one set of checks cover both kinds of context. Each context
  // is a local of its lambda and matters only for the error its constructor raises.
  const std::function<void()> makes[] = {[&] { client_context c(client_side); },
                                         [&] { server_context s(server_side); }};
  for (const auto& make : makes) {
    try {
      make();
      ADD_FAILURE() << "made";
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::context);
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(std::string(e.what()),
                "TLS context: cannot open the key log file \"/nonexistent/keys\": No such file "
                "or directory");
    }
  }
}

// ---- ALPN, SNI and contexts ----------------------------------------------------------

TEST(tls, alpn_agrees_on_the_servers_first_choice_that_the_client_offers_and_sni_names_the_host) {
  const auto& f = files();
  server_config server_side = server_with(f.server_cert, f.server_key);
  // The two ends list the same protocols in opposite order, so the result tells whose preference
  // counts: http/1.1 is first for the server and h2 for the client. With equal lists the test
  // could not tell them apart.
  server_side.alpn_protocols = {"http/1.1", "h2"};
  client_config client_side = trusting(f.ca);
  client_side.alpn_protocols = {"h2", "http/1.1"};
  const server_context server_ctx(server_side);
  const client_context client_ctx(client_side);
  tcp_ends ends;
  auto server = std::async(std::launch::async,
                           [&] { return tls_socket(server_ctx, std::move(ends.accepted), 10s); });
  tls_socket client(client_ctx, std::move(ends.connecting), "localhost", 10s);
  tls_socket server_end = server.get();
  EXPECT_EQ(client.alpn_protocol(), "http/1.1");
  EXPECT_EQ(server_end.alpn_protocol(), "http/1.1");
  EXPECT_EQ(server_end.server_name(), "localhost");
  EXPECT_EQ(client.peer_name(), "localhost");
  EXPECT_EQ(client.protocol_version(), "TLSv1.3");
}

TEST(tls, both_ends_name_the_same_cipher_a_new_session_and_whether_the_peer_verified) {
  const auto& f = files();
  // A socket without a connection answers these questions with empty or false values, so callers
  // may ask without checking first.
  const tls_socket empty;
  EXPECT_EQ(empty.cipher(), "");
  EXPECT_FALSE(empty.resumed());
  EXPECT_FALSE(empty.peer_verified());
  server_config mutual = server_with(f.server_cert, f.server_key);
  mutual.require_client_certificate = true;
  mutual.ca_files = {f.ca};
  client_config with_certificate = trusting(f.ca);
  with_certificate.certificate_chain_file = f.client_cert;
  with_certificate.private_key_file = f.client_key;
  client_config with_other_certificate = trusting(f.ca);
  with_other_certificate.certificate_chain_file = f.other_client_cert;
  with_other_certificate.private_key_file = f.other_client_key;
  const struct {
    const char* name;
    server_config server_side;
    client_config client_side;
    bool client_verified_by_server;
  } rows[] = {
      {"no client certificate", server_with(f.server_cert, f.server_key), trusting(f.ca), false},
      {"a client certificate required", mutual, with_certificate, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const server_context server_ctx(row.server_side);
    const client_context client_ctx(row.client_side);
    // Two connections of one pair of contexts: the second makes a new session too.
    for (int i = 0; i < 2; ++i) {
      tcp_ends ends;
      auto server = std::async(std::launch::async,
                               [&] { return tls_socket(server_ctx, std::move(ends.accepted), 10s); });
      const tls_socket client(client_ctx, std::move(ends.connecting), "localhost", 10s);
      const tls_socket server_end = server.get();
      EXPECT_EQ(client.protocol_version(), "TLSv1.3");
      EXPECT_TRUE(client.cipher().starts_with("TLS_")) << client.cipher();
      EXPECT_EQ(client.cipher(), server_end.cipher());
      // The client's context may keep sessions here, as in the default configuration, yet neither
      // the first nor the second connection is expected to be a resumed one.
      EXPECT_FALSE(client.resumed());
      EXPECT_FALSE(server_end.resumed());
      EXPECT_TRUE(client.peer_verified());
      // The two directions are separate. The client has verified the server in both rows, while
      // the server has verified a peer only where the client had to present a certificate.
      EXPECT_EQ(server_end.peer_verified(), row.client_verified_by_server);
    }
  }
}

TEST(tls, a_context_that_cannot_load_its_files_names_them) {
  const auto& f = files();
  // Returns the message, so that each expectation below is a single comparison. If no tls_error
  // comes, the placeholder text makes the comparison fail visibly.
  const auto context_error = [](const std::function<void()>& make) {
    try {
      make();
    } catch (const tls_error& e) {
      EXPECT_EQ(e.step(), tls_step::context);
      return std::string(e.what());
    }
    return std::string("(nothing raised)");
  };
  // The first 52 characters end just after the first letter of the file's name. The platform's or
  // OpenSSL's reason behind the name is therefore not part of the comparison.
  EXPECT_EQ(context_error([&] { client_context c(trusting("/nonexistent/ca.pem")); })
                .substr(0, 52),
            "TLS context: cannot load the CA file \"/nonexistent/c");
  EXPECT_EQ(context_error([&] { server_context s(server_config{}); }),
            "TLS context: a server needs a certificate chain and its private key");
  // Both files load on their own and fail only as a pair. The error names the key file, because
  // the key is checked against a certificate that is already loaded.
  EXPECT_EQ(context_error([&] { server_context s(server_with(f.server_cert, f.other_key)); }),
            "TLS context: cannot load the private key \"" + f.other_key +
                "\": key values mismatch");
  client_config bad_alpn = trusting(f.ca);
  // An empty name has 0 bytes, just under the smallest length allowed. ALPN sends the length in a
  // single byte, hence the upper end of 255.
  bad_alpn.alpn_protocols = {""};
  EXPECT_EQ(context_error([&] { client_context c(bad_alpn); }),
            "TLS context: an ALPN protocol name is 1..255 bytes");
}

TEST(tls, a_tls_socket_is_made_from_a_connected_socket_only) {
  const client_context context(trusting(files().ca));
  // A default owned_socket has no connection, and that is reported as connection_closed before any
  // TLS begins.
  EXPECT_THROW(tls_socket(context, owned_socket(), "localhost"), sockets::connection_closed);
  tcp_ends ends;
  // Here the socket is connected and only the name is at fault, so the error is a
  // constraint_error. An empty name does not mean a connection without a name check.
  EXPECT_THROW(tls_socket(context, std::move(ends.connecting), ""), sockets::constraint_error);
  auto pair = support::make_stream_pair(support::pair_kind::tls);
  // A TLS end cannot be given a new plain socket, since its TLS session belongs to the connection
  // it was made from.
  EXPECT_THROW(pair.client->socket(sockets::socket_domain::af_inet,
                                   sockets::socket_type::sock_stream),
               sockets::constraint_error);
}

}  // namespace
