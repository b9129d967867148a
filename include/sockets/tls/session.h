/// TLS sessions that a client keeps to resume: what a later connection to the same server
/// offers so that it skips the full handshake.
/// @file
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "sockets/sockets.h"
#include "sockets/tls/export.h"

namespace sockets::tls {

namespace detail {
struct session_access;
}  // namespace detail

/// A session that a client connection agreed with its server (a TLS 1.3 ticket, a TLS 1.2
/// ticket or session id, with the server's certificate chain as it verified), to offer
/// again in a later connection to that server, in this process or, saved as bytes, in
/// another. A value: copies share one session. A session holds the secret of the
/// connection it came from: keep its bytes as secret as a private key.
///
/// A client context keeps the sessions of its connections by itself (client_config's
/// keep_sessions); a session of this type is for a program that keeps them itself: one
/// taken from a connection with tls_socket::session(), given to the client end's
/// constructor that takes one. A TLS 1.3 session is for one resumption (RFC 8446, 4.6.1):
/// the connection that resumes it is given fresh tickets, and its session() is the one to
/// offer next.
class SOCKETS_TLS_API tls_session {
public:
  /// No session: a connection given it makes a full handshake.
  tls_session() noexcept;

  /// The session from bytes that to_bytes gave (OpenSSL's DER form of SSL_SESSION).
  /// Bytes that are not a session: tls_error of step tls_step::context, "TLS context:
  /// cannot read a session" and OpenSSL's reason. An empty span: the empty session.
  [[nodiscard]] static tls_session from_bytes(std::span<const stream_element> bytes);
  /// The session as bytes (i2d_SSL_SESSION), for from_bytes; empty for the empty session.
  [[nodiscard]] std::vector<stream_element> to_bytes() const;

  /// Whether there is no session.
  [[nodiscard]] bool empty() const noexcept { return !native_; }

private:
  friend struct detail::session_access;
  std::shared_ptr<void> native_;  // OpenSSL's SSL_SESSION, freed with its last copy
};

}  // namespace sockets::tls
