// The TLS socket: OpenSSL over a descriptor of the core, its bytes moved by the core's
// calls without waiting and its waits made by the core's loop outside OpenSSL, so that the
// handle's rules (a closed handle, the deadline and its wake, the limits) hold for TLS as
// they do for a plain socket.
#include "sockets/tls/socket.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/loop.h"
#include "core/time_limits.h"
#include "platform/call.h"
#include "platform/waits.h"
#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/endpoints.h"
#include "sockets/local.h"
#include "sockets/thin.h"
#include "tls/context_state.h"
#include "tls/descriptor_bio.h"
#include "tls/openssl_errors.h"
#include "tls/session_cache.h"

namespace sockets::tls {

namespace core = sockets::detail;

struct detail::connection {
  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { SSL_free(ssl); }

  std::shared_ptr<const context_state> context;  // kept while ssl refers to it
  SSL* ssl = nullptr;
  // A plain copy of the socket's descriptor, which the BIO moves the bytes through: it
  // shares the handle and its state, so a handle the library closes is closed to the BIO
  // too. Its place does not move with the tls_socket.
  socket_fd transport;
  std::string peer_name;
  // A client's server, as its context's session cache knows it (the name checked and the
  // port); what OpenSSL's new session callback keeps the session under.
  std::string session_key;
  bool is_server = false;
  // OpenSSL's state is not for two threads at once: held around each call into it, never
  // across a wait, so that one reader and one writer may work at the same time.
  std::mutex lock;
  bool close_notify_sent = false;  // under lock
  bool ticket_asked = false;       // under lock: a server's TLS 1.3 ticket has been sent
  // A fatal error happened: no further call may send close_notify.
  std::atomic<bool> failed{false};
};

namespace {

using detail::connection;

// The operations of the core's loop that the TLS socket's calls into OpenSSL make. Their
// calls never block (the BIO's do not), so the loop waits itself: in the library's wait
// under a deadline or on a wakeable handle, else in a plain poll of the handle within its
// limit. The handshake is off the hot path, and waits in the library's wait on every
// handle the library opened, so that a deadline moved from another thread reaches it.
constexpr core::operation record_receive{.direction = core::way::receive,
                                         .calls_do_not_block = true,
                                         .hinted = true};
constexpr core::operation record_send{.direction = core::way::send, .calls_do_not_block = true};

// A call into OpenSSL that would block: the way OpenSSL waits for, for the loop's wait,
// and EAGAIN, the loop's would-block.
int would_block(int ssl_error, core::way& wants) noexcept {
  wants = ssl_error == SSL_ERROR_WANT_WRITE ? core::way::send : core::way::receive;
  platform::set_last_error(constants::eagain);
  return thin::failure;
}

[[nodiscard]] bool is_would_block(int ssl_error) noexcept {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

// The failure of an OpenSSL call on the connection, as the step reports it. The peer's
// close_notify is connection_closed; a platform failure underneath keeps its number; a
// handle that the library closed meanwhile (another thread's shutdown), refused to the
// BIO, is connection_closed as for a plain socket.
[[noreturn]] void raise_failure(const socket_fd& socket, connection& c, tls_step step,
                                int ssl_error, int number) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    if (step == tls_step::handshake) {
      throw tls_error(step, "TLS handshake: the peer closed the connection");
    }
    throw connection_closed();
  }
  c.failed = true;
  const unsigned long code = ERR_get_error();
  detail::clear_queue();
  std::string message(image(step));
  message += ": ";
  if (ssl_error == SSL_ERROR_SYSCALL && code == 0) {
    if (number == 0) {
      message += step == tls_step::handshake ? "the peer closed the connection during the handshake"
                                             : "the peer closed the connection without close_notify";
      throw tls_error(step, message);
    }
    if (number == constants::ebadf &&
        core::refused_as_closed(socket, core::platform_handle(socket))) {
      throw connection_closed();
    }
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
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    verify_result = SSL_get_verify_result(c.ssl);
    message += ": ";
    message += X509_verify_cert_error_string(verify_result);
    if (!c.peer_name.empty()) {
      message += " (checking \"" + c.peer_name + "\")";
    }
  } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
             ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    message = std::string(image(step)) +
              (step == tls_step::handshake
                   ? ": the peer closed the connection during the handshake (unexpected eof "
                     "while reading)"
                   : ": the peer closed the connection without close_notify (unexpected eof "
                     "while reading)");
  }
  throw tls_error(step, message, code, verify_result);
}

