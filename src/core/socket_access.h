// What the library's own units know of a descriptor and its users never see: the state
// the copies of one opened handle share, and the check of every count a receive reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/sockets.h"
#include "sockets/thin.h"
#include "naming/socket_address.h"

namespace sockets::detail {

// A waiting thread's wake handle and the time it is set for, and its entry in a handle's
// list of waiters for the time of one wait (loop.cpp).
struct thread_wake;
struct wait_registration;

// What the copies of one opened handle share.
struct handle_state {
  explicit handle_state(bool is_datagram, bool is_inet6 = false, bool is_local = false) noexcept
      : datagram(is_datagram), inet6(is_inet6), local(is_local) {}
  // Set once, by the shutdown that closes the handle: whoever sets it closes.
  std::atomic<bool> closed{false};
  const bool datagram;
  // An IPv6 socket: bind and connect take IPv6 endpoint records.
  const bool inet6;
  // A Unix-domain socket.
  const bool local;

  // The deadline of every operation on the handle, in steady_clock ticks since its epoch;
  // no_deadline when there is none.
  static constexpr std::int64_t no_deadline = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> deadline{no_deadline};
  // The owner's choice that the handle's transfers be wakeable (set_wakeable).
  std::atomic<bool> wakeable{false};
  // Whether the transfers take the library's wait (a deadline is set, or the handle is
  // wakeable): the one question a transfer asks, beside closed. Kept by set_deadline,
  // clear_deadline and set_wakeable.
  std::atomic<bool> library_wait{false};

  // What the library's wait needs to know of the handle, read from the platform at the
  // first wait that needs it and kept: its receive and send limits (SO_RCVTIMEO,
  // SO_SNDTIMEO) in microseconds, and whether its owner made it non-blocking. unknown until
  // read; set_receive_timeout and set_send_timeout make the limit unknown again, and
  // set_deadline and set_wakeable all three, so that the next wait reads them once more.
  static constexpr std::int64_t unknown = -1;
  std::atomic<std::int64_t> receive_limit{unknown};
  std::atomic<std::int64_t> send_limit{unknown};
  std::atomic<std::int8_t> nonblocking{unknown};

  // A reset that ended the connection just after its connect completed, before the connect
  // read its outcome: the connection's first receive or send reports it, as it would have
  // met it after a blocking connect. 0 when there is none.
  std::atomic<int> reset_after_connect{0};

  // How many receives in the library's wait still wait first, before their call: set when
  // a receive's call would have blocked, counted down by each receive that waits first. A
  // reply that comes a round trip later is the usual case after one receive had to wait,
  // and then a wait first saves the call that would block; a stream that keeps its
  // receiver busy tries the call first again after a few.
  static constexpr std::uint8_t waits_first = 16;
  std::atomic<std::uint8_t> receive_waits_first{0};

  // The socket file a bind to a path made, which an owner removes at the end of its life
  // when the file at the path is still that one.
  struct bound_file {
    std::string path;
    thin::file_identity identity;
  };
  std::mutex file_lock;
  std::optional<bound_file> file;  // guarded by file_lock

