// The TLS socket: OpenSSL over a non-blocking handle, its waits bounded by the socket's
// limits.
#include "sockets/tls/socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "context_state.h"
#include "descriptor_bio.h"
#include "openssl_errors.h"
#include "sockets/deadlines.h"
#include "sockets/timeouts.h"

namespace sockets::tls {

using clock = std::chrono::steady_clock;

// The TLS half of a tls_socket. It owns ssl, and through ssl the BIO, but not the handle, which
// stays with the socket. The destructor's body runs before the members go, so ssl is freed while
// context still exists. Copying is deleted because two owners would free the same ssl.
struct detail::connection {
  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { SSL_free(ssl); }

  std::shared_ptr<const context_state> context;  // kept while ssl refers to it
  SSL* ssl = nullptr;
  // The handle that the BIO was made over. send, receive and shutdown compare it with the socket's
  // fd, so that a handle replaced underneath is never used with this TLS state.
  int handle = -1;
  // The name as the caller gave it, brackets included; empty on the server's side.
  std::string peer_name;
  // OpenSSL's state is not for two threads at once: held around each call into it, never
  // across a wait, so that one reader and one writer may work at the same time.
  std::mutex lock;
  bool close_notify_sent = false;  // under lock
  // A fatal error happened: no further call may send close_notify.
  std::atomic<bool> failed{false};
};

namespace {

using detail::connection;

// What a wait is for: the limit that bounds it and the operation its timeout names.
enum class purpose : std::uint8_t { handshake, receive, send };

// 50000 us gives "50 ms", 1500 us gives "1500 us".
std::string limit_text(std::chrono::microseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " ms"
                           : std::to_string(count) + " us";
}

[[noreturn]] void raise_timeout(std::string_view operation, std::chrono::microseconds limit) {
  std::string text(operation);
  text += " timed out after ";
  text += limit_text(limit);
  throw timeout_error(text);
}

// The buffer fits the larger of the two forms, and its contents are dropped: the parse itself is
// the test. "::1" passes but "[::1]" does not, so the brackets must be taken off first.
bool is_address_literal(const std::string& name) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// The failure of an OpenSSL call on the connection, as the step reports it. The peer's
// close_notify is connection_closed; a platform failure underneath keeps its number.
[[noreturn]] void raise_failure(connection& c, tls_step step, int ssl_error, int number) {
  // An orderly close is handled before failed is set, so a later shutdown may still send this
  // side's close_notify.
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    if (step == tls_step::handshake) {
      throw tls_error(step, "TLS handshake: the peer closed the connection");
    }
    throw connection_closed();
  }
  // Every failure from here on counts as fatal. OpenSSL forbids SSL_shutdown after such an error,
  // and shutdown reads this flag to keep to that.
  c.failed = true;
  // The callers empty this thread's queue before each OpenSSL call, so the earliest entry belongs
  // to the call that failed.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message(image(step));
  message += ": ";
  if (ssl_error == SSL_ERROR_SYSCALL && code == 0) {
    if (number == 0) {
      message += step == tls_step::handshake ? "the peer closed the connection during the handshake"
                                             : "the peer closed the connection without close_notify";
      throw tls_error(step, message);
    }
    // A send to a peer that has gone is connection_closed with its number. The same number in a
    // receive or a handshake becomes a tls_error below.
    if (step == tls_step::send && (number == EPIPE || number == ECONNRESET)) {
      throw connection_closed(number);
    }
    message += std::strerror(number);
    message += " (errno is " + std::to_string(number) + ")";
    throw tls_error(step, message, 0, 0, number);
  }
  if (code == 0) {
    message += "failed (OpenSSL error " + std::to_string(ssl_error) + ")";
    throw tls_error(step, message);
  }
  message += detail::reason_text(code);
  long verify_result = X509_V_OK;
  // Reason codes are numbered separately by each OpenSSL library, so the reason means this only
  // together with the library. For other failures verify_result stays X509_V_OK.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    verify_result = SSL_get_verify_result(c.ssl);
    message += ": ";
    message += X509_verify_cert_error_string(verify_result);
    if (!c.peer_name.empty()) {
      message += " (checking \"" + c.peer_name + "\")";
    }
  } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
             ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The text is replaced, not extended, so this end reads like the one reported above for an
    // empty queue; the code still goes into the error.
    message = std::string(image(step)) +
              (step == tls_step::handshake
                   ? ": the peer closed the connection during the handshake (unexpected eof "
                     "while reading)"
                   : ": the peer closed the connection without close_notify (unexpected eof "
                     "while reading)");
  }
  throw tls_error(step, message, code, verify_result);
}