// A wait of the loop that failed (its poll): the step's platform failure, as a failed call
// underneath reports it. OpenSSL's state is as it was, so the connection goes on.
[[noreturn]] void raise_wait_failure(tls_step step) {
  const int number = thin::errno_();
  std::string message(image(step));
  message += ": ";
  message += std::strerror(number);
  message += " (errno is " + std::to_string(number) + ")";
  throw tls_error(step, message, 0, 0, number);
}

// What record_call returns for the peer's close_notify met by a receive, which the
// receive raises as connection_closed itself: the end of every connection a server serves
// to its close, raised from as few frames as it can be.
constexpr int closed_by_peer = INT_MIN;

// One record call of OpenSSL's (ssl_call(taken), 1 when done) under the connection's lock,
// as the loop's call: the bytes it took, or the loop's would-block with the way OpenSSL
// waits for in wants; a failure is raised as the step reports it (the close_notify that a
// receive meets returned as closed_by_peer, with no error number for the loop).
template <typename SslCall>
int record_call(const socket_fd& socket, connection& c, tls_step step, core::way& wants,
                SslCall ssl_call) {
  std::size_t taken = 0;
  int number = 0;
  int ssl_error = SSL_ERROR_NONE;
  {
    const std::lock_guard held(c.lock);
    detail::clear_queue();
    if (ssl_call(taken) == 1) {
      return static_cast<int>(taken);
    }
    number = thin::errno_();
    ssl_error = SSL_get_error(c.ssl, 0);
  }
  if (is_would_block(ssl_error)) {
    return would_block(ssl_error, wants);
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN && step == tls_step::receive) {
    platform::set_last_error(0);
    return closed_by_peer;
  }
  raise_failure(socket, c, step, ssl_error, number);
}

// Zero passes: it means that the handshake has no limit of its own.
void check_limit(std::chrono::nanoseconds limit) {
  if (limit < std::chrono::nanoseconds::zero()) {
    throw constraint_error("handshake limit is negative");
  }
}

// Whether name is a host name as the name service knows them (RFC 1123: labels of
// letters, digits and hyphens, 1 to 63 each, no hyphen at either end, 253 in all, the last
// one not all digits). No wildcard, no leading or trailing dot (the caller has taken off
// the one an absolute name ends with), no other byte (a NUL above all): each would change
// what OpenSSL matches the certificate against.
bool is_host_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  bool all_digits = false;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    all_digits = true;
    for (const char ch : label) {
      const bool digit = ch >= '0' && ch <= '9';
      const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (!digit && !letter && ch != '-') {
        return false;
      }
      all_digits = all_digits && digit;
    }
    if (dot == std::string_view::npos) {
      return !all_digits;
    }
    start = dot + 1;
  }
}

// name as a message quotes it: the bytes outside printable ASCII as \xNN.
std::string quoted(std::string_view name) {
  constexpr char digits[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      text += ch;
    } else {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
  }
  return text + "\"";
}

// The identity peer_name asks the server's certificate for: an IP address (brackets round
// an IPv6 one taken off), or a host name (the dot that ends an absolute one taken off).
// Anything else is refused before any byte is sent.
struct peer_identity {
  std::string text;
  bool is_address = false;
};

