// One console read of linefeeder: up to 200 characters of the current line, with the
// line end consumed only when it comes before the buffer is full.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <optional>

namespace linefeeder {

inline constexpr std::size_t line_buffer_size = 200;
using line_buffer = std::array<char, line_buffer_size>;

// Reads one piece of a line from in into buffer (from its first position) and returns how
// many characters it stored, 0 to 200; std::nullopt when in is at its end before any
// character of this read (input has ended). The line end ('\n') is consumed and not
// stored. Once the 200th character is stored the read stops without consuming anything
// more, so the rest of the line, line end included, is there for the next read. Input
// that ends after at least one character ends the line there. Every other byte, '\r' and
// '\0' included, is a character.
[[nodiscard]] inline std::optional<std::size_t> read_piece(std::istream& in, line_buffer& buffer) {
  using traits = std::istream::traits_type;
  std::size_t stored = 0;
  while (stored < buffer.size()) {
    const traits::int_type next = in.get();
    if (traits::eq_int_type(next, traits::eof())) {
      if (stored == 0) {
        return std::nullopt;
      }
      break;
    }
    const char c = traits::to_char_type(next);
    if (c == '\n') {
      break;
    }
    buffer[stored++] = c;
  }
  return stored;
}

}  // namespace linefeeder
