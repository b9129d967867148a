/// The TLS socket: a connected descriptor whose bytes travel through TLS, so that every
/// class-wide operation (put_line, get_line, socket_iostream, ...) speaks TLS through it.
/// @file
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sockets/owned.h"
#include "sockets/sockets.h"
#include "sockets/tls/context.h"
#include "sockets/tls/error.h"
#include "sockets/tls/export.h"
#include "sockets/tls/session.h"

namespace sockets::tls {

namespace detail {
struct connection;
}  // namespace detail

/// A TLS connection over a connected TCP socket that it takes over. It is a socket_fd
/// whose send, receive and shutdown speak TLS, so it goes wherever a `socket_fd&` goes:
/// send, the receive forms, put, put_line, set_buffer and get_line, get, socket_iostream.
/// It owns its handle as owned_socket does: move-only, its end of life shuts it down both
/// ways through its own shutdown (close_notify first), once.
///
/// The handshake is made by the constructor: a constructed tls_socket is verified and
/// ready, and no application byte has been sent or taken before. A failed handshake
/// raises and shuts the taken socket down.
///
/// What bounds its waits. The bytes of the records move through the socket core's calls,
/// made without blocking (the handle itself is left as it is); whenever OpenSSL needs the
/// peer's bytes or room to send, the operation waits in the core's loop, as a plain
/// socket's operations do. Three bounds apply, each with its own error, and of those set the
/// one that passes first ends the wait:
/// - the handshake limit (the constructors' handshake_limit, zero: none) bounds the whole
///   handshake, counted from its start: timeout_error "Handshake timed out after N ms". It
///   bounds nothing after the handshake.
/// - the socket's receive and send limits (set_receive_timeout, set_send_timeout; on the
///   socket given to the constructor, or on this object, before or after the handshake)
///   bound each wait by the way it waits, not by the operation that waits: a wait for the
///   peer's bytes by the receive limit, timeout_error "Receive timed out after N ms", a wait
///   for room to send by the send limit, "Send timed out after N ms". So the handshake's
///   waits are bounded by both, and a receive that has OpenSSL write (an answer the protocol
///   calls for) can end with "Send timed out". The limit counts from the call's first
///   wait, so that it bounds all the waits of that one call (one receive, one record of a
///   send, the handshake) together: a record that trickles in a byte at a time ends at
///   the receive limit as a record that never comes does.
/// - the handle's deadline (sockets/deadlines.h), shared by every copy of the handle and
///   settable from another thread to wake the wait: timeout_error "Handshake stopped at the
///   deadline" in the handshake, "Receive stopped at the deadline" or "Send stopped at the
///   deadline" by the operation (not the way of its wait) after it. An operation started
///   after the deadline raises at once, with no platform call: a constructor then sends no
///   byte. The deadline of the socket given to a constructor is kept (set it before, and the
///   handshake and everything after stay within it).
/// Every timeout_error has code() std::errc::timed_out. Without any bound a wait has none:
/// a peer that stalls halfway blocks the handshake or a receive, as a plain receive blocks.
/// A receive that times out after the handshake takes nothing and leaves OpenSSL's state
/// as it was: receive again (past a deadline, once it is moved or cleared). A send that
/// times out keeps the records sent before it, but a record it had begun is still owed to
/// the peer, whole, before any other: a send of other bytes then raises tls_error ("TLS
/// send: bad length"), so end the connection instead.
/// A timeout in the handshake fails the constructor, which shuts the socket down. The
/// handshake waits in the library's wait on every handle the library opened, so that
/// another thread's change of the deadline ends it; records wait as the handle's policy
/// says (a plain poll of the handle within its limit without a deadline or set_wakeable,
/// the library's wait with either). A handle assigned by hand has no deadline, and its
/// limits are read from the platform. A handle the library has closed (through any copy)
/// is refused without a platform call, as for a plain socket: connection_closed.
///
/// Threads: one thread receiving and another sending at the same time on one tls_socket
/// is supported (OpenSSL's state is locked around each of its calls, never across a
/// wait). Two receivers, or two senders, at once are not, as on a plain socket. The
/// contexts may be shared by any number of connections on any threads.
///
/// A plain copy (`socket_fd copy = tls;`) is a plain socket_fd: its send and receive would
/// bypass TLS and break the connection. Pass the tls_socket itself by reference. The
/// stream adapter binds to a plain copy: over TLS use tls_stream_type.
///
/// The end of the stream: the peer's close_notify is the orderly close, raised as
/// connection_closed by receive (and again by every later receive), as the peer's close of
/// a plain socket is; a TCP close without close_notify is a truncation, tls_error "TLS
/// receive: ...", unless the context's allow_truncation says otherwise.
class SOCKETS_TLS_API tls_socket : public owned_socket {
public:
  /// No connection: fd -1. send and receive raise connection_closed.
  tls_socket() noexcept;
  /// The client end: takes over connected (left empty) and makes the handshake with the
  /// server named peer_name, which is the name sent as SNI and the identity the server's
  /// certificate must have: a host name, matched against the DNS names among the
  /// certificate's subject alternative names only (the certificate's wildcards as RFC
  /// 6125 allows them; the subject's common name never, unless the context's
  /// common_name_fallback allows it), or an IPv4 or IPv6 address literal (an IPv6 one may
  /// be in brackets), checked against the certificate's IP addresses (no SNI then). A
  /// caller who resolved the name first still passes the name. A host name is letters,
  /// digits and hyphens in labels of 1 to 63 separated by single dots (RFC 1123), 253 in
  /// all, the last label not all digits; one dot at its end (an absolute name,
  /// `localhost.`) is allowed and taken off: the SNI and the check are those of the name
  /// without it. Anything else (a leading dot, two dots at the end, a lone dot, a `*`, a
  /// NUL, a blank, another byte) would change what the certificate is matched against,
  /// and is a constraint_error "the peer name \"...\" is neither a host name nor an IP
  /// address" before any byte is sent.
  ///
  /// What bounds the handshake (see the class): handshake_limit, when not zero, the whole
  /// of it ("Handshake timed out after N ms"); the socket's receive limit each wait for the
  /// server's bytes ("Receive timed out after N ms") and its send limit each wait for room
  /// ("Send timed out after N ms"); the handle's deadline, kept from connected ("Handshake
  /// stopped at the deadline", at once and before any byte when it has passed already).
  /// With none of them, a peer that stalls halfway blocks the handshake, as a plain
  /// receive blocks. Failures: a closed or empty socket:
  /// connection_closed; a failed handshake or verification: tls_error of step
  /// tls_step::handshake (verification failures with verify_result() set), a platform
  /// call or a wait that fails underneath among them (its error number as code()); the
  /// peer's close during the handshake: tls_error; a limit or the deadline that passes:
  /// timeout_error; a peer name that is not one, or a negative limit: constraint_error.
  /// The connection is shut down after any failure.
  ///
  /// The handshake offers the newest session the context keeps for peer_name and the
  /// server's port (client_config::keep_sessions), and resumes it when the server takes it
  /// (resumed()).
  tls_socket(const client_context& context, owned_socket&& connected,
             std::string_view peer_name, std::chrono::nanoseconds handshake_limit = {});
  /// The client end, as the constructor above, that offers session (from session() of an
  /// earlier connection, or tls_session::from_bytes) instead of one the context keeps; an
  /// empty session offers none. A server that does not take it makes a full handshake,
  /// which verifies as ever. A resumption does not verify the server's certificate again,
  /// so a session whose server certificate does not have the identity peer_name is refused
  /// before any byte is sent: constraint_error "the session was not made with a server of
  /// the name \"...\"". Other failures as above.
  tls_socket(const client_context& context, owned_socket&& connected,
             std::string_view peer_name, const tls_session& session,
             std::chrono::nanoseconds handshake_limit = {});
  /// The server end: takes over accepted (left empty) and makes the handshake with the
  /// client, verifying its certificate when the context requires one. Bounds and failures
  /// as for the client end: handshake_limit, accepted's receive and send limits, its
  /// deadline. A listener's limits and deadline are not an accepted socket's: set them on
  /// accepted (a deadline bounds a client that connects and never speaks).
  tls_socket(const server_context& context, owned_socket&& accepted,
             std::chrono::nanoseconds handshake_limit = {});

