/// The library's error types and the routine that runs a program's main function and
/// reports an error that escapes it.
/// @file
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sockets/detail/source_location.h"
#include "sockets/export.h"

/// The library: the socket core, its errors and the program runner; the other units are in
/// nested namespaces.
namespace sockets {

/// Base of every error the library raises. what() is the message, cut to
/// max_message_length characters; image() is the error's upper-case name as the
/// escaped-error report prints it.
class SOCKETS_API error : public std::runtime_error {
public:
  /// The longest message kept; longer ones are cut to this many characters.
  static constexpr std::size_t max_message_length = 200;

  /// The error's upper-case name, one for each error type.
  [[nodiscard]] virtual std::string_view image() const noexcept = 0;

protected:
  /// An error whose what() is message, cut to max_message_length characters.
  explicit error(std::string_view message);
  /// For errors raised without a text of their own: the message is the base name of the
  /// source file, a colon and the line of the raise.
  error(const char* file, unsigned line);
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
  [[nodiscard]] std::string_view image() const noexcept override { return "SOCKETS.SOCKET_ERROR"; }
};

/// A receive, send, connect or accept waited longer than the limit set for it
/// (set_receive_timeout, set_send_timeout, or the limit given to connect or accept_socket).
/// A socket_error, so handlers of socket_error catch it too. The message names the
/// operation and the limit, as "Receive timed out after 50 ms".
class SOCKETS_API timeout_error : public socket_error {
public:
  /// The message names the operation and the limit.
  // Once errors carry a std::error_code, this one reports std::errc::timed_out (ETIMEDOUT)
  // whatever the platform said (EAGAIN for a timed-out receive or send).
  explicit timeout_error(std::string_view message) : socket_error(message) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.TIMEOUT_ERROR";
  }
};

/// A direction was shut down locally, the peer closed the connection, or a send made no
/// progress.
class SOCKETS_API connection_closed : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit connection_closed(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.CONNECTION_CLOSED";
  }
};

/// connect failed, whatever the platform's reason.
class SOCKETS_API connection_refused : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit connection_refused(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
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
/// (std::system_error, including file errors) and PROGRAM_ERROR (anything else).
[[nodiscard]] SOCKETS_API std::string escaped_error_report(const std::exception_ptr& escaped);

/// Runs a program's main function: returns 0 when body returns, otherwise writes the
/// escaped-error report on standard error and returns 1. Use it as
/// `int main(int argc, char** argv) { return sockets::run_main([&] { ... }); }`.
SOCKETS_API int run_main(const std::function<void()>& body);

}  // namespace sockets