peer_identity checked_peer_name(std::string_view peer_name) {
  if (peer_name.empty()) {
    throw constraint_error("the peer name is empty: a server is verified against its name");
  }
  std::string_view bare = peer_name;
  const bool bracketed = bare.size() > 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) {
    bare = bare.substr(1, bare.size() - 2);
  }
  // An address text of either family has only hex digits, dots and colons: a name with
  // any other character (a host name, as a rule) is not given to the parse, which would
  // raise for it on every connection.
  if (bare.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos) {
    try {
      const naming::ip_address address = naming::parse_ip_address(bare);
      if (!bracketed || address.family() == socket_domain::af_inet6) {
        return {std::string(bare), true};
      }
    } catch (const constraint_error&) {
      // not an address: a host name, or neither
    }
  }
  // One trailing dot makes a name absolute without changing it: the name sent as SNI
  // (which takes none, RFC 6066) and checked is the one without it.
  if (!bracketed && bare.size() > 1 && bare.back() == '.') {
    bare.remove_suffix(1);
  }
  if (!bracketed && is_host_name(bare)) {
    return {std::string(bare), false};
  }
  throw constraint_error("the peer name " + quoted(peer_name) +
                         " is neither a host name nor an IP address");
}

// Makes the connection's OpenSSL state over the socket's handle.
std::unique_ptr<connection> new_connection(tls_socket& socket,
                                           const std::shared_ptr<const detail::context_state>& state) {
  if (socket.fd < 0 || socket.shut_down.receive || socket.shut_down.send) {
    throw connection_closed();
  }
  core::check_open(socket);
  auto c = std::make_unique<connection>();
  c->context = state;
  c->transport = socket;
  detail::clear_queue();
  c->ssl = SSL_new(state->native);
  if (c->ssl == nullptr) {
    detail::raise_from_queue(tls_step::handshake, "cannot make a connection");
  }
  BIO* bio = detail::new_descriptor_bio(c->transport);
  if (bio == nullptr) {
    detail::raise_from_queue(tls_step::handshake, "cannot make a connection");
  }
  SSL_set_bio(c->ssl, bio, bio);
  // A record's bytes are read with as few calls as they came in: what has arrived of the
  // next one is kept by OpenSSL (SSL_has_pending), not asked for again.
  SSL_set_read_ahead(c->ssl, 1);
  return c;
}

// The handshake through the core's loop: each call of SSL_do_handshake that would block
// waits there, within the socket's limit of the way OpenSSL waits for ("Receive timed out
// after N ms"), the handshake limit ("Handshake timed out after N ms") and the handle's
// deadline ("Handshake stopped at the deadline"), which another thread can move.
void handshake(tls_socket& socket, connection& c, std::chrono::nanoseconds limit) {
  const core::operation op{
      .direction = core::way::receive,
      .off_hot_path = true,
      .calls_do_not_block = true,
      .name = "Handshake",
      .end = limit > std::chrono::nanoseconds::zero()
                 ? platform::later<core::wait_clock>(core::wait_clock::now(), limit)
                 : core::wait_clock::time_point::max(),
      .end_limit = core::whole_milliseconds(limit)};
  core::way wants = core::way::receive;
  const int done = core::transfer(
      socket, op,
      [&](int, int) {
        detail::clear_queue();
        const int result = SSL_do_handshake(c.ssl);
        if (result == 1) {
          return 0;
        }
        const int number = thin::errno_();
        const int ssl_error = SSL_get_error(c.ssl, result);
        if (is_would_block(ssl_error)) {
          return would_block(ssl_error, wants);
        }
        raise_failure(socket, c, tls_step::handshake, ssl_error, number);
      },
      [&](int) { return core::wait_target{-1, wants}; });
  if (done < 0) {
    raise_wait_failure(tls_step::handshake);
  }
}

