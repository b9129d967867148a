// The Winsock side of the platform layer, in one private header: the Windows includes, the
// one conversion between the library's int handles and SOCKET, the translation of the
// library's (Linux) numbers into Winsock's and of Winsock's errors back, and what Winsock
// does not keep for a handle (whether it is non-blocking).
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <limits>

// Before the Windows headers, whose macros (s6_bytes, ...) would rename its records' fields.
#include "sockets/thin.h"

// The sets of the connect waits (select) hold this many handles; Winsock's sets are lists,
// not bitmaps, so the number is a count, not a bound on handle values.
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>

namespace sockets::platform {

// ---- Handles ---------------------------------------------------------------------------
// Windows keeps 32 significant bits in a kernel handle (a SOCKET among them), so that one
// may be cut to 32 bits and sign-extended back: the library's int handle is that cut, -1
// is INVALID_SOCKET, and nothing above this header sees a SOCKET.

[[nodiscard]] inline SOCKET to_socket(int fd) noexcept {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<std::intptr_t>(fd));
}

// The int of a new handle, or -1 for INVALID_SOCKET (the error left for WSAGetLastError).
// A handle whose number does not come back whole, or would read as negative (a closed
// handle to the library), is closed again and refused with WSAEMFILE: no handle the
// library passes on could be mistaken for another.
[[nodiscard]] int from_socket(SOCKET handle) noexcept;

// ---- Errors ----------------------------------------------------------------------------

// The library's numbers (Linux's) of the errors the Windows side sets itself; the ones
// that constants names are used from there.
namespace library_errno {
inline constexpr int enoent = 2;
inline constexpr int epipe = 32;
inline constexpr int enotsock = 88;
inline constexpr int enoprotoopt = 92;
inline constexpr int eopnotsupp = 95;
inline constexpr int eafnosupport = 97;
inline constexpr int econnaborted = 103;
inline constexpr int econnreset = 104;
inline constexpr int enotconn = 107;
}  // namespace library_errno

// Leaves number (the library's) as the calling thread's Winsock error, for platform_call to
// read: how a call made through it on Windows reports a failure of its own. -1.
int refuse(int library_number) noexcept;

// The library's error number (the Linux numbering constants use) for a Winsock error; a
// Winsock error without one is kept as it is.
[[nodiscard]] int library_error(int winsock_error) noexcept;
// The Winsock error for a library error number, the one messages and code() carry; a
// number without one is kept as it is.
[[nodiscard]] int winsock_error(int library_number) noexcept;
// errno set to the library's number for the calling thread's last Winsock error.
void take_last_error() noexcept;

// ---- Numbers ---------------------------------------------------------------------------

// The Winsock address family for the library's (constants::af_...); -1 for none.
[[nodiscard]] int native_family(int family) noexcept;
// The library's address family for Winsock's; the number itself when it has none.
[[nodiscard]] int library_family(int family) noexcept;
// The Winsock send and receive flags for the library's (MSG_OOB, MSG_PEEK, MSG_DONTROUTE,
// MSG_WAITALL); msg_dontwait and msg_trunc are the callers' own business.
[[nodiscard]] int native_message_flags(int flags) noexcept;

// How an option of the library's (level, name) is set on Winsock.
enum class option_form {
  same,           // the value as it is
  milliseconds,   // a timeval record as a DWORD of milliseconds (SO_RCVTIMEO, SO_SNDTIMEO)
  linger,         // Linux's linger record as Winsock's two u_shorts
  error_number,   // read only: a Winsock error number read back as the library's (SO_ERROR)
  reuse_address,  // SO_REUSEADDR: Windows binds a port its closed connections still hold
                  // without it; Winsock's own SO_REUSEADDR would let two sockets share a
                  // port, so the library's asks for nothing
  domain,         // read only: the socket's family, from its protocol record (SO_DOMAIN)
  unsupported     // Windows has no such option: EOPNOTSUPP
};
struct native_option {
  int level = 0;
  int name = 0;
  option_form form = option_form::unsupported;
};
[[nodiscard]] native_option option_of(int level, int name) noexcept;

// ---- What Winsock does not keep ----------------------------------------------------------
// Winsock sets a socket non-blocking (FIONBIO) but cannot say whether one is: the platform
// layer keeps the handles it made non-blocking.
void note_nonblocking(int fd, bool on) noexcept;
[[nodiscard]] bool noted_nonblocking(int fd) noexcept;
// FIONBIO set, and noted.
int set_native_nonblocking(int fd, bool on) noexcept;

// Linux's poll bits, in which connect_outcome reads an entry's revents.
inline constexpr std::int16_t linux_pollout = 0x4;
inline constexpr std::int16_t linux_pollerr = 0x8;

// Record families, the library's into a copy for Winsock and Winsock's back in place.
struct native_record {
  ::sockaddr_storage storage{};
  int length = 0;
  [[nodiscard]] const ::sockaddr* data() const noexcept {
    return reinterpret_cast<const ::sockaddr*>(&storage);
  }
};
// The library's record as Winsock takes it; false (EINVAL or EAFNOSUPPORT set) when it
// cannot be one, and EOPNOTSUPP for a Unix-domain record that is not a path (an abstract
// name, or the unnamed address that asks for one): Windows has paths only.
[[nodiscard]] bool to_native_record(const thin::sockaddr* name, int namelen,
                                    native_record& record) noexcept;
// A record Winsock filled (length bytes at name) made the library's, in place.
void to_library_record(void* name, int length) noexcept;

}  // namespace sockets::platform

#endif  // _WIN32
