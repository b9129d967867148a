/// The library's error types and the routine that runs a program's main function and
/// reports an error that escapes it.
/// @file
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "sockets/constants.h"
#include "sockets/detail/source_location.h"
#include "sockets/export.h"

/// The library: the socket core, its errors and the program runner; the other units are in
/// nested namespaces.
namespace sockets {

/// Base of every error the library raises. what() is the message, cut to
/// max_message_length characters; image() is the error's upper-case name as the
/// escaped-error report prints it; code() is the platform error number behind it, if any.
class SOCKETS_API error : public std::runtime_error {
public:
  /// The longest message kept; longer ones are cut to this many characters.
  static constexpr std::size_t max_message_length = 200;

  /// The error's upper-case name, one for each error type.
  [[nodiscard]] virtual std::string_view image() const noexcept = 0;

  /// The platform error number that caused the error, in std::system_category(), so that
  /// a caller can compare it with std::errc values (`e.code() == std::errc::
  /// connection_reset`); an empty code (value 0) for an error that carries none. The
  /// resolver's lookup-failure codes (11001 to 11004) are not platform error numbers:
  /// a failed lookup carries none.
  [[nodiscard]] std::error_code code() const noexcept;

protected:
  /// An error whose what() is message, cut to max_message_length characters; no error
  /// number.
  explicit error(std::string_view message);
  /// As error(message), carrying the platform error number error_number (0: none).
  error(std::string_view message, int error_number);
  /// For errors raised without a text of their own: the message is the base name of the
  /// source file, a colon and the line of the raise. No error number.
  error(const char* file, unsigned line);
  /// As error(file, line), carrying the platform error number error_number (0: none).
  error(const char* file, unsigned line, int error_number);

private:
  int error_number_ = 0;
};

/// A failed range, index or null check, raised before any platform call.
class SOCKETS_API constraint_error : public error {
public:
  /// The message says which check failed; it may be empty.
  explicit constraint_error(std::string_view message = {}) : error(message) {}
  [[nodiscard]] std::string_view image() const noexcept override { return "CONSTRAINT_ERROR"; }
};

/// A platform call failed; the message names the call and usually carries the error number.
class SOCKETS_API socket_error : public error {
public:
  /// The message names the call, as "Bind failed (errno is 98)".
  explicit socket_error(std::string_view message) : error(message) {}
  /// As socket_error(message), carrying the platform error number (see error::code); the
  /// message is taken as it is (the caller writes the number into it).
  socket_error(std::string_view message, int error_number) : error(message, error_number) {}
  [[nodiscard]] std::string_view image() const noexcept override { return "SOCKETS.SOCKET_ERROR"; }
};

/// A receive, send, connect or accept waited longer than the limit set for it
/// (set_receive_timeout, set_send_timeout, or the limit given to connect or accept_socket).
/// A socket_error, so handlers of socket_error catch it too. The message names the
/// operation and the limit, as "Receive timed out after 50 ms".
class SOCKETS_API timeout_error : public socket_error {
public:
  /// The message names the operation and the limit. code() is std::errc::timed_out
  /// whatever the platform said (EAGAIN for a timed-out receive or send).
  explicit timeout_error(std::string_view message)
      : socket_error(message, constants::etimedout) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.TIMEOUT_ERROR";
  }
};

/// A direction was shut down locally, the peer closed the connection, or a send made no
/// progress. A platform send that failed carries its error number (EPIPE, ECONNRESET,
/// ...); the other cases carry none.
class SOCKETS_API connection_closed : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit connection_closed(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  /// The same message, carrying the platform error number of the failed call (see
  /// error::code).
  explicit connection_closed(
      int error_number,
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line(), error_number) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.CONNECTION_CLOSED";
  }
};

/// connect failed, whatever the platform's reason; the platform's error number of the
/// connect (ECONNREFUSED, ETIMEDOUT, ...; EBADF for a closed handle) is its code.
class SOCKETS_API connection_refused : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit connection_refused(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  /// The same message, carrying the platform error number of the failed call (see
  /// error::code).
  explicit connection_refused(
      int error_number,
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line(), error_number) {}
  /// A message of the raiser's own (connect_to: the host, the port and the last reason),
  /// carrying the platform error number error_number (0: none; see error::code).
  connection_refused(std::string_view message, int error_number)
      : error(message, error_number) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.CONNECTION_REFUSED";
  }
};

/// A line longer than the maximum its reader allows (get_line with a maximum length).
class SOCKETS_API line_too_long : public error {
public:
  /// The message gives the bound, as "line longer than 100 characters".
  explicit line_too_long(std::string_view message) : error(message) {}
  [[nodiscard]] std::string_view image() const noexcept override { return "SOCKETS.LINE_TOO_LONG"; }
};

/// Text of the escaped-error report for an exception: a line end, "raised ", the image,
/// " : " and the message when it is not empty, a line end. Errors that are not the
/// library's own get the images STORAGE_ERROR (std::bad_alloc), SYSTEM_ERROR
/// (std::system_error, including file errors) and PROGRAM_ERROR (anything else). Raises
/// nothing of the library's own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string escaped_error_report(const std::exception_ptr& escaped);

/// Runs a program's main function: returns 0 when body returns, otherwise writes the
/// escaped-error report on standard error and returns 1. Use it as
/// `int main(int argc, char** argv) { return sockets::run_main([&] { ... }); }`.
/// Catches every exception that leaves body; raises nothing itself.
SOCKETS_API int run_main(const std::function<void()>& body);

}  // namespace sockets
