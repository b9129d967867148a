/// The socket core: the descriptor socket_fd with its blocking operations (creation,
/// options, connection set-up, byte transfer, CR LF text output, buffered text input).
///
/// A socket_fd is a plain value: copies share the platform handle and the input buffer,
/// and destroying one releases nothing. The handle is closed, and the input buffer let
/// go, only by a shutdown that leaves both directions shut. Every operation blocks the
/// calling thread until its platform call returns; none retries after an error.
/// @file
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sockets/enumerations.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/link.h"

namespace sockets {

// ---- Bytes ---------------------------------------------------------------------------

/// One byte as the platform moves it.
using stream_element = std::uint8_t;
/// An index into a stream_element_array; indices may be negative.
using stream_element_offset = std::int32_t;
using stream_element_count = std::int32_t;  ///< A number of bytes: 0..2147483647.

class socket_fd;

// The library's own view of a descriptor's shared state; defined in its sources only.
namespace detail {
struct handle_state;
struct socket_access;
}  // namespace detail

/// Bytes that carry their own index range first()..last(); empty when last() < first().
/// Small arrays (up to 16 bytes) live inside the object, so typed items allocate nothing.
class SOCKETS_API stream_element_array {
public:
  /// Empty, indices 1..0.
  stream_element_array() noexcept = default;
  /// Indices first..last, all bytes zero.
  /// @throws constraint_error a length above 2147483647.
  stream_element_array(stream_element_offset first, stream_element_offset last);
  /// A copy of bytes at indices first..first + size - 1.
  /// @throws constraint_error a range that 32-bit indices cannot hold (past the highest
  ///   index, or empty at the lowest, which has no index before it).
  stream_element_array(stream_element_offset first, std::span<const stream_element> bytes);
  /// The given bytes at indices 1..n.
  stream_element_array(std::initializer_list<stream_element> bytes);

  /// A copy of the bytes with the same index range; copies are independent.
  stream_element_array(const stream_element_array& other);
  /// Takes the bytes and the index range; other is left empty, indices 1..0.
  stream_element_array(stream_element_array&& other) noexcept;
  /// Replaces bytes and index range by a copy of other's.
  stream_element_array& operator=(const stream_element_array& other);
  /// Takes other's bytes and index range; other is left empty, indices 1..0.
  stream_element_array& operator=(stream_element_array&& other) noexcept;
  /// Frees the bytes.
  ~stream_element_array() = default;

  /// The index of the first byte.
  [[nodiscard]] stream_element_offset first() const noexcept { return first_; }
  /// The index of the last byte; below first() when the array is empty.
  [[nodiscard]] stream_element_offset last() const noexcept { return last_; }
  /// The number of bytes, last() - first() + 1, or 0 when empty.
  [[nodiscard]] stream_element_count length() const noexcept {
    return last_ < first_ ? 0 : static_cast<stream_element_count>(last_ - first_ + 1);
  }
  /// Whether last() < first().
  [[nodiscard]] bool empty() const noexcept { return last_ < first_; }

  /// The byte at index i.
  /// @throws constraint_error i outside first()..last().
  [[nodiscard]] stream_element& operator[](stream_element_offset i);
  /// The byte at index i.
  /// @throws constraint_error i outside first()..last().
  [[nodiscard]] const stream_element& operator[](stream_element_offset i) const;

  /// The byte at first(), the others after it; valid until the array changes.
  [[nodiscard]] stream_element* data() noexcept { return heap_ ? heap_.get() : inline_; }
  /// The byte at first(), the others after it; valid until the array changes.
  [[nodiscard]] const stream_element* data() const noexcept {
    return heap_ ? heap_.get() : inline_;
  }
  /// The length() bytes, first() at the start; valid until the array changes.
  [[nodiscard]] std::span<stream_element> bytes() noexcept {
    return {data(), static_cast<std::size_t>(length())};
  }
  /// The length() bytes, first() at the start; valid until the array changes.
  [[nodiscard]] std::span<const stream_element> bytes() const noexcept {
    return {data(), static_cast<std::size_t>(length())};
  }
  /// bytes(), so that an array is taken where a span is (receive).
  operator std::span<stream_element>() noexcept { return bytes(); }
  /// bytes(), so that an array is taken where a span is (send).
  operator std::span<const stream_element>() const noexcept { return bytes(); }