// The one place where a TLS operation blocks: until the handle is ready for events (what
// OpenSSL asked for), at most the socket's own limit of the direction waited for, and no
// later than the handle's deadline (sockets/deadlines.h). A send or receive waits as the
// core's own transfers do (await_ready). The handshake also ends by deadline when there
// is one: "Handshake timed out after <handshake_limit>"; the handle's deadline, as
// "Handshake stopped at the deadline". A limit that passes is timeout_error.
void wait(const tls_socket& socket, short events, purpose why,
          std::optional<clock::time_point> deadline, std::chrono::nanoseconds handshake_limit) {
  const bool reading = why == purpose::receive || (why == purpose::handshake && events == POLLIN);
  if (why != purpose::handshake) {
    // What OpenSSL waits for may be the other direction (a send that must read first).
    sockets::await_ready(socket, events == POLLIN ? readiness::readable : readiness::writable,
                         why == purpose::receive ? "Receive" : "Send");
    return;
  }
  // A handshake step is bounded by the limit of the direction it waits for; zero means that
  // direction has none.
  const std::chrono::microseconds limit =
      reading ? receive_timeout(socket) : send_timeout(socket);
  const std::optional<deadline_clock::time_point> handle_deadline = sockets::deadline(socket);
  // Taken once, outside the loop: a 50 ms limit interrupted by a signal after 20 ms polls for the
  // 30 ms left, not for 50 again. Each call of wait starts its own count, whereas deadline spans
  // the whole handshake.
  const auto start = clock::now();
  for (;;) {
    const auto now = clock::now();
    // The earliest of up to three moments wins, and the flags remember which, so that the error
    // names it. With a 5 s socket limit, 3 s left of the handshake and 1 s left to the handle's
    // deadline, the poll waits 1 s and the handle's deadline is named. On a tie the one considered
    // first is kept.
    std::optional<clock::time_point> until;
    bool limited_by_deadline = false;
    bool limited_by_handle_deadline = false;
    if (limit.count() > 0) {
      until = start + limit;
    }
    if (deadline && (!until || *deadline < *until)) {
      until = deadline;
      limited_by_deadline = true;
    }
    if (handle_deadline && (!until || *handle_deadline < *until)) {
      until = handle_deadline;
      limited_by_deadline = false;
      limited_by_handle_deadline = true;
    }
    // Without any bound, poll gets -1 and waits until the handle is ready.
    int milliseconds = -1;
    if (until) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on zero. A moment
      // already past gives 0, which still tests the handle once, and a rest above INT_MAX is cut
      // and takes further turns.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      milliseconds = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    pollfd entry{socket.fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds);
    if (ready > 0) {
      return;  // readable, writable, or ended: the next OpenSSL call finds out which
    }
    if (ready < 0 && errno != EINTR) {
      throw socket_error("TLS wait failed (errno is " + std::to_string(errno) + ")", errno);
    }
    // A poll that found nothing is not proof enough: a wait cut to INT_MAX ends before until, and
    // then the loop goes on.
    if (ready == 0 && until && clock::now() >= *until) {
      if (limited_by_handle_deadline) {
        throw timeout_error("Handshake stopped at the deadline");
      }
      if (limited_by_deadline) {
        raise_timeout("Handshake", std::chrono::ceil<std::chrono::milliseconds>(handshake_limit));
      }
      raise_timeout(reading ? "Receive" : "Send", limit);
    }
  }
}

// Zero passes: it means that the handshake has no limit of its own.
void check_limit(std::chrono::nanoseconds limit) {
  if (limit < std::chrono::nanoseconds::zero()) {
    throw constraint_error("handshake limit is negative");
  }
}

