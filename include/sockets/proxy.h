/// Connecting through a proxy: a SOCKS5 proxy (RFC 1928, with the user name and password
/// of RFC 1929) or an HTTP proxy's CONNECT tunnel, described by a URL, under the same
/// limits and deadlines as a direct connect_to; and the proxy the environment names, for a
/// program that asks for it.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/deadlines.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/owned.h"

namespace sockets {

/// How a proxy is asked for the connection to the target.
enum class proxy_kind : std::uint8_t {
  socks5,   ///< `socks5://`: SOCKS5, the target's name looked up here, its address sent.
  socks5h,  ///< `socks5h://`: SOCKS5, the target's name sent for the proxy to look up.
  http      ///< `http://`: an HTTP proxy's CONNECT tunnel (RFC 9110, section 9.3.6).
};

/// A proxy as its URL describes it: `socks5://[user[:password]@]host[:port]`,
/// `socks5h://...` or `http://...`. The user and password are the URL's, %XX escapes
/// decoded; none when user is empty.
struct proxy {
  proxy_kind kind = proxy_kind::socks5;  ///< How the proxy is asked (its URL's scheme).
  std::string host;        ///< A name or an address text (an IPv6 one without brackets).
  std::int32_t port = 0;   ///< 1..65535.
  std::string user;        ///< Empty: no credentials, and none are sent.
  std::string password;    ///< Sent only with a user; may be empty.
  /// Same kind, host, port and credentials.
  friend bool operator==(const proxy&, const proxy&) = default;
};

/// The port of a proxy URL that names none: 1080, as curl takes it for every kind.
inline constexpr std::int32_t default_proxy_port = 1080;

/// The longest response header an HTTP proxy's CONNECT answer may have, its lines' CRs
/// not counted: 100 KiB, as didovad bounds a header line.
inline constexpr stream_element_count max_proxy_header = 102400;

/// The proxy url describes. The scheme is socks5, socks5h or http in any case; the host a
/// name, an IPv4 address or an IPv6 one in brackets (`[::1]`); the port 1..65535
/// (default_proxy_port when none is given); a `/` may end the URL. No platform call.
/// @throws constraint_error the reason, before any call: "proxy URL <url>: unknown scheme
///   (socks5, socks5h or http)", "...: no host", "...: port out of range 1..65535",
///   "...: a password without a user", "...: a bad %-escape", "...: a path, query or
///   fragment", and for SOCKS5 "...: a user or password longer than 255 bytes". The
///   password is never part of the message.
[[nodiscard]] SOCKETS_API proxy parse_proxy(std::string_view url);

/// The proxy as a URL without its password: `socks5h://alice@127.0.0.1:1080`, an IPv6
/// host in brackets. What messages and program reports show of a proxy.
[[nodiscard]] SOCKETS_API std::string proxy_text(const proxy& through);

/// The target's connection refused by the proxy: a SOCKS5 reply other than success, or an
/// HTTP status other than 2xx (but 401 and 407). reply() is the SOCKS5 reply code or the HTTP
/// status; code() fits the reply (see connect_via).
class SOCKETS_API proxy_refused final : public connection_refused {
public:
  /// The message, the error number of the reply and the reply itself.
  proxy_refused(std::string_view message, int error_number, int reply)
      : connection_refused(message, error_number), reply_(reply) {}
  /// The SOCKS5 reply code (1..255) or the HTTP status (100..999).
  [[nodiscard]] int reply() const noexcept { return reply_; }

private:
  int reply_;
};

/// The proxy refused the credentials, or asks for some that were not given: a SOCKS5
/// proxy that took no method offered or failed the user name and password, an HTTP proxy
/// that answered 407 or 401. code() is EACCES. The message names the user, never the password.
class SOCKETS_API proxy_authentication_refused final : public connection_refused {
public:
  /// The message; code() EACCES.
  explicit proxy_authentication_refused(std::string_view message);
};

/// The proxy did not answer as its protocol says: a reply that is not one, or its close
/// during the handshake. code() is EPROTO for the former, ECONNRESET for the latter.
class SOCKETS_API proxy_protocol_error final : public socket_error {
public:
  /// The message and the error number.
  proxy_protocol_error(std::string_view message, int error_number)
      : socket_error(message, error_number) {}
};

/// A stream socket connected to port on host through the proxy: connected to the proxy
/// by connect_to (its addresses raced as connect_to races them, limit and attempt_delay
/// as it takes them), then the proxy asked for the target. The socket handed back is a
/// plain connection to the target from then on: a tls_socket made on it verifies the
/// target's name given to it. It is blocking, without a deadline; nothing of the proxy's
/// handshake is left to read, and whatever the proxy sent after it is the target's.
///
/// A nonzero limit bounds the whole call: the connect to the proxy, the lookup of the
/// target (socks5), the proxy's handshake and its connect to the target. Every transfer
/// goes through the socket's own send and receive, under a deadline at the end of the
/// limit that is lifted once the tunnel is up.
///
/// socks5: host, when a name, is looked up here (bounded as above) and its first address
/// sent; socks5h: a name is sent as it is (at most 255 bytes), for the proxy to look up;
/// either way an address text is sent as an IPv4 or IPv6 address. The methods offered are
/// no authentication, and the user name and password one with credentials. http: `CONNECT
/// host:port HTTP/1.1` (an IPv6 host in brackets) with a Host line, and with credentials a
/// `Proxy-Authorization: Basic` line; never one without them. The answer's header is read
/// line by line, byte by byte, so that nothing past it is taken.
/// @throws constraint_error a negative limit or attempt_delay; port outside 1..65535, or
///   a socks5h name longer than 255 bytes, before any call.
/// @throws connect_to_refused, connect_to_timeout, naming_error as connect_to raises them
///   for the proxy's own host; naming_error for a socks5 target that has no address.
/// @throws proxy_refused the proxy could not connect to the target: "SOCKS5 proxy
///   <proxy> could not connect to <host> port <port>: <reason> (reply <n>)", reason and
///   code() by the reply: 1 "general failure" ECONNABORTED, 2 "not allowed by its rules"
///   EACCES, 3 "network unreachable" ENETUNREACH, 4 "host unreachable" EHOSTUNREACH, 5
///   "connection refused" ECONNREFUSED, 6 "TTL expired" ETIMEDOUT, 7 "command not
///   supported" EOPNOTSUPP, 8 "address type not supported" EAFNOSUPPORT, any other
///   "unknown reply" EPROTO; "HTTP proxy <proxy> refused the connection to <host> port
///   <port>: <status line>", code() ECONNREFUSED. proxy is proxy_text(through).
/// @throws proxy_authentication_refused "SOCKS5 proxy <proxy> refused the authentication
///   of user <user>", "SOCKS5 proxy <proxy> asks for authentication, none given" (no
///   method taken), "HTTP proxy <proxy> refused the authentication of user <user>:
///   <status line>", "HTTP proxy <proxy> asks for authentication, none given: <status
///   line>".
/// @throws proxy_protocol_error "<kind> proxy <proxy> sent no valid reply: <what>" (EPROTO)
///   or "<kind> proxy <proxy> closed the connection in the handshake" (ECONNRESET).
/// @throws line_too_long "HTTP proxy <proxy> sent a header longer than 102400 characters".
/// @throws timeout_error the limit passed after the proxy's connect: "Connect through
///   <kind> proxy <proxy> timed out after <n> ms: <host> port <port>", code()
///   std::errc::timed_out.
/// No socket is left open after any of them.
[[nodiscard]] SOCKETS_API owned_socket connect_via(const proxy& through, std::string_view host,
                                                   std::int32_t port,
                                                   std::chrono::nanoseconds limit,
                                                   std::chrono::nanoseconds attempt_delay);

/// connect_via(through, host, port, limit, connection_attempt_delay).
[[nodiscard]] SOCKETS_API owned_socket connect_via(
    const proxy& through, std::string_view host, std::int32_t port,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

/// connect_via(through, host, port, limit, attempt_delay), each attempt at the proxy's
/// addresses reported to observer as connect_to reports them.
/// @throws as connect_via(through, host, port, limit, attempt_delay), and whatever observer
///   raises.
[[nodiscard]] SOCKETS_API owned_socket connect_via(const proxy& through, std::string_view host,
                                                   std::int32_t port,
                                                   std::chrono::nanoseconds limit,
                                                   std::chrono::nanoseconds attempt_delay,
                                                   const connect_observer& observer);

/// As connect_via(through, host, port, limit, attempt_delay), all of it by the deadline
/// when as well: the connect to the proxy as connect_to(host, port, when, ...) makes it,
/// then the handshake under the earlier of when and the limit. The socket handed back
/// keeps the deadline when for what follows (clear_deadline lifts it).
/// @throws timeout_error the deadline passed before the proxy's connect ended, as
///   connect_to raises it for the proxy's host; after it: "Connect through <kind> proxy
///   <proxy> stopped at the deadline: <host> port <port>".
/// @throws as connect_via(through, host, port, limit, attempt_delay) otherwise.
[[nodiscard]] SOCKETS_API owned_socket connect_via(
    const proxy& through, std::string_view host, std::int32_t port,
    deadline_clock::time_point when,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero(),
    std::chrono::nanoseconds attempt_delay = connection_attempt_delay);

/// connect_via(through, host, port, when, limit, attempt_delay), each attempt at the
/// proxy's addresses reported to observer.
[[nodiscard]] SOCKETS_API owned_socket connect_via(const proxy& through, std::string_view host,
                                                   std::int32_t port,
                                                   deadline_clock::time_point when,
                                                   std::chrono::nanoseconds limit,
                                                   std::chrono::nanoseconds attempt_delay,
                                                   const connect_observer& observer);

/// The proxy the environment names for a connection of scheme ("http", "https", ...) to
/// host and port, by curl's rules; none when no variable names one or NO_PROXY exempts the
/// host. The only function of the library that reads the environment, and only when
/// called.
///
/// The proxy is `<scheme>_proxy` (lower case, then upper case; for http the lower case
/// only, since a CGI server sets HTTP_PROXY from a request's Proxy header; none for an
/// empty scheme), else `all_proxy`, then `ALL_PROXY`; an empty value counts as unset,
/// and a value without `://` is an http proxy's. `no_proxy` (else `NO_PROXY`) lists hosts,
/// parted by commas or blanks, that go direct: `*` for all; a name that matches host or a domain that ends
/// it (`example.com` and `.example.com` both match `example.com` and `www.example.com`,
/// case aside); an IPv4 or IPv6 address (brackets optional) equal to host's text; each
/// entry with an optional `:port` that must then be port too.
/// @throws constraint_error the proxy variable's URL refused as parse_proxy refuses it,
///   the variable's name first: "https_proxy: proxy URL ...".
[[nodiscard]] SOCKETS_API std::optional<proxy> proxy_from_environment(std::string_view scheme,
                                                                      std::string_view host,
                                                                      std::int32_t port);

}  // namespace sockets
