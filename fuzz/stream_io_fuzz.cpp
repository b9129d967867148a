// Fuzz target: read_integer, read_character and input_string over a stream whose bytes
// arrive in fuzzed pieces, checked against a reference decoding of the bytes served.
#include <cstdint>
#include <string>

#include "fuzzed_socket.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"

namespace {

using sockets::stream_io::root_stream_type;

// A stream over the fuzzed descriptor itself (a socket_stream_type would hold a plain
// socket_fd copy of it, without its receive). In filling mode each read goes through the
// library's filling receive; in short mode the stream reports running out as a short
// last, as a stream that is not a socket may, instead of raising.
class fuzzed_stream : public root_stream_type {
public:
  fuzzed_stream(fuzz::fuzzed_socket& socket, bool short_reads)
      : socket_(socket), short_reads_(short_reads) {}

  sockets::stream_element_offset read(sockets::stream_element_array& item) override {
    const std::size_t asked_before = socket_.requests.size();
    const std::size_t served_before = socket_.served.size();
    const auto length = static_cast<std::size_t>(item.length());
    if (!short_reads_) {
      sockets::receive(socket_, item.bytes());
      fuzz::check(socket_.served.size() - served_before == length,
                  "the filling receive stores exactly the item's length");
      check_requests(asked_before, length);
      return item.last();
    }
    std::size_t filled = 0;
    try {
      while (filled < length) {
        filled += static_cast<std::size_t>(socket_.receive(item.bytes().subspan(filled)));
      }
    } catch (const sockets::connection_closed&) {
      return static_cast<sockets::stream_element_offset>(item.first() +
                                                         static_cast<std::int64_t>(filled) - 1);
    }
    return item.last();
  }

  void write(const sockets::stream_element_array&) override {
    fuzz::check(false, "nothing is written while reading");
  }

private:
  // Each receive asks for exactly the part of the item still empty.
  void check_requests(std::size_t asked_before, std::size_t length) const {
    std::size_t filled = 0;
    for (std::size_t r = asked_before; r < socket_.requests.size(); ++r) {
      fuzz::check(socket_.requests[r] == length - filled,
                  "a receive asks for the rest of the item, no more");
      filled += socket_.arrivals[r];
    }
  }

  fuzz::fuzzed_socket& socket_;
  bool short_reads_;
};

std::int32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return static_cast<std::int32_t>(v);
}

// The count of characters that the bounds at `at` announce, computed without overflow.
std::int64_t announced(const std::string& bytes, std::size_t at) {
  const std::int64_t first = le32(bytes, at);
  const std::int64_t last = le32(bytes, at + 4);
  return last >= first ? last - first + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool short_reads = input.ConsumeBool();
  const auto limit = input.ConsumeIntegralInRange<std::int64_t>(0, 4096);
  fuzz::fuzzed_socket socket(input);
  fuzzed_stream stream(socket, short_reads);
  stream.set_string_limit(limit);
  const std::string& served = socket.served;

  // pos: the bytes of `served` that the values read so far account for. Reads never take
  // a byte ahead, so after every value served.size() == pos.
  std::size_t pos = 0;
  for (int values = 0; values < 64 && input.remaining_bytes() > 0; ++values) {
    const int kind = input.ConsumeIntegralInRange(0, 2);
    // Bytes the value needs beyond pos, as far as the served bytes tell.
    const auto needed = [&]() -> std::size_t {
      if (kind == 0) {
        return 4;
      }
      if (kind == 1) {
        return 1;
      }
      if (served.size() < pos + 8) {
        return 8;
      }
      return 8 + static_cast<std::size_t>(announced(served, pos));
    };
    try {
      if (kind == 0) {
        const std::int32_t value = sockets::stream_io::read_integer(stream);
        fuzz::check(served.size() == pos + 4, "read_integer takes 4 bytes");
        fuzz::check(value == le32(served, pos), "read_integer is little-endian");
        pos += 4;
      } else if (kind == 1) {
        const char c = sockets::stream_io::read_character(stream);
        fuzz::check(served.size() == pos + 1, "read_character takes 1 byte");
        fuzz::check(c == served[pos], "read_character returns the byte unchanged");
        pos += 1;
      } else {
        const std::string s = sockets::stream_io::input_string(stream);
        fuzz::check(served.size() >= pos + 8, "input_string reads both bounds");
        const std::int64_t count = announced(served, pos);
        fuzz::check(count <= limit, "input_string keeps to the limit");
        fuzz::check(static_cast<std::int64_t>(s.size()) == count,
                    "input_string returns the announced count");
        fuzz::check(served.size() == pos + 8 + s.size(),
                    "input_string reads nothing beyond the string");
        fuzz::check(s == served.substr(pos + 8), "input_string returns the characters sent");
        pos = served.size();
      }
    } catch (const sockets::stream_io::string_too_long&) {
      fuzz::check(kind == 2, "only input_string raises string_too_long");
      fuzz::check(served.size() == pos + 8, "string_too_long comes before any character");
      fuzz::check(announced(served, pos) > limit, "string_too_long only over the limit");
      pos += 8;  // the stream stands after the bounds
    } catch (const sockets::connection_closed&) {
      fuzz::check(!short_reads, "a short stream never raises connection_closed");
      fuzz::check(input.remaining_bytes() == 0, "connection_closed only at the end of input");
      fuzz::check(served.size() - pos < needed(), "connection_closed only for a value cut off");
      return 0;
    } catch (const sockets::stream_io::end_error&) {
      fuzz::check(short_reads, "end_error only from a stream that ran out");
      fuzz::check(served.size() - pos < needed(), "end_error only for a value cut off");
      return 0;
    }
  }
  return 0;
}
