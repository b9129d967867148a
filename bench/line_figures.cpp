// Line input figures: the socket core's buffered get_line (both forms: into a used string,
// and returning a new one) and std::getline through socket_iostream, beside a raw loop of
// 64 KiB recv + memchr and the peers' line readers, all reading the same CR LF lines from a
// raw sender, in one interleaved run: 80-character lines, lines of 10 to 10,000, and lines
// of 10, 80 and 1,000 ended by LF and by CR LF; std::getline also over the least stream
// buffer a raw reader writes, which shows what libstdc++'s getline itself costs.
#include "connections.h"
#include "figures.h"
#include "peers.h"

#include "sockets/deadlines.h"
#include "sockets/iostream.h"
#include "sockets/sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace bench {
namespace {

using sockets::shutdown_type;

// Reads lines from 127.0.0.1:port; see peers::line_reader.
using line_reader = std::function<std::int64_t(int port, const std::function<void()>& start,
                                               const budget& b)>;

// The line source (block sent again and again) on the accepted end of a fresh connection,
// read on this thread; lines per second from the reader's start() to its return.
double line_run(placement where, const budget& b, const line_reader& read,
                const std::string& block) {
  const raw_listener listener;
  std::latch go(1);
  bool started = false;
  clock_type::time_point start_time;
  return run_two(
      where,
      [&] {
        raw_fd source(listener.accept());
        if (source.get() >= 0) {
          send_block(source.get(), go, block);
        }
      },
      [&] {
        const auto start = [&] {
          started = true;
          go.count_down();
          start_time = clock_type::now();
        };
        std::int64_t lines = 0;
        try {
          lines = read(listener.port(), start, b);
        } catch (...) {
          if (!started) {
            go.count_down();  // the source then sends into a closed connection and stops
          }
          throw;
        }
        return static_cast<double>(lines) / seconds_since(start_time);
      });
}

// A library connection to 127.0.0.1:port, shut down at the end of its scope.
struct library_client {
  explicit library_client(int port) {
    socket.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    socket.connect("127.0.0.1", port);
  }
  ~library_client() { socket.shutdown(shutdown_type::both); }
  library_client(const library_client&) = delete;
  library_client& operator=(const library_client&) = delete;
  sockets::socket_fd socket;
};

std::int64_t get_line_buffered(int port, const std::function<void()>& start, const budget& b) {
  library_client client(port);
  sockets::set_buffer(client.socket, 64 * 1024);
  deadline end(b.time, 256);
  std::int64_t n = 0;
  start();
  while (n < b.count && !end.passed()) {
    const std::string line = sockets::get_line(client.socket);
    keep(line.size());
    ++n;
  }
  return n;
}

// Lines read with get_line into one string, used for line after line, until the budget
// ends; start is called just before the first.
std::int64_t reused_lines(sockets::socket_fd& socket, const std::function<void()>& start,
                          const budget& b) {
  deadline end(b.time, 256);
  std::string line;
  std::int64_t n = 0;
  start();
  while (n < b.count && !end.passed()) {
    sockets::get_line(socket, line);
    keep(line.size());
    ++n;
  }
  return n;
}

// The same lines into one string, used for line after line.
std::int64_t get_line_reused(int port, const std::function<void()>& start, const budget& b) {
  library_client client(port);
  sockets::set_buffer(client.socket, 64 * 1024);
  return reused_lines(client.socket, start, b);
}

// The same with a deadline on the socket that is never reached (an hour away).
std::int64_t get_line_reused_by_deadline(int port, const std::function<void()>& start,
                                         const budget& b) {
  library_client client(port);
  sockets::set_buffer(client.socket, 64 * 1024);
  sockets::set_deadline(client.socket, std::chrono::hours(1));
  return reused_lines(client.socket, start, b);
}

std::int64_t iostream_lines(int port, const std::function<void()>& start, const budget& b) {
  library_client client(port);
  sockets::socket_iostream stream(client.socket);
  return getline_lines(stream, start, b);
}

// What a careful raw reader writes: receives into 64 KiB + 1 (the area a 64 KiB input
// buffer receives into), memchr for each LF, every line handed on as one reused
// std::string without the one CR before its LF (a line cut by a receive is carried over).
// With fresh_strings, each line is handed on as a new std::string instead, as get_line
// returns it: the reference that shows what the interface itself costs.
std::int64_t raw_lines(int port, const std::function<void()>& start, const budget& b,
                       bool fresh_strings) {
  raw_fd fd(raw_connect(port));
  std::vector<char> area(64 * 1024 + 1);
  deadline end(b.time, 256);
  std::string line;
  std::int64_t n = 0;
  start();
  while (n < b.count) {
    const ssize_t got = ::recv(fd.get(), area.data(), area.size(), 0);
    if (got <= 0) {
      break;
    }
    const char* next = area.data();
    const char* const stop = next + got;
    while (next < stop) {
      const auto rest = static_cast<std::size_t>(stop - next);
      const auto* lf = static_cast<const char*>(std::memchr(next, '\n', rest));
      if (lf == nullptr) {
        line.append(next, stop);
        break;
      }
      line.append(next, lf);
      drop_cr(line);
      if (fresh_strings) {
        const std::string handed_on(line);
        keep(handed_on.size());
      } else {
        keep(line.size());
      }
      line.clear();
      next = lf + 1;
      if (++n >= b.count || end.passed()) {
        return n;
      }
    }
  }
  return n;
}

// The least a stream buffer over a socket does for std::getline: one raw 64 KiB recv into
// its get area when that is empty, and nothing else (no error handling, no output). What
// std::getline costs over it is libstdc++'s own, the ceiling of any socket iostream.
class raw_recv_streambuf : public std::streambuf {
public:
  explicit raw_recv_streambuf(int fd) : fd_(fd), area_(64 * 1024) {
    setg(area_.data(), area_.data(), area_.data());
  }

protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    const ssize_t got = ::recv(fd_, area_.data(), area_.size(), 0);
    if (got <= 0) {
      return traits_type::eof();
    }
    setg(area_.data(), area_.data(), area_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

private:
  int fd_;
  std::vector<char> area_;
};

std::int64_t raw_streambuf_lines(int port, const std::function<void()>& start,
                                 const budget& b) {
  raw_fd fd(raw_connect(port));
  raw_recv_streambuf buffer(fd.get());
  std::istream stream(&buffer);
  return getline_lines(stream, start, b);
}

std::int64_t raw_lines_reused(int port, const std::function<void()>& start, const budget& b) {
  return raw_lines(port, start, b, false);
}

std::int64_t raw_lines_fresh(int port, const std::function<void()>& start, const budget& b) {
  return raw_lines(port, start, b, true);
}

// block must outlive the variant.
variant reader(role column, std::string name, line_reader read, const std::string& block) {
  return {column, std::move(name), [read, &block](placement where, const budget& b) {
            return line_run(where, b, read, block);
          }};
}

// The peers' line readers, where they are built.
void add_peer_readers(std::vector<variant>& variants, const std::string& block) {
#ifdef SOCKETS_BENCH_ASIO
  variants.push_back(reader(role::asio, "read_until", peers::asio_read_until_lines, block));
  variants.push_back(reader(role::asio, "tcp::iostream", peers::asio_iostream_lines, block));
#endif
#ifdef SOCKETS_BENCH_POCO
  variants.push_back(reader(role::poco, "SocketStream", peers::poco_stream_lines, block));
#endif
  (void)variants;
  (void)block;
}

// The values of the variant called name, or null.
const std::vector<double>* values_of(const std::vector<variant>& variants,
                                     const std::vector<std::vector<double>>& values,
                                     std::string_view name) {
  for (std::size_t v = 0; v < variants.size(); ++v) {
    if (variants[v].name == name) {
      return &values[v];
    }
  }
  return nullptr;
}

// The best of the peers' medians in r, or 0 without peers.
double best_peer_median(const row& r) {
  double best = 0;
  for (const auto& peer : {r.asio, r.poco}) {
    if (peer) {
      best = std::max(best, peer->median);
    }
  }
  return best;
}

// Adds "and >= multiple x the best peer" to the goal of an iostream row (met only when the
// ratio goal is met too), with the multiple in the note.
void goal_best_peer_multiple(row& r, double multiple) {
  char text[48];
  std::snprintf(text, sizeof text, ", >= %.1fx best peer", multiple);
  r.goal += text;
  if (!r.met || !r.library) {
    return;
  }
  const double best_peer = best_peer_median(r);
  *r.met = *r.met && r.library->median >= multiple * best_peer;
  if (best_peer > 0) {
    std::snprintf(text, sizeof text, "%.2fx best peer", r.library->median / best_peer);
    r.note = text;
  }
}

// The rows that say what std::getline itself costs, from the variants "raw streambuf",
// "socket_iostream" and "recv + memchr" (named by of): socket_iostream over the least
// stream buffer, and that buffer over the raw loop; with the best peer's multiple that the
// least stream buffer reaches.
template <typename Of>
void add_getline_ceiling_rows(table& results, const std::string& prefix,
                              const std::string& mode, const Of& of) {
  row own = make_row(prefix + "socket_iostream vs std::getline over a raw recv streambuf", mode,
                     "M lines/s", 1e6, of("socket_iostream"), of("raw streambuf"));
  own.goal = "report (what socket_streambuf costs)";
  results.add(std::move(own));
  row ceiling = make_row(prefix + "std::getline over a raw recv streambuf vs recv + memchr", mode,
                         "M lines/s", 1e6, of("raw streambuf"), of("recv + memchr"),
                         of("tcp::iostream"), of("SocketStream"));
  ceiling.goal = "report (libstdc++'s getline: the ceiling)";
  if (const double best_peer = best_peer_median(ceiling); ceiling.library && best_peer > 0) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2fx best peer", ceiling.library->median / best_peer);
    ceiling.note = text;
  }
  results.add(std::move(ceiling));
}

// Lines of 10 to 10,000 characters: both forms of get_line, the iostream and the peers,
// each beside the raw loop.
void line_length_figures(const options& opts, table& results) {
  if (!opts.wants("line lengths")) {
    return;
  }
  const budget b = opts.smoke ? budget{2000, 100ms} : opts.scaled(100'000'000, 100ms);
  for (const std::size_t characters :
       {std::size_t{10}, std::size_t{100}, std::size_t{1000}, std::size_t{10000}}) {
    const std::string block = lines_of(characters);
    const std::string length = "line lengths: " + std::to_string(characters) + " chars, ";
    for (const placement where : {placement::pinned, placement::free}) {
      progress(length + std::string(image(where)));
      std::vector<variant> variants = {
          reader(role::library, "get_line into a used string", get_line_reused, block),
          reader(role::library, "get_line", get_line_buffered, block),
          reader(role::library, "socket_iostream", iostream_lines, block),
          reader(role::raw, "recv + memchr", raw_lines_reused, block),
          reader(role::raw, "raw streambuf", raw_streambuf_lines, block)};
      add_peer_readers(variants, block);
      const auto values = repeat(opts, where, variants, b);
      const auto of = [&](std::string_view name) { return values_of(variants, values, name); };
      const std::string mode(image(where));

      row reused = make_row(length + "get_line into a used string", mode, "M lines/s", 1e6,
                            of("get_line into a used string"), of("recv + memchr"),
                            of("read_until"));
      goal_ratio_at_least(reused, 0.95);
      results.add(std::move(reused));

      row returned = make_row(length + "get_line (a new string)", mode, "M lines/s", 1e6,
                              of("get_line"), of("recv + memchr"));
      goal_ratio_at_least(returned, 0.75);
      results.add(std::move(returned));

      row stream = make_row(length + "std::getline on socket_iostream", mode, "M lines/s", 1e6,
                            of("socket_iostream"), of("recv + memchr"), of("tcp::iostream"),
                            of("SocketStream"));
      if (characters == 10) {
        goal_ratio_at_least(stream, 0.6);
        goal_best_peer_multiple(stream, 1.5);
      } else if (characters == 100) {
        goal_ratio_at_least(stream, 0.6);
        goal_best_peer_multiple(stream, 2);
      } else {
        stream.goal = "report";
      }
      results.add(std::move(stream));
      add_getline_ceiling_rows(results, length, mode, of);
    }
  }
}

// Lines of 10, 80 and 1,000 characters ended by LF and by CR LF: both forms of get_line
// beside the raw loop, which drops the one CR before each LF (the library drops every CR;
// these lines hold none but that one).
void line_end_figures(const options& opts, table& results) {
  if (!opts.wants("line ends")) {
    return;
  }
  const budget b = opts.smoke ? budget{2000, 100ms} : opts.scaled(100'000'000, 100ms);
  for (const std::size_t characters : {std::size_t{10}, std::size_t{80}, std::size_t{1000}}) {
    for (const std::string_view line_end : {std::string_view("\n"), std::string_view("\r\n")}) {
      const std::string block = lines_of(characters, line_end);
      const std::string name = "line ends: " + std::to_string(characters) + " chars, " +
                               (line_end == "\n" ? "LF" : "CR LF") + ", ";
      for (const placement where : {placement::pinned, placement::free}) {
        progress(name + std::string(image(where)));
        std::vector<variant> variants = {
            reader(role::library, "get_line into a used string", get_line_reused, block),
            reader(role::library, "get_line", get_line_buffered, block),
            reader(role::raw, "recv + memchr", raw_lines_reused, block)};
        const auto values = repeat(opts, where, variants, b);
        const auto of = [&](std::string_view v) { return values_of(variants, values, v); };
        const std::string mode(image(where));

        row reused = make_row(name + "get_line into a used string", mode, "M lines/s", 1e6,
                              of("get_line into a used string"), of("recv + memchr"));
        goal_ratio_at_least(reused, 0.95);
        results.add(std::move(reused));

        row returned = make_row(name + "get_line (a new string)", mode, "M lines/s", 1e6,
                                of("get_line"), of("recv + memchr"));
        goal_ratio_at_least(returned, 0.75);
        results.add(std::move(returned));
      }
    }
  }
}

}  // namespace

