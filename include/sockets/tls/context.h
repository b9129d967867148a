/// TLS contexts: the settings (trust, certificate and key, versions, ALPN) that the TLS
/// connections of one role share.
/// @file
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sockets/tls/export.h"

namespace sockets::tls {

namespace detail {
struct context_state;
struct context_access;
}  // namespace detail

/// The lowest protocol version a context accepts.
enum class tls_version : std::uint8_t {
  tls1_2,  ///< TLS 1.2 and 1.3 (the default).
  tls1_3   ///< TLS 1.3 only.
};

/// What a client context is made of. Every member has an initializer, so that a
/// designated initializer names only what it sets. The defaults verify the server against the system's
/// trusted certificates (Debian: /etc/ssl/certs), with TLS 1.2 as the lowest version.
struct SOCKETS_TLS_API client_config {
  /// PEM files of the certificate authorities to trust; with ca_directories both empty,
  /// the system's default trust store is used instead.
  std::vector<std::string> ca_files{};
  /// Directories of hashed PEM certificates (as c_rehash makes them) to trust.
  std::vector<std::string> ca_directories{};
  /// A PEM certificate chain (the client's certificate first) to present to a server that
  /// asks for one (mutual TLS); empty: none. Needs private_key_file.
  std::string certificate_chain_file{};
  /// The PEM private key of certificate_chain_file.
  std::string private_key_file{};
  /// The lowest version accepted.
  tls_version minimum_version = tls_version::tls1_2;
  /// The ALPN protocols offered, in order of preference ("h2", "http/1.1"); empty: no
  /// ALPN. Each must be 1..255 bytes.
  std::vector<std::string> alpn_protocols{};
  /// Whether a TCP close without the peer's close_notify counts as the orderly end
  /// (connection_closed) instead of a truncation (tls_error). Off: only for peers known
  /// to end their data in-band (HTTP with Content-Length, say), never by default.
  bool allow_truncation = false;
  /// Whether the context keeps the sessions its servers give (TLS 1.3 tickets, TLS 1.2
  /// tickets and session ids), by the peer name the connection verifies and the server's
  /// port (over a Unix-domain socket, its address), so that a later connection to the same
  /// name and port offers one and resumes
  /// (tls_socket::resumed()) instead of making a full handshake. A TLS 1.3 session is
  /// taken out when offered (a ticket is for one resumption) and the connection keeps the
  /// fresh tickets its server sends; a TLS 1.2 session is kept again after it resumed.
  /// A TLS 1.3 server sends its tickets after the handshake: they are kept once the
  /// connection has read them, which its receives do, and its shutdown of both ways (its
  /// end of life's) for those that have arrived. Off: nothing is kept, and every connection makes a full handshake
  /// unless it is given a tls_session.
  bool keep_sessions = true;
  /// How many sessions the context keeps at most, for all its servers together; beyond
  /// it the oldest is dropped. 0 keeps none.
  std::size_t session_cache_size = 256;
  /// A file to append the secrets of every connection's handshake to, in the NSS key log
  /// format (`CLIENT_HANDSHAKE_TRAFFIC_SECRET <client random> <secret>`, one line a secret)
  /// that Wireshark and curl read, for decrypting a capture of the traffic. Empty (the
  /// default): no secret is written anywhere. The file is opened by the context's
  /// constructor, made with mode 0600 (less the umask) when it does not exist, and written
  /// at its end a whole line at a time, so that connections on many threads, and other
  /// contexts logging to the same file, never mix their lines. Whoever reads the file
  /// can read the traffic: name one only to debug. The library never reads the
  /// environment (SSLKEYLOGFILE) for it; a program may, as the ones of this project do
  /// with --tls-keylog-from-env.
  std::string key_log_file{};
  /// Whether a host name may be matched by the subject's common name (CN) of a server
  /// certificate whose subject alternative names hold no DNS name, as clients did before
  /// RFC 6125. Off (the default), as RFC 9525 asks: only the subject alternative names
  /// name a server, and a certificate that names the host in its CN alone fails with
  /// "hostname mismatch" (X509_V_ERR_HOSTNAME_MISMATCH). On, for a legacy peer only, it
  /// weakens the check: a CN is a free-form display name, so any certificate of a
  /// trusted CA without DNS names (one issued to a person, a device, a client) whose CN
  /// spells the host passes for that host. A certificate with DNS names is matched by them
  /// alone either way, and an IP address only ever by the certificate's IP addresses.
  bool common_name_fallback = false;
};

/// What a server context is made of: its certificate chain and key always; trust only
/// when it requires client certificates.
struct SOCKETS_TLS_API server_config {
  /// The server's PEM certificate chain, its own certificate first. Required.
  std::string certificate_chain_file{};
  /// The PEM private key of certificate_chain_file. Required.
  std::string private_key_file{};
  /// Whether every client must present a certificate that verifies against the trust
  /// below (mutual TLS); a client without one fails the handshake.
  bool require_client_certificate = false;
  /// The certificate authorities that client certificates must chain to; with
  /// ca_directories both empty, the system's default trust store. Used only with
  /// require_client_certificate.
  std::vector<std::string> ca_files{};
  /// Directories of hashed PEM certificates to trust for client certificates.
  std::vector<std::string> ca_directories{};
  /// The lowest version accepted.
  tls_version minimum_version = tls_version::tls1_2;
  /// The ALPN protocols this server speaks, in its order of preference: the first of them
  /// that the client offers is chosen; none in common (or empty): no ALPN, the handshake
  /// goes on.
  std::vector<std::string> alpn_protocols{};
  /// As client_config::allow_truncation, for the data a client sends.
  bool allow_truncation = false;
  /// As client_config::key_log_file, for the connections this server accepts.
  std::string key_log_file{};
};

/// The settings every client connection made with it shares. Made once and used by any
/// number of connections on any number of threads at once; copies share one context.
/// Peer verification is always on: there is no setting that turns it off.
class SOCKETS_TLS_API client_context {
public:
  /// Loads the trust (the system's by default), the certificate chain and key if given,
  /// and opens the key log file if one is named. Any file that does not load or open, a
  /// key that does not match its certificate, an ALPN name of 0 or more than 255 bytes:
  /// tls_error of step tls_step::context naming the file and OpenSSL's (or the platform's)
  /// reason.
  explicit client_context(const client_config& config = {});

private:
  friend struct detail::context_access;
  std::shared_ptr<const detail::context_state> state_;
};

/// The settings every server connection made with it shares; shared as client_context is.
/// Its certificate chain and key alone may change while it is in use (replace_certificate).
///
/// It resumes the sessions of its clients: TLS 1.2 session ids (kept in the context) and
/// tickets of TLS 1.2 and 1.3, sealed with keys that the context makes and keeps for its
/// lifetime. A TLS 1.3 connection sends its client one ticket, not right after the
/// handshake but at the first of: just before its first record of data, or when a receive
/// finds nothing to read and waits for the client. So a client that sends and closes
/// without reading has no unread ticket that would turn its close into a reset, and one
/// that waits for an answer reads the ticket, whether an answer comes or not. Tickets and
/// session ids outlive a replace_certificate: a session made under the old certificate
/// resumes after it.
class SOCKETS_TLS_API server_context {
public:
  /// Loads the certificate chain and key (both required) and, for
  /// require_client_certificate, the trust, and opens the key log file if one is named.
  /// Failures: tls_error of step tls_step::context naming the file and OpenSSL's (or the
  /// platform's) reason.
  explicit server_context(const server_config& config);

  /// Loads a new certificate chain (its own certificate first) and private key, as the
  /// constructor does, and makes them the ones presented from now on, by this context and
  /// every copy of it: a handshake that starts afterwards presents the new chain and
  /// proves the new key; a handshake that has taken its certificate already (it does so
  /// when the client's first hello arrives) and every connection made keep the ones they
  /// have. Each handshake presents one chain and its key, never a mix of an old and a new
  /// one. Everything else (trust, versions, ALPN, the key log, sessions) stays as it is.
  ///
  /// Safe to call at any time from any thread, while other threads make handshakes with
  /// this context or its copies, and while another thread replaces the certificate too
  /// (the last call wins). A file that does not load, or a key that does not match its
  /// certificate: tls_error of step tls_step::context naming the file and OpenSSL's
  /// reason, as the constructor's, and the certificate in use is kept unchanged.
  void replace_certificate(const std::string& certificate_chain_file,
                           const std::string& private_key_file);

private:
  friend struct detail::context_access;
  std::shared_ptr<const detail::context_state> state_;
};

}  // namespace sockets::tls
