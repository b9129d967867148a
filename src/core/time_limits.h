// Time limits: the platform's time record of a limit, and the texts and the timeout_error
// of a limit that passed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sockets/thin.h"

namespace sockets::detail {

// A negative limit: constraint_error "timeout limit is negative".
void check_limit(std::chrono::nanoseconds limit);

// The limit as the platform takes it, rounded up, so that a nonzero limit stays nonzero
// (zero is no limit to the platform).
[[nodiscard]] thin::timeval platform_time(std::chrono::nanoseconds limit) noexcept;

// The limit as the messages of connect and accept give it: the milliseconds a poll waits.
[[nodiscard]] inline std::chrono::microseconds whole_milliseconds(
    std::chrono::nanoseconds limit) noexcept {
  return std::chrono::ceil<std::chrono::milliseconds>(limit);
}

// A limit as the timeout messages give it: "50 ms" when whole milliseconds, else "1500 us".
[[nodiscard]] std::string limit_text(std::chrono::microseconds limit);
// Raises timeout_error "<operation> timed out after <limit>".
[[noreturn]] void raise_timeout(std::string_view operation, std::chrono::microseconds limit);

}  // namespace sockets::detail
