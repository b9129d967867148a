// The one place a library error number becomes what a user sees of it: the number a
// message carries and the std::error_code of code(). On Linux both are the number itself
// (system_category); on Windows the Winsock number, in a category whose conditions compare
// equal to std::errc as Linux's do.
#pragma once

#include <system_error>

namespace sockets::platform {

#ifdef _WIN32
[[nodiscard]] int reported_number(int library_number) noexcept;
[[nodiscard]] std::error_code error_code_of(int library_number) noexcept;
#else
[[nodiscard]] inline int reported_number(int library_number) noexcept { return library_number; }
[[nodiscard]] inline std::error_code error_code_of(int library_number) noexcept {
  return {library_number, std::system_category()};
}
#endif

}  // namespace sockets::platform
