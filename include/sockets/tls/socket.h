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
/// Waits: the bytes of the records move through the socket core's calls, made without
/// blocking (the handle itself is left as it is), and whenever OpenSSL needs the peer's
/// bytes or room to send, the operation waits in the core's loop as a plain socket's
/// operations do: for at most the socket's own limit of the way it waits (set_receive_timeout
/// or set_send_timeout, on this object, before or after the handshake), raising
/// timeout_error "Receive timed out after N ms" or "Send timed out after N ms" when it
/// passes, and until the handle's deadline (sockets/deadlines.h), raising "Receive stopped
/// at the deadline" or "Send stopped at the deadline". Without a limit or a deadline the
/// wait has none, as a plain receive has none. Records wait as the handle's policy says (a
/// plain poll of the handle without a deadline, the library's wait with one or on a
/// wakeable handle); the handshake waits in the library's wait on every handle the library
/// opened, so that another thread's change of the deadline ends it ("Handshake stopped at
/// the deadline"). A handle the library has closed (through any copy) is refused without a
/// platform call, as for a plain socket: connection_closed.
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
  /// certificate must have: a host name (the certificate's wildcards as RFC 6125 allows
  /// them), or an IPv4 or IPv6 address literal (an IPv6 one may be in brackets), checked
  /// against the certificate's IP addresses (no SNI then). A caller who resolved the name
  /// first still passes the name. A host name is letters, digits and hyphens in labels of
  /// 1 to 63 separated by single dots (RFC 1123), 253 in all, the last label not all
  /// digits: anything else (a leading or trailing dot, a `*`, a NUL, a blank, another byte)
  /// would change what the certificate is matched against, and is a constraint_error "the
  /// peer name \"...\" is neither a host name nor an IP address" before any byte is sent.
  ///
  /// handshake_limit, when not zero, bounds the whole handshake: past it, timeout_error
  /// "Handshake timed out after N ms". The socket's receive and send limits bound each
  /// wait of the handshake as well; with neither, a peer that stalls halfway blocks the
  /// handshake, as a plain receive blocks. Failures: a closed or empty socket:
  /// connection_closed; a failed handshake or verification: tls_error of step
  /// tls_step::handshake (verification failures with verify_result() set), a platform
  /// call or a wait that fails underneath among them (its error number as code()); the
  /// peer's close during the handshake: tls_error; a limit or the deadline that passes:
  /// timeout_error; a peer name that is not one, or a negative limit: constraint_error.
  /// The connection is shut down after any failure.
  tls_socket(const client_context& context, owned_socket&& connected,
             std::string_view peer_name, std::chrono::nanoseconds handshake_limit = {});
  /// The server end: takes over accepted (left empty) and makes the handshake with the
  /// client, verifying its certificate when the context requires one. Limits and failures
  /// as for the client end.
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
  /// failed); send limit passed: timeout_error, the bytes sent before staying sent; a TLS
  /// failure: tls_error of step tls_step::send. Empty data sends nothing.
  void send(std::span<const stream_element> data) override;
  /// Returns between 1 and into.size() bytes of application data, waiting for a record
  /// when none is decrypted yet. Receive direction shut, handle closed, an empty area, or
  /// the peer's close_notify: connection_closed; receive limit passed: timeout_error; a
  /// truncation, an alert, a broken record (one over the protocol's size included) or a
  /// reset: tls_error of step tls_step::receive (a reset with code() ECONNRESET).
  stream_element_count receive(std::span<stream_element> into) override;
  /// Shutting the send direction (send or both) first sends close_notify, once, waiting
  /// for room to send it at most the send limit (without one, not at all: a close_notify
  /// that does not fit in the platform's buffer at once is dropped); the peer's
  /// close_notify is not waited for. Then shuts the direction(s) as socket_fd::shutdown
  /// does (both: the handle is closed). Failures are ignored, as socket_fd's are.
  void shutdown(shutdown_type how) override;
  /// A tls_socket is made from a connected socket only: constraint_error.
  void socket(socket_domain domain, socket_type typ) override;
  /// A tls_socket is made from a connected socket only: constraint_error.
  void socketpair(socket_fd& write_end, socket_domain domain, socket_type typ) override;
  /// Not offered: the handle underneath carries TLS state (deleted).
  int release() noexcept = delete;

  /// The name given to the client end's constructor (empty on a server end).
  [[nodiscard]] std::string_view peer_name() const noexcept;
  /// The ALPN protocol agreed in the handshake, empty when none was.
  [[nodiscard]] std::string alpn_protocol() const;
  /// The protocol version agreed, as OpenSSL names it ("TLSv1.3"); empty on an empty socket.
  [[nodiscard]] std::string protocol_version() const;
  /// The cipher suite agreed, as OpenSSL names it ("TLS_AES_256_GCM_SHA384" in TLS 1.3,
  /// "ECDHE-RSA-AES256-GCM-SHA384" in TLS 1.2); empty on an empty socket.
  [[nodiscard]] std::string cipher() const;
  /// Whether the handshake resumed an earlier session instead of making a new one
  /// (OpenSSL's SSL_session_reused); false on an empty socket. The contexts keep no
  /// sessions to offer, so it is true only for a session OpenSSL resumed by itself.
  [[nodiscard]] bool resumed() const;
  /// Whether the peer presented a certificate that verified (OpenSSL's verify result
  /// X509_V_OK with a peer certificate): always so on a client end, whose constructor
  /// raises otherwise, for the identity peer_name(); on a server end only when its
  /// context requires client certificates. False on an empty socket.
  [[nodiscard]] bool peer_verified() const;
  /// The SNI name a client sent (on a server end), empty when it sent none.
  [[nodiscard]] std::string server_name() const;

private:
  void end() noexcept;
  std::unique_ptr<detail::connection> connection_;
};

}  // namespace sockets::tls