// The cache's key of the server at the other end of socket: the name or address checked,
// and the port, or over a Unix-domain socket the server's address.
std::string session_key(const tls_socket& socket, const peer_identity& identity) {
  std::string key = identity.text;
  std::transform(key.begin(), key.end(), key.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  try {
    key += '/' + std::to_string(naming::peer_endpoint(socket).port);
  } catch (const error&) {
    try {
      key += ' ' + image(peer_unix_address(socket));
    } catch (const error&) {
      // neither: the name alone
    }
  }
  return key;
}

// Whether session was made with a server whose certificate has identity, checked as the
// handshake checks it (host_flags): a resumption does not verify the certificate again, so
// a session of another server must not stand in for this one's.
bool made_with(SSL_SESSION* session, const peer_identity& identity, unsigned int host_flags) {
  X509* peer = SSL_SESSION_get0_peer(session);
  if (peer == nullptr) {
    return false;
  }
  if (identity.is_address) {
    return X509_check_ip_asc(peer, identity.text.c_str(), 0) == 1;
  }
  return X509_check_host(peer, identity.text.data(), identity.text.size(), host_flags,
                         nullptr) == 1;
}

// The session the client's handshake offers: the one given, or else the newest its
// context keeps for the server (taken out: a TLS 1.3 ticket is for one resumption), and
// where the new sessions its server gives go.
void offer_session(const tls_socket& socket, connection& c, detail::session_cache* cache,
                   const peer_identity& identity, const tls_session& given) {
  if (cache != nullptr) {
    c.session_key = session_key(socket, identity);
    SSL_set_ex_data(c.ssl, detail::session_key_index(), &c.session_key);
  }
  SSL_SESSION* offered = nullptr;
  if (!given.empty()) {
    SSL_SESSION* native = detail::session_access::native(given);
    if (!made_with(native, identity, c.context->host_flags)) {
      throw constraint_error("the session was not made with a server of the name " +
                             quoted(identity.text));
    }
    // A copy of the connection's own: copies of a tls_session may be offered on other
    // threads at once, and a handshake writes into the session it offers.
    offered = SSL_SESSION_dup(native);
  } else if (cache != nullptr) {
    offered = cache->take(c.session_key);
  }
  if (offered != nullptr) {
    const int set = SSL_set_session(c.ssl, offered);
    SSL_SESSION_free(offered);
    if (set != 1) {
      detail::raise_from_queue(tls_step::handshake, "cannot offer the session");
    }
  }
}

}  // namespace

tls_socket::tls_socket() noexcept = default;

tls_socket::tls_socket(const client_context& context, owned_socket&& connected,
                       std::string_view peer_name, std::chrono::nanoseconds handshake_limit)
    : tls_socket(context, std::move(connected), peer_name, tls_session(), handshake_limit) {}

tls_socket::tls_socket(const client_context& context, owned_socket&& connected,
                       std::string_view peer_name, const tls_session& session,
                       std::chrono::nanoseconds handshake_limit)
    : owned_socket(std::move(connected)) {
  check_limit(handshake_limit);
  const peer_identity identity = checked_peer_name(peer_name);
  const auto& state = detail::context_access::state(context);
  auto c = new_connection(*this, state);
  c->peer_name = std::string(peer_name);
  SSL_set_connect_state(c->ssl);
  if (identity.is_address) {
    // An address: checked against the certificate's IP addresses, and no SNI (RFC 6066).
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), identity.text.c_str()) != 1) {
      detail::raise_from_queue(tls_step::handshake, "cannot check the address " + identity.text);
    }
  } else {
    SSL_set_hostflags(c->ssl, c->context->host_flags);
    if (SSL_set_tlsext_host_name(c->ssl, identity.text.c_str()) != 1 ||
        SSL_set1_host(c->ssl, identity.text.c_str()) != 1) {
      detail::raise_from_queue(tls_step::handshake,
                               "cannot check the name \"" + identity.text + "\"");
    }
  }
  offer_session(*this, *c, state->sessions.get(), identity, session);
  handshake(*this, *c, handshake_limit);
  if (state->sessions && SSL_session_reused(c->ssl) == 1 && SSL_version(c->ssl) != TLS1_3_VERSION) {
    // A TLS 1.2 session may be resumed again, and no new one comes after a resumption.
    if (SSL_SESSION* again = SSL_SESSION_dup(SSL_get0_session(c->ssl)); again != nullptr) {
      state->sessions->keep(c->session_key, again);
    }
  }
  connection_ = std::move(c);
}

tls_socket::tls_socket(const server_context& context, owned_socket&& accepted,
                       std::chrono::nanoseconds handshake_limit)
    : owned_socket(std::move(accepted)) {
  check_limit(handshake_limit);
  auto c = new_connection(*this, detail::context_access::state(context));
  c->is_server = true;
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
  if (fd < 0) {
    return;  // nothing held; a closed handle is shutdown's to leave alone
  }
  try {
    shutdown(shutdown_type::both);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an end of life must not throw
  }
}