// Makes the connection's OpenSSL state over the socket's handle, made non-blocking.
std::unique_ptr<connection> new_connection(tls_socket& socket,
                                           const std::shared_ptr<const detail::context_state>& state) {
  // A handshake needs both directions, so a socket with either one shut down is refused along with
  // a closed one.
  if (socket.fd < 0 || socket.handle_closed() || socket.shut_down.receive ||
      socket.shut_down.send) {
    throw connection_closed();
  }
  auto c = std::make_unique<connection>();
  c->context = state;
  c->handle = socket.fd;
  ERR_clear_error();
  // From here c owns the SSL object, so each throw below frees it.
  c->ssl = SSL_new(state->native);
  if (c->ssl == nullptr) {
    detail::raise_from_queue(tls_step::handshake, "cannot make a connection");
  }
  BIO* bio = detail::new_descriptor_bio(socket.fd);
  if (bio == nullptr) {
    detail::raise_from_queue(tls_step::handshake, "cannot make a connection");
  }
  // The SSL object takes over the BIO; the same one for reading and writing counts as a single
  // reference, so it must not be freed separately.
  SSL_set_bio(c->ssl, bio, bio);
  // Without O_NONBLOCK a send or recv inside OpenSSL would block with the lock held and outside
  // the limits kept by wait. The handle's other flags are preserved.
  const int flags = ::fcntl(socket.fd, F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw socket_error("Fcntl failed (errno is " + std::to_string(errno) + ")", errno);
  }
  return c;
}

void handshake(tls_socket& socket, connection& c, std::chrono::nanoseconds limit) {
  // Fixed before the first step, so the limit covers all the round trips together.
  std::optional<clock::time_point> deadline;
  if (limit > std::chrono::nanoseconds::zero()) {
    deadline = clock::now() + limit;
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // would turn a plain retry into a failure.
    ERR_clear_error();
    // No lock is taken: the connection is not yet in connection_, so no other thread can reach it.
    const int result = SSL_do_handshake(c.ssl);
    if (result == 1) {
      return;
    }
    // Saved at once, before a later call can change errno.
    const int number = errno;
    const int ssl_error = SSL_get_error(c.ssl, result);
    if (ssl_error == SSL_ERROR_WANT_READ) {
      wait(socket, POLLIN, purpose::handshake, deadline, limit);
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
      wait(socket, POLLOUT, purpose::handshake, deadline, limit);
    } else {
      raise_failure(c, tls_step::handshake, ssl_error, number);
    }
  }
}

}  // namespace

tls_socket::tls_socket() noexcept = default;

// The base takes the socket first, and connection_ is set only after the handshake succeeds. If
// anything throws, this class's destructor does not run, so no close_notify is tried; the
// connection and the base part are cleaned up on their own.
tls_socket::tls_socket(const client_context& context, owned_socket&& connected,
                       std::string_view peer_name, std::chrono::nanoseconds handshake_limit)
    : owned_socket(std::move(connected)) {
  check_limit(handshake_limit);
  if (peer_name.empty()) {
    throw constraint_error("the peer name is empty: a server is verified against its name");
  }
  auto c = new_connection(*this, detail::context_access::state(context));
  c->peer_name = std::string(peer_name);
  std::string checked = c->peer_name;
  // "[::1]" is checked as "::1", while peer_name keeps the brackets. The size test leaves "[]" as
  // it is.
  if (checked.size() > 2 && checked.front() == '[' && checked.back() == ']') {
    checked = checked.substr(1, checked.size() - 2);
  }
  SSL_set_connect_state(c->ssl);
  if (is_address_literal(checked)) {
    // An address: checked against the certificate's IP addresses, and no SNI (RFC 6066).
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), checked.c_str()) != 1) {
      detail::raise_from_queue(tls_step::handshake, "cannot check the address " + checked);
    }
  } else {
    // A certificate pattern with a wildcard inside a label, such as "w*.example.com", does not
    // match.
    SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Both calls are needed: the first tells the server which name is wanted (SNI), the second
    // makes verification compare the certificate with it.
    if (SSL_set_tlsext_host_name(c->ssl, checked.c_str()) != 1 ||
        SSL_set1_host(c->ssl, checked.c_str()) != 1) {
      detail::raise_from_queue(tls_step::handshake, "cannot check the name \"" + checked + "\"");
    }
  }
  handshake(*this, *c, handshake_limit);
  connection_ = std::move(c);
}

