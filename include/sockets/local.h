/// Unix-domain sockets (socket_domain::af_unix): their addresses (a path, an abstract name,
/// the unnamed address), binding with the socket file's life in mind, connecting, the
/// endpoint queries, datagrams addressed one by one, the peer's credentials, and passing
/// descriptors.
///
/// A Unix socket is made, listened on, accepted from, read and written as any other
/// (socket, listen, accept_socket, send, receive and every class-wide operation of the
/// other units); only its addresses and these few operations are its own.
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
  /// directory at the time of bind or connect). Empty, longer than max_length bytes, or
  /// holding a NUL byte: constraint_error, saying which.
  [[nodiscard]] static unix_address from_path(std::string_view path);
  /// The abstract name name: any bytes, NUL included, with its exact length (0 to
  /// max_length bytes; longer: constraint_error). Given without the leading NUL that the
  /// platform's record puts before it.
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
  /// Remove a stale socket file first: a socket file at the path that nobody serves (a
  /// connect to it is refused, ECONNREFUSED) is left by a server that died, and is removed
  /// before the bind. Never another kind of file, and never the file of a live socket:
  /// then bind fails as the platform fails (EADDRINUSE). Two servers making the same
  /// check at the same time can both find the file stale; one of them then fails its bind.
  bool remove_stale_file = false;
  /// The permission bits (0 to 07777) of the socket file. Without it the file's mode
  /// follows the process's umask, as for any new file (0777 less the umask); connecting to
  /// a socket file needs write permission on it. Set at once after the bind, before listen,
  /// so that no connection can be made while the file has the umask's mode (a datagram
  /// sender could send in between).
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
/// A mode outside 0..07777: constraint_error before any call. Failure of the bind, or of
/// setting the mode (the file just made is then removed): socket_error "Bind failed" with
/// the error number.
SOCKETS_API void bind(socket_fd& sock, const unix_address& address,
                      const unix_bind_options& options = {});

/// Connects a Unix-domain socket (stream or seqpacket; a datagram one sets its default
/// destination) to address; blocks until the listener's queue takes it (a full queue
/// blocks). Failure (no such file: ENOENT; nobody listening: ECONNREFUSED; no permission:
/// EACCES; another socket type: EPROTOTYPE): connection_refused with the error number.
SOCKETS_API void connect(socket_fd& sock, const unix_address& address);

/// A new Unix-domain socket of type typ connected to address, owning its handle. Failure:
/// as socket (socket_error "Unable to create socket") and connect (connection_refused); the
/// socket made is closed.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    const unix_address& address, socket_type typ = socket_type::sock_stream);

// ---- Endpoint queries ----------------------------------------------------------------

/// @name Endpoint queries of a Unix-domain socket
/// One platform call each. The unnamed address for an end that is not bound. Failure:
/// naming_error "<text of the number>: " with the platform's error number as its code (a
/// closed handle: EBADF, no call); a socket of another family: naming_error
/// "Not a Unix endpoint: AF_INET" (or AF_INET6).
/// @{

/// The address the socket is bound to (getsockname).
[[nodiscard]] SOCKETS_API unix_address local_unix_address(const socket_fd& sock);
/// The peer's address (getpeername): unnamed for a peer that did not bind.
[[nodiscard]] SOCKETS_API unix_address peer_unix_address(const socket_fd& sock);
/// @}

// ---- Datagrams -----------------------------------------------------------------------

/// Sends data as one datagram to address on a Unix-domain datagram socket, whole or not at
/// all. Send direction shut, or the handle closed: connection_closed, no call; not a
/// datagram socket: constraint_error, no call. Failure (no socket at the path: ENOENT or
/// ECONNREFUSED; the receiver's queue full and the socket non-blocking: EAGAIN):
/// socket_error "Send error" with the error number; a send limit that passes:
/// timeout_error.
SOCKETS_API void send_to(socket_fd& sock, std::span<const stream_element> data,
                         const unix_address& address);

/// Receives one datagram into the start of area on a Unix-domain datagram socket and
/// returns its length; the sender's address is stored in from (unnamed when the sender is
/// not bound, so that it cannot be answered). A datagram longer than area: its first bytes
/// stored, from set, datagram_truncated raised. Otherwise as receive_from of
/// sockets/datagrams.h: receive direction shut or the handle closed: connection_closed;
/// not a datagram socket: constraint_error; failure: socket_error "Receive error";
/// a receive limit that passes: timeout_error; from unchanged after these.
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
/// (SO_PEERCRED). A socket of another family: constraint_error, no call. Failure:
/// socket_error "Getsockopt failed" with the error number (a closed handle: 9, no call).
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
/// the virtual send. Send direction shut, or the handle closed: connection_closed, no call.
/// Not a Unix-domain socket, empty data with descriptors, or more than
/// max_passed_descriptors of them: constraint_error, no call. Failure (a descriptor that is
/// not open: EBADF; the peer gone: EPIPE): socket_error "Send error" with the error number;
/// a send limit that passes: timeout_error. Bytes sent before a failure stay sent.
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

/// More descriptors came than receive_descriptors had room for (MSG_CTRUNC): the platform
/// dropped the rest, and every one that did arrive has been closed. The bytes that came
/// with them are stored in the area all the same. No error number (code() is empty).
class SOCKETS_API descriptors_truncated : public socket_error {
public:
  /// The message: "more descriptors came than the room for 2; those that arrived are
  /// closed".
  descriptors_truncated(stream_element_count stored_length, std::size_t room);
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
/// Calls the platform itself, like send_descriptors. Receive direction shut, the handle
/// closed, or a stream peer that closed: connection_closed; not a Unix-domain socket:
/// constraint_error, no call. More descriptors than max_descriptors: those that arrived are
/// closed and descriptors_truncated is raised (the bytes stored). A datagram or seqpacket
/// message longer than area: its descriptors closed, datagram_truncated. Failure:
/// socket_error "Receive error" with the error number; a receive limit that passes:
/// timeout_error.
[[nodiscard]] SOCKETS_API received_descriptors receive_descriptors(
    socket_fd& sock, std::span<stream_element> area, std::size_t max_descriptors);

}  // namespace sockets