namespace {

// Whether the connection is over socket's handle still (not over one a call such as
// accept_socket put in its place since).
bool still_over(const tls_socket& socket, const connection* c) noexcept {
  return c != nullptr && socket.fd == c->transport.fd;
}

// A server's TLS 1.3 ticket, sent once, at the first of two moments: just before the
// connection's first record of data (OpenSSL writes it ahead of that record), or when a
// receive finds nothing to read and is about to wait for the client (written at once).
// Not right after the handshake, as OpenSSL would: a client that sends and closes without
// reading would have it unread in its buffer, and its close would be a reset. A client
// that is still there and silent waits for an answer, and reads. Under c.lock.
void send_ticket(connection& c, bool now) {
  if (c.ticket_asked) {
    return;
  }
  c.ticket_asked = true;
  detail::clear_queue();
  if (SSL_version(c.ssl) == TLS1_3_VERSION && SSL_new_session_ticket(c.ssl) == 1 && now) {
    // Its bytes go now, or with the next call that writes when the platform's buffer is
    // full; a failure here is met again by the calls that follow.
    (void)SSL_do_handshake(c.ssl);
  }
  detail::clear_queue();
}

// What a client has received and not read yet, apart from data: its server's TLS 1.3
// tickets, which go to the context's cache. Taken without waiting, before close_notify;
// the data stay for a later receive. Under c.lock. False when the peek met a fatal error
// (a broken record, a reset), after which no close_notify may be sent.
bool read_what_is_pending(connection& c) {
  unsigned char first = 0;
  std::size_t peeked = 0;
  detail::clear_queue();
  const int result = SSL_peek_ex(c.ssl, &first, 1, &peeked);
  const int ssl_error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, result);
  detail::clear_queue();
  if (ssl_error == SSL_ERROR_NONE || ssl_error == SSL_ERROR_ZERO_RETURN ||
      is_would_block(ssl_error)) {
    return true;
  }
  c.failed = true;
  return false;
}

}  // namespace

