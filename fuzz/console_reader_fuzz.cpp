// Fuzz target: linefeeder's 200-character console reader, read after read to the end of
// the input, against a reference split of the input into lines and 200-character pieces.
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzed_socket.h"
#include "programs/linefeeder/console_reader.h"

namespace {

constexpr char untouched = '\x7f';

// What the reads must give: each line (LF-ended, or the unterminated rest when not
// empty) in pieces of 200 characters and then one of what is left, where a line whose
// length is a multiple of 200 ends in an empty piece when its LF follows and in no piece
// when input ends instead.
std::vector<std::string> reference_pieces(const std::string& text) {
  constexpr std::size_t size = linefeeder::line_buffer_size;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const bool terminated = lf != std::string::npos;
    const std::string line = text.substr(start, (terminated ? lf : text.size()) - start);
    std::size_t at = 0;
    for (; line.size() - at >= size; at += size) {
      pieces.push_back(line.substr(at, size));
    }
    if (terminated || at < line.size()) {
      pieces.push_back(line.substr(at));
    }
    start = terminated ? lf + 1 : text.size();
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  // On the heap, so that AddressSanitizer sees a store past its 200 positions.
  const auto buffer = std::make_unique<linefeeder::line_buffer>();

  const std::vector<std::string> expected = reference_pieces(text);
  std::string joined;
  std::size_t reads = 0;
  for (;;) {
    buffer->fill(untouched);
    const std::optional<std::size_t> count = linefeeder::read_piece(in, *buffer);
    if (!count) {
      break;
    }
    fuzz::check(*count <= linefeeder::line_buffer_size, "a read stores at most 200 characters");
    fuzz::check(reads < expected.size(), "no more reads succeed than the input has pieces");
    const std::string piece(buffer->data(), *count);
    fuzz::check(piece.find('\n') == std::string::npos, "the line end is never stored");
    fuzz::check(piece == expected[reads], "each read gives the next piece of its line");
    for (std::size_t i = *count; i < buffer->size(); ++i) {
      fuzz::check((*buffer)[i] == untouched, "nothing is stored past the count");
    }
    joined += piece;
    ++reads;
  }
  fuzz::check(reads == expected.size(), "the input ends only after its last piece");
  std::string without_lf;
  for (const char c : text) {
    if (c != '\n') {
      without_lf.push_back(c);
    }
  }
  fuzz::check(joined == without_lf, "the pieces together are the input without its line ends");
  // Once input has ended, it stays ended.
  fuzz::check(!linefeeder::read_piece(in, *buffer), "a read after the end finds the end again");
  return 0;
}
