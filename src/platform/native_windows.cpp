// The Winsock side's handle conversion, error and number translation, and the record of
// non-blocking handles.
#include "platform/native.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "sockets/constants.h"
#include "platform/error_numbers.h"

namespace sockets::platform {

// Translates between the library's Linux-style numbers and int handles and what Winsock takes and
// returns. One table of error pairs serves both directions and the error category. Failures found
// here are left as the thread's Winsock error, which take_last_error turns into errno. Address
// records are copied and renumbered on the way in and changed in place on the way back. The set of
// non-blocking handles is shared by all threads under one mutex. A new SOCKET is cut to 32 bits
// and accepted only if it converts back unchanged.
int from_socket(SOCKET handle) noexcept {
  if (handle == INVALID_SOCKET) {
    return -1;
  }
  const int fd = static_cast<int>(static_cast<std::uint32_t>(handle));
  // 0x100000010 would be cut to 16 and come back as 16, another handle; 0x80000000 would read as
  // negative. The error is set after closesocket, which may set one of its own.
  if (fd < 0 || to_socket(fd) != handle) {
    ::closesocket(handle);
    ::WSASetLastError(WSAEMFILE);
    return -1;
  }
  return fd;
}

namespace {

// The keep-alive options of Windows 10 1709 and later (ws2ipdef.h of the SDK; mingw-w64's
// headers lack them).
constexpr int tcp_keepalive_idle = 3;  // TCP_KEEPALIVE, seconds before the first probe
constexpr int tcp_keepalive_count = 16;  // TCP_KEEPCNT
constexpr int tcp_keepalive_interval = 17;  // TCP_KEEPINTVL

// Each Winsock error with the library's number for it, one to one, and the portable
// condition both stand for.
struct error_pair {
  int winsock;
  int library;
  std::errc condition;
};
// The searches go from the top and stop at the first match, so a new row needs a Winsock and a
// library number that no other row has. Conditions may repeat, as host_unreachable does, because
// nothing searches by them. The bare numbers are Linux's errno values.
constexpr error_pair error_pairs[] = {
    {WSAEINTR, constants::eintr, std::errc::interrupted},
    {WSAEBADF, constants::ebadf, std::errc::bad_file_descriptor},
    {WSAEACCES, 13, std::errc::permission_denied},
    {WSAEFAULT, 14, std::errc::bad_address},
    {WSAEINVAL, constants::einval, std::errc::invalid_argument},
    {WSAEMFILE, constants::emfile, std::errc::too_many_files_open},
    {WSAEWOULDBLOCK, constants::eagain, std::errc::resource_unavailable_try_again},
    {WSAEINPROGRESS, constants::einprogress, std::errc::operation_in_progress},
    {WSAEALREADY, 114, std::errc::connection_already_in_progress},
    {WSAENOTSOCK, library_errno::enotsock, std::errc::not_a_socket},
    {WSAEDESTADDRREQ, 89, std::errc::destination_address_required},
    {WSAEMSGSIZE, constants::emsgsize, std::errc::message_size},
    {WSAEPROTOTYPE, 91, std::errc::wrong_protocol_type},
    {WSAENOPROTOOPT, library_errno::enoprotoopt, std::errc::no_protocol_option},
    {WSAEPROTONOSUPPORT, 93, std::errc::protocol_not_supported},
    {WSAESOCKTNOSUPPORT, 94, std::errc::not_supported},
    {WSAEOPNOTSUPP, library_errno::eopnotsupp, std::errc::operation_not_supported},
    {WSAEPFNOSUPPORT, 96, std::errc::address_family_not_supported},
    {WSAEAFNOSUPPORT, library_errno::eafnosupport, std::errc::address_family_not_supported},
    {WSAEADDRINUSE, constants::eaddrinuse, std::errc::address_in_use},
    {WSAEADDRNOTAVAIL, 99, std::errc::address_not_available},
    {WSAENETDOWN, 100, std::errc::network_down},
    {WSAENETUNREACH, 101, std::errc::network_unreachable},
    {WSAENETRESET, 102, std::errc::network_reset},
    {WSAECONNABORTED, library_errno::econnaborted, std::errc::connection_aborted},
    {WSAECONNRESET, library_errno::econnreset, std::errc::connection_reset},
    {WSAENOBUFS, 105, std::errc::no_buffer_space},
    {WSAEISCONN, 106, std::errc::already_connected},
    {WSAENOTCONN, library_errno::enotconn, std::errc::not_connected},
    // A send after the sending side was shut: Linux's EPIPE.
    {WSAESHUTDOWN, library_errno::epipe, std::errc::broken_pipe},
    {WSAETIMEDOUT, constants::etimedout, std::errc::timed_out},
    {WSAECONNREFUSED, constants::econnrefused, std::errc::connection_refused},
    {WSAELOOP, 40, std::errc::too_many_symbolic_link_levels},
    {WSAENAMETOOLONG, 36, std::errc::filename_too_long},
    {WSAEHOSTDOWN, 112, std::errc::host_unreachable},
    {WSAEHOSTUNREACH, 113, std::errc::host_unreachable},
    {WSAENOTEMPTY, 39, std::errc::directory_not_empty},
    {WSA_NOT_ENOUGH_MEMORY, 12, std::errc::not_enough_memory},
    // The file calls' (Win32's ERROR_FILE_NOT_FOUND has the number of ENOENT).
    {ERROR_FILE_NOT_FOUND, library_errno::enoent, std::errc::no_such_file_or_directory},
};

// The Winsock numbers as code() gives them: system_category's messages (Windows' own
// texts), and the conditions of std::errc that the same failure has on Linux.
class winsock_category_type final : public std::error_category {
public:
  const char* name() const noexcept override { return "winsock"; }
  std::string message(int number) const override {
    return std::system_category().message(number);
  }
  // The table comes first, so WSAECONNREFUSED compares equal to std::errc::connection_refused; a
  // number without a row gets whatever condition the system category has for it.
  std::error_condition default_error_condition(int number) const noexcept override {
    for (const auto& pair : error_pairs) {
      if (pair.winsock == number) {
        return std::make_error_condition(pair.condition);
      }
    }
    return std::system_category().default_error_condition(number);
  }
  // Comparing an error_code with a condition ends up here. The table can give WSAEWOULDBLOCK one
  // condition only, resource_unavailable_try_again, so operation_would_block needs this case of
  // its own.
  bool equivalent(int number, const std::error_condition& condition) const noexcept override {
    // Linux's EAGAIN is its EWOULDBLOCK: either condition names a transfer that would block.
    if (number == WSAEWOULDBLOCK &&
        condition == std::make_error_condition(std::errc::operation_would_block)) {
      return true;
    }
    return default_error_condition(number) == condition;
  }
};

// An error_code keeps a pointer to its category, and categories compare by address: there must be
// one object, living as long as the codes that name it.
const winsock_category_type winsock_category;

}  // namespace

// WSAECONNRESET (10054) becomes 104. Zero has no row and stays zero, so "no error" survives the
// translation.
int library_error(int winsock) noexcept {
  for (const auto& pair : error_pairs) {
    if (pair.winsock == winsock) {
      return pair.library;
    }
  }
  return winsock;
}

// The way back: 104 becomes 10054. A number that is already Winsock's matches no library number in
// the table and passes unchanged.
int winsock_error(int library_number) noexcept {
  for (const auto& pair : error_pairs) {
    if (pair.library == library_number) {
      return pair.winsock;
    }
  }
  return library_number;
}

int reported_number(int library_number) noexcept { return winsock_error(library_number); }

// The code carries the Winsock number, so 110 is stored as WSAETIMEDOUT (10060) and its message is
// Windows' own. reported_number gives the same number without the category.
std::error_code error_code_of(int library_number) noexcept {
  return {winsock_error(library_number), winsock_category};
}

// To be called right after the failed call, since another Winsock call in between may replace the
// thread's error.
void take_last_error() noexcept { errno = library_error(::WSAGetLastError()); }

// The number makes a round trip: 95 is stored as WSAEOPNOTSUPP and take_last_error reads it back
// as 95. The constant -1 lets a caller return the result directly.
int refuse(int library_number) noexcept {
  ::WSASetLastError(winsock_error(library_number));
  return -1;
}

// IPv6 is the case that differs in value: 10 on Linux, 23 on Windows. The -1 for an unknown family
// is what to_native_record tests to refuse a record.
int native_family(int family) noexcept {
  switch (family) {
    case 0:
      return AF_UNSPEC;
    case constants::af_inet:
      return AF_INET;
    case constants::af_inet6:
      return AF_INET6;
    case constants::af_unix:
      return AF_UNIX;
    default:
      return -1;
  }
}

// AF_UNSPEC takes the default branch and stays 0, the library's number for it as well.
int library_family(int family) noexcept {
  switch (family) {
    case AF_INET:
      return constants::af_inet;
    case AF_INET6:
      return constants::af_inet6;
    case AF_UNIX:
      return constants::af_unix;
    default:
      return family;
  }
}

// Bits are carried over one by one, as the values differ: MSG_WAITALL is 0x100 on Linux and 8 on
// Windows. Bits not listed are dropped, so 0x42 (peek with don't-wait) gives MSG_PEEK alone.
int native_message_flags(int flags) noexcept {
  constexpr int linux_oob = 1;
  constexpr int linux_peek = 2;
  constexpr int linux_dontroute = 4;
  constexpr int linux_waitall = 0x100;
  int native = 0;
  native |= (flags & linux_oob) != 0 ? MSG_OOB : 0;
  native |= (flags & linux_peek) != 0 ? MSG_PEEK : 0;
  native |= (flags & linux_dontroute) != 0 ? MSG_DONTROUTE : 0;
  native |= (flags & linux_waitall) != 0 ? MSG_WAITALL : 0;
  return native;
}

// The level is matched first because option numbers repeat between levels. The form in the result
// says how the value itself must be converted; an empty result carries unsupported, the default of
// native_option.
native_option option_of(int level, int name) noexcept {
  using enum option_form;
  using namespace constants;
  if (level == sol_socket) {
    switch (name) {
      case so_reuseaddr: return {SOL_SOCKET, SO_REUSEADDR, reuse_address};
      case so_sndbuf: return {SOL_SOCKET, SO_SNDBUF, same};
      case so_rcvbuf: return {SOL_SOCKET, SO_RCVBUF, same};
      case so_type: return {SOL_SOCKET, SO_TYPE, same};
      // Windows gives no family directly; the name asked for is the whole protocol record, from
      // which the domain form takes it.
      case so_domain: return {SOL_SOCKET, SO_PROTOCOL_INFOW, domain};
      case so_rcvtimeo: return {SOL_SOCKET, SO_RCVTIMEO, milliseconds};
      case so_sndtimeo: return {SOL_SOCKET, SO_SNDTIMEO, milliseconds};
      case so_error: return {SOL_SOCKET, SO_ERROR, error_number};
      case so_broadcast: return {SOL_SOCKET, SO_BROADCAST, same};
      case so_keepalive: return {SOL_SOCKET, SO_KEEPALIVE, same};
      case so_linger: return {SOL_SOCKET, SO_LINGER, linger};
      default: return {};  // SO_PEERCRED, SO_REUSEPORT, SO_BINDTODEVICE, ...
    }
  }
  if (level == ipproto_ip) {
    // The multicast options have numbers of their own on Windows.
    switch (name) {
      case ip_tos: return {IPPROTO_IP, IP_TOS, same};
      case ip_multicast_ttl: return {IPPROTO_IP, IP_MULTICAST_TTL, same};
      case ip_multicast_loop: return {IPPROTO_IP, IP_MULTICAST_LOOP, same};
      case ip_add_membership: return {IPPROTO_IP, IP_ADD_MEMBERSHIP, same};
      case ip_drop_membership: return {IPPROTO_IP, IP_DROP_MEMBERSHIP, same};
      default: return {};
    }
  }
  if (level == ipproto_tcp) {
    switch (name) {
      case tcp_nodelay: return {IPPROTO_TCP, TCP_NODELAY, same};
      // The three keep-alive options use the constants defined above instead of header names,
      // which not every SDK has.
      case tcp_keepidle: return {IPPROTO_TCP, tcp_keepalive_idle, same};
      case tcp_keepintvl: return {IPPROTO_TCP, tcp_keepalive_interval, same};
      case tcp_keepcnt: return {IPPROTO_TCP, tcp_keepalive_count, same};
      default: return {};  // TCP_CORK, TCP_USER_TIMEOUT, TCP_FASTOPEN, TCP_NOTSENT_LOWAT, ...
    }
  }
  if (level == ipproto_ipv6) {
    switch (name) {
      case ipv6_v6only: return {IPPROTO_IPV6, IPV6_V6ONLY, same};
      case ipv6_unicast_hops: return {IPPROTO_IPV6, IPV6_UNICAST_HOPS, same};
      case ipv6_multicast_if: return {IPPROTO_IPV6, IPV6_MULTICAST_IF, same};
      case ipv6_multicast_hops: return {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, same};
      case ipv6_multicast_loop: return {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, same};
      case ipv6_join_group: return {IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, same};
      case ipv6_leave_group: return {IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, same};
      case ipv6_tclass: return {IPPROTO_IPV6, IPV6_TCLASS, same};
      default: return {};
    }
  }
  return {};
}

namespace {

std::mutex nonblocking_lock;
// Keyed by the handle's number, which Windows may give to a new socket after a close: an entry
// left behind would make that socket read as non-blocking.
std::unordered_set<int> nonblocking_handles;

}  // namespace

// Noting the same state twice changes nothing, and erasing a handle that was never noted is
// harmless.
void note_nonblocking(int fd, bool on) noexcept {
  try {
    const std::lock_guard lock(nonblocking_lock);
    if (on) {
      nonblocking_handles.insert(fd);
    } else {
      nonblocking_handles.erase(fd);
    }
  } catch (...) {
    // Without memory for the note the handle reads as blocking: a wait then polls first.
  }
}

// A handle that was never noted reads as blocking, the state in which Winsock creates a socket.
bool noted_nonblocking(int fd) noexcept {
  const std::lock_guard lock(nonblocking_lock);
  return nonblocking_handles.count(fd) != 0;
}

int set_native_nonblocking(int fd, bool on) noexcept {
  u_long value = on ? 1 : 0;
  if (::ioctlsocket(to_socket(fd), FIONBIO, &value) == SOCKET_ERROR) {
    return -1;
  }
  // Noted only after Winsock has accepted the change, so that a failed call leaves the note as it
  // was. The error stays for WSAGetLastError.
  note_nonblocking(fd, on);
  return 0;
}

bool to_native_record(const thin::sockaddr* name, int namelen, native_record& record) noexcept {
  // The length must cover the two family bytes read below and must not exceed the storage that the
  // copy goes into.
  if (name == nullptr || namelen < static_cast<int>(sizeof(std::uint16_t)) ||
      namelen > static_cast<int>(sizeof record.storage)) {
    ::WSASetLastError(WSAEINVAL);
    return false;
  }
  std::memcpy(&record.storage, name, static_cast<std::size_t>(namelen));
  const int family = native_family(name->sa_family);
  if (family < 0) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  constexpr int family_size = sizeof(std::uint16_t);
  // The length is compared first, so the byte after the family is read only when the record has
  // one. A length of 2 is the unnamed address; a leading NUL marks an abstract name.
  if (family == AF_UNIX &&
      (namelen == family_size || reinterpret_cast<const char*>(name)[family_size] == '\0')) {
    ::WSASetLastError(WSAEOPNOTSUPP);
    return false;
  }
  // Only the copy is renumbered, the caller's record stays as it was. For IPv6 the family goes
  // from 10 to 23, while port and address bytes are kept as copied.
  record.storage.ss_family = static_cast<ADDRESS_FAMILY>(family);
  record.length = namelen;
  return true;
}

void to_library_record(void* name, int length) noexcept {
  // A record too short to hold a family is left untouched, as when Winsock reports no address.
  if (name == nullptr || length < static_cast<int>(sizeof(std::uint16_t))) {
    return;
  }
  std::uint16_t family = 0;
  // Copied out and back because name may point to memory of any type or alignment. Only the first
  // two bytes change.
  std::memcpy(&family, name, sizeof family);
  family = static_cast<std::uint16_t>(library_family(family));
  std::memcpy(name, &family, sizeof family);
}

}  // namespace sockets::platform
