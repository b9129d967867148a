// Where an error was raised, for the errors raised without a text of their own. Like
// std::source_location, which clang 14 cannot provide with the g++ 12 standard library.
// Not for direct use: the error constructors take it as a default argument.
#pragma once

#include "sockets/detail/language.h"

namespace sockets::detail {

class source_location {
public:
  [[nodiscard]] static constexpr source_location current(
      const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    return source_location(file, line);
  }
  [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
  [[nodiscard]] constexpr unsigned line() const noexcept { return line_; }

private:
  constexpr source_location(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

}  // namespace sockets::detail