  /// Takes other's connection; other is left as a default tls_socket.
  tls_socket(tls_socket&& other) noexcept;
  /// Ends the connection *this holds as the destructor does, then takes other's.
  tls_socket& operator=(tls_socket&& other) noexcept;
  tls_socket(const tls_socket&) = delete;             ///< One owner per connection.
  tls_socket& operator=(const tls_socket&) = delete;  ///< One owner per connection.
  /// shutdown(shutdown_type::both) when the handle is still open; never throws.
  ~tls_socket() override;

  /// Sends every byte as TLS records. Send direction shut, handle closed, or the peer gone
  /// (EPIPE, ECONNRESET): connection_closed (with the error number when a platform call
  /// failed); a limit that passes ("Send timed out after N ms"; "Receive timed out" while
  /// OpenSSL waits for the peer) or the deadline ("Send stopped at the deadline"):
  /// timeout_error, the records sent before staying sent (see the class on what follows);
  /// a TLS failure: tls_error of step tls_step::send. Empty data sends nothing.
  void send(std::span<const stream_element> data) override;
  /// Returns between 1 and into.size() bytes of application data, waiting for a record
  /// when none is decrypted yet. Receive direction shut, handle closed, an empty area, or
  /// the peer's close_notify: connection_closed; a limit that passes ("Receive timed out
  /// after N ms"; "Send timed out" while OpenSSL waits for room to answer) or the deadline
  /// ("Receive stopped at the deadline"): timeout_error, nothing taken; a
  /// truncation, an alert, a broken record (one over the protocol's size included) or a
  /// reset: tls_error of step tls_step::receive (a reset with code() ECONNRESET).
  stream_element_count receive(std::span<stream_element> into) override;
  /// Shutting the send direction (send or both) first sends close_notify, once, waiting
  /// for room to send it at most the send limit (without one, not at all: a close_notify
  /// that does not fit in the platform's buffer at once is dropped); the peer's
  /// close_notify is not waited for. Then shuts the direction(s) as socket_fd::shutdown
  /// does (both: the handle is closed). Failures are ignored, as socket_fd's are. A client
  /// end's shutdown of both ways (its end of life's) first reads, without waiting, what
  /// has arrived apart from data (its server's TLS 1.3 tickets, which its context keeps),
  /// so that they are not left unread at the close; the shutdown of the send direction
  /// alone leaves everything to the receives that follow.
  void shutdown(shutdown_type how) override;
  /// A tls_socket is made from a connected socket only: constraint_error.
  void socket(socket_domain domain, socket_type typ) override;
  /// A tls_socket is made from a connected socket only: constraint_error.
  void socketpair(socket_fd& write_end, socket_domain domain, socket_type typ) override;
  /// Not offered: the handle underneath carries TLS state (deleted).
  int release() noexcept = delete;

