/// Reporting failed platform calls, and port byte order.
/// @file
#pragma once

#include <cstdint>
#include <string_view>

#include "sockets/export.h"

/// Helpers for the callers of the platform layer: failure reports and port byte order.
namespace sockets::utils {

/// Raises socket_error. With with_errno the message is followed by " (errno is", the
/// calling thread's last platform error number (with a leading blank, or its minus sign)
/// and ")"; the number is read before anything else happens, and is the error's code().
/// @throws socket_error always.
[[noreturn]] SOCKETS_API void raise_with_message(std::string_view message, bool with_errno);
/// Raises socket_error with message and the given error number, in the form above: for
/// failures the library finds itself before a platform call would. number is the
/// error's code().
/// @throws socket_error always.
[[noreturn]] SOCKETS_API void raise_with_error_number(std::string_view message, int number);

/// The low 16 bits of port with their two bytes swapped: host to network order on this
/// little-endian platform, and back again.
[[nodiscard]] constexpr std::uint16_t port_to_network(std::int32_t port) noexcept {
  const auto p = static_cast<std::uint16_t>(port & 0xFFFF);
  return static_cast<std::uint16_t>((p << 8) | (p >> 8));
}

}  // namespace sockets::utils
