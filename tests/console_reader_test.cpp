// linefeeder's console read: pieces of at most 200 characters, the line end consumed only
// when it comes before the buffer is full, and the end of input.
#include "programs/linefeeder/console_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Every piece read_piece makes of input, until it reports the end of input.
std::vector<std::string> pieces_of(const std::string& input) {
  std::istringstream in(input);
  linefeeder::line_buffer buffer;
  // No test input holds a '#', so a count larger than what was stored would show up as filler
  // inside a piece.
  buffer.fill('#');
  std::vector<std::string> pieces;
  // The condition asks whether a count is present, not whether it is nonzero: the 0 of an empty
  // line keeps the loop going and std::nullopt ends it.
  while (const auto count = linefeeder::read_piece(in, buffer)) {
    EXPECT_LE(*count, buffer.size());
    pieces.emplace_back(buffer.data(), *count);
    // Stops a reader that keeps returning pieces without reaching the end, which would otherwise
    // loop forever.
    if (pieces.size() > input.size() + 1) {
      ADD_FAILURE() << "more pieces than the input can make";
      break;
    }
  }
  return pieces;
}

struct reading_case {
  const char* name;
  std::string input;
  std::vector<std::string> pieces;
};

TEST(console_reader, cuts_lines_into_pieces_of_at_most_200_characters) {
  const std::string x200(200, 'x');
  // With 200 characters and a line end, the first piece fills the buffer before the line end is
  // reached, so the next read finds that line end alone and gives an empty piece. The zero byte
  // row passes its length, 4, because a plain literal would be cut at the zero.
  const reading_case cases[] = {
      {"empty input", "", {}},
      {"an empty line", "\n", {""}},
      {"two empty lines", "\n\n", {"", ""}},
      {"hello", "hello\n", {"hello"}},
      {"a last line without a line end", "one\ntwo", {"one", "two"}},
      {"199 characters", std::string(199, 'y') + "\n", {std::string(199, 'y')}},
      {"200 characters and a line end", x200 + "\n", {x200, ""}},
      {"200 characters at the end of input", x200, {x200}},
      {"201 characters", x200 + "z\n", {x200, "z"}},
      {"400 characters", x200 + x200 + "\n", {x200, x200, ""}},
      {"450 characters", x200 + x200 + std::string(50, 'q') + "\n",
       {x200, x200, std::string(50, 'q')}},
      {"a carriage return is a character", "dos\r\n", {"dos\r"}},
      {"a zero byte is a character", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"bytes above 127", "\xE9t\xE9\n", {"\xE9t\xE9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces_of(c.input), c.pieces);
  }
}

TEST(console_reader, a_full_buffer_leaves_the_rest_of_the_line_unread) {
  std::istringstream in(std::string(200, 'x') + "\nnext\n");
  linefeeder::line_buffer buffer;
  EXPECT_EQ(linefeeder::read_piece(in, buffer), 200u);
  EXPECT_EQ(in.peek(), '\n');
  // The line end left behind by the full buffer is read here as a piece of length 0, before
  // "next".
  EXPECT_EQ(linefeeder::read_piece(in, buffer), 0u);
  EXPECT_EQ(linefeeder::read_piece(in, buffer), 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "next");
  EXPECT_EQ(linefeeder::read_piece(in, buffer), std::nullopt);
  // The end stays the end.
  EXPECT_EQ(linefeeder::read_piece(in, buffer), std::nullopt);
}

TEST(console_reader, a_line_end_is_consumed_but_not_stored) {
  std::istringstream in("ab\ncd\n");
  linefeeder::line_buffer buffer;
  buffer.fill('#');
  EXPECT_EQ(linefeeder::read_piece(in, buffer), 2u);
  // Index 2 is where a stored line end would have landed; the filler must still be there.
  EXPECT_EQ(buffer[2], '#');
  EXPECT_EQ(in.peek(), 'c');
}

}  // namespace
