/// The short way: a listening socket in one call (on a port, or on a Unix-domain path), a
/// bound datagram socket in one call, accept that hands back an owning socket,
/// and sending and receiving text or any contiguous bytes (`std::string_view`, spans and
/// containers of `char`, `unsigned char` or `std::byte`) without a cast. Built on the
/// operations of sockets/sockets.h: every call blocks, raises and keeps what they do.
/// A client connects with connect_to (sockets/connect_to.h).
/// @file
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>

#include "sockets/datagrams.h"
#include "sockets/export.h"
#include "sockets/local.h"
#include "sockets/naming.h"
#include "sockets/owned.h"
#include "sockets/sockets.h"

namespace sockets {

/// The queue of connections that listen_on asks for when none is given.
inline constexpr std::int32_t default_backlog = 128;

/// A listening TCP socket on port of host, owning its handle. Port 0: the platform
/// chooses one (read it back with naming::local_endpoint). The local address may be
/// taken again at once after a server ends (SO_REUSEADDR, as servers set it).
///
/// An empty host listens on every local address: dual-stack (an IPv6 socket on `::` that
/// takes IPv4 peers too, shown unmapped by naming::peer_endpoint) where the platform has
/// IPv6, else IPv4 on 0.0.0.0. Another host is an address text of either family or a name,
/// looked up as naming::resolve does (no lock): the socket listens on its first address,
/// on a socket of that address's family (dual-stack for `::`).
///
/// @throws constraint_error port outside 0..65535 or backlog below 1, before anything
///   else.
/// @throws naming_error a host that cannot be resolved, as naming::resolve raises it.
/// @throws socket_error "Unable to create socket", "Setsockopt failed", "Bind failed"
///   (98 for a port in use) or "Listen failed", with the error number. The socket made
///   so far is closed: nothing is kept.
[[nodiscard]] SOCKETS_API owned_socket listen_on(std::int32_t port, std::string_view host = "",
                                                 std::int32_t backlog = default_backlog);

/// A listening Unix-domain stream socket on address, owning its handle: made, bound as
/// bind(sock, address, options) of sockets/local.h binds it, and listened on. options
/// decide what bind does with the socket file: remove_stale_file replaces the file a server
/// that died left (never another kind of file, never a live socket's), and mode gives the
/// file its permission bits before any client can connect. The file of a path is removed at
/// the end of the returned socket's life (its destructor, being moved onto), as long as the
/// file at the path is still the one this bind made; release() leaves it. An abstract name
/// has no file; the unnamed address gets a name of the platform's choice
/// (local_unix_address tells it).
///
/// @throws constraint_error backlog below 1, before anything else; a mode outside
///   0..07777, before the bind.
/// @throws socket_error "Unable to create socket"; "Bind failed" with the error number as
///   code(): a path in use, by a live socket or by a file that is not a socket (EADDRINUSE,
///   98), no such directory (ENOENT, 2), no permission on the directory (EACCES, 13), a
///   mode that cannot be set (ELOOP, ENOTSOCK, ESTALE: see bind); "Listen failed". The
///   socket made so far is closed, and the file it made removed: nothing is kept.
[[nodiscard]] SOCKETS_API owned_socket listen_on(const unix_address& address,
                                                 const unix_bind_options& options = {},
                                                 std::int32_t backlog = default_backlog);

/// A datagram (UDP) socket bound on port of host, owning its handle, ready for receive_from
/// and send_to. Port 0: the platform chooses one (read it back with
/// naming::local_endpoint). Hosts as for listen_on: an empty one binds every local address,
/// dual-stack (an IPv6 socket on `::` that IPv4 senders reach too; receive_from tells them by
/// their IPv4 address, and send_to answers them there) where the platform has IPv6, else IPv4
/// on 0.0.0.0; another is an address text or a name, bound at its first address on a socket
/// of that family. The address is not shared: no SO_REUSEADDR, so that a second socket
/// cannot take a part of this one's datagrams.
///
/// @throws constraint_error port outside 0..65535, before anything else.
/// @throws naming_error a host that cannot be resolved, as naming::resolve raises it.
/// @throws socket_error "Unable to create socket" or "Bind failed" with the error number
///   as code(): a port in use (EADDRINUSE, 98), an address that is not this host's
///   (EADDRNOTAVAIL, 99), a port below 1024 without the privilege (EACCES, 13). The socket
///   made is closed: nothing is kept.
[[nodiscard]] SOCKETS_API owned_socket datagram_on(std::int32_t port, std::string_view host = "");

/// Waits for the next connection on listener and returns it, owning its handle (flags
/// false, no buffer). Blocks until a peer connects.
///
/// @throws socket_error "Accept system call failed" with the error number; nothing is
///   accepted and the listener stays as it was.
[[nodiscard]] SOCKETS_API owned_socket accept(socket_fd& listener);

namespace detail {
// The one-byte types whose objects hold bytes as they are.
template <typename T>
inline constexpr bool is_byte_v =
    std::is_same_v<std::remove_cv_t<T>, char> || std::is_same_v<std::remove_cv_t<T>, signed char> ||
    std::is_same_v<std::remove_cv_t<T>, unsigned char> || std::is_same_v<std::remove_cv_t<T>, std::byte>;
// Text: a class that converts to std::string_view (std::string, ...) or an array of const
// char (a string literal, whose last char is its terminating NUL).
template <typename Range>
inline constexpr bool is_text_v =
    (std::is_class_v<std::remove_cvref_t<Range>> &&
     std::is_convertible_v<const std::remove_cvref_t<Range>&, std::string_view>) ||
    std::is_same_v<std::remove_extent_t<std::remove_reference_t<Range>>, const char>;
}  // namespace detail

/// A contiguous range of one-byte elements: a span, array, vector or other container of
/// `char`, `signed char`, `unsigned char` or `std::byte`.
template <typename Range>
concept byte_sequence = std::ranges::contiguous_range<Range> && std::ranges::sized_range<Range> &&
                        detail::is_byte_v<std::ranges::range_value_t<Range>>;

/// A byte_sequence that is not text. Text (a string literal, std::string, what else
/// converts to `std::string_view`) takes the string_view overloads instead, so that a
/// literal's terminating NUL is never sent; an array of (non-const) char is bytes, sent
/// whole.
template <typename Range>
concept byte_range = byte_sequence<Range> && !detail::is_text_v<Range>;

/// A byte_sequence whose bytes may be written: a receive stores into it.
template <typename Range>
concept writable_byte_range =
    byte_sequence<Range> &&
    !std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<Range>>>;

/// The bytes of a byte_sequence, as the platform moves them.
template <byte_sequence Range>
[[nodiscard]] std::span<const stream_element> as_stream_elements(const Range& bytes) noexcept {
  // Every one-byte type may alias any object's bytes.
  return {reinterpret_cast<const stream_element*>(std::ranges::data(bytes)),  // NOLINT
          std::ranges::size(bytes)};
}
/// The bytes of a writable_byte_range, as the platform stores them.
template <writable_byte_range Range>
[[nodiscard]] std::span<stream_element> as_writable_stream_elements(Range& bytes) noexcept {
  return {reinterpret_cast<stream_element*>(std::ranges::data(bytes)),  // NOLINT
          std::ranges::size(bytes)};
}

/// @name Sending
/// Every byte goes, in as many platform calls as it takes, as socket_fd::send sends them.
/// @{

/// Sends the characters of text, one byte each, nothing added.
/// @throws connection_closed send direction shut, or the peer gone; the bytes the platform
///   took before stay sent.
/// @throws timeout_error a send limit (set_send_timeout) that passes; as above.
SOCKETS_API void send(socket_fd& sock, std::string_view text);

/// Sends the bytes of bytes (a span, array or vector of char or std::byte, ...).
/// @throws connection_closed as send(sock, text).
/// @throws timeout_error as send(sock, text).
template <typename Range>
  requires byte_range<Range>
void send(socket_fd& sock, Range&& bytes) {
  sock.send(as_stream_elements(bytes));
}

/// Sends the characters of text as one datagram to address:port, as send_to of
/// sockets/datagrams.h (an IPv4 datagram socket, connected or not).
/// @throws constraint_error port outside 1..65535, a stream socket or an af_inet6 one;
///   nothing sent.
/// @throws connection_closed send direction shut, or the handle closed.
/// @throws socket_error "Send error" with the error number (90 for a datagram above
///   65507 bytes); timeout_error when a send limit passes. Nothing is sent.
SOCKETS_API void send_to(socket_fd& sock, std::string_view text, const naming::address& address,
                         std::int32_t port);

/// Sends bytes as one datagram to address:port, as send_to(sock, text, address, port).
/// @throws constraint_error as send_to(sock, text, address, port).
/// @throws connection_closed as send_to(sock, text, address, port).
/// @throws socket_error as send_to(sock, text, address, port).
template <typename Range>
  requires byte_range<Range>
void send_to(socket_fd& sock, Range&& bytes, const naming::address& address, std::int32_t port) {
  send_to(sock, as_stream_elements(bytes), address, port);
}

/// Sends the characters of text as one datagram to the endpoint to, of either family, as
/// send_to(sock, data, to) of sockets/datagrams.h (an IPv6 socket reaches an IPv4 endpoint
/// in its mapped form unless it is IPv6-only).
/// @throws constraint_error port outside 1..65535, a stream socket, or an IPv6 endpoint on
///   an IPv4 socket; nothing sent.
/// @throws connection_closed send direction shut, or the handle closed.
/// @throws socket_error "Send error" with the error number; timeout_error when a send
///   limit passes. Nothing is sent.
SOCKETS_API void send_to(socket_fd& sock, std::string_view text, const naming::endpoint& to);

/// Sends bytes as one datagram to the endpoint to, as send_to(sock, text, to).
/// @throws constraint_error as send_to(sock, text, to).
/// @throws connection_closed as send_to(sock, text, to).
/// @throws socket_error as send_to(sock, text, to).
template <typename Range>
  requires byte_range<Range>
void send_to(socket_fd& sock, Range&& bytes, const naming::endpoint& to) {
  send_to(sock, as_stream_elements(bytes), to);
}
/// @}

/// @name Receiving
/// The area is a span, array or vector of char or std::byte, ...: an lvalue, or a view
/// such as a subspan.
/// @{

/// One platform receive into the start of area; returns the number of bytes stored: at
/// least 1 on a stream socket, 0 only for an empty datagram. Blocks until something
/// arrives. Never looks at the input buffer (set_buffer).
/// @throws connection_closed receive direction shut, or on a stream socket the peer closed
///   (also for an empty area); nothing stored.
/// @throws timeout_error a receive limit (set_receive_timeout) that passes; nothing stored.
/// @throws socket_error "Receive error" with the error number; nothing stored.
template <writable_byte_range Range>
  requires std::ranges::borrowed_range<Range>
[[nodiscard]] std::size_t receive_some(socket_fd& sock, Range&& area) {
  return static_cast<std::size_t>(sock.receive(as_writable_stream_elements(area)));
}

/// Fills area completely, in as many receives as it takes, as receive(sock, span) of
/// sockets/sockets.h; an empty area returns at once.
/// @throws connection_closed the peer closed before area was full; the bytes stored stay.
/// @throws timeout_error a receive limit that passes; the bytes stored stay.
/// @throws socket_error "Receive error" with the error number; the bytes stored stay.
template <writable_byte_range Range>
  requires std::ranges::borrowed_range<Range>
void receive(socket_fd& sock, Range&& area) {
  receive(sock, as_writable_stream_elements(area));
}

/// Receives one datagram into the start of area and returns its length, storing the
/// sender's endpoint, as receive_from of sockets/datagrams.h.
/// @throws datagram_truncated a datagram longer than area: area holds its first bytes, the
///   sender is stored, the rest is gone.
/// @throws constraint_error a stream socket or an af_inet6 one; nothing received.
/// @throws connection_closed receive direction shut, or the handle closed.
/// @throws socket_error "Receive error" with the error number; timeout_error when a
///   receive limit passes. from_address and from_port are unchanged.
template <writable_byte_range Range>
  requires std::ranges::borrowed_range<Range>
[[nodiscard]] std::size_t receive_from(socket_fd& sock, Range&& area,
                                       naming::address& from_address, std::int32_t& from_port) {
  return static_cast<std::size_t>(
      receive_from(sock, as_writable_stream_elements(area), from_address, from_port));
}

/// Receives one datagram into the start of area and returns its length, storing the
/// sender's endpoint in from (an IPv4 sender of a dual-stack socket as its IPv4 address),
/// as receive_from(sock, area, from) of sockets/datagrams.h, on a socket of either family.
/// @throws datagram_truncated a datagram longer than area: area holds its first bytes, the
///   sender is stored, the rest is gone.
/// @throws constraint_error a stream socket; nothing received.
/// @throws connection_closed receive direction shut, or the handle closed.
/// @throws socket_error "Receive error" with the error number; timeout_error when a
///   receive limit passes. from is unchanged.
template <writable_byte_range Range>
  requires std::ranges::borrowed_range<Range>
[[nodiscard]] std::size_t receive_from(socket_fd& sock, Range&& area, naming::endpoint& from) {
  return static_cast<std::size_t>(receive_from(sock, as_writable_stream_elements(area), from));
}
/// @}

}  // namespace sockets
