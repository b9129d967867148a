// TLS sessions over real loopback connections: a client context's cache (a second
// connection resumes, per server name and port, one resumption per TLS 1.3 ticket, off and
// bounded), tls_session saved as bytes and offered again, the server's tickets and the
// close of a client that never reads, and resumption against openssl s_server and
// s_client, Python's ssl and nginx, over TLS 1.2 and 1.3.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sockets/connect_to.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/timeouts.h"
#include "sockets/tls.h"
#include "support/echo_programs.h"
#include "support/own_nginx.h"
#include "support/support.h"
#include "support/tls_material.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sockets::owned_socket;
using sockets::tls::client_config;
using sockets::tls::client_context;
using sockets::tls::server_config;
using sockets::tls::server_context;
using sockets::tls::tls_error;
using sockets::tls::tls_session;
using sockets::tls::tls_socket;
using sockets::tls::tls_step;

const support::tls_material& files() { return support::tls_files(); }

server_config server_side() {
  return server_config{.certificate_chain_file = files().server_cert,
                       .private_key_file = files().server_key};
}

client_config trusting_ca() { return client_config{.ca_files = {files().ca}}; }

// A listening socket of the library's on 127.0.0.1, at a port of the platform's choice;
// its accepts end at a deadline, so that a test whose client fails does not hang.
struct listener {
  listener() {
    socket.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    socket.bind(0, "127.0.0.1");
    socket.listen(16);
    port = sockets::naming::get_sock_port(socket);
    sockets::set_deadline(socket, 30s);
  }
  owned_socket accept() {
    owned_socket accepted;
    socket.accept_socket(accepted);
    return accepted;
  }
  owned_socket socket;
  int port = 0;
};

owned_socket connect_to(int port) { return sockets::connect_to("127.0.0.1", port, 10s); }

// A library server: each of count connections, on a thread of its own, reads one line and
// echoes it, then reads on until the client ends; resumed() of each, in the order of
// their accepts.
class echo_server {
public:
  echo_server(const server_context& context, int count)
      : resumed_(static_cast<std::size_t>(count)), thread_([this, &context, count] {
          std::vector<std::thread> connections;
          for (int i = 0; i < count; ++i) {
            owned_socket accepted;
            try {
              accepted = listening_.accept();
            } catch (const std::exception&) {
              break;  // the deadline of a test whose client failed
            }
            connections.emplace_back([this, &context, i, taken = std::move(accepted)]() mutable {
              try {
                tls_socket s(context, std::move(taken), 10s);
                sockets::set_receive_timeout(s, 10s);
                resumed_[static_cast<std::size_t>(i)] = s.resumed();
                sockets::put_line(s, sockets::get_line(s));
                for (;;) {
                  (void)sockets::get(s);
                }
              } catch (const std::exception&) {
                // the client's end, orderly or not
              }
            });
          }
          for (auto& connection : connections) {
            connection.join();
          }
        }) {}
  echo_server(const echo_server&) = delete;
  echo_server& operator=(const echo_server&) = delete;
  ~echo_server() { join(); }

  [[nodiscard]] int port() const noexcept { return listening_.port; }
  // Once the server's thread has ended.
  std::vector<bool> resumed() {
    join();
    return {resumed_.begin(), resumed_.end()};
  }

private:
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  listener listening_;
  std::vector<char> resumed_;  // one element for each connection's thread
  std::thread thread_;
};

// A client connection that sends a line and reads its echo (and so the tickets ahead of
// it); whether it resumed.
bool echoed_connection(const client_context& context, int port, std::string_view name = "localhost",
                       const tls_session& session = {}, tls_session* kept = nullptr) {
  tls_socket s(context, connect_to(port), name, session, 10s);
  sockets::set_receive_timeout(s, 10s);
  sockets::put_line(s, "hello");
  EXPECT_EQ(sockets::get_line(s), "hello");
  if (kept != nullptr) {
    *kept = s.session();
  }
  return s.resumed();
}

