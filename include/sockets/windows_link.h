/// Start-up of the platform socket service and the errors of the platform layer. On Windows
/// there are two start-ups: the service's own (start_service), WSAStartup asking for
/// Windows Sockets 1.1 with its answer in wsainfo, which the programs run before their main
/// function; and the library's (start_up), WSAStartup for the Winsock 2.2 that the library
/// needs (getaddrinfo, IPv6, WSAPoll), run before its first platform call. Linux needs no
/// start-up call, so both call nothing there; they keep their place, their record and their
/// error so that programs behave alike on every platform.
/// @file
#pragma once

#include <cstdint>

#include "sockets/errors.h"
#include "sockets/export.h"

/// Start-up of the platform socket service, and the errors of the platform layer.
namespace sockets::windows_link {

/// The service's start-up was refused by the platform (start_service: WSAStartup's
/// WSAVERNOTSUPPORTED, or any other refusal, on Windows; never on Linux).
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

/// The platform's start-up information record; filled by start_service, read by nothing.
struct wsadata {
  /// The interface version the service agreed to: the one asked for (0x0101), when the
  /// platform offers it.
  std::uint16_t wversion = 0;
  std::uint16_t whighversion = 0;  ///< The highest version offered (0x0101 on Linux).
  char szdescription[129] = {};    ///< The service's description; empty on Linux.
  char szsystemstatus[257] = {};   ///< The service's status text; empty on Linux.
  std::uint16_t imaxsockets = 0;   ///< The most sockets per process; 0 (none given) on Linux.
  std::uint16_t imaxudpdg = 0;     ///< The largest datagram; 0 (none given) on Linux.
  char* lpvendorinfo = nullptr;    ///< The vendor's data; null on Linux.
};

/// The process's start-up record, filled by start_service (on Linux by start_up too, as
/// the two are the same there).
extern SOCKETS_API wsadata wsainfo;

/// The platform socket service's start-up: asks the platform for the interface version
/// (the major number in the low byte: 0x0101 is Windows Sockets 1.1) and keeps the
/// platform's answer in wsainfo. The service then stays started for the life of the
/// process; nothing stops it. The programs run it once, before their main function, and
/// end with the escaped-error report of its error when it is refused. A program of its own
/// needs it only for the record: the library starts what it needs by itself (start_up).
/// On Windows it is WSAStartup; Linux has no service to start, so nothing is called, the
/// record says 1.1 and nothing is refused.
/// @throws wsavernotsupported when the platform refuses to start (Windows only).
SOCKETS_API void start_service(std::uint16_t version = 0x0101);

/// The library's own start-up, once per process and thread-safely, the first time it is
/// called: on Windows WSAStartup for Winsock 2.2, whatever start_service asked for; on
/// Linux what start_service does. The platform layer calls it before every platform call,
/// so in every program it has run before the first one, whether the library is linked
/// statically or shared. On Windows a refused start-up leaves started() false, and every
/// platform call then fails with Winsock's WSANOTINITIALISED (10093); it raises nothing.
SOCKETS_API void start_up() noexcept;

/// True once the library's start-up (start_up) has run and succeeded.
[[nodiscard]] SOCKETS_API bool started() noexcept;

/// A C++ function in this namespace, so it never takes the place of the C library's
/// socketpair.
/// @throws function_unsupported_on_win32 always.
[[noreturn]] SOCKETS_API void socketpair();

}  // namespace sockets::windows_link
