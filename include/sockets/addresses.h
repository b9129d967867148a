/// Addresses of either family: the IPv6 address with its text forms, one family-neutral
/// address type, the endpoint (an address and a port), and the lookups that answer with both families (getaddrinfo and
/// getnameinfo, reentrant, so without naming_lock). The IPv4 unit sockets/naming.h keeps
/// its own types, texts and lock.
/// @file
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sockets/enumerations.h"
#include "sockets/export.h"
#include "sockets/naming.h"

namespace sockets::naming {

// ---- IPv6 addresses ------------------------------------------------------------------

/// An IPv6 address: sixteen bytes, bytes[0] first on the wire (`::1` is fifteen zeros and
/// a 1). Ordered as the unsigned 128-bit numbers they stand for.
struct address6 {
  std::array<std::uint8_t, 16> bytes{};  ///< The bytes in network order.
  /// All sixteen bytes equal.
  friend bool operator==(const address6&, const address6&) = default;
  /// Byte by byte from the first: the numeric order.
  friend std::strong_ordering operator<=>(const address6&, const address6&) = default;
};

/// The standard compressed text (RFC 5952, as inet_ntop writes it): lower case, leading
/// zeros dropped, the longest run of two or more zero groups as `"::"`, and the IPv4-mapped
/// addresses with a dotted tail (`"::ffff:127.0.0.1"`).
/// Raises nothing of the library's own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string image(const address6& add);
/// The address of an IPv6 text in any of the standard forms (inet_pton): full or
/// compressed, upper or lower case, with or without leading zeros, with an embedded
/// dotted IPv4 tail. Zone suffixes ("%eth0") and brackets are not part of an address.
/// @throws constraint_error `not an IPv6 address: "<text>"` for a text that is not one.
[[nodiscard]] SOCKETS_API address6 parse_address6(std::string_view text);
/// Whether parse_address6 takes the text. Makes no lookup and raises nothing.
[[nodiscard]] SOCKETS_API bool is_ipv6_address(std::string_view text) noexcept;
/// `::`, every local address.
[[nodiscard]] SOCKETS_API address6 any_address6() noexcept;
/// `::1`, the loopback address.
[[nodiscard]] SOCKETS_API address6 loopback_address6() noexcept;
/// \::ffff:a.b.c.d, the form in which an IPv6 socket that is not IPv6-only sends to and
/// hears from IPv4 address a.b.c.d.
[[nodiscard]] SOCKETS_API address6 v4_mapped(const address& add) noexcept;
/// Whether add is of the form \::ffff:a.b.c.d.
[[nodiscard]] SOCKETS_API bool is_v4_mapped(const address6& add) noexcept;

// ---- Either family -------------------------------------------------------------------

/// An address of either family: an IPv4 address or an IPv6 one. Equal only to an address
/// of the same family with the same bytes: 127.0.0.1 and \::ffff:127.0.0.1 differ. Every
/// IPv4 address orders before every IPv6 address; within a family, numerically.
class SOCKETS_API ip_address {
public:
  /// 0.0.0.0.
  ip_address() noexcept = default;
  /// The IPv4 address add.
  ip_address(const address& add) noexcept : value_(add) {}  // NOLINT: implicit on purpose
  /// The IPv6 address add.
  ip_address(const address6& add) noexcept : value_(add) {}  // NOLINT: implicit on purpose

  /// socket_domain::af_inet or socket_domain::af_inet6.
  [[nodiscard]] socket_domain family() const noexcept {
    return value_.index() == 0 ? socket_domain::af_inet : socket_domain::af_inet6;
  }
  /// The IPv4 address.
  /// @throws constraint_error for an IPv6 address.
  [[nodiscard]] const address& v4() const;
  /// The IPv6 address.
  /// @throws constraint_error for an IPv4 address.
  [[nodiscard]] const address6& v6() const;

  /// Same family and same bytes.
  friend bool operator==(const ip_address&, const ip_address&) = default;
  /// IPv4 before IPv6, then numerically.
  friend std::strong_ordering operator<=>(const ip_address& a, const ip_address& b) noexcept {
    if (a.value_.index() != b.value_.index()) {
      return a.value_.index() <=> b.value_.index();
    }
    if (a.value_.index() == 1) {
      return *std::get_if<1>(&a.value_) <=> *std::get_if<1>(&b.value_);
    }
    const address& x = *std::get_if<0>(&a.value_);
    const address& y = *std::get_if<0>(&b.value_);
    return std::array{x.h1, x.h2, x.h3, x.h4} <=> std::array{y.h1, y.h2, y.h3, y.h4};
  }

private:
  std::variant<address, address6> value_;
};

/// The dotted text of an IPv4 address, the compressed text of an IPv6 one.
/// Raises nothing of the library's own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string image(const ip_address& add);
/// The address of an IPv4 text in the four-part dotted form (inet_pton: no short forms
/// such as 127.1, unlike value) or of an IPv6 text as parse_address6 takes it.
/// @throws constraint_error `not an IP address: "<text>"` for any other text.
[[nodiscard]] SOCKETS_API ip_address parse_ip_address(std::string_view text);

// ---- Endpoints -----------------------------------------------------------------------

/// An address of either family and a port (host order).
struct endpoint {
  ip_address address;     ///< The address.
  std::int32_t port = 0;  ///< The port, 0..65535.
  /// Same address and port.
  friend bool operator==(const endpoint&, const endpoint&) = default;
};

/// "127.0.0.1:80" or, the address in brackets, `"[::1]:80"`.
/// Raises nothing of the library's own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string image(const endpoint& end);

// ---- Lookups of either family --------------------------------------------------------

/// Every address of host, both families, in the platform's order of preference
/// (getaddrinfo; no lock), each once. An address text of either family is taken as it is
/// (parse_ip_address, no lookup); so is a text of digits and dots in a short form such as
/// 127.1. Every address the platform knows is given, also on a host whose only interface
/// is loopback (no AI_ADDRCONFIG): the caller tries them in order.
/// @throws naming_error "Host not found: <host>" (also, with no lookup, for the empty
///   text and for a text with a colon that is not an IPv6 address), "Try again: <host>",
///   "No recovery: <host>", "No address: <host>"; other conditions "Unknown
///   error<code>: <host>".
[[nodiscard]] SOCKETS_API std::vector<ip_address> resolve(std::string_view host);
/// resolve(host), all of it by when (a point of deadline_clock, sockets/deadlines.h): the
/// lookup is made in the background (thin::lookup_start) and waited for until when at the
/// latest. A lookup given up on finishes in the background, and leaves no
/// thread, descriptor or memory once it has.
/// @throws timeout_error "Lookup stopped at the deadline: <host>" (code()
///   std::errc::timed_out) once when has passed without the answer; at once, with no
///   lookup, for a when passed before the call.
/// @throws naming_error as resolve(host) raises it.
/// @throws socket_error "Lookup failed" with the error number when no lookup can start.
[[nodiscard]] SOCKETS_API std::vector<ip_address> resolve(
    std::string_view host, std::chrono::steady_clock::time_point when);
/// The name of add, of either family (getnameinfo with NI_NAMEREQD; no lock).
/// @throws naming_error as resolve's, naming image(add) (`"Host not found: ::1"`).
[[nodiscard]] SOCKETS_API std::string reverse_lookup(const ip_address& add);

}  // namespace sockets::naming
