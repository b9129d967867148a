/// Owning handles: a socket_fd that closes its handle at the end of its life, and an owned
/// descriptor of any kind (a file, a pipe, a socket received from another process).
/// @file
#pragma once

#include "sockets/export.h"
#include "sockets/sockets.h"

namespace sockets {

/// A socket_fd that owns its handle: move-only, and its end of life shuts the socket down
/// both ways, exactly as `shutdown(shutdown_type::both)` does, once. Usable wherever a
/// `socket_fd&` is taken: every operation is socket_fd's.
///
/// The end of life (destruction, being moved onto, or being filled by socket,
/// accept_socket or socketpair while it holds a handle) acts only on a handle that is not
/// yet closed: fd >= 0, not both directions shut, and not handle_closed(). It calls
/// socket_fd::shutdown itself, not a replacement of shutdown in a derived class (by the
/// time this destructor runs, the derived part is gone); a derived class that needs its
/// own shutdown at the end calls it in its own destructor, and this one then finds the
/// handle closed and does nothing. The end of life never throws.
///
/// An owner whose handle was bound to a Unix-domain path (bind of sockets/local.h) also
/// removes that socket file at the end of its life, as long as the file at the path is still
/// the one its bind made; release() leaves the file.
///
/// A plain copy (`socket_fd copy = owned;`) shares the handle, the buffer and the closed
/// flag, as copies of a socket_fd do, and owns nothing. Once the owner has closed the
/// handle the copy sees handle_closed() and makes no platform call, so a stale copy cannot
/// reach another socket that got the same number; while the owner lives, the copy works
/// on the open handle as any copy does.
class SOCKETS_API owned_socket : public socket_fd {
public:
  /// No socket yet: fd is -1, both flags false, no buffer. Nothing to close.
  owned_socket() noexcept = default;
  /// Takes other's handle, flags, buffer and closed flag; other is left empty (fd -1,
  /// flags false, no buffer) and closes nothing.
  owned_socket(owned_socket&& other) noexcept;
  /// Ends the handle *this holds, as the destructor does, then takes other's as the move
  /// constructor does. Moving an object onto itself changes nothing.
  owned_socket& operator=(owned_socket&& other) noexcept;
  owned_socket(const owned_socket&) = delete;             ///< One owner per handle.
  owned_socket& operator=(const owned_socket&) = delete;  ///< One owner per handle.
  /// Shuts down both ways, as socket_fd::shutdown(shutdown_type::both) does, when the
  /// handle is not yet closed; errors are ignored.
  ~owned_socket() override;

  /// Hands the handle back without closing or shutting anything: the caller owns it now.
  /// Returns fd, or -1 when there is none or it has been closed already (through *this or
  /// a copy: its number may belong to another socket by now). *this is left empty (fd -1,
  /// flags false, no buffer); copies taken before keep working on the handle.
  [[nodiscard]] int release() noexcept;

private:
  // Ends the handle held, as the destructor does, before a new one is taken.
  void on_new_handle() noexcept override;
};

/// A descriptor of any kind that its object owns: move-only, closed at the end of its life.
/// What receive_descriptors hands over, so that no received descriptor can leak.
class SOCKETS_API owned_descriptor {
public:
  /// Owns nothing: get() is -1.
  owned_descriptor() noexcept = default;
  /// Owns fd (-1: nothing), which it closes at the end of its life.
  explicit owned_descriptor(int fd) noexcept : fd_(fd) {}
  /// Takes other's descriptor; other owns nothing afterwards.
  owned_descriptor(owned_descriptor&& other) noexcept : fd_(other.release()) {}
  /// Closes the descriptor *this owns, then takes other's. Onto itself: no change.
  owned_descriptor& operator=(owned_descriptor&& other) noexcept;
  owned_descriptor(const owned_descriptor&) = delete;             ///< One owner.
  owned_descriptor& operator=(const owned_descriptor&) = delete;  ///< One owner.
  /// Closes the descriptor, if any; a failure of close is ignored.
  ~owned_descriptor();

  /// The descriptor, or -1.
  [[nodiscard]] int get() const noexcept { return fd_; }
  /// Whether it owns a descriptor.
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Hands the descriptor back without closing it; *this owns nothing afterwards.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor, if any, and owns fd instead.
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

}  // namespace sockets
