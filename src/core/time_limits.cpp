// Time limits: their platform records, their texts and the timeout_error of one that passed.
#include "core/time_limits.h"

#include "sockets/errors.h"

namespace sockets::detail {

// Refuses negative limits, turns a limit into the platform's seconds and microseconds, and words
// the timeout_error. platform_time does not check the sign itself, so check_limit belongs before
// it.
void check_limit(std::chrono::nanoseconds limit) {
  if (limit < std::chrono::nanoseconds::zero()) {
    throw constraint_error("timeout limit is negative");
  }
}

thin::timeval platform_time(std::chrono::nanoseconds limit) noexcept {
  // 1 ns becomes 1 us. The floor then splits 2500000 us into 2 s and 500000 us.
  const auto whole = std::chrono::ceil<std::chrono::microseconds>(limit);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(whole);
  return {static_cast<long>(seconds.count()), static_cast<long>((whole - seconds).count())};
}

std::string limit_text(std::chrono::microseconds limit) {
  const auto count = limit.count();
  // A limit of zero reads "0 ms".
  return count % 1000 == 0 ? std::to_string(count / 1000) + " ms"
                           : std::to_string(count) + " us";
}

void raise_timeout(std::string_view operation, std::chrono::microseconds limit) {
  std::string text(operation);
  text += " timed out after ";
  text += limit_text(limit);
  throw timeout_error(text);
}

}  // namespace sockets::detail