TEST(tls_sessions, a_second_connection_of_a_client_context_resumes_unless_it_keeps_none) {
  const struct {
    const char* name;
    client_config client_side;
    std::vector<bool> resumed;
  } rows[] = {
      {"the default cache", trusting_ca(), {false, true, true, true}},
      {"a cache of one session", [] { auto c = trusting_ca(); c.session_cache_size = 1; return c; }(),
       {false, true, true, true}},
      {"no cache", [] { auto c = trusting_ca(); c.keep_sessions = false; return c; }(),
       {false, false, false, false}},
      {"a cache of no session", [] { auto c = trusting_ca(); c.session_cache_size = 0; return c; }(),
       {false, false, false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const server_context server_ctx(server_side());
    const client_context client_ctx(row.client_side);
    echo_server server(server_ctx, 4);
    std::vector<bool> resumed;
    for (int i = 0; i < 4; ++i) {
      resumed.push_back(echoed_connection(client_ctx, server.port()));
    }
    EXPECT_EQ(resumed, row.resumed);
    EXPECT_EQ(server.resumed(), row.resumed);
  }
}

TEST(tls_sessions, are_kept_by_the_name_checked_and_the_port_and_each_ticket_resumes_once) {
  const server_context server_ctx(server_side());
  const client_context client_ctx(trusting_ca());
  echo_server first(server_ctx, 5);
  echo_server second(server_ctx, 1);
  EXPECT_FALSE(echoed_connection(client_ctx, first.port()));
  // The same server under another name, and another port of the same context: new
  // sessions, though the server would take the one kept.
  EXPECT_FALSE(echoed_connection(client_ctx, first.port(), "127.0.0.1"));
  EXPECT_FALSE(echoed_connection(client_ctx, second.port()));
  EXPECT_TRUE(echoed_connection(client_ctx, first.port(), "LocalHost"));
  // A connection that takes the one ticket kept and reads nothing leaves none behind it.
  {
    tls_socket silent(client_ctx, connect_to(first.port()), "localhost", 10s);
    EXPECT_TRUE(silent.resumed());
    sockets::put_line(silent, "hello");
    const tls_socket after(client_ctx, connect_to(first.port()), "localhost", 10s);
    EXPECT_FALSE(after.resumed());
  }
}

TEST(tls_sessions, a_session_saved_as_bytes_resumes_in_another_context_for_its_server_only) {
  const server_context server_ctx(server_side());
  client_config no_cache = trusting_ca();
  no_cache.keep_sessions = false;
  const client_context saving(no_cache);
  echo_server server(server_ctx, 3);
  tls_session kept;
  EXPECT_FALSE(echoed_connection(saving, server.port(), "localhost", {}, &kept));
  ASSERT_FALSE(kept.empty());
  const std::vector<sockets::stream_element> bytes = kept.to_bytes();
  ASSERT_FALSE(bytes.empty());
  const client_context restoring(no_cache);
  tls_session next;
  EXPECT_TRUE(echoed_connection(restoring, server.port(), "localhost",
                                tls_session::from_bytes(bytes), &next));
  // The connection that resumed has the fresh ticket to offer next.
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next.to_bytes(), bytes);
  EXPECT_TRUE(echoed_connection(restoring, server.port(), "localhost", next));

  // A session is not offered to a server of another name: the resumption would not verify it.
  try {
    const tls_socket wrong(restoring, connect_to(server.port()), "other.example", next, 10s);
    ADD_FAILURE() << "a session of localhost was offered to other.example";
  } catch (const sockets::constraint_error& e) {
    EXPECT_STREQ(e.what(), "the session was not made with a server of the name \"other.example\"");
  }
  EXPECT_TRUE(tls_session().to_bytes().empty());
  EXPECT_TRUE(tls_session::from_bytes({}).empty());
  const std::vector<sockets::stream_element> garbage(40, 0x30);
  try {
    (void)tls_session::from_bytes(garbage);
    ADD_FAILURE() << "bytes that are no session were read as one";
  } catch (const tls_error& e) {
    EXPECT_EQ(e.step(), tls_step::context);
    EXPECT_TRUE(std::string_view(e.what()).starts_with("TLS context: cannot read a session"))
        << e.what();
  }
  const tls_socket empty;
  EXPECT_TRUE(empty.session().empty());
}

TEST(tls_sessions, outlive_a_replaced_server_certificate_and_take_a_trailing_dot_as_the_name) {
  server_context server_ctx(server_side());
  const client_context client_ctx(trusting_ca());
  echo_server server(server_ctx, 3);
  EXPECT_FALSE(echoed_connection(client_ctx, server.port()));
  // The context's ticket keys and its session ids are not the certificate's.
  server_ctx.replace_certificate(files().renewed_chain, files().renewed_key);
  EXPECT_TRUE(echoed_connection(client_ctx, server.port()));
  EXPECT_TRUE(echoed_connection(client_ctx, server.port(), "localhost."));
  EXPECT_EQ(server.resumed(), std::vector<bool>({false, true, true}));
}

TEST(tls_sessions, a_second_connection_over_a_unix_domain_socket_resumes_too) {
  const server_context server_ctx(server_side());
  const client_context client_ctx(trusting_ca());
  std::vector<bool> resumed;
  for (int i = 0; i < 2; ++i) {
    owned_socket accepted;
    owned_socket connecting;
    accepted.socketpair(connecting, sockets::socket_domain::af_unix,
                        sockets::socket_type::sock_stream);
    support::peer_thread server([&] {
      try {
        tls_socket s(server_ctx, std::move(accepted), 10s);
        sockets::set_receive_timeout(s, 10s);
        sockets::put_line(s, sockets::get_line(s));
        (void)sockets::get(s);
      } catch (const std::exception&) {
      }
    });
    tls_socket s(client_ctx, std::move(connecting), "localhost", 10s);
    sockets::set_receive_timeout(s, 10s);
    sockets::put_line(s, "hello");
    EXPECT_EQ(sockets::get_line(s), "hello");
    resumed.push_back(s.resumed());
  }
  EXPECT_EQ(resumed, std::vector<bool>({false, true}));
}

TEST(tls_sessions, sixteen_threads_on_one_context_resume_from_one_cache) {
  const server_context server_ctx(server_side());
  const client_context client_ctx(trusting_ca());
  constexpr int threads = 16;
  constexpr int rounds = 4;
  echo_server server(server_ctx, threads * rounds);
  std::atomic<int> resumed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        try {
          if (echoed_connection(client_ctx, server.port())) {
            ++resumed;
          }
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(failed.load(), 0);
  // Each thread's connections after its first find a ticket at least of its own.
  EXPECT_GE(resumed.load(), threads * (rounds - 1));
}

// A raw OpenSSL client of TLS 1.3 that connects, sends a line, sends close_notify or not,
// and closes without reading anything.
void raw_client_that_never_reads(int fd, bool close_notify) {
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_file(native, files().ca.c_str());
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(native);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1) {
    (void)SSL_write(ssl, "hello\n", 6);
    if (close_notify) {
      (void)SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(native);
  ERR_clear_error();
  ::close(fd);
}

// Whether fd has bytes to read within 10 s.
bool readable(int fd) {
  pollfd waited{fd, POLLIN, 0};
  return ::poll(&waited, 1, 10000) == 1;
}

TEST(tls_sessions, the_server_end_of_a_client_that_never_reads_sees_an_orderly_end_not_a_reset) {
  const server_context server_ctx(server_side());
  const client_context client_ctx(trusting_ca());
  enum class client_kind : std::uint8_t { raw_with_close_notify, raw_without, library, library_after_ticket };
  const struct {
    const char* name;
    client_kind kind;
    bool truncated;  // the client sends no close_notify
  } rows[] = {
      {"raw OpenSSL, close_notify", client_kind::raw_with_close_notify, false},
      {"raw OpenSSL, no close_notify", client_kind::raw_without, true},
      {"the library, closed at once", client_kind::library, false},
      {"the library, closed once the server waited for more", client_kind::library_after_ticket,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    listener listening;
    std::promise<void> client_closed;
    std::promise<void> line_read;
    std::string line;
    std::string end;
    int end_code = 0;
    support::peer_thread server([&] {
      try {
        tls_socket s(server_ctx, listening.accept(), 10s);
        sockets::set_receive_timeout(s, 10s);
        if (row.kind != client_kind::library_after_ticket) {
          // The client has sent, closed and gone before the server reads on.
          client_closed.get_future().wait();
        }
        line = sockets::get_line(s);
        line_read.set_value();
        (void)sockets::get(s);
        end = "a byte after the line";
      } catch (const sockets::connection_closed&) {
        end = "connection_closed";
      } catch (const tls_error& e) {
        end = e.what();
        end_code = e.code().value();
      } catch (const std::exception& e) {
        end = std::string("(another error: ") + e.what() + ")";
      }
    });
    if (row.kind == client_kind::raw_with_close_notify || row.kind == client_kind::raw_without) {
      const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(listening.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      raw_client_that_never_reads(raw, row.kind == client_kind::raw_with_close_notify);
    } else {
      tls_socket client(client_ctx, connect_to(listening.port), "localhost", 10s);
      sockets::put_line(client, "hello");
      if (row.kind == client_kind::library_after_ticket) {
        // The server has read the line and waits for more: its ticket comes, and the
        // client's shutdown reads it before its close_notify.
        line_read.get_future().wait();
        EXPECT_TRUE(readable(client.fd));
      }
    }
    client_closed.set_value();
    server.join();
    EXPECT_EQ(line, "hello");
    if (row.truncated) {
      EXPECT_EQ(end, "TLS receive: the peer closed the connection without close_notify "
                     "(unexpected eof while reading)");
    } else {
      EXPECT_EQ(end, "connection_closed");
    }
    EXPECT_NE(end_code, ECONNRESET);
    if (row.kind == client_kind::library_after_ticket) {
      // The ticket that the client's shutdown read was kept.
      support::peer_thread again_server([&] {
        try {
          const tls_socket s(server_ctx, listening.accept(), 10s);
        } catch (const std::exception&) {
        }
      });
      const tls_socket again(client_ctx, connect_to(listening.port), "localhost", 10s);
      EXPECT_TRUE(again.resumed());
    }
  }
}

// ---- Against other implementations --------------------------------------------------

constexpr const char* openssl_binary = "/usr/bin/openssl";
constexpr const char* python_binary = "/usr/bin/python3";

// openssl s_server on 127.0.0.1 at a port it picks, answering each of count connections
// with its status page (-www), then ending; its port, or 0 when it did not start.
struct s_server {
  s_server(const std::vector<std::string>& extra, int count) {
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert",
                                     files().server_cert, "-key", files().server_key, "-www",
                                     "-naccept", std::to_string(count)};
    args.insert(args.end(), extra.begin(), extra.end());
    program = std::make_unique<support::background_program>(openssl_binary, args);
    if (program->wait_for_output("ACCEPT ") && program->wait_for_output("\n", 2)) {
      const std::string out = program->out();
      const auto colon = out.find(':', out.find("ACCEPT "));
      if (colon != std::string::npos) {
        port = std::stoi(out.substr(colon + 1));
      }
    }
  }
  std::unique_ptr<support::background_program> program;
  int port = 0;
};

// A GET of s_server's status page: whether the connection resumed, and whether the page
// says "Reused" too.
std::pair<bool, bool> status_page(const client_context& context, int port) {
  tls_socket s(context, connect_to(port), "localhost", 10s);
  sockets::set_receive_timeout(s, 10s);
  sockets::put(s, "GET / HTTP/1.0\r\n\r\n");
  std::string page;
  try {
    for (;;) {
      page += sockets::get(s);
    }
  } catch (const sockets::connection_closed&) {
  }
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page;
  return {s.resumed(), page.find("\nReused, ") != std::string::npos};
}

TEST(tls_sessions, the_librarys_client_resumes_with_openssl_s_server_over_tls_1_2_and_1_3) {
  if (!fs::exists(openssl_binary)) {
    GTEST_SKIP() << openssl_binary << " is not there (Debian package openssl)";
  }
  const struct {
    const char* name;
    std::vector<std::string> options;
  } rows[] = {{"TLS 1.3", {"-tls1_3"}}, {"TLS 1.2, tickets", {"-tls1_2"}},
              {"TLS 1.2, session ids", {"-tls1_2", "-no_ticket"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    s_server server(row.options, 3);
    ASSERT_NE(server.port, 0) << server.program->err();
    const client_context context(trusting_ca());
    EXPECT_EQ(status_page(context, server.port), std::pair(false, false));
    EXPECT_EQ(status_page(context, server.port), std::pair(true, true));
    EXPECT_EQ(status_page(context, server.port), std::pair(true, true));
  }
}

TEST(tls_sessions, openssl_s_client_resumes_with_echoserve_over_tls_1_2_and_1_3) {
  if (!fs::exists(openssl_binary)) {
    GTEST_SKIP() << openssl_binary << " is not there (Debian package openssl)";
  }
  const std::string echoserve = support::program_path("echoserve");
  if (!fs::exists(echoserve)) {
    GTEST_SKIP() << "echoserve is not built";
  }
  std::string directory = (fs::temp_directory_path() / "tls-sessions-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const std::string session_file = directory + "/session.pem";
  struct removed {
    std::string path;
    ~removed() { fs::remove_all(path); }
  } const cleanup{directory};
  const struct {
    const char* name;
    const char* version;
  } rows[] = {{"TLS 1.3", "-tls1_3"}, {"TLS 1.2", "-tls1_2"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    support::echoserve_process server(echoserve, {}, {"--tls-cert", files().server_cert,
                                                      "--tls-key", files().server_key});
    fs::remove(session_file);
    for (const char* sessions : {"-sess_out", "-sess_in"}) {
      SCOPED_TRACE(sessions);
      support::program_options options;
      options.typed_input = true;
      support::background_program client(
          openssl_binary,
          {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-servername",
           "localhost", "-CAfile", files().ca, "-verify_return_error", row.version, sessions,
           session_file},
          options);
      if (std::string_view(sessions) == "-sess_out") {
        // s_client writes the file as a session comes: with the TLS 1.2 handshake, or with
        // the ticket that echoserve sends as it waits for the client's first string.
        // (s_client's own report of it may sit in its output buffer until it ends.)
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!(fs::exists(session_file) && fs::file_size(session_file) > 0) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(session_file)) << client.out() << client.err();
      }
      client.end_input();
      ASSERT_TRUE(client.wait_for_exit());
      const std::string out = client.out();
      const bool reused = out.find("\nReused, ") != std::string::npos;
      EXPECT_EQ(reused, std::string_view(sessions) == "-sess_in") << out;
    }
  }
}

// What a GET of / from an HTTP server over TLS brought: its status line, and whether the
// connection resumed.
std::pair<std::string, bool> https_get(const client_context& context, int port) {
  tls_socket s(context, connect_to(port), "localhost", 10s);
  sockets::set_receive_timeout(s, 10s);
  sockets::put(s, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  return {sockets::get_line(s), s.resumed()};
}

TEST(tls_sessions, the_librarys_client_resumes_with_nginx_and_its_session_tickets) {
  if (!fs::exists(support::nginx_binary)) {
    GTEST_SKIP() << support::nginx_binary << " is not there (Debian package nginx)";
  }
  for (const char* protocols : {"TLSv1.3", "TLSv1.2"}) {
    SCOPED_TRACE(protocols);
    support::own_nginx nginx({{"index.html", "hello\n"}, {"not_found.html", "none\n"}},
                             {files().server_cert, files().server_key, protocols});
    const client_context context(trusting_ca());
    EXPECT_EQ(https_get(context, nginx.port()), std::pair(std::string("HTTP/1.1 200 OK"), false));
    EXPECT_EQ(https_get(context, nginx.port()), std::pair(std::string("HTTP/1.1 200 OK"), true));
    EXPECT_EQ(https_get(context, nginx.port()), std::pair(std::string("HTTP/1.1 200 OK"), true));
  }
}

// Python's ssl as a client of the library's server: two connections, the second offering
// the first's session (ssl.SSLSession); a line each on standard output, "new" or "reused".
constexpr const char* python_client = R"(
import socket, ssl, sys
port, ca, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=ca)
if version == "1.2":
    context.maximum_version = ssl.TLSVersion.TLSv1_2
session = None
for _ in range(2):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            tls.sendall(b"hello\n")
            echoed = b""
            while not echoed.endswith(b"\n"):
                piece = tls.recv(100)
                if not piece:
                    break
                echoed += piece
            print("reused" if tls.session_reused else "new", echoed.rstrip() == b"hello", flush=True)
            session = tls.session
)";

// Python's ssl as a server for the library's client: count connections, each echoing a
// line; its port first, then "new" or "reused" for each.
constexpr const char* python_server = R"(
import socket, ssl, sys
cert, key, version, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
if version == "1.2":
    context.maximum_version = ssl.TLSVersion.TLSv1_2
listening = socket.create_server(("127.0.0.1", 0))
listening.settimeout(20)
print(listening.getsockname()[1], flush=True)
for _ in range(count):
    raw, _ = listening.accept()
    raw.settimeout(10)
    with context.wrap_socket(raw, server_side=True) as tls:
        tls.sendall(tls.recv(100))
        print("reused" if tls.session_reused else "new", flush=True)
        try:
            while tls.recv(100):
                pass
        except (ssl.SSLError, OSError):
            pass
)";

TEST(tls_sessions, resume_with_pythons_ssl_on_either_side_over_tls_1_2_and_1_3) {
  if (!fs::exists(python_binary)) {
    GTEST_SKIP() << python_binary << " is not there (Debian package python3)";
  }
  for (const char* version : {"1.3", "1.2"}) {
    SCOPED_TRACE(std::string("TLS ") + version);
    {
      SCOPED_TRACE("Python's client, the library's server");
      const server_context server_ctx(server_side());
      echo_server server(server_ctx, 2);
      const auto got = support::run_program(
          python_binary, {"-c", python_client, std::to_string(server.port()), files().ca, version});
      EXPECT_EQ(got.out, "new True\nreused True\n") << got.err;
      EXPECT_EQ(server.resumed(), std::vector<bool>({false, true}));
    }
    {
      SCOPED_TRACE("the library's client, Python's server");
      support::background_program server(
          python_binary,
          {"-c", python_server, files().server_cert, files().server_key, version, "3"});
      ASSERT_TRUE(server.wait_for_output("\n")) << server.err();
      const int port = std::stoi(server.out());
      const client_context context(trusting_ca());
      EXPECT_FALSE(echoed_connection(context, port));
      EXPECT_TRUE(echoed_connection(context, port));
      EXPECT_TRUE(echoed_connection(context, port));
      ASSERT_TRUE(server.wait_for_exit()) << server.err();
      EXPECT_EQ(server.out(), std::to_string(port) + "\nnew\nreused\nreused\n") << server.err();
    }
  }
}

}  // namespace
