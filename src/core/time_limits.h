// Time limits: the platform's time record of a limit, the texts and the timeout_error of a
// limit that passed, and the wait in turns that every limited wait makes.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "sockets/thin.h"

namespace sockets {
class socket_fd;
}  // namespace sockets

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

// The limit the platform holds for option (constants::so_rcvtimeo or so_sndtimeo); zero
// for none, and also when it cannot be read.
[[nodiscard]] std::chrono::microseconds platform_limit(const socket_fd& socket,
                                                       int option) noexcept;
// A limit as the timeout messages give it: "50 ms" when whole milliseconds, else "1500 us".
[[nodiscard]] std::string limit_text(std::chrono::microseconds limit);
// Raises timeout_error "<operation> timed out after <limit>".
[[noreturn]] void raise_timeout(std::string_view operation, std::chrono::microseconds limit);

// The moment a limit in the platform's record passes, from now.
[[nodiscard]] inline std::chrono::steady_clock::time_point deadline_after(
    const thin::timeval& limit) noexcept {
  return std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
         std::chrono::microseconds(limit.tv_usec);
}

// Waits until deadline by calling wait(milliseconds), a poll: one poll waits at most an
// int of milliseconds, so a longer rest takes more turns; a poll that a signal interrupted
// is made again for the time left. Returns the poll's count of ready entries, 0 once the
// deadline has passed, or -1 for a failed poll (its error number kept).
template <typename Wait>
[[nodiscard]] int wait_in_turns(std::chrono::steady_clock::time_point deadline, Wait wait) {
  using clock = std::chrono::steady_clock;
  constexpr auto most = std::numeric_limits<int>::max();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    const bool last_turn = left.count() <= most;
    const int ready = wait(static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, most)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) {
      return ready;
    }
    if (ready == 0 && last_turn) {
      return 0;  // the whole limit has passed
    }
  }
}

}  // namespace sockets::detail
