// Fuzz target: get_line (returning the line, and into one string used throughout), get_char
// and get, with no buffer or a buffer of fuzzed length
// (attached, replaced and dropped along the way), checked against a reference model of
// the bytes served.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzzed_socket.h"
#include "sockets/sockets.h"

namespace {

enum class operation : int {
  get_line,
  get_char,
  get,
  set_buffer,
  unset_buffer,
  get_line_into,
  last = get_line_into
};

std::string without_cr(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if (c != '\r') {
      kept.push_back(c);
    }
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  fuzz::fuzzed_socket socket(input);
  const std::string& served = socket.served;
  const std::vector<std::size_t>& requests = socket.requests;

  // The model: with a buffer, every byte served and not yet returned (or dropped) waits in
  // it, so the buffer holds exactly served[pos..]; without one nothing is read ahead and
  // pos == served.size() after every operation.
  std::size_t pos = 0;
  std::optional<std::size_t> buffer_length;
  std::string kept = "text from before";  // the string get_line_into fills
  if (input.ConsumeBool()) {
    buffer_length = input.ConsumeIntegralInRange<std::size_t>(1, 2048);
    sockets::set_buffer(socket, static_cast<sockets::stream_element_count>(*buffer_length));
  }

  for (int operations = 0; operations < 256 && input.remaining_bytes() > 0; ++operations) {
    const auto op = static_cast<operation>(
        input.ConsumeIntegralInRange(0, static_cast<int>(operation::last)));
    const std::size_t served_before = served.size();
    const std::size_t asked_before = requests.size();
    const bool buffered_bytes = buffer_length.has_value() && pos < served_before;
    // Every receive asks for the room the model says: a whole buffer (length + 1) for a
    // refill, one byte for unbuffered character input.
    const auto check_refills = [&](std::size_t unbuffered_request) {
      const std::size_t room = buffer_length ? *buffer_length + 1 : unbuffered_request;
      for (std::size_t r = asked_before; r < requests.size(); ++r) {
        fuzz::check(requests[r] == room, "each receive asks for the room of its area");
      }
    };
    try {
      switch (op) {
        case operation::get_char: {
          const char c = sockets::get_char(socket);
          fuzz::check(pos < served.size() && c == served[pos], "get_char returns the next byte");
          ++pos;
          check_refills(1);
          fuzz::check(!buffered_bytes || requests.size() == asked_before,
                      "get_char takes a waiting byte without a receive");
          fuzz::check(buffer_length || served.size() == pos, "get_char reads no byte ahead");
          break;
        }
        case operation::get_line:
        case operation::get_line_into: {
          if (op == operation::get_line_into) {
            sockets::get_line(socket, kept);
          }
          const std::string line = op == operation::get_line ? sockets::get_line(socket) : kept;
          const std::size_t lf = served.find('\n', pos);
          fuzz::check(lf != std::string::npos, "get_line returns only a line that has its LF");
          fuzz::check(line.find_first_of("\r\n") == std::string::npos,
                      "get_line returns no CR and no LF");
          fuzz::check(line == without_cr(std::string_view(served).substr(pos, lf - pos)),
                      "get_line returns the line's characters without CR");
          pos = lf + 1;
          check_refills(1);
          fuzz::check(buffer_length || served.size() == pos, "get_line reads no byte past LF");
          break;
        }
        case operation::get: {
          const std::string text = sockets::get(socket);
          if (buffered_bytes) {
            fuzz::check(requests.size() == asked_before, "get of waiting bytes makes no receive");
            fuzz::check(text == served.substr(pos), "get returns every waiting byte");
          } else {
            fuzz::check(requests.size() == asked_before + 1 && requests.back() == 4096,
                        "get makes one receive of at most 4096 bytes");
            fuzz::check(served_before == pos && text == served.substr(pos),
                        "get returns what that receive delivered");
          }
          fuzz::check(!text.empty() && (buffered_bytes || text.size() <= 4096),
                      "get returns 1 to 4096 characters");
          pos = served.size();
          break;
        }
        case operation::set_buffer: {
          // 0 is out of range: rejected, and the old buffer with its bytes stays.
          const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
          try {
            sockets::set_buffer(socket, static_cast<sockets::stream_element_count>(length));
            fuzz::check(length >= 1, "set_buffer rejects length 0");
            buffer_length = length;
            pos = served.size();  // the waiting bytes are dropped
          } catch (const sockets::constraint_error&) {
            fuzz::check(length == 0, "set_buffer takes every length from 1");
          }
          fuzz::check(requests.size() == asked_before, "set_buffer makes no receive");
          break;
        }
        case operation::unset_buffer:
          sockets::unset_buffer(socket);
          buffer_length.reset();
          pos = served.size();
          fuzz::check(requests.size() == asked_before, "unset_buffer makes no receive");
          break;
      }
    } catch (const sockets::connection_closed&) {
      fuzz::check(input.remaining_bytes() == 0, "connection_closed only at the end of input");
      const bool line_op = op == operation::get_line || op == operation::get_line_into;
      fuzz::check(!buffered_bytes || line_op, "connection_closed only once the buffer is empty");
      fuzz::check(!line_op || served.find('\n', pos) == std::string::npos,
                  "get_line fails only when no whole line came");
      fuzz::check(op != operation::get_line_into ||
                      kept == without_cr(std::string_view(served).substr(pos)),
                  "get_line into a string keeps what it took of the unfinished line");
      return 0;
    }
  }
  return 0;
}