// No name is checked here; whether the client must show a certificate comes from the context.
tls_socket::tls_socket(const server_context& context, owned_socket&& accepted,
                       std::chrono::nanoseconds handshake_limit)
    : owned_socket(std::move(accepted)) {
  check_limit(handshake_limit);
  auto c = new_connection(*this, detail::context_access::state(context));
  SSL_set_accept_state(c->ssl);
  handshake(*this, *c, handshake_limit);
  connection_ = std::move(c);
}

// The first move takes only the base part, so other.connection_ is still there for the second.
// Afterwards other has no connection, and its send and receive raise connection_closed.
tls_socket::tls_socket(tls_socket&& other) noexcept
    : owned_socket(std::move(other)), connection_(std::move(other.connection_)) {}

tls_socket& tls_socket::operator=(tls_socket&& other) noexcept {
  if (this != &other) {
    // The old connection is ended while its handle is still in place; after the base's assignment
    // close_notify could no longer reach its peer.
    end();
    owned_socket::operator=(std::move(other));
    connection_ = std::move(other.connection_);
  }
  return *this;
}

// Done here because connection_ still exists, so close_notify can go out before the base gives up
// the handle.
tls_socket::~tls_socket() { end(); }

void tls_socket::end() noexcept {
  // Nothing is left to end without an open handle or once both directions are shut. With just one
  // shut, the other still needs its shutdown.
  if (fd < 0 || (shut_down.receive && shut_down.send) || handle_closed()) {
    return;
  }
  try {
    shutdown(shutdown_type::both);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an end of life must not throw
  }
}

// Returns once all of data has been handed to the handle. Empty data makes no OpenSSL call but
// still raises connection_closed on an ended socket.
void tls_socket::send(std::span<const stream_element> data) {
  if (!connection_ || shut_down.send || handle_closed() || fd != connection_->handle) {
    throw connection_closed();
  }
  connection& c = *connection_;
  while (!data.empty()) {
    std::size_t written = 0;
    int result = 0;
    int number = 0;
    int ssl_error = SSL_ERROR_NONE;
    {
      // errno and SSL_get_error belong to this very call, so they are read before another thread
      // may use ssl. The scope ends before the wait, which lets a reader work meanwhile.
      const std::lock_guard held(c.lock);
      ERR_clear_error();
      result = SSL_write_ex(c.ssl, data.data(), data.size(), &written);
      if (result != 1) {
        number = errno;
        ssl_error = SSL_get_error(c.ssl, result);
      }
    }
    if (result == 1) {
      // A partial write moves data on: of 40000 bytes a first record may take 16384, leaving
      // 23616. After a wait data is unchanged, because OpenSSL wants an unfinished write repeated
      // with the same bytes.
      data = data.subspan(written);
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
      wait(*this, POLLOUT, purpose::send, std::nullopt, {});
    } else if (ssl_error == SSL_ERROR_WANT_READ) {
      wait(*this, POLLIN, purpose::send, std::nullopt, {});
    } else {
      raise_failure(c, tls_step::send, ssl_error, number);
    }
  }
}

// Returns after the first successful read, with at least one byte and perhaps fewer than asked
// for. The peer's close is raised as connection_closed, not returned as zero.
stream_element_count tls_socket::receive(std::span<stream_element> into) {
  // An empty into is refused too, since it has no room for even one byte.
  if (!connection_ || shut_down.receive || handle_closed() || fd != connection_->handle ||
      into.empty()) {
    throw connection_closed();
  }
  connection& c = *connection_;
  // One call gives at most INT_MAX bytes; the rest waits for the next call.
  const std::size_t room = std::min<std::size_t>(into.size(), INT_MAX);
  for (;;) {
    std::size_t taken = 0;
    int result = 0;
    int number = 0;
    int ssl_error = SSL_ERROR_NONE;
    {
      const std::lock_guard held(c.lock);
      ERR_clear_error();
      result = SSL_read_ex(c.ssl, into.data(), room, &taken);
      if (result != 1) {
        number = errno;
        ssl_error = SSL_get_error(c.ssl, result);
      }
    }
    if (result == 1) {
      return static_cast<stream_element_count>(taken);
    }
    // The lock is free by now, so a writer can proceed while this thread waits for the peer.
    if (ssl_error == SSL_ERROR_WANT_READ) {
      wait(*this, POLLIN, purpose::receive, std::nullopt, {});
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
      wait(*this, POLLOUT, purpose::receive, std::nullopt, {});
    } else {
      raise_failure(c, tls_step::receive, ssl_error, number);
    }
  }
}

