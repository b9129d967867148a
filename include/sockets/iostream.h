/// Standard C++ streams over a connected socket: socket_streambuf, a std::streambuf with its
/// own input and output buffers, and socket_iostream, a std::iostream that owns one, so a
/// connection can be used with std::getline, >>, <<, read, write and the stream iterators.
/// @file
#pragma once

#include <cstddef>
#include <iostream>
#include <memory>
#include <streambuf>

#include "sockets/export.h"
#include "sockets/sockets.h"

namespace sockets {

/// A stream buffer over a connected descriptor. It reaches the platform only through the
/// descriptor's virtual send and receive, so a class derived from socket_fd that replaces
/// them works through it.
///
/// Lifetime: it refers to the caller's descriptor object (a copy would slice a derived
/// class down to socket_fd), so that object must outlive the buffer. It never shuts down
/// or closes the connection; whoever owns the descriptor does. Its input buffer is its own:
/// bytes it has read ahead are not seen by the socket core's get_line, get or receive, and
/// bytes held in the descriptor's input buffer (set_buffer) are not seen by it.
///
/// Input: a refill is one receive of at most the input buffer's size (on a datagram
/// socket, empty datagrams are passed over; a count that a derived receive reports outside
/// 1..the size asked for is a constraint_error, as everywhere). The peer's close
/// (connection_closed) is the end of the stream: underflow returns eof. Any other error of
/// receive leaves underflow as the library's exception; a std::istream catches it, sets
/// badbit and rethrows it when exceptions() include badbit. Used directly (sgetc, an
/// std::istreambuf_iterator) the exception reaches the caller. A receive limit
/// (set_receive_timeout) that passes is such an error, timeout_error: the characters an
/// extraction took before stay taken (std::getline leaves them in its string), and after
/// clear() the stream reads on. A send limit that passes is an error of send, below.
///
/// Output: bytes wait in the output buffer until it fills, a flush (pubsync, std::flush,
/// std::endl) or destruction, and then go out in one send. An error of send (on Linux,
/// connection_closed for a peer that has gone) leaves overflow and xsputn as the library's
/// exception, which a std::ostream turns into badbit (rethrown when exceptions() include
/// badbit). sync reports it by returning -1 instead, because std::ostream calls pubsync
/// from a destructor under unitbuf: a failed flush sets badbit (std::ios_base::failure when
/// exceptions() include badbit). Either way the bytes that were waiting are dropped, since
/// the platform may have taken some of them. The destructor sends what is left and never
/// throws.
///
/// Blocks of at least a buffer's size bypass the buffer: a write sends what is waiting,
/// then the caller's bytes in one send; a read takes what is waiting, then receives
/// straight into the caller's memory.
///
/// Not copyable or movable; like every stream buffer, not for use by two threads at once.
class SOCKETS_API socket_streambuf : public std::streambuf {
public:
  /// The size of each buffer unless the constructor is given another: 64 KiB.
  static constexpr std::size_t default_buffer_size = 65536;

  /// A buffer over socket with buffers of the given sizes; nothing is received or sent.
  /// @throws constraint_error buffer sizes outside 1..2147483647.
  explicit socket_streambuf(socket_fd& socket, std::size_t input_size = default_buffer_size,
                            std::size_t output_size = default_buffer_size);
  /// Not copyable.
  socket_streambuf(const socket_streambuf&) = delete;
  /// Not assignable.
  socket_streambuf& operator=(const socket_streambuf&) = delete;
  /// Sends what is left in the output buffer; errors are swallowed.
  ~socket_streambuf() override;

  /// The descriptor the buffer was made over.
  [[nodiscard]] socket_fd& socket() const noexcept { return *socket_; }
  /// The input buffer's size: the most one refill receives.
  [[nodiscard]] std::size_t input_size() const noexcept { return input_size_; }
  /// The output buffer's size: the most that waits before a send.
  [[nodiscard]] std::size_t output_size() const noexcept { return output_size_; }

protected:
  /// The next character, not taken; an empty input buffer is refilled by one receive
  /// first. eof once the peer has closed.
  /// @throws timeout_error, socket_error any other error of receive; nothing taken.
  int_type underflow() override;
  /// Takes up to n characters into s: what is waiting, then more receives (straight into
  /// s while what is missing is at least the input buffer's size) until n have come or
  /// the peer has closed. Returns the count taken.
  /// @throws timeout_error, socket_error an error of receive; what was taken before stays
  ///   taken (in s).
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  /// Sends what is waiting in one send, then stores c unless it is eof.
  /// @throws connection_closed, timeout_error an error of send; the waiting bytes are
  ///   dropped (the platform may have taken some) and c is not stored.
  int_type overflow(int_type c) override;
  /// Stores the n characters while they fit. When they do not, a block of at least the
  /// output buffer's size goes out in one send after what was waiting; a smaller one fills
  /// the buffer, which goes out in one send, and its rest waits. Returns n.
  /// @throws connection_closed, timeout_error an error of send; the waiting bytes are
  ///   dropped.
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  /// Sends what is waiting in one send: 0, or -1 when the send failed (the bytes are then
  /// dropped). Never throws.
  int sync() override;

private:
  // One receive into into, passing over empty datagrams; 0 when the peer has closed
  // (connection_closed).
  SOCKETS_NO_EXPORT std::size_t receive_some(char_type* into, std::size_t size);
  // Sends the waiting output and empties the output buffer, also when the send fails.
  SOCKETS_NO_EXPORT void send_pending();
  SOCKETS_NO_EXPORT void send_bytes(const char_type* bytes, std::size_t size);

  socket_fd* socket_;
  std::size_t input_size_;
  std::size_t output_size_;
  std::unique_ptr<char_type[]> input_;
  std::unique_ptr<char_type[]> output_;
};

/// A std::iostream over a connected descriptor, owning its socket_streambuf (see there for
/// buffering, end of stream, errors and lifetime: the descriptor must outlive the stream).
/// Output is not flushed before input: a request must be flushed before waiting for its
/// answer. Destruction flushes and never closes the connection.
class SOCKETS_API socket_iostream : public std::iostream {
public:
  /// A stream over socket with buffers of the given sizes; nothing is received or sent.
  /// @throws constraint_error buffer sizes outside 1..2147483647.
  explicit socket_iostream(socket_fd& socket,
                           std::size_t input_size = socket_streambuf::default_buffer_size,
                           std::size_t output_size = socket_streambuf::default_buffer_size);
  /// Not copyable.
  socket_iostream(const socket_iostream&) = delete;
  /// Not assignable.
  socket_iostream& operator=(const socket_iostream&) = delete;
  /// The buffer's destructor sends what is left; the connection is not closed.
  ~socket_iostream() override = default;

  /// The owned buffer (hides std::ios::rdbuf(), as the standard file streams do).
  [[nodiscard]] socket_streambuf* rdbuf() const noexcept {
    return const_cast<socket_streambuf*>(&buffer_);
  }
  /// The descriptor the stream was made over.
  [[nodiscard]] socket_fd& socket() const noexcept { return buffer_.socket(); }

private:
  socket_streambuf buffer_;
};

}  // namespace sockets
