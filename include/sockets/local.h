/// Unix-domain sockets (socket_domain::af_unix): their addresses (a path, an abstract name,
/// the unnamed address), binding with the socket file's life in mind, connecting, the
/// endpoint queries, datagrams addressed one by one, the peer's credentials, and passing
/// descriptors.
///
/// A Unix socket is made, listened on, accepted from, read and written as any other
/// (socket, listen, accept_socket, send, receive and every class-wide operation of the
/// other units); only its addresses and these few operations are its own.
///
/// Windows has stream sockets on paths alone: there a pair, a datagram or sequenced-packet
/// socket, an abstract name, binding the unnamed address, a socket file's mode, the peer's
/// credentials and passing descriptors raise socket_error with code()
/// std::errc::operation_not_supported, and remove_stale_file keeps every file (Windows has
/// no table of the sockets bound to files). Where the platform has no AF_UNIX at all,
/// making the socket raises "Unable to create socket" with code()
/// std::errc::address_family_not_supported.
/// @file
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/datagrams.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/owned.h"
#include "sockets/sockets.h"

namespace sockets {

// ---- Addresses -----------------------------------------------------------------------

/// The address of a Unix-domain socket: a path in the file system, an abstract name
/// (Linux: a name in a namespace of its own, no file, gone with the last socket bound to
/// it; each network namespace has its own), or the unnamed address of a socket that is not
/// bound (the peer of a socketpair end, a client that did not bind).
///
/// The checks are made when an address is made, so that bind and connect never cut a
/// name silently.
class SOCKETS_API unix_address {
public:
  /// The three forms of an address.
  enum class form : std::uint8_t {
    unnamed,  ///< No name: an unbound socket.
    path,     ///< A path in the file system.
    abstract  ///< An abstract name.
  };

  /// The most bytes of a path (sun_path holds 108 with its NUL) and of an abstract name
  /// (108 less its leading NUL).
  static constexpr std::size_t max_length = 107;

  /// The unnamed address. Binding to it asks the platform for an abstract name of its
  /// choosing (Linux's autobind).
  unix_address() noexcept = default;

  /// The address of a path, taken byte for byte (relative paths are relative to the working
  /// directory at the time of bind or connect).
  /// @throws constraint_error an empty path, one longer than max_length bytes ("Unix-domain
  ///   path of 108 bytes longer than 107"), or one holding a NUL byte.
  [[nodiscard]] static unix_address from_path(std::string_view path);
  /// The abstract name name: any bytes, NUL included, with its exact length (0 to
  /// max_length bytes). Given without the leading NUL that the platform's record puts
  /// before it.
  /// @throws constraint_error a name longer than max_length bytes.
  [[nodiscard]] static unix_address from_abstract(std::string_view name);

  /// The form of the address.
  [[nodiscard]] form kind() const noexcept { return form_; }
  /// The path or the abstract name (without its leading NUL); empty for the unnamed
  /// address.
  [[nodiscard]] std::string_view name() const noexcept { return name_; }