  // The threads waiting on the handle in the library's wait (one entry per thread and wait),
  // whose wake handles a change of the deadline makes readable: a list of records on the
  // waiting threads' stacks, so that a wait allocates nothing (a thread that allocates gets
  // a heap arena of its own).
  std::mutex waiters_lock;
  wait_registration* waiters = nullptr;  // guarded by waiters_lock
};

// The library's access to the private part of a socket_fd, which befriends it.
struct socket_access {
  // The state of a handle about to be opened, allocated before the handle exists so that
  // a failed allocation cannot leak it.
  [[nodiscard]] static std::shared_ptr<handle_state> new_state(bool datagram,
                                                               bool inet6 = false,
                                                               bool local = false);
  // Makes target hold a freshly opened handle: flags false, no buffer. The target's
  // on_new_handle runs first: an owner ends the handle it holds, so it cannot leak.
  static void adopt(socket_fd& target, int handle, std::shared_ptr<handle_state> state) noexcept;
  // Moves fd, flags, buffer and state from source to target, which is overwritten as it
  // is (it must hold nothing it owns); source is left empty: fd -1, flags false, no
  // buffer, no state.
  static void transfer(socket_fd& target, socket_fd& source) noexcept;
  // Whether socket's handle is closed already (both directions shut on this descriptor, or
  // the handle closed through it or a copy), so that nothing may touch its number; and for
  // a close (closing), whether another copy closing at the same time is the one that
  // closes: of several, exactly one is told false and closes.
  [[nodiscard]] static bool closed_before(socket_fd& socket, bool closing) noexcept;
  // Leaves socket empty without closing anything.
  static void reset(socket_fd& socket) noexcept;
  // An owner's end of life: remove_bound_file, then socket_fd::shutdown(both), called
  // non-virtually, when socket holds a handle (which does nothing for one closed already).
  // Swallows whatever the shutdown raises.
  static void end_handle(socket_fd& socket) noexcept;
  // Removes the socket file that a bind of socket's handle to a path made, once, when the
  // file at the path is still that one: part of an owner's end of life.
  static void remove_bound_file(socket_fd& socket) noexcept;
  // The state shared by the copies of the handle; null for a handle assigned by hand.
  [[nodiscard]] static const std::shared_ptr<handle_state>& state(
      const socket_fd& socket) noexcept {
    return socket.state_;
  }
};

// Whether socket holds a datagram socket: known for handles the library opened, asked of
// the platform (SO_TYPE) for others, false without a handle.
[[nodiscard]] bool is_datagram(const socket_fd& socket) noexcept;

// Whether socket holds an IPv6 socket: known for handles the library opened (accepted ones
// take their listener's family), asked of the platform (SO_DOMAIN) for others, false
// without a handle.
[[nodiscard]] bool is_inet6(const socket_fd& socket) noexcept;

// socket_fd::socket, and with nonblocking a socket that is non-blocking from the start
// (connect_to's attempts, which connect without waiting).
void open_socket(socket_fd& target, socket_domain domain, socket_type typ, bool nonblocking);
// Whether socket holds a Unix-domain socket: known for handles the library opened, asked of
// the platform (SO_DOMAIN) for others, false without a handle.
[[nodiscard]] bool is_local(const socket_fd& socket) noexcept;

// The rule of a closed handle, in the one place that applies it: the handle that the
// platform calls on socket take is -1 for a handle the library has closed, which the
// platform layer refuses with EBADF and no platform call (its number may belong to another
// socket by now); else socket's fd. Every operation takes its handle from here.
[[nodiscard]] inline int platform_handle(const socket_fd& socket) noexcept {
  return socket.handle_closed() ? -1 : socket.fd;
}

// Whether platform_handle refused socket's handle because the library closed it (as
// opposed to a descriptor that never held one).
[[nodiscard]] inline bool refused_as_closed(const socket_fd& socket, int handle) noexcept {
  return handle < 0 && socket.fd >= 0;
}

// The connect trace: writes text to standard output, when the trace is on.
void trace(std::string_view text);

// The lookup of connect(host, port) with its checks and trace in their order: a port
// below 1 is outside the parameter's range, refused at the call, before the trace and the
// lookup; then the host's text, the lookup, "2"; a port above 65535 is found after the
// lookup. What lookup(host) found is returned; the caller writes "3" before each platform
// connect.
template <typename Lookup>
[[nodiscard]] auto traced_lookup(std::string_view host, std::int32_t port, Lookup lookup) {
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  trace(host);
  auto found = lookup(host);
  trace("2");
  if (port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  return found;
}

// Where connect(host, port) goes from socket, with connect's checks and trace in their
// order: a port below 1, the host's text, the lookup, "2", a port above 65535, "3". An
// IPv4 socket takes host's address as naming::address_of gives it (locked); an IPv6 one
// host's first IPv6 address, or else its first IPv4 one in the mapped form
// (naming::resolve, no lock).
[[nodiscard]] socket_address connect_address(const socket_fd& socket, std::string_view host,
                                             std::int32_t port);

// checked_count for a count outside 1..size: 0 on a datagram socket, or constraint_error.
[[nodiscard]] stream_element_count unusual_count(const socket_fd& socket,
                                                 stream_element_count count, std::size_t size);

// The count that a receive reported for an area of size bytes, checked before anything
// is read from the area: 1..size, or 0 on a datagram socket (an empty datagram). Any
// other count is a constraint_error naming the fault. Every class-wide operation takes
// the counts of receive through here.
[[nodiscard]] inline stream_element_count checked_count(const socket_fd& socket,
                                                        stream_element_count count,
                                                        std::size_t size) {
  if (count >= 1 && static_cast<std::size_t>(count) <= size) [[likely]] {
    return count;
  }
  return unusual_count(socket, count, size);
}

}  // namespace sockets::detail
