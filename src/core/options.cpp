// Typed socket options: one platform option each, over the platform layer's setsockopt
// and getsockopt, with the range checks before any call.
#include "sockets/options.h"

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/socket_access.h"
#include "platform/error_numbers.h"
#include "platform/numbers.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace sockets {

namespace {

// Sets and reads one socket's options by turning each typed value into the bytes that the platform
// call takes. Setters pass down through set_flag and set_int to set_raw, getters through get_flag
// and get_int to get_raw, and those two raise on a failed call. Limits are checked in 64 bits
// before narrowing, so a refused value leaves the socket as it was. Nothing is cached here: a
// getter asks the platform each time. abortive_close stands apart, calling the platform layer
// directly and ignoring its results, because it must not throw.
constexpr char set_failed[] = "Setsockopt failed";
constexpr char get_failed[] = "Getsockopt failed";
// Held in 64 bits so that a count too large for the platform's int is still seen as too large:
// 3000000000 ms fails the comparison instead of wrapping to a negative value.
constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();

// A value the option does not take, refused before any call.
void check_range(std::int64_t value, std::int64_t low, std::int64_t high, const char* what,
                 const char* unit = "") {
  // Both ends are allowed. An idle time of 0 s against 1..32767 gives "keepalive idle time out of
  // range 1..32767 s".
  if (value < low || value > high) {
    throw constraint_error(std::string(what) + " out of range " + std::to_string(low) + ".." +
                           std::to_string(high) + unit);
  }
}

// A handle the library has closed may be another socket's by now: the platform layer
// refuses it without a call, as the platform refuses a closed handle (EBADF).
void set_raw(socket_fd& socket, int level, int option, const void* value, int length) {
  if (thin::setsockopt(detail::platform_handle(socket), level, option, value, length) ==
      thin::failure) {
    utils::raise_with_message(set_failed, true);
  }
}

// Fills length bytes at value; returns the length the platform wrote.
int get_raw(const socket_fd& socket, int level, int option, void* value, int length) {
  if (thin::getsockopt(detail::platform_handle(socket), level, option, value, &length) ==
      thin::failure) {
    utils::raise_with_message(get_failed, true);
  }
  return length;
}

void set_int(socket_fd& socket, int level, int option, std::int32_t value) {
  set_raw(socket, level, option, &value, sizeof value);
}

std::int32_t get_int(const socket_fd& socket, int level, int option) {
  // Starts at zero because the returned length is ignored: bytes the platform did not write then
  // read as zero, not as stack leftovers.
  std::int32_t value = 0;
  get_raw(socket, level, option, &value, sizeof value);
  return value;
}

void set_flag(socket_fd& socket, int level, int option, bool on) {
  set_int(socket, level, option, on ? 1 : 0);
}

bool get_flag(const socket_fd& socket, int level, int option) {
  return get_int(socket, level, option) != 0;
}

// The level and option of the type of service byte for the socket's family.
std::pair<int, int> type_of_service_option(const socket_fd& socket) {
  if (detail::is_inet6(socket)) {
    return {constants::ipproto_ipv6, constants::ipv6_tclass};
  }
  return {constants::ipproto_ip, constants::ip_tos};
}

}  // namespace

// ---- TCP -----------------------------------------------------------------------------

void set_no_delay(socket_fd& socket, bool on) {
  set_flag(socket, constants::ipproto_tcp, constants::tcp_nodelay, on);
}

bool no_delay(const socket_fd& socket) {
  return get_flag(socket, constants::ipproto_tcp, constants::tcp_nodelay);
}

void set_keepalive(socket_fd& socket, const tcp_keepalive& settings) {
  // Linux's bounds: MAX_TCP_KEEPIDLE, MAX_TCP_KEEPINTVL, MAX_TCP_KEEPCNT.
  if (settings.idle) {
    // The three checks come before the first set_int, so that a bad probe count cannot leave a new
    // idle time behind. A platform failure further down can still leave the earlier settings
    // applied.
    check_range(settings.idle->count(), 1, 32767, "keepalive idle time", " s");
  }
  if (settings.interval) {
    check_range(settings.interval->count(), 1, 32767, "keepalive interval", " s");
  }
  if (settings.probes) {
    check_range(*settings.probes, 1, 127, "keepalive probe count");
  }
  // A field left empty keeps what the socket has now; it does not restore the platform's default.
  if (settings.idle) {
    set_int(socket, constants::ipproto_tcp, constants::tcp_keepidle,
            static_cast<std::int32_t>(settings.idle->count()));
  }
  if (settings.interval) {
    set_int(socket, constants::ipproto_tcp, constants::tcp_keepintvl,
            static_cast<std::int32_t>(settings.interval->count()));
  }
  if (settings.probes) {
    set_int(socket, constants::ipproto_tcp, constants::tcp_keepcnt, *settings.probes);
  }
  // Switched last, so that when probing is turned on it starts with the times set above. With on
  // false the times are still stored for a later switch.
  set_flag(socket, constants::sol_socket, constants::so_keepalive, settings.on);
}

