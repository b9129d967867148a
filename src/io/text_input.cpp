// Buffered text input: get, get_char, get_line and the receive buffer.
#include "sockets/sockets.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

#include "io/line_search.h"
#include "core/socket_access.h"
#include "io/socket_receive.h"

namespace sockets {

buffer_type::buffer_type(stream_element_count capacity)
    : length(capacity),
      content(std::make_unique_for_overwrite<stream_element[]>(
          static_cast<std::size_t>(capacity) + 1)) {}

namespace {

// Receives into the whole of the (empty) buffer, at most length + 1 bytes, until at
// least one byte came (empty datagrams are passed over). On an error the buffer stays
// empty.
void refill(socket_fd& socket, buffer_type& buffer) {
  const std::span<stream_element> area{buffer.content.get(),
                                       static_cast<std::size_t>(buffer.length) + 1};
  stream_element_count n = 0;
  while (n == 0) {
    n = detail::receive_through(socket, area);
  }
  buffer.last = n - 1;
  buffer.first = 0;
}

}  // namespace

void set_buffer(socket_fd& socket, stream_element_count length) {
  // The range check comes first: a rejected length leaves the old buffer in place.
  if (length < 1) {
    throw constraint_error("buffer length out of range 1..2147483647");
  }
  unset_buffer(socket);
  socket.buffer = std::make_shared<buffer_type>(length);
}

void unset_buffer(socket_fd& socket) { socket.buffer.reset(); }

std::string get(socket_fd& socket) {
  if (buffer_type* buffer = socket.buffer.get(); buffer != nullptr && !buffer->empty()) {
    const auto* start = reinterpret_cast<const char*>(buffer->content.get() + buffer->first);
    std::string text(start, static_cast<std::size_t>(buffer->last - buffer->first + 1));
    buffer->first = buffer->last + 1;
    return text;
  }
  std::string text(4096, '\0');
  const std::span<stream_element> area{reinterpret_cast<stream_element*>(text.data()),
                                       text.size()};
  stream_element_count n = 0;
  while (n == 0) {
    n = detail::receive_through(socket, area);
  }
  text.resize(static_cast<std::size_t>(n));
  return text;
}

namespace {

// One character without a buffer: one receive of 1 byte (empty datagrams are passed over).
// plain says that the descriptor is exactly a socket_fd, whose virtual receive is then
// socket_fd's own: made here without the call layer. One system call per character, and
// after a system call every return through a further layer costs a mispredicted branch.
// Its count is 0 or 1 by construction.
char unbuffered_char(socket_fd& socket, bool plain) {
  stream_element byte = 0;
  const std::span<stream_element> area(&byte, 1);
  if (plain) {
    while (detail::platform_receive(socket, area) == 0) {
    }
  } else {
    while (detail::receive_through(socket, area) == 0) {
    }
  }
  return static_cast<char>(byte);
}

bool is_plain(const socket_fd& socket) noexcept { return typeid(socket) == typeid(socket_fd); }

}  // namespace

char get_char(socket_fd& socket) {
  if (buffer_type* buffer = socket.buffer.get(); buffer != nullptr) {
    if (buffer->empty()) {
      refill(socket, *buffer);
    }
    return static_cast<char>(buffer->content[static_cast<std::size_t>(buffer->first++)]);
  }
  return unbuffered_char(socket, is_plain(socket));
}

namespace {

[[noreturn]] void raise_line_too_long(std::size_t limit) {
  throw line_too_long("line longer than " + std::to_string(limit) + " characters");
}

// After a refill of the (empty) buffer timed out: the characters of the unfinished line
// go back into the buffer, when they fit, and line is emptied, so that the next get_line
// returns the whole line once. A timeout is the one error after which reading on makes
// sense. When they do not fit, they stay in line only.
void keep_unfinished(buffer_type& buffer, std::string& line) noexcept {
  if (!line.empty() && line.size() <= static_cast<std::size_t>(buffer.length) + 1) {
    std::memcpy(buffer.content.get(), line.data(), line.size());
    buffer.first = 0;
    buffer.last = static_cast<stream_element_offset>(line.size()) - 1;
    line.clear();
  }
}

// The characters waiting in a (non-empty) buffer, [start, stop), and the first CR or LF
// among them (nullptr: none).
struct waiting_run {
  const char* start;
  const char* stop;
  const char* end;
};

[[gnu::always_inline]] inline waiting_run next_run(const buffer_type& buffer) noexcept {
  const auto* const area = reinterpret_cast<const char*>(buffer.content.get());
  const char* const start = area + buffer.first;
  const char* const stop = area + buffer.last + 1;
  const char* const end =
      detail::find_cr_or_lf(start, static_cast<std::size_t>(stop - start),
                            {area, area + static_cast<std::size_t>(buffer.length) + 1});
  return {start, stop, end};
}

// Whether run's CR or LF ends a line at once: an LF, or a CR LF inside the run; then the
// index of the byte after the line's end, for buffer's first.
[[gnu::always_inline]] inline bool ends_line(const waiting_run& run) noexcept {
  return run.end != nullptr &&
         (*run.end == '\n' || (run.end + 1 < run.stop && run.end[1] == '\n'));
}

[[gnu::always_inline]] inline stream_element_offset after_line(const buffer_type& buffer,
                                                               const waiting_run& run) noexcept {
  return buffer.first + static_cast<stream_element_offset>(run.end - run.start) +
         (*run.end == '\n' ? 1 : 2);
}

// get_line for lines of at most limit characters, the line's characters taken so far
// already in line: reads on to its end. What was taken of an unfinished line when an
// error ends it stays in line.
// Out of line, so that the usual case's caller stays small.
[[gnu::noinline]] void read_rest_of_line(socket_fd& socket, std::string& line,
                                         std::size_t limit) {
  // With a buffer, the runs between CRs and LFs are taken whole; the results are those of
  // reading character by character.
  while (buffer_type* buffer = socket.buffer.get()) {
    if (buffer->empty()) {
      try {
        refill(socket, *buffer);
      } catch (const timeout_error&) {
        keep_unfinished(*buffer, line);
        throw;
      }
    }
    const auto [start, stop, end] = next_run(*buffer);
    const std::size_t run = static_cast<std::size_t>((end != nullptr ? end : stop) - start);
    if (run > limit - line.size()) {
      // The run holds the first character beyond the bound: taken with those before it.
      const std::size_t room = limit - line.size();
      line.append(start, room);
      buffer->first += static_cast<stream_element_offset>(room) + 1;
      raise_line_too_long(limit);
    }
    line.append(start, run);
    if (end == nullptr) {
      buffer->first += static_cast<stream_element_offset>(run);
      continue;
    }
    // The CR or LF is taken too; so is the LF of a CR LF, the usual line end.
    const bool cr_lf = *end == '\r' && end + 1 < stop && end[1] == '\n';
    buffer->first += static_cast<stream_element_offset>(run) + (cr_lf ? 2 : 1);
    if (cr_lf || *end == '\n') {
      return;  // the LF is consumed, not returned
    }
  }
  // Without a buffer: asked once per line whether the descriptor is exactly a socket_fd,
  // so that each character costs its system call and little else.
  const bool plain = is_plain(socket);
  for (;;) {
    const char c = unbuffered_char(socket, plain);
    if (c == '\n') {
      return;
    }
    if (c != '\r') {
      if (line.size() == limit) {
        raise_line_too_long(limit);
      }
      line.push_back(c);
    }
  }
}

// get_line for lines of at most limit characters, into line (emptied first, its capacity
// kept).
void read_line(socket_fd& socket, std::string& line, std::size_t limit) {
  line.clear();
  read_rest_of_line(socket, line, limit);
}

std::size_t checked_max_length(stream_element_count max_length) {
  if (max_length < 0) {
    throw constraint_error("max_length out of range 0..2147483647");
  }
  return static_cast<std::size_t>(max_length);
}

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

std::string get_line(socket_fd& socket) {
  // The usual case, a whole line waiting in the buffer with no CR before its end, is made
  // at its final length in one step.
  if (const buffer_type* const buffer = socket.buffer.get();
      buffer != nullptr && !buffer->empty()) {
    if (const waiting_run run = next_run(*buffer); ends_line(run)) {
      std::string line(run.start, run.end);
      socket.buffer->first = after_line(*buffer, run);
      return line;
    }
  }
  std::string line;
  get_line(socket, line);
  return line;
}

std::string get_line(socket_fd& socket, stream_element_count max_length) {
  const std::size_t limit = checked_max_length(max_length);
  std::string line;
  read_line(socket, line, limit);
  return line;
}

namespace {

// get_line(socket, line) once the first run of the buffer's waiting bytes, from start to
// end (its CR or LF, or null: none before stop), has not ended the line: the run is the
// line's start, and the rest is read the general way without looking at the run again.
[[gnu::noinline]] void line_after_first_run(socket_fd& socket, std::string& line,
                                            buffer_type& buffer, const char* start,
                                            const char* stop, const char* end) {
  line.assign(start, end != nullptr ? end : stop);
  // The CR alone is taken too (and dropped).
  buffer.first += static_cast<stream_element_offset>((end != nullptr ? end + 1 : stop) - start);
  read_rest_of_line(socket, line, unbounded);
}

}  // namespace

void get_line(socket_fd& socket, std::string& line) {
  // The usual case in few steps: a whole line, ended by CR LF or LF, waiting in the buffer
  // with no CR before its end. Everything else is out of line, so that this path saves
  // few registers.
  if (buffer_type* const buffer = socket.buffer.get(); buffer != nullptr && !buffer->empty()) {
    const waiting_run run = next_run(*buffer);
    if (ends_line(run)) {
      const stream_element_offset next = after_line(*buffer, run);
      line.clear();  // clear and append: no overlap check, unlike assign
      line.append(run.start, run.end);
      buffer->first = next;  // once the line is taken: a failed append loses nothing
      return;
    }
    line_after_first_run(socket, line, *buffer, run.start, run.stop, run.end);
    return;
  }
  read_line(socket, line, unbounded);
}

void get_line(socket_fd& socket, std::string& line, stream_element_count max_length) {
  read_line(socket, line, checked_max_length(max_length));
}


}  // namespace sockets