  /// Drops bytes from the end so that the array holds count bytes (count <= length()).
  /// @throws constraint_error emptying an array that starts at the lowest index; the
  ///   array is unchanged.
  void truncate(stream_element_count count);

  /// Same length and the same bytes; the index ranges may differ.
  friend SOCKETS_API bool operator==(const stream_element_array& a,
                                     const stream_element_array& b) noexcept;

private:
  static constexpr std::size_t inline_capacity = 16;

  // Indices 1..length with bytes the caller overwrites at once: the function receive's
  // area, which the platform fills (zeroing 64 KiB first costs a few per cent of bulk
  // throughput).
  struct for_overwrite {};
  SOCKETS_NO_EXPORT stream_element_array(for_overwrite, stream_element_count length);
  friend SOCKETS_API stream_element_array receive(socket_fd& socket, stream_element_count max);

  SOCKETS_NO_EXPORT void allocate(stream_element_count length);

  stream_element_offset first_ = 1;
  stream_element_offset last_ = 0;
  std::unique_ptr<stream_element[]> heap_;
  stream_element inline_[inline_capacity] = {};
};

/// Which directions have been shut down, indexed by shutdown_type::receive and ::send.
struct SOCKETS_API shutdown_array {
  bool receive = false;  ///< The receive direction has been shut down.
  bool send = false;     ///< The send direction has been shut down.

  /// The flag of direction.
  /// @throws constraint_error shutdown_type::both, which is not an index.
  [[nodiscard]] bool& operator[](shutdown_type direction);
  /// The flag of direction.
  /// @throws constraint_error shutdown_type::both, which is not an index.
  [[nodiscard]] bool operator[](shutdown_type direction) const;
  /// Both flags equal.
  friend bool operator==(const shutdown_array&, const shutdown_array&) = default;
};

// ---- Input buffer --------------------------------------------------------------------

/// The optional input buffer of a descriptor, used by get, get_char and get_line only.
/// content holds length + 1 bytes; the unread bytes are content[first..last].
struct SOCKETS_API buffer_type {
  /// An empty buffer of capacity + 1 bytes, their contents unset.
  explicit buffer_type(stream_element_count capacity);

  stream_element_count length;                ///< The capacity it was made with.
  std::unique_ptr<stream_element[]> content;  ///< length + 1 bytes, indexed from 0.
  stream_element_offset first = 0x7FFFFFFF;   ///< Index of the first unread byte.
  stream_element_offset last = 0;             ///< Index of the last unread byte.

  /// No unread bytes (last < first).
  [[nodiscard]] bool empty() const noexcept { return last < first; }
};

// ---- The descriptor ------------------------------------------------------------------

/// A socket descriptor: a plain value whose copies share the platform handle, the input
/// buffer and (for a handle the library opened) the closed flag. Destroying one releases
/// nothing; only a shutdown that leaves both directions shut closes the handle, once for
/// all copies. Every operation blocks until its platform call returns.
///
/// A derived class may replace any of the virtual operations; every class-wide operation
/// (the free functions of this header and of the other units) reaches the platform only
/// through send and receive.
class SOCKETS_API socket_fd {
public:
  /// No socket yet: fd is -1, both flags false, no buffer.
  socket_fd() = default;
  /// Copies fd and the shutdown flags; shares the input buffer and the closed flag.
  socket_fd(const socket_fd&) = default;
  /// Copies fd and the shutdown flags; shares the input buffer and the closed flag. Closes
  /// nothing that *this held.
  socket_fd& operator=(const socket_fd&) = default;
  /// Releases nothing: the handle stays open.
  virtual ~socket_fd() = default;