tcp_keepalive keepalive(const socket_fd& socket) {
  tcp_keepalive settings;
  settings.idle = std::chrono::seconds(
      get_int(socket, constants::ipproto_tcp, constants::tcp_keepidle));
  settings.interval = std::chrono::seconds(
      get_int(socket, constants::ipproto_tcp, constants::tcp_keepintvl));
  settings.probes = get_int(socket, constants::ipproto_tcp, constants::tcp_keepcnt);
  settings.on = get_flag(socket, constants::sol_socket, constants::so_keepalive);
  return settings;
}

void set_user_timeout(socket_fd& socket, std::chrono::milliseconds limit) {
  check_range(limit.count(), 0, int_max, "user timeout", " ms");
  set_int(socket, constants::ipproto_tcp, constants::tcp_user_timeout,
          static_cast<std::int32_t>(limit.count()));
}

std::chrono::milliseconds user_timeout(const socket_fd& socket) {
  // An unsigned int on the platform, which never holds more than the setter allows.
  return std::chrono::milliseconds(
      get_int(socket, constants::ipproto_tcp, constants::tcp_user_timeout));
}

void set_not_sent_low_water(socket_fd& socket, std::int32_t bytes) {
  check_range(bytes, 0, int_max, "not-sent low-water mark");
  set_int(socket, constants::ipproto_tcp, constants::tcp_notsent_lowat, bytes);
}

std::int32_t not_sent_low_water(const socket_fd& socket) {
  return get_int(socket, constants::ipproto_tcp, constants::tcp_notsent_lowat);
}

void set_cork(socket_fd& socket, bool on) {
  set_flag(socket, constants::ipproto_tcp, constants::tcp_cork, on);
}

bool cork(const socket_fd& socket) {
  return get_flag(socket, constants::ipproto_tcp, constants::tcp_cork);
}

void set_fast_open(socket_fd& socket, std::int32_t queue_length) {
  check_range(queue_length, 0, int_max, "fast open queue length");
  set_int(socket, constants::ipproto_tcp, constants::tcp_fastopen, queue_length);
}

std::int32_t fast_open(const socket_fd& socket) {
  return get_int(socket, constants::ipproto_tcp, constants::tcp_fastopen);
}

void set_fast_open_connect(socket_fd& socket, bool on) {
  set_flag(socket, constants::ipproto_tcp, constants::tcp_fastopen_connect, on);
}

bool fast_open_connect(const socket_fd& socket) {
  return get_flag(socket, constants::ipproto_tcp, constants::tcp_fastopen_connect);
}

// ---- The socket ----------------------------------------------------------------------

void set_reuse_port(socket_fd& socket, bool on) {
  // On Linux each socket sharing the port has to set this before its own bind.
  set_flag(socket, constants::sol_socket, constants::so_reuseport, on);
}

bool reuse_port(const socket_fd& socket) {
  return get_flag(socket, constants::sol_socket, constants::so_reuseport);
}

void set_linger(socket_fd& socket, std::optional<std::chrono::seconds> time) {
  // Zeroed, the record means linger off, which is what an empty time asks for. A time of 0 s is a
  // different request: l_onoff 1 with l_linger 0 makes the close reset the connection.
  thin::linger record{};
  if (time) {
    check_range(time->count(), 0, int_max, "linger time", " s");
    record.l_onoff = 1;
    record.l_linger = static_cast<int>(time->count());
  }
  set_raw(socket, constants::sol_socket, constants::so_linger, &record, sizeof record);
}

