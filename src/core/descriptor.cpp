// The life of a descriptor (opening, sharing, closing) and its options.
#include "sockets/sockets.h"

#include <atomic>
#include <memory>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"

namespace sockets {

namespace {

// These tables are read with index(), so their entries must keep the order of the enumerators: a
// value inserted in an enum needs its entry at the same place here.
constexpr std::int32_t socket_domain_match[] = {constants::af_inet, constants::af_inet6,
                                                constants::af_unix};
constexpr std::int32_t socket_type_match[] = {constants::sock_stream, constants::sock_dgram,
                                              constants::sock_seqpacket};
constexpr std::int32_t socket_level_match[] = {constants::sol_socket, constants::ipproto_ip};
constexpr std::int32_t shutdown_type_match[] = {constants::shut_rd, constants::shut_wr,
                                                constants::shut_rdwr};
// Runs in parallel with socket_option_size: place 1, ip_multicast_ttl, has width 1, and places 2
// and 3, the memberships, width 8. An option added to one table needs its width at the same place
// in the other.
constexpr std::int32_t socket_option_match[] = {
    constants::so_reuseaddr,      constants::ip_multicast_ttl,  constants::ip_add_membership,
    constants::ip_drop_membership, constants::ip_multicast_loop, constants::so_sndbuf,
    constants::so_rcvbuf};
// Width in bytes of each option's value as the platform takes it.
constexpr int socket_option_size[] = {4, 1, 8, 8, 1, 4, 4};

template <typename Enum>
constexpr std::size_t index(Enum e) noexcept {
  return static_cast<std::size_t>(e);
}


}  // namespace

// Returns a reference so that shutdown() can set a direction through it. BOTH stands for two
// fields, which no single reference can give, hence the throw.
bool& shutdown_array::operator[](shutdown_type direction) {
  switch (direction) {
    case shutdown_type::receive:
      return receive;
    case shutdown_type::send:
      return send;
    case shutdown_type::both:
      break;
  }
  throw constraint_error("shutdown_array has no index BOTH");
}

bool shutdown_array::operator[](shutdown_type direction) const {
  return const_cast<shutdown_array&>(*this)[direction];
}

// ---- socket_fd -----------------------------------------------------------------------

std::shared_ptr<detail::handle_state> detail::socket_access::new_state(bool datagram,
                                                                       bool inet6,
                                                                       bool local) {
  return std::make_shared<handle_state>(datagram, inet6, local);
}

// Gives target a fresh start: the shutdown flags and buffer of the previous handle must not carry
// over to the new number. Being noexcept, it leaves no point at which a handle just opened could
// be lost.
void detail::socket_access::adopt(socket_fd& target, int handle,
                                  std::shared_ptr<handle_state> state) noexcept {
  target.on_new_handle();
  target.fd = handle;
  target.shut_down = shutdown_array{};
  target.buffer.reset();
  target.state_ = std::move(state);
}

// The flag sits in the state that copies of a socket share, so a close through one copy shows in
// the others. A handle without state has no flag and answers false.
bool socket_fd::handle_closed() const noexcept {
  return state_ && state_->closed.load(std::memory_order_acquire);
}

// The exchange stands last because it changes the shared flag: a call that is not closing, or is
// refused by an earlier test, must leave it alone. If two copies close together, one reads false
// and goes on to closesocket, the other reads true and stops.
bool detail::socket_access::closed_before(socket_fd& socket, bool closing) noexcept {
  // Of several copies closing at once, only the one that sets the shared flag goes on.
  return (socket.shut_down.receive && socket.shut_down.send) ||
         refused_as_closed(socket, platform_handle(socket)) ||
         (closing && socket.state_ &&
          socket.state_->closed.exchange(true, std::memory_order_acq_rel));
}

namespace {

// Whether the platform says that option (a SOL_SOCKET int) of the handle is value: what
// the library asks of a handle assigned by hand, whose kind it did not record.
bool platform_says(const socket_fd& socket, std::int32_t option, std::int32_t value) noexcept {
  if (socket.fd < 0) {
    return false;  // no handle to ask
  }
  std::int32_t answer = 0;
  int length = sizeof answer;
  return thin::getsockopt(socket.fd, constants::sol_socket, option, &answer, &length) !=
             thin::failure &&
         answer == value;
}

}  // namespace

// The recorded kind answers without a platform call; a handle without state costs a getsockopt at
// each call. is_inet6 and is_local work the same way.
bool detail::is_datagram(const socket_fd& socket) noexcept {
  if (const auto& state = socket_access::state(socket)) {
    return state->datagram;
  }
  return platform_says(socket, constants::so_type, constants::sock_dgram);
}

bool detail::is_inet6(const socket_fd& socket) noexcept {
  if (const auto& state = socket_access::state(socket)) {
    return state->inet6;
  }
  return platform_says(socket, constants::so_domain, constants::af_inet6);
}

bool detail::is_local(const socket_fd& socket) noexcept {
  if (const auto& state = socket_access::state(socket)) {
    return state->local;
  }
  return platform_says(socket, constants::so_domain, constants::af_unix);
}

void socket_fd::socket(socket_domain domain, socket_type typ) {
  detail::open_socket(*this, domain, typ, false);
}

void detail::open_socket(socket_fd& target, socket_domain domain, socket_type typ,
                         bool nonblocking) {
  const bool inet6 = domain == socket_domain::af_inet6;
  // Allocated before the handle exists: if memory runs out here, there is no open descriptor to
  // close.
  auto state = detail::socket_access::new_state(typ == socket_type::sock_dgram, inet6,
                                                domain == socket_domain::af_unix);
  const int handle = thin::socket(socket_domain_match[index(domain)],
                                  socket_type_match[index(typ)] |
                                      (nonblocking ? constants::sock_nonblock : 0),
                                  0);
  if (handle == thin::failure) {
    utils::raise_with_message("Unable to create socket", true);
  }
  // Dual-stack whatever the host's default (Linux's net.ipv6.bindv6only): a bind to every
  // address then serves both families, until the caller asks for IPv6 only.
  const std::int32_t off = 0;
  if (inet6 && thin::setsockopt(handle, constants::ipproto_ipv6, constants::ipv6_v6only, &off,
                                sizeof off) == thin::failure) {
    // Read before closesocket, which may overwrite the error number.
    const int number = thin::errno_();
    thin::closesocket(handle);
    utils::raise_with_error_number("Unable to create socket", number);
  }
  // Reached only once nothing more can fail, so a throw above leaves target with the handle it
  // had.
  detail::socket_access::adopt(target, handle, std::move(state));
}

// Merges the request with what this copy has shut down already, and closes the handle once both
// directions are down: after receive, a call with send gives {true, true} and closes the handle,
// as BOTH does at once.
void socket_fd::shutdown(shutdown_type how) {
  shutdown_array next = shut_down;
  if (how == shutdown_type::both) {
    next = shutdown_array{true, true};
  } else {
    next[how] = true;
  }
  const bool closing = next.receive && next.send;
  // When closing, this call also claims the close by setting the shared flag, so it must run once,
  // before any platform call on fd; a second call would answer true.
  if (detail::socket_access::closed_before(*this, closing)) {
    // Already closed: the number may belong to another socket by now.
    shut_down = shutdown_array{true, true};
    unset_buffer(*this);
    return;
  }
  shut_down = next;
  // Passes just the direction asked for, not the merged one. Its result is not looked at: an
  // unconnected socket may answer ENOTCONN, and the close below still has to follow.
  thin::shutdown(fd, shutdown_type_match[index(how)]);
  if (closing) {
    thin::closesocket(fd);
    unset_buffer(*this);
  }
}

void socket_fd::socketpair(socket_fd& write_end, socket_domain domain, socket_type typ) {
  const bool local = domain == socket_domain::af_unix;
  const bool datagram = typ == socket_type::sock_dgram;
  // Both states come before the pair, so that a failed allocation leaves no two open handles
  // behind.
  auto read_state = detail::socket_access::new_state(datagram, false, local);
  auto write_state = detail::socket_access::new_state(datagram, false, local);
  thin::two_int pair{};
  const int platform_domain = socket_domain_match[index(domain)];
  const int platform_type = socket_type_match[index(typ)];
  // Unix-domain pairs are the platform's own; the others are made over a loopback listener.
  const int made = local ? thin::socketpair(platform_domain, platform_type, 0, &pair)
                         : thin::c_socketpair(platform_domain, platform_type, 0, &pair);
  if (made == thin::failure) {
    utils::raise_with_message("Unable to create socket", true);
  }
  detail::socket_access::adopt(*this, pair[0], std::move(read_state));
  detail::socket_access::adopt(write_end, pair[1], std::move(write_state));
}

int socket_fd::get_fd() const { return fd; }

// The shared state takes no part: two copies of one handle compare unequal once one of them has
// shut down a direction the other has not.
bool operator==(const socket_fd& a, const socket_fd& b) noexcept {
  return a.fd == b.fd && a.shut_down == b.shut_down && a.buffer == b.buffer;
}

// ---- Options -------------------------------------------------------------------------

void setsockopt(socket_fd& socket, socket_level level, socket_option optname,
                std::int32_t optval) {
  const int width = socket_option_size[index(optname)];
  const int platform_level = socket_level_match[index(level)];
  const int platform_option = socket_option_match[index(optname)];
  // Checked before the cast to a byte, which would wrap: 256 would reach the platform as 0.
  if (width == 1 && (optval < 0 || optval > 255)) {
    throw constraint_error("option value out of range 0..255");
  }
  // Turns away the memberships, whose 8-byte value an int cannot carry, before the platform is
  // called.
  if (width != 1 && width != 4) {
    utils::raise_with_message("Setsockopt called with wrong arguments", false);
  }
  int result = thin::failure;
  if (width == 1) {
    const auto byte = static_cast<std::uint8_t>(optval);
    result = thin::setsockopt(detail::platform_handle(socket), platform_level, platform_option,
                              &byte, 1);
  } else {
    result = thin::setsockopt(detail::platform_handle(socket), platform_level, platform_option,
                              &optval, 4);
  }
  if (result == thin::failure) {
    utils::raise_with_message("Setsockopt failed", true);
  }
}

void set_ipv6_only(socket_fd& socket, bool on) {
  const std::int32_t value = on ? 1 : 0;
  const int handle = detail::platform_handle(socket);
  if (thin::setsockopt(handle, constants::ipproto_ipv6, constants::ipv6_v6only, &value,
                       sizeof value) == thin::failure) {
    // Kept because getsockname below may overwrite the number, and both errors raised from here
    // report the first failure.
    const int number = thin::errno_();
    // Linux refuses the switch on a bound socket with EINVAL, which alone does not say
    // why: the family of a bound port cannot change.
    detail::socket_address local;
    int length = detail::socket_address::capacity();
    if (number == constants::einval &&
        thin::getsockname_endpoint(handle, local.data(), &length) != thin::failure) {
      local.resize(length);
      // A port other than 0 shows that the socket is bound, which explains the EINVAL; otherwise
      // the general error follows.
      if (local.port() != 0) {
        utils::raise_with_error_number(
            "Setsockopt failed: the IPv6-only switch takes effect only before bind", number);
      }
    }
    utils::raise_with_error_number("Setsockopt failed", number);
  }
}

bool ipv6_only(const socket_fd& socket) {
  std::int32_t value = 0;
  int length = sizeof value;
  if (thin::getsockopt(detail::platform_handle(socket), constants::ipproto_ipv6,
                       constants::ipv6_v6only, &value, &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return value != 0;
}

// Follows the widths of setsockopt: one-byte options come back as 0..255, four-byte ones as they
// are, and the memberships are refused. The value may differ from the one set: Linux reports a
// send or receive buffer at twice the size asked for.
std::int32_t getsockopt(const socket_fd& socket, socket_level level, socket_option optname) {
  const int width = socket_option_size[index(optname)];
  const int platform_level = socket_level_match[index(level)];
  const int platform_option = socket_option_match[index(optname)];
  if (width != 1 && width != 4) {
    utils::raise_with_message("Getsockopt called with wrong arguments", false);
  }
  if (width == 1) {
    std::uint8_t byte = 0;
    int length = 1;
    if (thin::getsockopt(detail::platform_handle(socket), platform_level, platform_option, &byte,
                         &length) == thin::failure) {
      utils::raise_with_message("Getsockopt failed", true);
    }
    return byte;
  }
  std::int32_t value = 0;
  int length = 4;
  if (thin::getsockopt(detail::platform_handle(socket), platform_level, platform_option, &value,
                       &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return value;
}

}  // namespace sockets
