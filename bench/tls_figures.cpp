// TLS figures: bulk transfer, handshakes and buffered lines through a tls_socket, each
// beside the same work written with raw OpenSSL (SSL_read/SSL_write over a blocking
// loopback pair, the same protocol version and cipher), and standalone Asio's
// ssl::stream for the bulk figure when that peer is built. The certificate is made at
// start with the openssl command, into a temporary directory removed at exit.
#include "connections.h"
#include "figures.h"

#include "sockets/deadlines.h"
#include "sockets/owned.h"
#include "sockets/tls.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef SOCKETS_BENCH_ASIO
#include <asio.hpp>
#include <asio/ssl.hpp>
#endif
#ifdef SOCKETS_BENCH_POCO
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#endif

namespace bench {
namespace {

using sockets::shutdown_type;
using sockets::stream_element;
using sockets::tls::tls_socket;

// A self-signed P-256 certificate for localhost, and its key: the server's chain and the
// client's only trusted CA.
struct certificate {
  certificate() {
    // mkdtemp writes the directory's final name over the six X's in place, so this must be a
    // writable array and not a pointer to a literal.
    char name[] = "/tmp/sockets-bench-tls-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    directory = name;
    cert = directory + "/cert.pem";
    key = directory + "/key.pem";
    // -nodes leaves the key without a passphrase, so the contexts can load it with no prompt. The
    // subjectAltName carries the name that the clients check. Both output streams are discarded,
    // which keeps openssl's chatter out of the table that main prints on standard output.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + key +
        " -out " + cert + " >/dev/null 2>&1";
    // A missing openssl and a failing one both end here, since the shell reports either as a
    // nonzero status. The exception leaves tls_figures, and main counts the group as failed and
    // goes on to the echoserve figures.
    if (std::system(command.c_str()) != 0) {  // NOLINT(cert-env33-c): the bench's own command
      throw std::runtime_error("openssl could not make the certificate");
    }
  }
  // The destructor removes the directory, so a copy that ended early would delete files that the
  // original still names.
  certificate(const certificate&) = delete;
  certificate& operator=(const certificate&) = delete;
  ~certificate() {
    // With an error_code, remove_all reports a file system failure there and does not throw it out
    // of the destructor, which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  std::string directory, cert, key;
};

// The certificate is made at the first call, so a run whose filters leave out the TLS figures does
// not start openssl. Two threads that arrive together get one object, as the language makes the
// second wait. If the constructor throws, the static stays unmade and the next call tries again.
const certificate& files() {
  static const certificate made;
  return made;
}

// ---- The library's ends ----------------------------------------------------------------

const sockets::tls::client_context& library_client() {
  // files() is called inside the initializer, so the certificate is complete before this context
  // is and is destroyed after it. One context serves every pair and every resuming client, which
  // is why a session kept from one connection can be offered on a later one.
  static const sockets::tls::client_context context(
      sockets::tls::client_config{.ca_files = {files().cert}});
  return context;
}

// A client that keeps no sessions, for the figures of full handshakes.
const sockets::tls::client_context& library_client_without_sessions() {
  static const sockets::tls::client_context context(
      sockets::tls::client_config{.ca_files = {files().cert}, .keep_sessions = false});
  return context;
}

const sockets::tls::server_context& library_server() {
  static const sockets::tls::server_context context(sockets::tls::server_config{
      .certificate_chain_file = files().cert, .private_key_file = files().key});
  return context;
}

// A connected pair of library ends. A TLS handshake needs both sides to answer each other, so the
// server's end is built on a second thread while this one builds the client's. Building them one
// after the other on one thread would leave the first waiting for a peer that does not exist yet.
struct library_tls_pair {
  library_tls_pair() {
    sockets::owned_socket accepted;
    sockets::owned_socket connecting;
    accepted.socketpair(connecting, sockets::socket_domain::af_inet,
                        sockets::socket_type::sock_stream);
    // The task moves from accepted by reference. A future from std::async waits in its destructor,
    // and this one is declared after accepted, so the socket is still there for the task even if
    // the client's constructor throws.
    auto server_end = std::async(std::launch::async, [&] {
      return std::make_unique<tls_socket>(library_server(), std::move(accepted));
    });
    client = std::make_unique<tls_socket>(library_client(), std::move(connecting), "localhost");
    // get() also rethrows here whatever stopped the server's side, so a pair that is fully
    // constructed has both pointers set.
    server = server_end.get();
  }
  std::unique_ptr<tls_socket> client;
  std::unique_ptr<tls_socket> server;
};

// ---- Raw OpenSSL -----------------------------------------------------------------------

// Contexts as a careful raw user makes them: the same trust, verification and version
// floor as the library's, and the server's one TLS 1.3 ticket for each connection (sent by
// OpenSSL right after the handshake, as a raw server does).
SSL_CTX* raw_client_context() {
  static SSL_CTX* const context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // SSL_VERIFY_PEER makes SSL_connect fail when the chain or the host name does not match. With
    // verification off, the handshake would complete in spite of a mismatch, and the name given to
    // SSL_set1_host would decide nothing.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_file(c, files().cert.c_str());
    return c;
  }();
  return context;
}

SSL_CTX* raw_server_context() {
  // The context is made once and shared by all raw server connections. That matters for resumption
  // as well as for cost: the keys that protect session tickets belong to the SSL_CTX, so a new
  // context for each connection could not open a ticket issued by the one before.
  static SSL_CTX* const context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(c, files().cert.c_str());
    SSL_CTX_use_PrivateKey_file(c, files().key.c_str(), SSL_FILETYPE_PEM);
    // OpenSSL sends two tickets after a full TLS 1.3 handshake unless told otherwise, and the
    // extra one would add work to each raw connection.
    SSL_CTX_set_num_tickets(c, 1);
    return c;
  }();
  return context;
}

// One end of a raw OpenSSL connection over a blocking handle, both freed at its end.
class raw_tls {
public:
  // Takes ownership of fd. SSL_set_fd wraps the descriptor without taking it over, so SSL_free
  // leaves it open and the class has to close it itself.
  raw_tls(SSL_CTX* context, int fd) : ssl_(SSL_new(context)), fd_(fd) {
    SSL_set_fd(ssl_, fd);
  }
  // SSL_free sends nothing to the peer. Code that wants the other end to see a close_notify must
  // call SSL_shutdown before the object goes; otherwise the peer just sees the connection end.
  ~raw_tls() {
    SSL_free(ssl_);
    close();
  }
  raw_tls(const raw_tls&) = delete;
  raw_tls& operator=(const raw_tls&) = delete;
  [[nodiscard]] SSL* get() const noexcept { return ssl_; }
  // May be called more than once. The measuring ends call it early to stop their peer, and the
  // destructor calls it again; setting fd_ to -1 makes that second call do nothing. Without it,
  // the second close could hit a descriptor that the kernel has since given to something else.
  void close() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  SSL* ssl_;
  int fd_;
};

// The raw counterpart of library_tls_pair: each descriptor goes straight into a raw_tls that owns
// it, and the two halves of the handshake run on two threads because each blocks for the other.
struct raw_tls_pair {
  raw_tls_pair() {
    const auto [client_fd, server_fd] = raw_pair();
    client = std::make_unique<raw_tls>(raw_client_context(), client_fd);
    server = std::make_unique<raw_tls>(raw_server_context(), server_fd);
    // Two separate settings, both needed before SSL_connect: SSL_set1_host gives the name that the
    // certificate must carry, and SSL_set_tlsext_host_name sends the name to the server. Neither
    // call does the other's work.
    SSL_set1_host(client->get(), "localhost");
    SSL_set_tlsext_host_name(client->get(), "localhost");
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server->get()); });
    // When SSL_connect fails, the || skips accepted.get(). The future's destructor still waits for
    // SSL_accept to return, and it runs before the members are destroyed, so the other thread does
    // not use a freed SSL.
    if (SSL_connect(client->get()) != 1 || accepted.get() != 1) {
      throw std::runtime_error("raw OpenSSL handshake failed");
    }
  }
  std::unique_ptr<raw_tls> client;
  std::unique_ptr<raw_tls> server;
};