std::optional<std::chrono::seconds> linger(const socket_fd& socket) {
  thin::linger record{};
  get_raw(socket, constants::sol_socket, constants::so_linger, &record, sizeof record);
  // l_linger counts only while l_onoff is set; testing it keeps "off" apart from a linger of 0 s.
  if (record.l_onoff == 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(record.l_linger);
}

// Closes with a reset instead of an orderly end. Of several copies closing at once, only the one
// told false by closed_before touches the handle; the others just mark themselves shut and drop
// their buffer.
void abortive_close(socket_fd& socket) noexcept {
  // A closed handle's number may belong to another socket by now.
  const bool closed_before = detail::socket_access::closed_before(socket, true);
  socket.shut_down = shutdown_array{true, true};
  if (!closed_before) {
    // Linger on with zero time makes the close discard unsent data and send a TCP reset, so it has
    // to be set before closesocket. socket.fd is used directly because the handle already counts
    // as closed, and platform_handle would give -1.
    const thin::linger reset{1, 0};
    thin::setsockopt(socket.fd, constants::sol_socket, constants::so_linger, &reset,
                     sizeof reset);
    thin::closesocket(socket.fd);
  }
  unset_buffer(socket);
}

void set_broadcast(socket_fd& socket, bool on) {
  set_flag(socket, constants::sol_socket, constants::so_broadcast, on);
}

bool broadcast(const socket_fd& socket) {
  return get_flag(socket, constants::sol_socket, constants::so_broadcast);
}

// Linux doubles the value for its own bookkeeping and caps it at a system limit, so
// receive_buffer_size may not return what was set: 65536 normally reads back as 131072.
void set_receive_buffer_size(socket_fd& socket, std::int32_t bytes) {
  check_range(bytes, 0, int_max, "receive buffer size");
  set_int(socket, constants::sol_socket, constants::so_rcvbuf, bytes);
}

std::int32_t receive_buffer_size(const socket_fd& socket) {
  return get_int(socket, constants::sol_socket, constants::so_rcvbuf);
}

void set_send_buffer_size(socket_fd& socket, std::int32_t bytes) {
  check_range(bytes, 0, int_max, "send buffer size");
  set_int(socket, constants::sol_socket, constants::so_sndbuf, bytes);
}

std::int32_t send_buffer_size(const socket_fd& socket) {
  return get_int(socket, constants::sol_socket, constants::so_sndbuf);
}

void set_bind_device(socket_fd& socket, std::string_view device) {
  // The platform cuts a longer name to IFNAMSIZ - 1 characters, which could name another
  // interface; a NUL would end it early.
  if (device.size() > platform::interface_name_room - 1) {
    throw constraint_error("device name longer than 15 characters");
  }
  if (device.find('\0') != std::string_view::npos) {
    throw constraint_error("device name holds a NUL");
  }
  char name[platform::interface_name_room] = {};
  std::memcpy(name, device.data(), device.size());
  // The length leaves out the NUL. An empty device gives length 0, which on Linux removes the
  // binding.
  set_raw(socket, constants::sol_socket, constants::so_bindtodevice, name,
          static_cast<int>(device.size()));
}

std::string bind_device(const socket_fd& socket) {
  char name[platform::interface_name_room] = {};
  const int length =
      get_raw(socket, constants::sol_socket, constants::so_bindtodevice, name, sizeof name);
  // The length counts the terminating NUL, which is not part of the name.
  return std::string(name, ::strnlen(name, static_cast<std::size_t>(length)));
}

void set_type_of_service(socket_fd& socket, std::int32_t value) {
  check_range(value, 0, 255, "type of service");
  const auto [level, option] = type_of_service_option(socket);
  set_int(socket, level, option, value);
  // A dual-stack socket carries IPv4 too, whose packets take the IPv4 option.
  if (level == constants::ipproto_ipv6 && !ipv6_only(socket)) {
    set_int(socket, constants::ipproto_ip, constants::ip_tos, value);
  }
}

// Reads the option of the socket's own family alone, so on a dual-stack socket a separately
// changed IPv4 value does not show.
std::int32_t type_of_service(const socket_fd& socket) {
  const auto [level, option] = type_of_service_option(socket);
  return get_int(socket, level, option);
}

std::error_code take_error(socket_fd& socket) {
  // Reading SO_ERROR also clears it, so a second call gives an empty code unless a new error has
  // come in between. A failure of the read itself is thrown, not returned.
  const std::int32_t number = get_int(socket, constants::sol_socket, constants::so_error);
  if (number == 0) {
    return {};
  }
  return platform::error_code_of(number);
}

// ---- IPv6 ----------------------------------------------------------------------------

void set_ipv6_unicast_hops(socket_fd& socket, std::int32_t hops) {
  // The value -1 asks for the platform's default and bypasses the check, so the message still
  // names 1..255; 0 is refused.
  if (hops != -1) {
    check_range(hops, 1, 255, "unicast hop limit");
  }
  set_int(socket, constants::ipproto_ipv6, constants::ipv6_unicast_hops, hops);
}

std::int32_t ipv6_unicast_hops(const socket_fd& socket) {
  return get_int(socket, constants::ipproto_ipv6, constants::ipv6_unicast_hops);
}

void set_ipv6_multicast_hops(socket_fd& socket, std::int32_t hops) {
  // Unlike unicast, 0 is allowed and keeps the packets on this host; -1 is again the platform's
  // default.
  check_range(hops, -1, 255, "multicast hop limit");
  set_int(socket, constants::ipproto_ipv6, constants::ipv6_multicast_hops, hops);
}

std::int32_t ipv6_multicast_hops(const socket_fd& socket) {
  return get_int(socket, constants::ipproto_ipv6, constants::ipv6_multicast_hops);
}

void set_ipv6_multicast_loop(socket_fd& socket, bool on) {
  set_flag(socket, constants::ipproto_ipv6, constants::ipv6_multicast_loop, on);
}

bool ipv6_multicast_loop(const socket_fd& socket) {
  return get_flag(socket, constants::ipproto_ipv6, constants::ipv6_multicast_loop);
}

void set_ipv6_multicast_interface(socket_fd& socket, std::uint32_t interface_index) {
  // The unsigned index is widened first, so 3000000000 is refused instead of turning negative in
  // the cast. 0 leaves the choice of interface to the platform.
  check_range(interface_index, 0, int_max, "interface index");
  set_int(socket, constants::ipproto_ipv6, constants::ipv6_multicast_if,
          static_cast<std::int32_t>(interface_index));
}

std::uint32_t ipv6_multicast_interface(const socket_fd& socket) {
  return static_cast<std::uint32_t>(
      get_int(socket, constants::ipproto_ipv6, constants::ipv6_multicast_if));
}

}  // namespace sockets