void line_figures(const options& opts, table& results) {
  if (!opts.wants("lines")) {
    line_length_figures(opts, results);
    line_end_figures(opts, results);
    return;
  }
  const budget b = opts.smoke ? budget{2000, 100ms} : opts.scaled(100'000'000, 100ms);
  const std::string& block = line_block();
  for (const placement where : {placement::pinned, placement::free}) {
    progress(std::string("lines (") + std::string(image(where)) + ")");
    std::vector<variant> variants = {
        reader(role::library, "get_line", get_line_buffered, block),
        reader(role::library, "get_line into a used string", get_line_reused, block),
        reader(role::library, "socket_iostream", iostream_lines, block),
        reader(role::raw, "recv + memchr", raw_lines_reused, block),
        reader(role::raw, "new strings", raw_lines_fresh, block),
        reader(role::raw, "raw streambuf", raw_streambuf_lines, block)};
    if (opts.wants("deadline")) {
      variants.push_back(reader(role::library, "get_line into a used string, deadline set",
                                get_line_reused_by_deadline, block));
    }
    add_peer_readers(variants, block);
    const auto values = repeat(opts, where, variants, b);
    const auto of = [&](std::string_view name) { return values_of(variants, values, name); };

    const std::string mode(image(where));
    row get_line_row = make_row("buffered lines: get_line, 64 KiB buffer, 80 chars", mode,
                                "M lines/s", 1e6, of("get_line"), of("recv + memchr"),
                                of("read_until"), of("SocketStream"));
    goal_ratio_at_least(get_line_row, 0.75);
    results.add(std::move(get_line_row));

    row reused_row = make_row("buffered lines: get_line into a used string, 80 chars", mode,
                              "M lines/s", 1e6, of("get_line into a used string"),
                              of("recv + memchr"));
    goal_ratio_at_least(reused_row, 0.95);
    results.add(std::move(reused_row));

    if (opts.wants("deadline")) {
      row deadline_row = make_row(
          "deadline: get_line into a used string, 80 chars, set and not reached, vs none", mode,
          "M lines/s", 1e6, of("get_line into a used string, deadline set"),
          of("get_line into a used string"));
      goal_ratio_at_least(deadline_row, 0.95);
      results.add(std::move(deadline_row));
    }

    row reference = make_row("buffered lines: get_line vs raw with a new std::string per line",
                             mode, "M lines/s", 1e6, of("get_line"), of("new strings"));
    reference.goal = "report (what returning a std::string costs)";
    results.add(std::move(reference));

    row stream_row = make_row("iostream lines: std::getline on socket_iostream", mode,
                              "M lines/s", 1e6, of("socket_iostream"), of("recv + memchr"),
                              of("tcp::iostream"), of("SocketStream"));
    goal_ratio_at_least(stream_row, 0.6);
    goal_best_peer_multiple(stream_row, 2);
    results.add(std::move(stream_row));
    add_getline_ceiling_rows(results, "iostream lines, 80 chars: ", mode, of);
  }
  line_length_figures(opts, results);
  line_end_figures(opts, results);
}

}  // namespace bench