  /// The name given to the client end's constructor, as given (a trailing dot kept; empty
  /// on a server end).
  [[nodiscard]] std::string_view peer_name() const noexcept;
  /// The ALPN protocol agreed in the handshake, empty when none was.
  [[nodiscard]] std::string alpn_protocol() const;
  /// The protocol version agreed, as OpenSSL names it ("TLSv1.3"); empty on an empty socket.
  [[nodiscard]] std::string protocol_version() const;
  /// The cipher suite agreed, as OpenSSL names it ("TLS_AES_256_GCM_SHA384" in TLS 1.3,
  /// "ECDHE-RSA-AES256-GCM-SHA384" in TLS 1.2); empty on an empty socket.
  [[nodiscard]] std::string cipher() const;
  /// Whether the handshake resumed an earlier session instead of making a new one
  /// (OpenSSL's SSL_session_reused), on either end; false on an empty socket.
  [[nodiscard]] bool resumed() const;
  /// A client end's session to offer in a later connection to the same server (see the
  /// constructor that takes one), a copy of the caller's own: after a TLS 1.3 handshake
  /// it is the last ticket the server has sent and this end has read (a server sends its
  /// tickets after the handshake: receive first), after a TLS 1.2 one the handshake's.
  /// Empty on a server end, on an empty socket, and while there is no session to resume.
  [[nodiscard]] tls_session session() const;
  /// Whether the peer presented a certificate that verified (OpenSSL's verify result
  /// X509_V_OK with a peer certificate): always so on a client end, whose constructor
  /// raises otherwise, for the identity peer_name(); on a server end only when its
  /// context requires client certificates. False on an empty socket.
  [[nodiscard]] bool peer_verified() const;
  /// The SNI name a client sent (on a server end), empty when it sent none.
  [[nodiscard]] std::string server_name() const;
  /// The certificates the peer presented in the handshake, as PEM text, its own first and
  /// then the rest of its chain in the order it sent them; empty when it presented none
  /// (a client that was not asked for one) and on an empty socket. On a client end, what a
  /// server whose certificate was replaced (server_context::replace_certificate) presents.
  [[nodiscard]] std::string peer_certificates() const;

private:
  void end() noexcept;
  std::unique_ptr<detail::connection> connection_;
};

}  // namespace sockets::tls
