// The SECONDS of didovad's and linefeeder's --timeout option: a positive decimal number of
// seconds, fractions allowed (0.2), surrounding blanks allowed.
#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "sockets/errors.h"

namespace programs {

// The option's name, recognised as the first argument only.
constexpr std::string_view timeout_option = "--timeout";
// didovad's limit of a whole run, whose SECONDS are read as --timeout's.
constexpr std::string_view max_time_option = "--max-time";

// The longest limit taken: what one wait of the platform (poll, in milliseconds of an
// int) covers, a little under 25 days.
constexpr double largest_timeout_seconds = 2147483;

// The limit in text, rounded up to whole nanoseconds (so it is never zero). Text that is
// not a decimal number (after blanks are trimmed; no exponent, no sign but none), or is
// not above 0, or is above largest_timeout_seconds: constraint_error.
[[nodiscard]] inline std::chrono::nanoseconds timeout_argument(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  std::string quoted(1, '"');  // appended, not joined with +: g++ 12 -O3 warns falsely on that
  quoted.append(text).push_back('"');
  const auto begin = text.find_first_not_of(blanks);
  if (begin != std::string_view::npos) {
    text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
  }
  double seconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                              std::chars_format::fixed);
  // from_chars also takes "inf" and "nan", and a leading minus sign.
  if (begin == std::string_view::npos || failure != std::errc{} ||
      end != text.data() + text.size() || !std::isfinite(seconds) || !(seconds > 0)) {
    throw sockets::constraint_error("timeout " + quoted + " is not a positive number of seconds");
  }
  if (seconds > largest_timeout_seconds) {
    throw sockets::constraint_error("timeout " + quoted + " is above 2147483 seconds");
  }
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace programs
