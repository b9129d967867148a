// The port argument of echoserve and linefeeder: a decimal integer with an optional sign,
// surrounding blanks allowed, checked against the program's lowest accepted port.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "sockets/errors.h"

namespace programs {

// The integer in text, which must be lowest or greater. Text that is not an integer
// (after blanks are trimmed), or does not fit 32 bits, or is below lowest:
// constraint_error. The upper bound is left to bind or connect, which know it.
[[nodiscard]] inline std::int32_t port_argument(std::string_view text, std::int32_t lowest) {
  constexpr std::string_view blanks = " \t";
  std::string quoted(1, '"');  // appended, not joined with +: g++ 12 -O3 warns falsely on that
  quoted.append(text).push_back('"');
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) {
    throw sockets::constraint_error("port " + quoted + " is not an integer");
  }
  text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
  // from_chars takes a minus sign but not a plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure == std::errc::result_out_of_range) {
    throw sockets::constraint_error("port " + quoted + " is out of range");
  }
  if (failure != std::errc{} || end != text.data() + text.size()) {
    throw sockets::constraint_error("port " + quoted + " is not an integer");
  }
  if (value < lowest) {
    throw sockets::constraint_error("port " + quoted + " is below " + std::to_string(lowest));
  }
  return value;
}

}  // namespace programs
