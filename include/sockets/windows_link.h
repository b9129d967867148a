/// Start-up of the platform socket service and the errors of the platform layer. On Windows
/// the start-up is WSAStartup for Winsock 2.2, which the library needs (getaddrinfo, IPv6,
/// WSAPoll). Linux needs no start-up call, so the start-up step calls nothing there; it
/// keeps its place, its record and its error so that programs behave alike on every
/// platform.
/// @file
#pragma once

#include <cstdint>

#include "sockets/errors.h"
#include "sockets/export.h"

/// Start-up of the platform socket service, and the errors of the platform layer.
namespace sockets::windows_link {

/// The start-up was refused by the platform (WSAVERNOTSUPPORTED on Windows; never on Linux).
class SOCKETS_API wsavernotsupported : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit wsavernotsupported(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.WINDOWS_LINK.WSAVERNOTSUPPORTED";
  }
};

/// A call that the platform's socket service does not offer: raised by socketpair().
class SOCKETS_API function_unsupported_on_win32 : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit function_unsupported_on_win32(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.WINDOWS_LINK.FUNCTION_UNSUPPORTED_ON_WIN32";
  }
};

/// The platform's start-up information record; filled at start-up, read by nothing.
struct wsadata {
  /// The interface version in use once started: 0x0101 (1.1) on Linux, 0x0202 (2.2) on
  /// Windows.
  std::uint16_t wversion = 0;
  std::uint16_t whighversion = 0;  ///< The highest version offered (0x0101 on Linux).
  char szdescription[129] = {};    ///< The service's description; empty on Linux.
  char szsystemstatus[257] = {};   ///< The service's status text; empty on Linux.
  std::uint16_t imaxsockets = 0;   ///< The most sockets per process; 0 (none given) on Linux.
  std::uint16_t imaxudpdg = 0;     ///< The largest datagram; 0 (none given) on Linux.
  char* lpvendorinfo = nullptr;    ///< The vendor's data; null on Linux.
};

/// The process's start-up record, filled by start_up.
extern SOCKETS_API wsadata wsainfo;

/// Runs the start-up, once per process and thread-safely, the first time it is called.
/// The platform layer calls it before every platform call, so in every program it has
/// run before the first one, whether the library is linked statically or shared. Linux
/// has no service to start, so nothing can fail there (wsavernotsupported is never
/// raised). On Windows a refused start-up leaves started() false, and every platform call
/// then fails with Winsock's WSANOTINITIALISED (10093).
SOCKETS_API void start_up() noexcept;

/// True once the start-up has run.
[[nodiscard]] SOCKETS_API bool started() noexcept;

/// A C++ function in this namespace, so it never takes the place of the C library's
/// socketpair.
/// @throws function_unsupported_on_win32 always.
[[noreturn]] SOCKETS_API void socketpair();

}  // namespace sockets::windows_link