  int fd = -1;  ///< The platform handle; -1 before socket, accept_socket or socketpair.
  shutdown_array shut_down;  ///< The record's shutdown flags; `shutdown` names the operation.
  std::shared_ptr<buffer_type> buffer;  ///< The input buffer (set_buffer), shared by copies.

  /// Creates a socket (close-on-exec) and makes this descriptor hold it. An af_inet6
  /// socket is made dual-stack (IPV6_V6ONLY off, whatever the host's default).
  /// @throws socket_error "Unable to create socket" with the error number; *this is
  ///   unchanged.
  virtual void socket(socket_domain domain, socket_type typ);
  /// Connects to host (dotted text or name; looked up, even when empty) and port. The
  /// socket stays open after a failure.
  /// @throws constraint_error port below 1, before any call; above 65535, once the host
  ///   is resolved.
  /// @throws naming_error a host that cannot be resolved.
  /// @throws connection_refused any platform failure, its error number as code(); the
  ///   message is the place of the raise (connect_to names host, port and reason).
  ///
  /// On an af_inet6 socket host is an IPv6 or IPv4 text or a name, resolved without
  /// naming_lock (naming::resolve): the first IPv6 address, or else the first IPv4 one in
  /// its mapped form \::ffff:a.b.c.d (refused when the socket is IPv6-only). One address
  /// is tried; connect_to tries them all. On a handle the library opened the lookup is
  /// made in the background and ends at the handle's deadline (sockets/deadlines.h:
  /// timeout_error "Connect stopped at the deadline"), also one moved from another thread.
  virtual void connect(std::string_view host, std::int32_t port);
  /// Binds to port (0: the platform chooses) on host, or on every local address when host
  /// is empty.
  /// @throws constraint_error port below 0, before any call; above 65535, once the host
  ///   is resolved.
  /// @throws naming_error a host that cannot be resolved.
  /// @throws socket_error "Bind failed" with the error number (98: the port is in use).
  ///
  /// On an af_inet6 socket an empty host is `::` (both families while the socket is not
  /// IPv6-only); another host is taken as connect takes it.
  virtual void bind(std::int32_t port, std::string_view host);
  /// Listens for connections, with a queue of queue_size.
  /// @throws constraint_error queue_size below 1, before any call.
  /// @throws socket_error "Listen failed" with the error number.
  virtual void listen(std::int32_t queue_size);
  /// Waits for the next connection and makes new_socket hold it (open, flags false, no
  /// buffer).
  /// @throws socket_error "Accept system call failed" with the error number; new_socket
  ///   is unchanged.
  virtual void accept_socket(socket_fd& new_socket);
  /// Hands every byte to the platform, in as many calls as it takes. Empty data sends one
  /// empty datagram on a datagram socket and nothing on a stream socket (no platform call,
  /// unless the handle was not opened by the library: then one getsockopt asks what kind
  /// of socket it is).
  /// @throws connection_closed send direction shut (checked first, so also for empty
  ///   data), or a platform send that moves nothing or fails (its error number as code());
  ///   the bytes the platform took before stay sent.
  /// @throws timeout_error a send limit (set_send_timeout) that passes; the bytes the
  ///   platform took before stay sent.
  virtual void send(std::span<const stream_element> data);
  /// One platform receive of at most into.size() bytes; returns the count n stored at
  /// the start of into: n >= 1, or 0 for an empty datagram on a datagram socket. Never
  /// looks at the input buffer.
  /// @throws connection_closed receive direction shut, or on a stream socket the peer
  ///   closed (the platform returned 0, also for an empty area).
  /// @throws timeout_error a receive limit (set_receive_timeout) that passes.
  /// @throws socket_error "Receive error" with the error number. After any of these
  ///   nothing is stored.
  ///
  /// An override must return a count in 0..into.size() (0 on datagram sockets only):
  /// every class-wide operation checks it before reading the area and raises
  /// constraint_error for any other count.
  virtual stream_element_count receive(std::span<stream_element> into);
  /// Marks the direction(s) shut and shuts them on the platform (failures ignored). Once
  /// both are shut the handle is closed and the buffer let go. The handle is closed once
  /// only, whatever number of copies shut down on whatever number of threads at once;
  /// once closed, later calls (through this descriptor or any copy) make no platform call.
  /// Raises nothing of its own (a replacement in a derived class may).
  virtual void shutdown(shutdown_type how);
  /// Makes *this the accepted end and write_end the connecting end of a connected pair of
  /// TCP sockets over loopback: af_inet and sock_stream (thin::c_socketpair). For af_unix
  /// the platform's own pair of any type (stream, datagram, seqpacket), both close-on-exec
  /// (thin::socketpair).
  /// @throws socket_error "Unable to create socket" with the error number (also for
  ///   another domain or type); both descriptors are unchanged.
  virtual void socketpair(socket_fd& write_end, socket_domain domain, socket_type typ);
  /// The platform handle; a closed descriptor keeps its old number.
  [[nodiscard]] virtual int get_fd() const;