// Tries to send close_notify first, within limits, then shuts the handle down. A close_notify that
// cannot be sent never stops the second part.
void tls_socket::shutdown(shutdown_type how) {
  // close_notify ends the sending direction, so it is left out when only receiving is shut down,
  // after a fatal failure, and when sending has already ended.
  if (how != shutdown_type::receive && connection_ && !connection_->failed && fd >= 0 &&
      fd == connection_->handle && !shut_down.send && !handle_closed()) {
    connection& c = *connection_;
    // A few turns at most: close_notify is one small record.
    for (int turn = 0; turn < 4; ++turn) {
      int ssl_error = SSL_ERROR_NONE;
      {
        const std::lock_guard held(c.lock);
        // Tested under the lock, so two threads shutting down at once do not both send it.
        if (c.close_notify_sent) {
          break;
        }
        ERR_clear_error();
        const int result = SSL_shutdown(c.ssl);
        // 0 means that close_notify was sent but the peer's has not come, 1 that both have passed.
        // Either is enough, as the peer's answer is not awaited.
        if (result >= 0) {
          c.close_notify_sent = true;
          break;
        }
        ssl_error = SSL_get_error(c.ssl, result);
        // The failure is dropped here, so its entries must not stay in the queue for later calls.
        ERR_clear_error();
      }
      // Only a full send buffer is worth another turn.
      if (ssl_error != SSL_ERROR_WANT_WRITE) {
        break;
      }
      std::chrono::microseconds limit{};
      try {
        limit = send_timeout(*this);
      } catch (const socket_error&) {
        break;
      }
      // With a peer that stopped reading, a wait without limit might never end.
      if (limit.count() == 0) {
        break;  // no limit to wait within: the close_notify is dropped
      }
      try {
        wait(*this, POLLOUT, purpose::send, std::nullopt, {});
      } catch (const socket_error&) {
        break;
      }
    }
  }
  // Comes last, because no record can be sent once the platform has shut the sending side.
  owned_socket::shutdown(how);
}

// A fresh handle would have no handshake behind it, so making one in place is refused.
void tls_socket::socket(socket_domain, socket_type) {
  throw constraint_error("a tls_socket is made from a connected socket");
}

void tls_socket::socketpair(socket_fd&, socket_domain, socket_type) {
  throw constraint_error("a tls_socket is made from a connected socket");
}

// The view points into the connection and ends with it, so it must not outlive that. No lock is
// needed: the name does not change after the constructor.
std::string_view tls_socket::peer_name() const noexcept {
  return connection_ ? std::string_view(connection_->peer_name) : std::string_view();
}

std::string tls_socket::alpn_protocol() const {
  if (!connection_) {
    return {};
  }
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  // Held until the result is built: data points into OpenSSL's memory and has no closing zero, so
  // it is copied by its length.
  const std::lock_guard held(connection_->lock);
  SSL_get0_alpn_selected(connection_->ssl, &data, &length);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

std::string tls_socket::protocol_version() const {
  if (!connection_) {
    return {};
  }
  const std::lock_guard held(connection_->lock);
  // OpenSSL's text is copied into the returned string before the lock is released.
  return SSL_get_version(connection_->ssl);
}

std::string tls_socket::server_name() const {
  if (!connection_) {
    return {};
  }
  const std::lock_guard held(connection_->lock);
  const char* name = SSL_get_servername(connection_->ssl, TLSEXT_NAMETYPE_host_name);
  // The name is null when no SNI was sent, as by a client that was given an address; that becomes
  // an empty string.
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace sockets::tls