void tls_socket::send(std::span<const stream_element> data) {
  if (shut_down.send || !still_over(*this, connection_.get())) {
    throw connection_closed();
  }
  connection& c = *connection_;
  core::check_open(*this);
  if (c.is_server && !data.empty()) {
    const std::lock_guard held(c.lock);
    send_ticket(c, false);
  }
  while (!data.empty()) {
    // A piece whose count the loop's int holds; OpenSSL writes it whole (it is offered
    // again, the same, after a would-block).
    const std::size_t piece = std::min<std::size_t>(data.size(), INT_MAX);
    core::way wants = core::way::send;
    const int written = core::transfer(
        *this, record_send,
        [&](int, int) {
          return record_call(*this, c, tls_step::send, wants, [&](std::size_t& taken) {
            return SSL_write_ex(c.ssl, data.data(), piece, &taken);
          });
        },
        [&](int) { return core::wait_target{-1, wants}; });
    if (written < 0) {
      raise_wait_failure(tls_step::send);
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
}

stream_element_count tls_socket::receive(std::span<stream_element> into) {
  if (shut_down.receive || !still_over(*this, connection_.get()) || into.empty()) {
    throw connection_closed();
  }
  connection& c = *connection_;
  const std::size_t room = std::min<std::size_t>(into.size(), INT_MAX);
  core::way wants = core::way::receive;
  const int received = core::transfer(
      *this, record_receive,
      [&](int, int) {
        return record_call(*this, c, tls_step::receive, wants, [&](std::size_t& taken) {
          return SSL_read_ex(c.ssl, into.data(), room, &taken);
        });
      },
      [&](int) {
        // A record OpenSSL holds already (read ahead) needs no wait before it is read.
        const std::lock_guard held(c.lock);
        if (SSL_has_pending(c.ssl) == 1) {
          return core::wait_target{core::no_wait_needed, wants};
        }
        if (c.is_server) {
          send_ticket(c, true);
        }
        return core::wait_target{-1, wants};
      });
  if (received < 0) {
    if (received == closed_by_peer) {
      throw connection_closed();
    }
    raise_wait_failure(tls_step::receive);
  }
  return static_cast<stream_element_count>(received);
}

void tls_socket::shutdown(shutdown_type how) {
  if (how != shutdown_type::receive && still_over(*this, connection_.get()) &&
      !connection_->failed && !shut_down.send && core::platform_handle(*this) >= 0) {
    connection& c = *connection_;
    // A few turns at most: close_notify is one small record. It waits for room within the
    // send limit, and is dropped without one (a shutdown must not block for ever), at the
    // deadline, or when the wait fails; failures are ignored, as the plain shutdown's are.
    // The limit is asked for only then: as a rule close_notify goes at once.
    for (int turn = 0; turn < 4; ++turn) {
      int ssl_error = SSL_ERROR_NONE;
      {
        const std::lock_guard held(c.lock);
        if (c.close_notify_sent) {
          break;
        }
        // Only at the close: a receive that is to come reads the tickets itself, and must
        // meet what else has come (an alert that refuses this client, say).
        if (turn == 0 && how == shutdown_type::both && !c.is_server &&
            !read_what_is_pending(c)) {
          break;
        }
        detail::clear_queue();
        const int result = SSL_shutdown(c.ssl);
        if (result >= 0) {
          c.close_notify_sent = true;
          break;
        }
        ssl_error = SSL_get_error(c.ssl, result);
        detail::clear_queue();
      }
      core::way wants = core::way::send;
      if (!is_would_block(ssl_error) || core::known_limit(*this, core::way::send).count() <= 0) {
        break;
      }
      (void)would_block(ssl_error, wants);
      try {
        if (!core::operation_wait(*this, record_send, core::transfer_policy(*this), {},
                                  core::wait_target{-1, wants})) {
          break;
        }
      } catch (const error&) {
        break;
      }
    }
  }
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

std::string tls_socket::cipher() const {
  if (!connection_) {
    return {};
  }
  const std::lock_guard held(connection_->lock);
  const SSL_CIPHER* agreed = SSL_get_current_cipher(connection_->ssl);
  return agreed == nullptr ? std::string() : std::string(SSL_CIPHER_get_name(agreed));
}

bool tls_socket::resumed() const {
  if (!connection_) {
    return false;
  }
  const std::lock_guard held(connection_->lock);
  return SSL_session_reused(connection_->ssl) == 1;
}

tls_session tls_socket::session() const {
  if (!connection_ || connection_->is_server) {
    return {};
  }
  const std::lock_guard held(connection_->lock);
  const SSL_SESSION* current = SSL_get0_session(connection_->ssl);
  if (current == nullptr || SSL_SESSION_is_resumable(current) != 1) {
    return {};
  }
  // A copy of the caller's own: the connection may go on changing its current session.
  SSL_SESSION* copy = SSL_SESSION_dup(current);
  if (copy == nullptr) {
    return {};
  }
  return detail::session_access::adopt(copy);
}

bool tls_socket::peer_verified() const {
  if (!connection_) {
    return false;
  }
  const std::lock_guard held(connection_->lock);
  return SSL_get0_peer_certificate(connection_->ssl) != nullptr &&
         SSL_get_verify_result(connection_->ssl) == X509_V_OK;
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

std::string tls_socket::peer_certificates() const {
  if (!connection_) {
    return {};
  }
  const std::lock_guard held(connection_->lock);
  X509* own = SSL_get0_peer_certificate(connection_->ssl);
  if (own == nullptr) {
    return {};
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
  if (text == nullptr || PEM_write_bio_X509(text.get(), own) != 1) {
    detail::clear_queue();
    return {};
  }
  // A client's list holds the server's own certificate first; a server's lacks the client's.
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(connection_->ssl);
  for (int i = 0; i < sk_X509_num(presented); ++i) {
    X509* next = sk_X509_value(presented, i);
    if ((i > 0 || X509_cmp(next, own) != 0) && PEM_write_bio_X509(text.get(), next) != 1) {
      detail::clear_queue();
      return {};
    }
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(text.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace sockets::tls