  /// Whether the library has closed the handle this descriptor holds, through it or
  /// through any copy. Such a descriptor makes no platform call: its number may belong to
  /// another socket by now. send and receive raise connection_closed; every other
  /// operation fails as the platform fails for a closed handle (error number 9, EBADF).
  [[nodiscard]] bool handle_closed() const noexcept;

  /// Same fd, same flags and the same buffer (identity, not content).
  friend SOCKETS_API bool operator==(const socket_fd& a, const socket_fd& b) noexcept;

private:
  friend struct detail::socket_access;

  // Runs just before the descriptor takes a newly opened handle (socket, the new_socket of
  // accept_socket, either end of socketpair). A socket_fd owns nothing and does nothing; an
  // owner (owned_socket) ends the handle it holds, so that it cannot leak.
  virtual void on_new_handle() noexcept {}

  // Shared by the copies of one opened handle: whether it has been closed (so that it
  // is closed once only) and what kind of socket it is.
  std::shared_ptr<detail::handle_state> state_;
};

// ---- Operations with the parameter order of the virtual ones -------------------------

/// sock.socket(domain, typ): see socket_fd::socket.
inline void socket(socket_fd& sock, socket_domain domain, socket_type typ) {
  sock.socket(domain, typ);
}
/// sock.connect(host, port): see socket_fd::connect.
inline void connect(socket_fd& sock, std::string_view host, std::int32_t port) {
  sock.connect(host, port);
}
/// sock.bind(port, host): see socket_fd::bind.
inline void bind(socket_fd& sock, std::int32_t port, std::string_view host) {
  sock.bind(port, host);
}
/// sock.listen(queue_size): see socket_fd::listen.
inline void listen(socket_fd& sock, std::int32_t queue_size) { sock.listen(queue_size); }
/// sock.accept_socket(new_socket): see socket_fd::accept_socket.
inline void accept_socket(socket_fd& sock, socket_fd& new_socket) {
  sock.accept_socket(new_socket);
}
/// sock.send(data): see socket_fd::send.
inline void send(socket_fd& sock, std::span<const stream_element> data) { sock.send(data); }
/// sock.shutdown(how): see socket_fd::shutdown.
inline void shutdown(socket_fd& sock, shutdown_type how) { sock.shutdown(how); }
/// read_end.socketpair(write_end, domain, typ): see socket_fd::socketpair.
inline void socketpair(socket_fd& read_end, socket_fd& write_end, socket_domain domain,
                       socket_type typ) {
  read_end.socketpair(write_end, domain, typ);
}
/// sock.get_fd(): see socket_fd::get_fd.
[[nodiscard]] inline int get_fd(const socket_fd& sock) { return sock.get_fd(); }

/// @name Connect trace
/// @{

/// Whether connect writes its trace (the host text, "2", "3", without line ends) on
/// standard output. Process-wide, off unless a program switches it on.
SOCKETS_API void set_connect_trace(bool on) noexcept;
[[nodiscard]] SOCKETS_API bool connect_trace() noexcept;
/// @}

// ---- Options -------------------------------------------------------------------------

/// Sets an option. Width-1 options (ip_multicast_ttl, ip_multicast_loop) take 0..255;
/// width-4 options an int.
/// @throws constraint_error a width-1 option outside 0..255, before any call.
/// @throws socket_error "Setsockopt called with wrong arguments" for the membership
///   options (no call); "Setsockopt failed" with the error number.
SOCKETS_API void setsockopt(socket_fd& socket, socket_level level, socket_option optname,
                            std::int32_t optval);
/// The option's value.
/// @throws socket_error "Getsockopt called with wrong arguments" for the membership
///   options (no call); "Getsockopt failed" with the error number.
[[nodiscard]] SOCKETS_API std::int32_t getsockopt(const socket_fd& socket, socket_level level,
                                                  socket_option optname);

/// Makes an af_inet6 socket IPv6-only (on: IPv4 peers are refused, a bind to `::` leaves
/// the IPv4 port free) or dual-stack again (off, as socket makes it); before bind.
/// @throws socket_error "Setsockopt failed: the IPv6-only switch takes effect only before
///   bind (errno is 22)" on a socket that is bound already (by bind, listen or connect),
///   whose switch the platform keeps as it is; "Setsockopt failed" with the error number
///   for any other failure (92 on an af_inet socket).
SOCKETS_API void set_ipv6_only(socket_fd& socket, bool on);
/// Whether an af_inet6 socket is IPv6-only.
/// @throws socket_error "Getsockopt failed" with the error number.
[[nodiscard]] SOCKETS_API bool ipv6_only(const socket_fd& socket);

// ---- Data transfer -------------------------------------------------------------------

/// One receive of at most max bytes, returned at indices 1..n.
/// @throws constraint_error max below 0, before any call.
/// @throws connection_closed, timeout_error, socket_error as socket_fd::receive raises
///   them; nothing is returned.
[[nodiscard]] SOCKETS_API stream_element_array receive(socket_fd& socket, stream_element_count max);
/// Fills data completely, in as many receives as it takes; empty data returns at once.
/// @throws connection_closed, timeout_error, socket_error as socket_fd::receive raises
///   them (connection_closed when the peer closes before data is full); the bytes
///   already stored stay.
/// @throws constraint_error a replaced receive that reports a count outside its area.
SOCKETS_API void receive(socket_fd& socket, std::span<stream_element> data);
/// One receive into data, stored from data.first(); last is set to the index of the last
/// byte stored (data.first() - 1 for an empty datagram). The rest of data is untouched.
/// @throws connection_closed, timeout_error, socket_error as socket_fd::receive raises
///   them; data and last are unchanged.
/// @throws constraint_error an empty datagram into an array that starts at the lowest
///   index (no index before it for last), or a replaced receive's count outside data.
SOCKETS_API void receive_some(socket_fd& socket, stream_element_array& data,
                              stream_element_offset& last);

/// Sends the characters of str (one byte each) in one send, as socket_fd::send.
/// @throws connection_closed send direction shut, or the peer gone; the bytes the
///   platform took before stay sent.
/// @throws timeout_error a send limit that passes; as above.
SOCKETS_API void put(socket_fd& socket, std::string_view str);
/// Sends str followed by CR LF, in one send, as put.
/// @throws connection_closed, timeout_error as put raises them.
SOCKETS_API void put_line(socket_fd& socket, std::string_view str);
/// Sends CR LF count times, in one send (count 0 sends nothing but still fails on a shut
/// send side).
/// @throws constraint_error count below 0, before any call.
/// @throws connection_closed, timeout_error as put raises them.
SOCKETS_API void new_line(socket_fd& socket, std::int32_t count);

// ---- Buffered text input -------------------------------------------------------------

/// Attaches a new, empty buffer that asks the platform for up to length + 1 bytes at a
/// time, dropping any previous buffer and its unread bytes.
/// @throws constraint_error length outside 1..2147483647; the old buffer stays.
/// @throws std::bad_alloc no memory for the buffer; the old one is gone.
SOCKETS_API void set_buffer(socket_fd& socket, stream_element_count length);
/// Drops the buffer (and its unread bytes), if any. Raises nothing.
SOCKETS_API void unset_buffer(socket_fd& socket);
/// What the buffer holds, without a platform call; with no buffer or an empty one, one
/// receive of at most 4096 bytes (which does not refill the buffer). Never empty: the
/// peer's close is connection_closed, so to read to the end (also what get_line read ahead
/// past its line), call get until it raises connection_closed, at once if nothing follows.
/// @throws connection_closed the peer's close (or the receive direction shut) with the
///   buffer empty.
/// @throws timeout_error, socket_error as socket_fd::receive raises them; nothing is
///   taken.
[[nodiscard]] SOCKETS_API std::string get(socket_fd& socket);
/// One character: from the buffer (refilled when empty), or one receive of 1 byte.
/// Empty datagrams are passed over.
/// @throws connection_closed the peer's close (or the receive direction shut) with the
///   buffer empty.
/// @throws timeout_error, socket_error as socket_fd::receive raises them; nothing is
///   taken and the buffer stays empty.
[[nodiscard]] SOCKETS_API char get_char(socket_fd& socket);
/// One line without its LF; every CR is dropped wherever it occurs. An error in the middle
/// of a line passes through and the characters read so far are lost; except after a
/// timeout_error with an input buffer, which gets them back (CRs dropped) when they fit in
/// it, so that the next get_line returns the whole line. The line has no bound: a peer
/// that never sends LF makes it grow for as long as it sends.
/// @throws connection_closed the peer's close before the line's LF; the characters of
///   the line read so far are lost.
/// @throws timeout_error a receive limit that passes; with an input buffer the line's
///   characters so far go back into it when they fit.
/// @throws socket_error as socket_fd::receive raises it; the characters so far are lost.
[[nodiscard]] SOCKETS_API std::string get_line(socket_fd& socket);
/// As get_line, for a line of at most max_length characters (the dropped CRs do not
/// count). As soon as a character beyond max_length arrives, line_too_long is raised: the
/// characters up to and including that one are taken (and lost), the rest stays unread.
/// @throws constraint_error max_length below 0, before anything is read.
/// @throws line_too_long a character beyond max_length; the rest stays unread.
/// @throws connection_closed, timeout_error, socket_error as get_line(socket).
[[nodiscard]] SOCKETS_API std::string get_line(socket_fd& socket, stream_element_count max_length);
/// As get_line(socket), into line: its old text is replaced and its capacity kept, so that
/// one string used for line after line allocates only for a line longer than any before.
/// When an error ends the line, line holds what was taken of it (without its CRs); those
/// characters are taken from the socket just as get_line(socket) takes and loses them.
/// After a timeout_error with an input buffer that they fit in, they go back into the
/// buffer instead, as for get_line(socket), and line is left empty: the next get_line
/// returns the whole line once.
/// @throws connection_closed, timeout_error, socket_error as get_line(socket), line
///   holding what was taken as said above.
SOCKETS_API void get_line(socket_fd& socket, std::string& line);
/// As get_line(socket, max_length), into line as get_line(socket, line) fills it. On
/// line_too_long, line holds the first max_length characters; the one beyond them is
/// taken and is not in line.
/// @throws constraint_error max_length below 0, before anything is read; line unchanged.
/// @throws line_too_long a character beyond max_length; line holds the first max_length.
/// @throws connection_closed, timeout_error, socket_error as get_line(socket, line).
SOCKETS_API void get_line(socket_fd& socket, std::string& line, stream_element_count max_length);

}  // namespace sockets