  /// Same form and the same bytes.
  friend bool operator==(const unix_address&, const unix_address&) = default;

private:
  unix_address(form kind, std::string_view name) : form_(kind), name_(name) {}
  form form_ = form::unnamed;
  std::string name_;
};

/// A path as it is; an abstract name as `@` and its bytes, each byte outside the printable
/// ASCII range (and the backslash) written as \\xNN, two lower-case hexadecimal digits;
/// the unnamed address as the empty text.
[[nodiscard]] SOCKETS_API std::string image(const unix_address& address);

// ---- Binding and connecting ----------------------------------------------------------

/// How bind treats the socket file of a path address.
struct unix_bind_options {
  /// Remove a stale socket file first: a socket file at the path that no live socket is
  /// bound to, as the kernel's own table of Unix sockets tells by the file's device and
  /// inode, is one a server that died left, and is removed before the bind. Nothing
  /// connects to the file to find out. Never another kind of file, and never the file of a
  /// live socket (one bound and not yet listening included): then bind fails as the
  /// platform fails (EADDRINUSE). Where the table cannot be read, the file is kept; a
  /// socket bound by a process of another network namespace is not in this one's table.
  /// Two servers making the same check at the same time can both find the file stale; one
  /// of them then fails its bind.
  bool remove_stale_file = false;
  /// The permission bits (0 to 07777) of the socket file. Without it the file's mode
  /// follows the process's umask, as for any new file (0777 less the umask); connecting to
  /// a socket file needs write permission on it. The file is made no more permissive than
  /// mode, and given exactly mode at once after the bind, before listen, so that no
  /// connection can be made while it has another (a datagram sender could send in
  /// between): through the file itself, opened without following a link and checked to be
  /// this bind's, so that a link or another file put at the path meanwhile is not changed.
  std::optional<std::uint32_t> mode{};
};

/// Binds a Unix-domain socket to address. A path makes a socket file there, which stays
/// when the socket is closed (unlink it, or let an owned_socket remove it, below) and makes
/// a later bind to the same path fail with EADDRINUSE unless options.remove_stale_file. The
/// unnamed address asks the platform for an abstract name (local_unix_address tells it).
///
/// An owned_socket bound to a path removes its socket file at the end of its life (its
/// destructor, being moved onto, being filled with a new handle), as long as the file at the
/// path is still the one this bind made; release() hands over the handle and leaves the
/// file. A plain socket_fd never removes it.
///
/// @throws constraint_error a mode outside 0..07777, before any call.
/// @throws socket_error "Bind failed" with the error number as code(): a path in use
///   (98), no such directory (2), no permission (13), a closed handle (9, no call); also a
///   mode that cannot be set (the file at the path no longer this bind's: ELOOP for a link,
///   ENOTSOCK for another kind of file, ESTALE for another socket file), after the file
///   just made has been removed when it is still at the path.
SOCKETS_API void bind(socket_fd& sock, const unix_address& address,
                      const unix_bind_options& options = {});

/// Connects a Unix-domain socket (stream or seqpacket; a datagram one sets its default
/// destination) to address; waits until the listener's queue takes it, as the platform's
/// blocking connect does: a full queue waits for room, within the send limit (then
/// EAGAIN) and the deadline ("Connect stopped at the deadline"), in the platform's
/// blocking connect, in turns of 50 ms after each of which the deadline is read again. A
/// handle its owner made non-blocking answers at once.
/// @throws connection_refused "Unable to connect to <address>: <reason> (errno is N)", the
///   address as image() writes it, with the error number as code(): no such file (ENOENT),
///   no write permission on the socket file or no search permission on a directory of the
///   path (EACCES), a socket file nobody listens on, one a server that died left among
///   them (ECONNREFUSED), a file at the path that is not a socket (ENOTSOCK: the platform
///   refuses it as ECONNREFUSED, and the file, looked at after the failure, tells which),
///   a socket of another type (EPROTOTYPE), a full queue past the send limit (EAGAIN), a
///   closed handle (EBADF, no call). For example "Unable to connect to /run/app.sock: no
///   such file (errno is 2)".
/// @throws timeout_error the deadline, as above.
SOCKETS_API void connect(socket_fd& sock, const unix_address& address);

/// A new Unix-domain socket of type typ connected to address, owning its handle.
/// @throws socket_error "Unable to create socket", as socket.
/// @throws connection_refused as connect; the socket made is closed.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    const unix_address& address, socket_type typ = socket_type::sock_stream);

// ---- Endpoint queries ----------------------------------------------------------------

/// @name Endpoint queries of a Unix-domain socket
/// One platform call each, through the endpoint query of sockets/endpoints.h. The unnamed
/// address for an end that is not bound.
/// @{

/// The address the socket is bound to (getsockname).
/// @throws naming_error the platform's failure ("Unknown error 107: ", its number as
///   code(); a closed handle: 9, no call), or "Not a Unix endpoint: AF_INET" (AF_INET6)
///   on a socket of another family.
[[nodiscard]] SOCKETS_API unix_address local_unix_address(const socket_fd& sock);
/// The peer's address (getpeername): unnamed for a peer that did not bind.
/// @throws naming_error as local_unix_address.
[[nodiscard]] SOCKETS_API unix_address peer_unix_address(const socket_fd& sock);
/// @}

// ---- Datagrams -----------------------------------------------------------------------

/// Sends data as one datagram to address on a Unix-domain datagram socket, whole or not at
/// all, as send_to of sockets/datagrams.h does to an IP endpoint.
/// @throws connection_closed send direction shut, or the handle closed, with no call.
/// @throws constraint_error a stream or seqpacket socket ("send_to needs a datagram
///   socket"), or one of another family, with no call.
/// @throws socket_error "Send error" with the error number: no socket at the path (ENOENT,
///   ECONNREFUSED), the receiver's queue full on a non-blocking socket (EAGAIN).
/// @throws timeout_error a send limit (set_send_timeout) or the deadline that passes;
///   nothing sent. A receiver whose queue is full is waited for, as the platform's blocking
///   send waits, never in a spin: in the library's wait, a poll of a probe connected to
///   that receiver tells when its queue has room.
SOCKETS_API void send_to(socket_fd& sock, std::span<const stream_element> data,
                         const unix_address& address);

/// Receives one datagram into the start of area on a Unix-domain datagram socket and
/// returns its length; the sender's address is stored in from (unnamed when the sender is
/// not bound, so that it cannot be answered). Blocks until a datagram comes.
/// @throws datagram_truncated a datagram longer than area: its first area.size() bytes
///   and from are stored, the rest of it is gone.
/// @throws connection_closed receive direction shut, or the handle closed, with no call.
/// @throws constraint_error a stream or seqpacket socket, or one of another family, with
///   no call.
/// @throws socket_error "Receive error" with the error number.
/// @throws timeout_error a receive limit (set_receive_timeout) that passes. After it or
///   a socket_error, from is unchanged.
[[nodiscard]] SOCKETS_API stream_element_count receive_from(socket_fd& sock,
                                                            std::span<stream_element> area,
                                                            unix_address& from);

// ---- Peer credentials ----------------------------------------------------------------

/// The credentials of a process: its process, user and group ids.
struct credentials {
  std::int32_t pid = 0;   ///< The process id.
  std::uint32_t uid = 0;  ///< The (effective) user id.
  std::uint32_t gid = 0;  ///< The (effective) group id.
  /// All three equal.
  friend bool operator==(const credentials&, const credentials&) = default;
};

/// The credentials of the peer of a connected Unix-domain stream or seqpacket socket, as
/// they were when it connected (or made the pair: socketpair), not as they are now
/// (SO_PEERCRED).
/// @throws constraint_error a socket of another family, with no call.
/// @throws socket_error "Getsockopt failed" with the error number (a closed handle: 9,
///   with no call).
[[nodiscard]] SOCKETS_API credentials peer_credentials(const socket_fd& sock);

// ---- Passing descriptors -------------------------------------------------------------

/// The most descriptors one message carries (Linux's SCM_MAX_FD).
inline constexpr std::size_t max_passed_descriptors = 253;

/// Sends data with descriptors attached (SCM_RIGHTS) over a Unix-domain socket; the
/// receiver gets its own descriptors for the same open files, and the caller's stay open
/// (close them when no longer needed). The descriptors travel with the first byte of data:
/// at least one byte must go with them, as the platform requires, so empty data with
/// descriptors is a constraint_error (send a byte the receiver ignores). On a stream
/// socket every byte is sent, in as many calls as it takes; on a datagram or seqpacket
/// socket data goes as one message.
///
/// Like the operations of sockets/datagrams.h, this calls the platform itself, not through
/// the virtual send.
/// @throws connection_closed send direction shut, or the handle closed, with no call.
/// @throws constraint_error not a Unix-domain socket, empty data with descriptors, or more
///   than max_passed_descriptors of them, with no call.
/// @throws socket_error "Send error" with the error number: a descriptor that is not open
///   (EBADF), the peer gone (EPIPE). Bytes sent before a failure stay sent.
/// @throws timeout_error a send limit that passes.
SOCKETS_API void send_descriptors(socket_fd& sock, std::span<const stream_element> data,
                                  std::span<const int> descriptors);

/// What receive_descriptors received.
struct received_descriptors {
  /// The number of bytes stored at the start of the area.
  stream_element_count length = 0;
  /// The descriptors that came with them, in their order, close-on-exec; each closed at the
  /// end of its owner's life, so an exception cannot leak one.
  std::vector<owned_descriptor> descriptors;
};

/// The descriptors that came with a message could not all be taken (MSG_CTRUNC): the
/// platform dropped the rest, and every one that did arrive has been closed. The bytes that
/// came with them are stored in the area all the same. Either more came than
/// receive_descriptors had room for (no error number: code() is empty), or the process was
/// at its limit on open descriptors, so that the platform could not open them here (code()
/// EMFILE).
class SOCKETS_API descriptors_truncated : public socket_error {
public:
  /// More than the room: "more descriptors came than the room for 2; those that arrived
  /// are closed".
  descriptors_truncated(stream_element_count stored_length, std::size_t room);
  /// The process's limit: "descriptors came that this process had no room to open (errno is
  /// 24); those that arrived are closed", error_number as code().
  descriptors_truncated(stream_element_count stored_length, std::size_t room, int error_number);
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.DESCRIPTORS_TRUNCATED";
  }
  /// The bytes stored at the start of the area.
  [[nodiscard]] stream_element_count stored_length() const noexcept { return stored_length_; }
  /// The room the receive had, in descriptors.
  [[nodiscard]] std::size_t room() const noexcept { return room_; }

private:
  stream_element_count stored_length_;
  std::size_t room_;
};

/// One receive of at most area.size() bytes into the start of area, with at most
/// max_descriptors descriptors (above max_passed_descriptors: that many) that came with
/// them, received close-on-exec (MSG_CMSG_CLOEXEC) and returned as owning objects. On a
/// stream socket a receive stops where descriptors were attached, so the descriptors come
/// with the first byte they were sent with.
///
/// Calls the platform itself, like send_descriptors. Blocks until something comes.
/// @throws connection_closed receive direction shut or the handle closed (no call), or a
///   stream peer that closed.
/// @throws constraint_error not a Unix-domain socket, with no call.
/// @throws descriptors_truncated more descriptors than max_descriptors, or more than the
///   process may open (code() EMFILE): those that arrived are closed; the bytes are stored.
/// @throws datagram_truncated a datagram or seqpacket message longer than area: its
///   descriptors are closed, its first bytes stored.
/// @throws socket_error "Receive error" with the error number.
/// @throws timeout_error a receive limit that passes.
[[nodiscard]] SOCKETS_API received_descriptors receive_descriptors(
    socket_fd& sock, std::span<stream_element> area, std::size_t max_descriptors);

}  // namespace sockets
