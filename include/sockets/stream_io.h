/// A connected socket seen as a byte stream, and the byte layout of the typed values
/// written through any byte stream: 32-bit integers, characters and strings with bounds.
/// @file
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/sockets.h"

/// Byte streams and the typed values written through them.
namespace sockets::stream_io {

/// The largest string input_string accepts from a stream unless its own limit is set:
/// 1 MiB (1048576 characters).
inline constexpr std::int64_t default_string_limit = 1 << 20;

/// The base of every byte stream. Streams are neither copyable nor assignable.
class SOCKETS_API root_stream_type {
public:
  /// A stream whose string limit is default_string_limit.
  root_stream_type() = default;
  /// Not copyable.
  root_stream_type(const root_stream_type&) = delete;
  /// Not assignable.
  root_stream_type& operator=(const root_stream_type&) = delete;
  /// Virtual, so that a stream may be destroyed through its base.
  virtual ~root_stream_type() = default;

  /// Fills item and returns the index of the last byte filled; a result below
  /// item.last() means the stream ran out.
  /// @throws error what the stream's transport raises (a socket stream: see
  ///   socket_stream_type::read); the bytes filled before stay in item.
  virtual stream_element_offset read(stream_element_array& item) = 0;
  /// Writes every byte of item.
  /// @throws error what the stream's transport raises (a socket stream: see
  ///   socket_stream_type::write).
  virtual void write(const stream_element_array& item) = 0;

  /// The largest string input_string accepts from this stream, a setting of this stream
  /// alone: default_string_limit until set.
  [[nodiscard]] std::int64_t string_limit() const noexcept { return string_limit_; }
  /// Sets string_limit() of this stream.
  /// @throws constraint_error a negative limit; the limit is unchanged.
  void set_string_limit(std::int64_t characters);

private:
  std::int64_t string_limit_ = default_string_limit;
};

/// A stream over a copy of a connected descriptor. It never shuts down or closes the
/// connection; whoever holds the original does. The copy is a plain socket_fd: the send
/// and receive of a class derived from socket_fd are not used by the stream. Unbound
/// (never initialized), it holds a default socket_fd, whose operations fail on the
/// platform's invalid handle.
class SOCKETS_API socket_stream_type : public root_stream_type {
public:
  /// Receives exactly item.length() bytes through the filling receive and returns
  /// item.last(); empty items make no platform call.
  /// @throws connection_closed, timeout_error, socket_error as the filling receive raises
  ///   them: the bytes received before stay in item, and the stream is then out of step
  ///   with the typed values its peer writes.
  stream_element_offset read(stream_element_array& item) override;
  /// Sends every byte through send; an empty item makes no platform call.
  /// @throws connection_closed, timeout_error as send raises them (connection_closed also
  ///   for an empty item on a shut send side).
  void write(const stream_element_array& item) override;
  /// Binds the stream to a copy of socket (a later change to socket is not seen). Makes
  /// no platform call and raises nothing.
  virtual void initialize(const socket_fd& socket);

  /// The stream's own copy of the descriptor (a default socket_fd until initialized).
  [[nodiscard]] const socket_fd& connection() const noexcept { return connection_; }

private:
  socket_fd connection_;
};

/// stream.initialize(socket): see socket_stream_type::initialize.
inline void initialize(socket_stream_type& stream, const socket_fd& socket) {
  stream.initialize(socket);
}

/// A read on a stream that ran out before the value was complete.
class SOCKETS_API end_error : public error {
public:
  /// The message, "end of stream" unless another is given.
  explicit end_error(std::string_view message = "end of stream") : error(message) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.STREAM_IO.END_ERROR";
  }
};

/// input_string met bounds announcing more characters than the stream's string_limit().
class SOCKETS_API string_too_long : public error {
public:
  /// The message gives the count announced and the limit.
  explicit string_too_long(std::string_view message) : error(message) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.STREAM_IO.STRING_TOO_LONG";
  }
};

/// stream.set_string_limit(characters): see root_stream_type::set_string_limit.
inline void set_string_limit(root_stream_type& stream, std::int64_t characters) {
  stream.set_string_limit(characters);
}
/// stream.string_limit(): see root_stream_type::string_limit.
[[nodiscard]] inline std::int64_t string_limit(const root_stream_type& stream) noexcept {
  return stream.string_limit();
}

/// One write of 4 bytes: two's complement, least significant byte first.
/// @throws error whatever the stream's write raises (a socket stream: connection_closed,
///   timeout_error).
SOCKETS_API void write_integer(root_stream_type& stream, std::int32_t value);
/// One read of 4 bytes: two's complement, least significant byte first.
/// @throws end_error a stream that runs out first.
/// @throws error whatever the stream's read raises.
[[nodiscard]] SOCKETS_API std::int32_t read_integer(root_stream_type& stream);
/// One write of 1 byte, the character's code unchanged.
/// @throws error whatever the stream's write raises.
SOCKETS_API void write_character(root_stream_type& stream, char c);
/// One read of 1 byte, the character's code unchanged.
/// @throws end_error a stream that has run out.
/// @throws error whatever the stream's read raises.
[[nodiscard]] SOCKETS_API char read_character(root_stream_type& stream);

/// first (1), last (the count), then each character: n + 2 writes, nothing gathered.
/// @throws constraint_error a string longer than 2147483647 characters, before any write.
/// @throws error whatever the stream's write raises; the writes made before stay made.
SOCKETS_API void output_string(root_stream_type& stream, std::string_view s);
/// Reads the two bounds, then last - first + 1 characters (none when last < first), one
/// read each. Bounds announcing more than the stream's string_limit(): string_too_long before
/// anything is allocated or read beyond the bounds. Memory follows the characters that
/// have come, not the count announced: the string first takes min(count, 64 KiB), then,
/// each time a character comes that it cannot hold, double its size (cut to the count).
/// So a peer that announces a long string and stalls makes the reader hold at most
/// 64 KiB, and one that has sent n characters past the first step at most 2n (3n while a
/// step is copied). A string of at most 64 KiB allocates once at most: the result.
/// @throws string_too_long bounds that announce more than string_limit(), before anything
///   is allocated or read beyond them.
/// @throws end_error a stream that runs out before the last character.
/// @throws error whatever the stream's read raises; what was read is lost.
[[nodiscard]] SOCKETS_API std::string input_string(root_stream_type& stream);

}  // namespace sockets::stream_io