// ---- Bulk ------------------------------------------------------------------------------

double bulk_library(placement where, const budget& b) {
  library_tls_pair pair;
  // Holds the sender back until the receiver is about to read the clock. Blocks sent earlier would
  // already lie in the kernel's buffers when timing starts and would raise the rate.
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<stream_element> block(bulk_block, 'x');
        go.wait();
        try {
          for (;;) {
            pair.client->send(block);
          }
        } catch (const sockets::error&) {
          // the receiver has closed its end
        }
      },
      [&] {
        // The qualified name picks the shutdown of the socket underneath, so the connection is cut
        // below TLS. This is what ends the sender, whose loop has no count or time limit of its
        // own. The object and its descriptor stay valid until pair goes at the end of the
        // function.
        const scope_exit close([&] { pair.server->socket_fd::shutdown(shutdown_type::both); });
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        // The limit is tested before each receive, so the last one may carry the total past
        // b.count. The rate is still right, because it divides the bytes that really arrived by
        // the time they took.
        while (bytes < b.count && !end.passed()) {
          bytes += sockets::receive(*pair.server, bulk_block).length();
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

double bulk_raw(placement where, const budget& b) {
  raw_tls_pair pair;
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(bulk_block, 'x');
        go.wait();
        // On a blocking socket and in OpenSSL's default mode, SSL_write returns a positive number
        // only once the whole block is written, so there is no partial count to handle. The loop
        // ends when the receiver has closed. It relies on main ignoring SIGPIPE: otherwise a write
        // to the closed connection would kill the process and not return an error.
        while (SSL_write(pair.client->get(), block.data(), static_cast<int>(block.size())) > 0) {
        }
      },
      [&] {
        const scope_exit close([&] { pair.server->close(); });
        std::vector<char> area(bulk_block);
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (bytes < b.count && !end.passed()) {
          // One SSL_read hands over data from one TLS record at the most, and a record holds up to
          // 16,384 bytes. A 64 KiB block therefore takes at least four passes, although area has
          // room for all of it.
          const int got = SSL_read(pair.server->get(), area.data(), static_cast<int>(area.size()));
          if (got <= 0) {
            break;
          }
          bytes += got;
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

// ---- Round trip: 1 byte each way through TLS, TCP_NODELAY; round trips per second ---------

// How both ends of the library's pair wait: the platform's policy (no deadline), or the
// library's wait, under a deadline an hour away or made wakeable.
enum class tls_waits : std::uint8_t { platform, far_deadline, wakeable };

// One function measures all three ways of waiting, so rows that compare them differ in nothing
// else. For platform neither branch below is taken and the sockets keep their defaults. Both ends
// get the same setting, before either thread starts to use them.
double round_trip_library(placement where, const budget& b, tls_waits how) {
  library_tls_pair pair;
  for (tls_socket* end : {pair.client.get(), pair.server.get()}) {
    set_nodelay(end->get_fd());
    if (how == tls_waits::far_deadline) {
      sockets::set_deadline(*end, std::chrono::hours(1));
    } else if (how == tls_waits::wakeable) {
      sockets::set_wakeable(*end, true);
    }
  }
  return run_two(
      where,
      [&] {
        try {
          std::array<stream_element, 1> byte{};
          // The server only echoes, so one byte is under way at a time and the client sets the
          // pace. That is why no latch is needed here, unlike in the bulk figures: nothing moves
          // until the client, its clock already started, sends the first byte.
          for (;;) {
            sockets::receive(*pair.server, std::span(byte));
            pair.server->send(byte);
          }
        } catch (const sockets::error&) {
          // the client has closed its end
        }
      },
      [&] {
        // Here the client measures, so it is the client that cuts the connection. The server is
        // then blocked in its receive, and the error raised there takes it out of its endless
        // loop.
        const scope_exit close([&] { pair.client->socket_fd::shutdown(shutdown_type::both); });
        std::array<stream_element, 1> byte = {'x'};
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          pair.client->send(byte);
          sockets::receive(*pair.client, std::span(byte));
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

double round_trip_raw(placement where, const budget& b) {
  raw_tls_pair pair;
  set_nodelay(SSL_get_fd(pair.client->get()));
  set_nodelay(SSL_get_fd(pair.server->get()));
  return run_two(
      where,
      [&] {
        char byte = 0;
        // The && order makes the echo: a byte is written back only after one was read. When the
        // client closes, SSL_read returns something other than 1 and the loop ends without a
        // write.
        while (SSL_read(pair.server->get(), &byte, 1) == 1 &&
               SSL_write(pair.server->get(), &byte, 1) == 1) {
        }
      },
      [&] {
        const scope_exit close([&] { pair.client->close(); });
        char byte = 'x';
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          // A trip that breaks off halfway is not counted; the rate then covers the completed
          // trips only.
          if (SSL_write(pair.client->get(), &byte, 1) != 1 ||
              SSL_read(pair.client->get(), &byte, 1) != 1) {
            break;
          }
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

#ifdef SOCKETS_BENCH_ASIO
// asio::ssl::stream over a connection made with an acceptor, as its users write it.
double bulk_asio(placement where, const budget& b) {
  using asio::ip::tcp;
  // Needed to construct the sockets, but its run() is not called, since every operation below is
  // synchronous. It is declared first so that it outlives the acceptor and both streams.
  asio::io_context io;
  asio::ssl::context client_context(asio::ssl::context::tls_client);
  client_context.load_verify_file(files().cert);
  client_context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  server_context.use_certificate_chain_file(files().cert);
  server_context.use_private_key_file(files().key, asio::ssl::context::pem);
  // With 0 the server sends no session ticket after the handshake. The client only writes in this
  // figure, so a ticket would stay unread in its socket.
  SSL_CTX_set_num_tickets(server_context.native_handle(), 0);
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ssl::stream<tcp::socket> client(io, client_context);
  asio::ssl::stream<tcp::socket> server(io, server_context);
  // Connecting before accepting works on a single thread because the acceptor is already
  // listening: the kernel completes the connection and queues it until accept takes it. Port 0
  // above lets the kernel choose a free port, which local_endpoint() reports.
  client.lowest_layer().connect(acceptor.local_endpoint());
  acceptor.accept(server.lowest_layer());
  // Asio has no call for SNI or the name check: its users reach for OpenSSL's.
  SSL_set_tlsext_host_name(client.native_handle(), "localhost");
  client.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // The handshake, unlike the connection, needs both sides running at once, hence the second
  // thread. A failure on the server's side is thrown from accepted.get().
  auto accepted = std::async(std::launch::async,
                             [&] { server.handshake(asio::ssl::stream_base::server); });
  client.handshake(asio::ssl::stream_base::client);
  accepted.get();
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(bulk_block, 'x');
        go.wait();
        asio::error_code error;
        // The overload that takes an error code does not throw, so the receiver's close shows up
        // as a set error and ends the loop in the ordinary way.
        while (!error) {
          asio::write(client, asio::buffer(block), error);
        }
      },
      [&] {
        const scope_exit close([&] {
          asio::error_code ignored;
          server.lowest_layer().close(ignored);
        });
        std::vector<char> area(bulk_block);
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        asio::error_code error;
        while (bytes < b.count && !end.passed() && !error) {
          bytes += static_cast<std::int64_t>(server.read_some(asio::buffer(area), error));
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}
#endif

#ifdef SOCKETS_BENCH_POCO
// POCO's SecureStreamSocket with contexts as its users make them: the client verifies the
// server against the same certificate, for the name localhost.
double bulk_poco(placement where, const budget& b) {
  using Poco::Net::Context;
  // A static initialized by a lambda runs the process-wide setup once, however many repetitions
  // call this function.
  static const bool initialized = [] {
    Poco::Net::initializeSSL();
    // A certificate that does not verify is refused (POCO's default asks on the console).
    Poco::Net::SSLManager::instance().initializeClient(
        nullptr, new Poco::Net::RejectCertificateHandler(false), nullptr);
    return true;
  }();
  (void)initialized;
  const Context::Ptr server_context = new Context(Context::TLS_SERVER_USE, files().key,
                                                  files().cert, "", Context::VERIFY_NONE);
  SSL_CTX_set_num_tickets(server_context->sslContext(), 0);
  const Context::Ptr client_context =
      new Context(Context::TLS_CLIENT_USE, "", "", files().cert, Context::VERIFY_RELAXED);
  Poco::Net::SecureServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 16,
                                         server_context);
  // Accepting and the server's half of the handshake both wait for the client, so they run beside
  // it. The listener exists before the task starts, so the client below can already ask it for the
  // port that the kernel chose.
  auto accepted = std::async(std::launch::async, [&] {
    Poco::Net::SecureStreamSocket server(listener.acceptConnection());
    server.completeHandshake();
    return server;
  });
  Poco::Net::SecureStreamSocket client(
      Poco::Net::SocketAddress("127.0.0.1", listener.address().port()), "localhost",
      client_context);
  client.completeHandshake();
  Poco::Net::SecureStreamSocket server = accepted.get();
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(bulk_block, 'x');
        go.wait();
        try {
          for (;;) {
            int sent = 0;
            // sendBytes may take less than it is given, so the rest is offered again from the new
            // offset. If 16,384 of 65,536 bytes were taken, the next call would start at 16,384
            // with 49,152 left. The return below leaves the whole sender, not just this inner
            // loop.
            while (sent < static_cast<int>(block.size())) {
              const int n = client.sendBytes(block.data() + sent, static_cast<int>(block.size()) - sent);
              if (n <= 0) {
                return;
              }
              sent += n;
            }
          }
        } catch (const Poco::Exception&) {
        }
      },
      [&] {
        const scope_exit close([&] { ::close(server.impl()->sockfd()); });
        std::vector<char> area(bulk_block);
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (bytes < b.count && !end.passed()) {
          const int got = server.receiveBytes(area.data(), static_cast<int>(area.size()));
          if (got <= 0) {
            break;
          }
          bytes += got;
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}
#endif

// ---- Handshakes: a full handshake (no resumption) per connection ------------------------

// The server side of a handshake figure: accepts connections on listener and serves each
// with serve until stop is set (checked between accepts, every 50 ms at least).
void serve_handshakes(const raw_listener& listener, const std::atomic<bool>& stop,
                      const std::function<void(int)>& serve) {
  // Connections are served one at a time on this thread; a client that arrives meanwhile waits in
  // the listen queue. A negative descriptor means that this wait brought no connection, and the
  // loop then looks at stop again. serve becomes responsible for closing the descriptor it is
  // given.
  while (!stop) {
    const int fd = listener.accept(50ms);
    if (fd >= 0) {
      serve(fd);
    }
  }
}

double handshakes_library(placement where, const budget& b) {
  raw_listener listener;
  std::atomic<bool> stop{false};
  return run_two(
      where,
      [&] {
        serve_handshakes(listener, stop, [](int fd) {
          sockets::owned_socket accepted;
          // Storing the accepted descriptor in the base's field hands it to the library's socket;
          // nothing else in this function closes it.
          static_cast<sockets::socket_fd&>(accepted).fd = fd;
          // A connection that fails is dropped here and the server goes on to the next one.
          // Letting the error out would end the serving loop while the client still connects.
          try {
            tls_socket server(library_server(), std::move(accepted));
            (void)sockets::get(server);  // until the client's close_notify
          } catch (const sockets::error&) {
          }
        });
      },
      [&] {
        // Runs on every way out of this function, including an exception from a failed handshake;
        // otherwise the serving loop would go on forever. The rate has been computed by then, so
        // the server's last wait of up to 50 ms is not part of it.
        const scope_exit end_server([&] { stop = true; });
        deadline end(b.time, 1);
        std::int64_t count = 0;
        const auto start = clock_type::now();
        // Connecting, the handshake and the closing at the end of each pass all lie inside the
        // timed loop, so the figure is the rate of whole connections, not of the cryptography
        // alone.
        while (count < b.count && !end.passed()) {
          sockets::owned_socket connecting;
          static_cast<sockets::socket_fd&>(connecting).fd = raw_connect(listener.port());
          tls_socket client(library_client_without_sessions(), std::move(connecting), "localhost");
          ++count;
        }
        return static_cast<double>(count) / seconds_since(start);
      });
}

double handshakes_raw(placement where, const budget& b) {
  raw_listener listener;
  std::atomic<bool> stop{false};
  return run_two(
      where,
      [&] {
        serve_handshakes(listener, stop, [](int fd) {
          raw_tls server(raw_server_context(), fd);
          if (SSL_accept(server.get()) == 1) {
            char byte = 0;
            (void)SSL_read(server.get(), &byte, 1);  // until the client's close_notify
          }
        });
      },
      [&] {
        const scope_exit end_server([&] { stop = true; });
        deadline end(b.time, 1);
        std::int64_t count = 0;
        const auto start = clock_type::now();
        while (count < b.count && !end.passed()) {
          // This context is also used by the resuming figure, yet the handshake here is full: an
          // OpenSSL client offers an old session only when SSL_set_session hands it one, and this
          // loop does not.
          raw_tls client(raw_client_context(), raw_connect(listener.port()));
          SSL_set1_host(client.get(), "localhost");
          SSL_set_tlsext_host_name(client.get(), "localhost");
          if (SSL_connect(client.get()) != 1) {
            throw std::runtime_error("raw OpenSSL handshake failed");
          }
          // Sends close_notify and does not wait for the server's own. It lets the server's
          // pending SSL_read return, so that it can finish with this connection and accept the
          // next.
          SSL_shutdown(client.get());
          ++count;
        }
        return static_cast<double>(count) / seconds_since(start);
      });
}

// ---- Resumed handshakes: each connection offers the session of the one before -----------

// Each connection of these figures: a handshake, the server's one byte read (its fresh
// ticket comes ahead of it, so that the client has the session for the next one), the
// client's end closed with close_notify. The library's client resumes through its
// context's cache (or, for the full row beside it, keeps no sessions); the raw one offers
// the session it took from the connection before. TCP_NODELAY on both ends: the ticket and
// the byte are two small writes, and Nagle would hold the byte for the ticket's ACK.
double resumptions_library(placement where, const budget& b, bool resume) {
  raw_listener listener;
  std::atomic<bool> stop{false};
  const sockets::tls::client_context& context =
      resume ? library_client() : library_client_without_sessions();
  return run_two(
      where,
      [&] {
        serve_handshakes(listener, stop, [](int fd) {
          set_nodelay(fd);
          sockets::owned_socket accepted;
          static_cast<sockets::socket_fd&>(accepted).fd = fd;
          try {
            tls_socket server(library_server(), std::move(accepted));
            const stream_element byte = 'x';
            server.send({&byte, 1});
            (void)sockets::get(server);  // until the client's close_notify
          } catch (const sockets::error&) {
          }
        });
      },
      [&] {
        const scope_exit end_server([&] { stop = true; });
        deadline end(b.time, 1);
        std::int64_t count = 0;
        // Counts the connections that really resumed. A server may quietly fall back to a full
        // handshake, and the rate alone would not show that it had.
        std::int64_t resumed = 0;
        const auto start = clock_type::now();
        while (count < b.count && !end.passed()) {
          sockets::owned_socket connecting;
          static_cast<sockets::socket_fd&>(connecting).fd = raw_connect(listener.port());
          set_nodelay(connecting.fd);
          tls_socket client(context, std::move(connecting), "localhost");
          stream_element byte = 0;
          (void)client.receive({&byte, 1});
          resumed += client.resumed() ? 1 : 0;
          ++count;
        }
        // Every connection after the first resumes, or the figure is not the one it names.
        if (resume && count > 1 && resumed < count - 1) {
          // The bound is count - 1 because the first connection may have no session to offer: of 3
          // handshakes, 2 must have resumed. All 3 may do so when the shared context still holds a
          // session from an earlier run, and that passes too.
          throw std::runtime_error("the library's client resumed " + std::to_string(resumed) +
                                   " of " + std::to_string(count) + " handshakes");
        }
        return static_cast<double>(count) / seconds_since(start);
      });
}

double resumptions_raw(placement where, const budget& b) {
  raw_listener listener;
  std::atomic<bool> stop{false};
  return run_two(
      where,
      [&] {
        serve_handshakes(listener, stop, [](int fd) {
          set_nodelay(fd);
          raw_tls server(raw_server_context(), fd);
          if (SSL_accept(server.get()) == 1) {
            char byte = 'x';
            (void)SSL_write(server.get(), &byte, 1);
            (void)SSL_read(server.get(), &byte, 1);  // until the client's close_notify
          }
        });
      },
      [&] {
        const scope_exit end_server([&] { stop = true; });
        deadline end(b.time, 1);
        std::int64_t count = 0;
        std::int64_t resumed = 0;
        SSL_SESSION* session = nullptr;
        // Frees the last session on every way out. The lambda refers to the variable itself, so it
        // sees the current value, and SSL_SESSION_free accepts null.
        const scope_exit free_session([&] { SSL_SESSION_free(session); });
        const auto start = clock_type::now();
        while (count < b.count && !end.passed()) {
          raw_tls client(raw_client_context(), raw_connect(listener.port()));
          set_nodelay(SSL_get_fd(client.get()));
          SSL_set1_host(client.get(), "localhost");
          SSL_set_tlsext_host_name(client.get(), "localhost");
          // Null only on the first pass, which therefore makes a full handshake. SSL_set_session
          // takes a reference of its own, so ours can be dropped at once. Resetting the pointer
          // matters: if the handshake below throws, free_session would otherwise free the same
          // reference twice.
          if (session != nullptr) {
            SSL_set_session(client.get(), session);
            SSL_SESSION_free(session);  // a ticket is for one resumption
            session = nullptr;
          }
          char byte = 0;
          // The read is needed for more than the byte. In TLS 1.3 the ticket arrives after the
          // handshake, so SSL_connect returns before the client has seen it, and it is processed
          // on the way to the byte. A session taken before this read could not be resumed.
          if (SSL_connect(client.get()) != 1 || SSL_read(client.get(), &byte, 1) != 1) {
            throw std::runtime_error("raw OpenSSL handshake failed");
          }
          resumed += SSL_session_reused(client.get());
          // get1 adds a reference, so the session outlives this pass's client. It must follow the
          // read and come before the client is freed.
          session = SSL_get1_session(client.get());
          // Besides releasing the server, this marks the connection as properly ended. OpenSSL
          // regards the session of a connection freed without it as bad and would not resume it.
          SSL_shutdown(client.get());
          ++count;
        }
        // The raw client always starts without a session, so count - 1 is the most it can reach,
        // and one fallback to a full handshake fails the figure.
        if (count > 1 && resumed < count - 1) {
          throw std::runtime_error("raw OpenSSL resumed " + std::to_string(resumed) + " of " +
                                   std::to_string(count) + " handshakes");
        }
        return static_cast<double>(count) / seconds_since(start);
      });
}

// ---- Buffered lines: 80-character lines, CR LF ------------------------------------------

double lines_library(placement where, const budget& b) {
  library_tls_pair pair;
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::string& block = line_block();
        // A view of the same characters as the library's element type; nothing is copied, and each
        // send goes out from the one shared block.
        const std::span<const stream_element> bytes(
            reinterpret_cast<const stream_element*>(block.data()), block.size());
        go.wait();
        try {
          for (;;) {
            pair.server->send(bytes);
          }
        } catch (const sockets::error&) {
        }
      },
      [&] {
        const scope_exit close([&] { pair.client->socket_fd::shutdown(shutdown_type::both); });
        // The same size as the 64 KiB area of the raw loop, so both sides have equal room for each
        // read. It is set before the latch opens, so the first line is already read through the
        // buffer.
        sockets::set_buffer(*pair.client, 65536);
        deadline end(b.time, 256);
        std::string line;
        std::int64_t n = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (n < b.count && !end.passed()) {
          sockets::get_line(*pair.client, line);
          keep(line.size());
          ++n;
        }
        return static_cast<double>(n) / seconds_since(start);
      });
}

// 64 KiB SSL_read + memchr for each LF, each line handed on as one reused std::string
// without its CR: the raw loop of the plain line figures, over OpenSSL.
double lines_raw(placement where, const budget& b) {
  raw_tls_pair pair;
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::string& block = line_block();
        go.wait();
        while (SSL_write(pair.server->get(), block.data(), static_cast<int>(block.size())) > 0) {
        }
      },
      [&] {
        const scope_exit close([&] { pair.client->close(); });
        std::vector<char> area(64 * 1024);
        deadline end(b.time, 256);
        std::string line;
        std::int64_t n = 0;
        go.count_down();
        const auto start = clock_type::now();
        // Limits are tested once per read, not once per line, so n may pass b.count by the lines
        // of one read. The returned rate uses the real n.
        while (n < b.count && !end.passed()) {
          const int got = SSL_read(pair.client->get(), area.data(), static_cast<int>(area.size()));
          if (got <= 0) {
            break;
          }
          const char* next = area.data();
          const char* const stop = next + got;
          while (next < stop) {
            const auto* lf = static_cast<const char*>(
                std::memchr(next, '\n', static_cast<std::size_t>(stop - next)));
            if (lf == nullptr) {
              // The read ended inside a line: keep its start and let the next read append the
              // rest. With 80 characters and CR LF a line is 82 bytes, so a full record of 16,384
              // holds 199 lines and 66 bytes of the next.
              line.append(next, stop);
              break;
            }
            line.append(next, lf);
            // Done on the joined line, not on the piece just found. When a read ends between CR
            // and LF, the CR is already in line and the piece before the LF is empty.
            drop_cr(line);
            keep(line.size());
            // Clearing keeps the string's capacity, so later lines of this length need no new
            // allocation.
            line.clear();
            ++n;
            next = lf + 1;
          }
        }
        return static_cast<double>(n) / seconds_since(start);
      });
}

}  // namespace

void tls_figures(const options& opts, table& results) {
  if (opts.wants("tls bulk")) {
    std::vector<variant> variants = {{role::library, "library", bulk_library},
                                     {role::raw, "raw OpenSSL", bulk_raw}};
#ifdef SOCKETS_BENCH_ASIO
    variants.push_back({role::asio, "asio ssl::stream", bulk_asio});
#endif
#ifdef SOCKETS_BENCH_POCO
    variants.push_back({role::poco, "poco SecureStreamSocket", bulk_poco});
#endif
    // The variants return bytes per second, and 1 << 20 scales them to the unit shown:
    // 1,073,741,824 bytes per second is printed as 1,024 MiB/s. The rows below use 1e3 for
    // thousands and 1 for plain counts in the same way.
    ratio_rows(opts, results, "tls bulk: send 64 KiB / receive 64 KiB", "MiB/s", 1 << 20,
               variants, opts.pick(std::int64_t{4} << 30, 4 << 20), 0.97);
  }
  if (opts.wants("tls round trip")) {
    ratio_rows(opts, results, "tls round trip: 1 byte each way, TCP_NODELAY", "k trips/s", 1e3,
               {{role::library, "library",
                 [](placement w, const budget& b) {
                   return round_trip_library(w, b, tls_waits::platform);
                 }},
                {role::raw, "raw", round_trip_raw}},
               opts.pick(200'000, 100), 0.97);
  }
  // The library's wait beside the platform's policy, as for plain sockets.
  if (opts.wants("tls round trip") || opts.wants("policies")) {
    const struct {
      tls_waits how;
      const char* name;
    } policies[] = {{tls_waits::far_deadline, "deadline: tls round trip, an hour away"},
                    {tls_waits::wakeable, "wakeable: tls round trip, on"}};
    for (const auto& policy : policies) {
      // Copied out of the loop's element so that the lambda below can hold the value itself and
      // not a reference to the array.
      const tls_waits how = policy.how;
      const std::string name(policy.name);
      // One measured variant is set against two references: the same library code without a
      // deadline or wakeability, which isolates the cost of its wait, and raw OpenSSL.
      ratio_rows_against(
          opts, results, "k trips/s", 1e3,
          {role::library, "library's wait",
           [how](placement w, const budget& b) { return round_trip_library(w, b, how); }},
          {{{role::raw, "none",
             [](placement w, const budget& b) {
               return round_trip_library(w, b, tls_waits::platform);
             }},
            name + ", vs none",
            0.90},
           {{role::raw, "raw OpenSSL", round_trip_raw}, name + ", vs raw OpenSSL", std::nullopt}},
          opts.pick(200'000, 100));
    }
  }
  if (opts.wants("tls handshakes")) {
    ratio_rows(opts, results, "tls handshakes: full, no resumption", "handshakes/s", 1,
               {{role::library, "library", handshakes_library},
                {role::raw, "raw OpenSSL", handshakes_raw}},
               opts.pick(100'000, 3), 0.95);
  }
  if (opts.wants("tls handshakes") || opts.wants("tls resumed")) {
    ratio_rows(opts, results, "tls handshakes: resumed, one byte read", "handshakes/s", 1,
               {{role::library, "library",
                 [](placement w, const budget& b) { return resumptions_library(w, b, true); }},
                {role::raw, "raw OpenSSL", resumptions_raw}},
               opts.pick(100'000, 3), 0.95);
    // Both variants are the library's own; role::raw only marks the full handshake as the
    // reference that the resumed one is compared with. Both go through resumptions_library, so
    // each reads the one byte and the difference left is the resumption.
    ratio_rows(opts, results, "tls handshakes: resumed vs full, one byte read", "handshakes/s", 1,
               {{role::library, "resumed",
                 [](placement w, const budget& b) { return resumptions_library(w, b, true); }},
                {role::raw, "full",
                 [](placement w, const budget& b) { return resumptions_library(w, b, false); }}},
               opts.pick(100'000, 3), 1.5);
  }
  if (opts.wants("tls lines")) {
    ratio_rows(opts, results, "tls lines: buffered get_line into a string, 80 chars",
               "k lines/s", 1e3,
               {{role::library, "get_line", lines_library},
                {role::raw, "SSL_read + memchr", lines_raw}},
               opts.pick(100'000'000, 2000), 0.9);
  }
}

}  // namespace bench
