// Byte transfer figures: bulk send/receive, 1-byte round trips, unbuffered character
// input and the stream adapter's strings, each beside the same work written with raw
// calls; and the heap allocations of the hot paths.
#include "allocation_counter.h"
#include "connections.h"
#include "figures.h"
#include "peers.h"

#include "sockets/deadlines.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"

#include <array>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace bench {
namespace {

using sockets::shutdown_type;
using sockets::stream_element;

// ---- The two ways a handle waits ----------------------------------------------------

// How both ends of a pair wait: the platform's blocking calls (no deadline), or the
// library's wait, under a deadline an hour away or made wakeable without one.
enum class waits : std::uint8_t { platform, far_deadline, wakeable };

// waits::platform matches neither branch, so the pair then keeps the state it was built with. Both
// ends are set because each side of a round trip also receives; with one end left alone, half the
// waits would still be plain blocking calls.
void put_on(library_pair& pair, waits how) {
  for (sockets::socket_fd* end : {&pair.client, &pair.server}) {
    if (how == waits::far_deadline) {
      // The hour only has to outlast a run: the wait carries a deadline, and the figure shows the
      // cost of having one rather than of reaching it.
      sockets::set_deadline(*end, std::chrono::hours(1));
    } else if (how == waits::wakeable) {
      sockets::set_wakeable(*end, true);
    }
  }
}

// ---- Bulk: 64 KiB sends against 64 KiB receives; bytes per second at the receiver ----

double bulk_library(placement where, const budget& b, waits how) {
  library_pair pair;
  put_on(pair, how);
  return library_bulk(where, b, pair);
}

double bulk_raw(placement where, const budget& b) {
  auto [client_fd, server_fd] = raw_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  return raw_bulk(where, b, client, server);
}

// ---- Round trip: 1 byte each way, TCP_NODELAY; round trips per second -----------------

double round_trip_library(placement where, const budget& b, waits how) {
  library_pair pair;
  // TCP_NODELAY turns off Nagle's algorithm, which may hold a small segment back while earlier
  // data is unacknowledged. Both directions send single bytes, so both ends need it, here and in
  // raw_trips alike.
  set_nodelay(pair.client.get_fd());
  set_nodelay(pair.server.get_fd());
  put_on(pair, how);
  return library_round_trip(where, b, pair);
}

// Both raw round trip figures come through here, so they share the same set-up and differ only in
// the poll_first flag handed to raw_round_trip.
double raw_trips(placement where, const budget& b, bool poll_first) {
  auto [client_fd, server_fd] = raw_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  set_nodelay(client.get());
  set_nodelay(server.get());
  return raw_round_trip(where, b, client, server, poll_first);
}

double round_trip_raw(placement where, const budget& b) { return raw_trips(where, b, false); }

double round_trip_polled_raw(placement where, const budget& b) {
  return raw_trips(where, b, true);
}

// ---- Unbuffered character input: characters per second --------------------------------

// Lines arrive from a raw sender; read(socket, budget) reads characters and returns how
// many it consumed.
template <typename Read>
double unbuffered_library(placement where, const budget& b, Read read) {
  // The pair and the latch live in this frame and both lambdas capture them by reference, so
  // neither may be used after run_two returns.
  library_pair pair;
  std::latch go(1);
  return run_two(
      where, [&] { send_lines(pair.client.get_fd(), go); },
      [&] {
        // The guard runs however the reader leaves, by budget or by exception, and shutting down
        // both directions is what tells the peer that nobody reads any more. The return value is
        // computed before the guard fires, so the shutdown is not in the measured time.
        const scope_exit close([&] { pair.server.shutdown(shutdown_type::both); });
        // The latch is released immediately before the clock is read, which leaves the set-up
        // above it out of the rate.
        go.count_down();
        const auto start = clock_type::now();
        const std::int64_t characters = read(pair.server, b);
        return static_cast<double>(characters) / seconds_since(start);
      });
}

double get_char_unbuffered(placement where, const budget& b) {
  return unbuffered_library(where, b, [](sockets::socket_fd& socket, const budget& limit) {
    deadline end(limit.time, 256);
    std::int64_t n = 0;
    std::uint64_t sum = 0;
    while (n < limit.count && !end.passed()) {
      // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
      // 64-bit sum where char is signed.
      sum += static_cast<unsigned char>(sockets::get_char(socket));
      ++n;
    }
    // The sum has no meaning of its own; passing it to keep gives the bytes read a use outside the
    // loop.
    keep(sum);
    return n;
  });
}

double get_line_unbuffered(placement where, const budget& b) {
  return unbuffered_library(where, b, [](sockets::socket_fd& socket, const budget& limit) {
    deadline end(limit.time, 4);
    std::int64_t n = 0;
    while (n < limit.count && !end.passed()) {
      const std::string line = sockets::get_line(socket);
      // Adding the terminator makes the unit bytes taken from the socket, the same unit
      // one_byte_recv_raw counts: an 80-character line adds 82. The budget is tested between
      // lines, so n can end a little above limit.count.
      n += static_cast<std::int64_t>(line.size()) + 2;  // and its CR LF
    }
    return n;
  });
}

// The baseline for both get_char and get_line: one recv system call per byte, CR and LF included,
// with the same summing work as the get_char loop.
double one_byte_recv_raw(placement where, const budget& b) {
  auto [client_fd, server_fd] = raw_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  std::latch go(1);
  return run_two(
      where, [&] { send_lines(client.get(), go); },
      [&] {
        const scope_exit close([&] { server.close(); });
        deadline end(b.time, 256);
        std::int64_t n = 0;
        std::uint64_t sum = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (n < b.count && !end.passed()) {
          char c = 0;
          // Both end of stream (0) and an error (-1) end the loop here. The failed call is not
          // counted, and the rate is taken from the bytes that did arrive.
          if (::recv(server.get(), &c, 1, 0) != 1) {
            break;
          }
          sum += static_cast<unsigned char>(c);
          ++n;
        }
        keep(sum);
        return static_cast<double>(n) / seconds_since(start);
      });
}

// ---- Stream adapter: output_string -> input_string, item by item; strings per second --

double strings_library(placement where, const budget& b, std::size_t characters) {
  // The writer has no budget of its own: it sends until output_string throws. The reader decides
  // when the run ends, and its shutdown of the server end is what stops the writer.
  library_pair pair;
  std::latch go(1);
  return run_two(
      where,
      [&] {
        sockets::stream_io::socket_stream_type out;
        sockets::stream_io::initialize(out, pair.client);
        // The text is built before the wait on the latch, so its allocation falls outside the
        // timed part.
        const std::string text(characters, 'a');
        go.wait();
        try {
          for (;;) {
            sockets::stream_io::output_string(out, text);
          }
        } catch (const sockets::error&) {
          // the reader has closed its end
        }
      },
      [&] {
        // Declared before the input stream, so it is destroyed after it: the stream object is gone
        // by the time the socket is shut down.
        const scope_exit close([&] { pair.server.shutdown(shutdown_type::both); });
        sockets::stream_io::socket_stream_type in;
        sockets::stream_io::initialize(in, pair.server);
        deadline end(b.time, 1);
        std::int64_t n = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (n < b.count && !end.passed()) {
          // input_string returns a new string for each item, so the cost of building the result is
          // part of this figure, as it is in strings_raw.
          keep(sockets::stream_io::input_string(in).size());
          ++n;
        }
        return static_cast<double>(n) / seconds_since(start);
      });
}

// The same layout and the same calls, one per item: 4-byte bounds, then 1-byte characters.
bool send_integer(int fd, std::int32_t value) {
  // Shifting an unsigned copy gives the two's complement bytes of a negative value as well: -2
  // becomes 0xFFFFFFFE and goes out as FE FF FF FF.
  const auto bits = static_cast<std::uint32_t>(value);
  // The least significant byte goes first whatever the host's byte order, so 200 is sent as C8 00
  // 00 00. receive_integer must assemble the bytes in the same order.
  const unsigned char bytes[4] = {static_cast<unsigned char>(bits),
                                  static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  return send_all(fd, bytes, sizeof bytes);
}

// Returns false when the four bytes cannot be read in full, and then leaves value untouched.
bool receive_integer(int fd, std::int32_t& value) {
  unsigned char bytes[4];
  if (!receive_all(fd, bytes, sizeof bytes)) {
    return false;
  }
  // Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more is
  // not shifted as a signed int. C8 00 00 00 gives 200 again.
  value = static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                    std::uint32_t{bytes[2]} << 16 |
                                    std::uint32_t{bytes[3]} << 24);
  return true;
}

double strings_raw(placement where, const budget& b, std::size_t characters) {
  auto [client_fd, server_fd] = raw_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::string text(characters, 'a');
        go.wait();
        for (;;) {
          // The bounds are inclusive and start at 1, so the upper one equals the length. A
          // 5-character string goes out as 1, 5 and five single bytes: 13 bytes in seven send_all
          // calls. A failed send, expected once the reader has closed, is the way out of this
          // endless loop.
          if (!send_integer(client.get(), 1) ||
              !send_integer(client.get(), static_cast<std::int32_t>(text.size()))) {
            return;
          }
          for (const char c : text) {
            if (!send_all(client.get(), &c, 1)) {
              return;
            }
          }
        }
      },
      [&] {
        const scope_exit close([&] { server.close(); });
        deadline end(b.time, 1);
        std::int64_t n = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (n < b.count && !end.passed()) {
          std::int32_t first = 0;
          std::int32_t last = 0;
          if (!receive_integer(server.get(), first) || !receive_integer(server.get(), last)) {
            break;
          }
          // Inclusive bounds hold last - first + 1 characters: 1 and 200 give 200. An empty string
          // arrives as 1 and 0; the test turns any such reversed pair into length 0 instead of
          // converting a negative difference to a huge size.
          std::string text(last >= first ? static_cast<std::size_t>(last - first + 1) : 0, '\0');
          for (char& c : text) {
            if (!receive_all(server.get(), &c, 1)) {
              break;
            }
          }
          keep(text.size());
          ++n;
        }
        return static_cast<double>(n) / seconds_since(start);
      });
}

// ---- Allocations per call on the hot paths ----------------------------------------------

// Heap allocations made by this thread in measured(), per call; prepare() before and
// finish() after each call are not counted. The first round warms up and is not counted.
template <typename Prepare, typename Measured, typename Finish>
double allocations_per_call(int calls, Prepare prepare, Measured measured, Finish finish) {
  // With calls = 16 the loop runs 17 rounds and divides the last 16 by 16, so calls must be above
  // zero. The result can be a fraction: a single allocation in one counted round gives 0.0625.
  std::uint64_t total = 0;
  for (int i = 0; i <= calls; ++i) {
    prepare();
    // The counter is read as a running total and only the difference is used, so allocations made
    // earlier, or by prepare and finish, do not matter.
    const std::uint64_t before = allocations();
    measured();
    const std::uint64_t after = allocations();
    finish();
    if (i > 0) {
      total += after - before;
    }
  }
  return static_cast<double>(total) / calls;
}

void allocation_figures(const options& opts, table& results) {
  // The test comes before any set-up, so a run without this figure opens no sockets here.
  if (!opts.wants("allocations")) {
    return;
  }
  progress("allocations per call");
  namespace io = sockets::stream_io;
  constexpr int calls = 16;
  constexpr std::size_t piece = 16 * 1024;  // fits in the loopback buffers: no peer needed
  library_pair pair;
  sockets::socket_fd& client = pair.client;
  sockets::socket_fd& server = pair.server;
  const std::vector<stream_element> block(piece, 'x');
  std::vector<stream_element> area(piece);
  // The upper bound is inclusive: 0 to 16383 covers the 16384 elements of one piece.
  sockets::stream_element_array some(0, static_cast<sockets::stream_element_offset>(piece) - 1);
  sockets::stream_element_offset last = 0;
  std::size_t got = 0;
  io::socket_stream_type out;
  io::socket_stream_type in;
  // Both streams are attached once and share the sockets with the direct calls below. Every row
  // therefore has to leave the connection empty, or the next one would read its leftovers.
  io::initialize(out, client);
  io::initialize(in, server);
  // The line carries its CR LF because get_line reads up to the terminator; without it the call
  // would wait for data this same thread has yet to send.
  const std::string line = std::string(line_characters, 'l') + "\r\n";
  // At 200 characters the text is longer than the in-object storage of the usual std::string
  // implementations, so a string returned by value needs the one allocation allowed for it below.
  const std::string long_text(200, 's');
  const auto nothing = [] {};
  const auto send_block = [&] { client.send(block); };
  const auto drain_block = [&] { sockets::receive(server, area); };
  const auto send_byte = [&] { sockets::put(client, "c"); };

  struct entry {
    const char* name;
    double per_call;
    double allowed;  // 1 where the result itself must be allocated
  };
  // Each push_back below runs its measurement while building the entry, so statement order is also
  // the order of traffic on the pair. Growth of this vector happens between measurements and is
  // not counted.
  std::vector<entry> entries;
  // Only the send is measured; the drain is the finish step and empties the socket for the next
  // round. The row after this one swaps the roles of the two steps.
  entries.push_back({"send 16 KiB", allocations_per_call(calls, nothing, send_block, drain_block),
                     0});
  entries.push_back({"filling receive 16 KiB",
                     allocations_per_call(calls, send_block, drain_block, nothing), 0});
  entries.push_back({"receive_some 16 KiB",
                     allocations_per_call(
                         calls, send_block,
                         [&] {
                           // A single receive_some may deliver less than the whole piece, so the
                           // loop adds up the lengths: first 0 and last 4095 add 4096. got starts
                           // again from 0 in each round.
                           for (got = 0; got < piece;
                                got += static_cast<std::size_t>(last - some.first() + 1)) {
                             sockets::receive_some(server, some, last);
                           }
                         },
                         nothing),
                     0});
  entries.push_back(
      {"function receive 16 KiB (result)",
       allocations_per_call(
           calls, send_block,
           [&] {
             // This form may return fewer elements than asked for. Its length is kept in got so
             // that the finish step can read the rest uncounted: after 12288 elements it still
             // takes 4096, and after a full piece it is given an empty span.
             got = static_cast<std::size_t>(
                 sockets::receive(server, static_cast<sockets::stream_element_count>(piece))
                     .length());
           },
           [&] { sockets::receive(server, std::span<stream_element>(area.data(), piece - got)); }),
       1});
  entries.push_back({"get_char, no buffer",
                     allocations_per_call(
                         calls, send_byte,
                         [&] { keep(static_cast<unsigned char>(sockets::get_char(server))); },
                         nothing),
                     0});
  // From here until unset_buffer the server reads through a 4096-byte buffer. In the next row each
  // round sends exactly one byte, so every get_char finds the buffer used up and has to go to the
  // socket.
  sockets::set_buffer(server, 4096);
  entries.push_back({"get_char, buffered (each call refills)",
                     allocations_per_call(
                         calls, send_byte,
                         [&] { keep(static_cast<unsigned char>(sockets::get_char(server))); },
                         nothing),
                     0});
  entries.push_back({"get_line 80 characters, buffered (result)",
                     allocations_per_call(
                         calls, [&] { sockets::put(client, line); },
                         [&] { keep(sockets::get_line(server).size()); }, nothing),
                     1});
  // The string outlives the rounds on purpose: the uncounted first round grows it to the line's
  // length, and later rounds reuse that capacity, which is why nothing is allowed here while the
  // row above may allocate its result.
  std::string used_line;
  entries.push_back({"get_line 80 characters into a used string, buffered",
                     allocations_per_call(
                         calls, [&] { sockets::put(client, line); },
                         [&] {
                           sockets::get_line(server, used_line);
                           keep(used_line.size());
                         },
                         nothing),
                     0});
  // Each get_line has taken its whole line, terminator included, so no input is waiting when the
  // buffer is removed. The stream rows that follow read from the socket without it.
  sockets::unset_buffer(server);
  entries.push_back({"stream integer item (write + read)",
                     allocations_per_call(
                         calls, nothing,
                         [&] {
                           // One thread writes and then reads the same item. That works because
                           // the item is small enough to wait in the socket buffers until the
                           // read; reading first would block.
                           io::write_integer(out, 7);
                           keep(static_cast<std::uint32_t>(io::read_integer(in)));
                         },
                         nothing),
                     0});
  entries.push_back({"stream character item (write + read)",
                     allocations_per_call(
                         calls, nothing,
                         [&] {
                           io::write_character(out, 'c');
                           keep(static_cast<unsigned char>(io::read_character(in)));
                         },
                         nothing),
                     0});
  entries.push_back({"output_string + input_string 200 (result)",
                     allocations_per_call(
                         calls, nothing,
                         [&] {
                           io::output_string(out, long_text);
                           keep(io::input_string(in).size());
                         },
                         nothing),
                     1});

  for (const entry& e : entries) {
    const std::vector<double> library = {e.per_call};
    const std::vector<double> raw = {0};
    row r = make_row(std::string("allocations: ") + e.name, "", "allocs/call", 1, &library, &raw);
    // The raw figure is entered as 0, so a quotient against it would have no meaning. The row is
    // judged by the count itself instead.
    r.ratio.reset();
    r.goal = e.allowed == 0 ? "0" : "1 (the result)";
    // The limit is exact, with no tolerance: one stray allocation in 16 calls, 0.0625, already
    // misses a goal of 0.
    r.met = e.per_call <= e.allowed;
    results.add(std::move(r));
  }
}

}  // namespace

void transfer_figures(const options& opts, table& results) {
  if (opts.wants("bulk")) {
    // A variant is called with a placement and a budget only, so the lambda fixes the third
    // argument of bulk_library. The list is a vector because the peer libraries are appended only
    // when their macros are defined.
    std::vector<variant> variants = {{role::library, "library",
                                      [](placement w, const budget& b) {
                                        return bulk_library(w, b, waits::platform);
                                      }},
                                     {role::raw, "raw", bulk_raw}};
#ifdef SOCKETS_BENCH_ASIO
    variants.push_back({role::asio, "asio", peers::asio_bulk});
#endif
#ifdef SOCKETS_BENCH_POCO
    variants.push_back({role::poco, "poco", peers::poco_bulk});
#endif
    // The figures return bytes per second, and 1 << 20 is the unit that turns them into MiB/s. The
    // 64-bit operand is needed for the larger amount: 16 << 30 is 17179869184, beyond a 32-bit
    // int. The last argument is the goal for the library's ratio to raw.
    ratio_rows(opts, results, "bulk: send 64 KiB / receive 64 KiB", "MiB/s", 1 << 20, variants,
               opts.pick(std::int64_t{16} << 30, 4 << 20), 0.98);
  }

  if (opts.wants("round trip")) {
    std::vector<variant> variants = {{role::library, "library",
                                      [](placement w, const budget& b) {
                                        return round_trip_library(w, b, waits::platform);
                                      }},
                                     {role::raw, "raw", round_trip_raw}};
#ifdef SOCKETS_BENCH_ASIO
    variants.push_back({role::asio, "asio", peers::asio_round_trip});
#endif
#ifdef SOCKETS_BENCH_POCO
    variants.push_back({role::poco, "poco", peers::poco_round_trip});
#endif
    ratio_rows(opts, results, "round trip: 1 byte each way, TCP_NODELAY", "k trips/s", 1e3,
               variants, opts.pick(1'000'000, 200), 0.97);
  }

  // The library's wait beside the platform's blocking calls, in the same run: a handle
  // under a deadline, and one made wakeable, against the same figure on a handle with
  // neither; and the floor of that wait in raw calls.
  if (opts.wants("deadline") || opts.wants("wakeable") || opts.wants("floor") ||
      opts.wants("policies")) {
    // Binds a way of waiting to a three-argument figure, giving the two-argument form that a
    // variant takes. It captures by value, so the returned callable does not depend on this call's
    // parameters.
    const auto on = [](auto figure, waits how) {
      return [figure, how](placement w, const budget& b) { return figure(w, b, how); };
    };
    const auto bulk = [](placement w, const budget& b, waits how) {
      return bulk_library(w, b, how);
    };
    const auto trip = [](placement w, const budget& b, waits how) {
      return round_trip_library(w, b, how);
    };
    const struct {
      waits how;
      const char* name;
    } policies[] = {{waits::far_deadline, "deadline"}, {waits::wakeable, "wakeable"}};
    for (const auto& policy : policies) {
      // The enclosing test also lets a run in for the floor alone or for one policy, so each
      // policy is checked again here. The floor rows after the loop have no such check and come
      // with any of the four names.
      if (!opts.wants(policy.name) && !opts.wants("policies")) {
        continue;
      }
      // Against the same library figure with neither (the goal), and against raw blocking
      // calls (what a user sees), in one run.
      const std::string name(policy.name);
      const std::string set = policy.how == waits::far_deadline ? "an hour away" : "on";
      // The first reference has the raw role but runs library code, with waits::platform, so the
      // ratio shows what the policy costs within the library. The comparison with real raw calls
      // carries no goal and is there for information.
      ratio_rows_against(
          opts, results, "MiB/s", 1 << 20, {role::library, name, on(bulk, policy.how)},
          {{{role::raw, "none", on(bulk, waits::platform)}, name + ": bulk, " + set + ", vs none",
            0.95},
           {{role::raw, "raw", bulk_raw}, name + ": bulk, " + set + ", vs raw", std::nullopt}},
          opts.pick(std::int64_t{16} << 30, 4 << 20));
      ratio_rows_against(
          opts, results, "k trips/s", 1e3, {role::library, name, on(trip, policy.how)},
          {{{role::raw, "none", on(trip, waits::platform)},
            name + ": round trip, " + set + ", vs none", 0.90},
           {{role::raw, "raw", round_trip_raw}, name + ": round trip, " + set + ", vs raw",
            std::nullopt}},
          opts.pick(1'000'000, 200));
    }
    // What the library's wait cannot go below: the same round trip in raw calls that wait
    // as it does (a poll beside a timerfd, then the receive), against the blocking ones.
    for (const placement where : {placement::pinned, placement::free}) {
      // Both sides are raw calls; the polled one takes the library role only so that it is the
      // figure being compared with the blocking one.
      row floor = measure(opts,
                          "floor: round trip, raw poll beside a timerfd + recv, vs blocking recv",
                          where, "k trips/s", 1e3,
                          {{role::library, "poll + recv", round_trip_polled_raw},
                           {role::raw, "recv", round_trip_raw}},
                          opts.pick(1'000'000, 200));
      // The goal is replaced with text because this row states a limit to read the policy rows
      // against, not something to pass or fail.
      floor.goal = "report (the raw floor of the library's wait)";
      results.add(std::move(floor));
    }
  }

  if (opts.wants("unbuffered")) {
    ratio_rows(opts, results, "unbuffered: get_char vs 1-byte recv", "k chars/s", 1e3,
               {{role::library, "get_char", get_char_unbuffered},
                {role::raw, "recv 1", one_byte_recv_raw}},
               opts.pick(10'000'000, 2000), 0.95);
    // The raw side is measured again for this row rather than carried over, so each ratio compares
    // runs made together.
    ratio_rows(opts, results, "unbuffered: get_line vs 1-byte recv", "k chars/s", 1e3,
               {{role::library, "get_line", get_line_unbuffered},
                {role::raw, "recv 1", one_byte_recv_raw}},
               opts.pick(10'000'000, 2000), 0.95);
  }

  if (opts.wants("stream")) {
    for (const std::size_t characters : {std::size_t{5}, std::size_t{200}}) {
      // The length is captured by value to fit the two-argument form of a variant. The two lengths
      // weigh differently: the 8 bytes of bounds outweigh a 5-character text but are small beside
      // 200 characters.
      const auto library = [characters](placement w, const budget& b) {
        return strings_library(w, b, characters);
      };
      const auto raw = [characters](placement w, const budget& b) {
        return strings_raw(w, b, characters);
      };
      ratio_rows(opts, results,
                 "stream adapter: output_string/input_string " + std::to_string(characters) +
                     " chars",
                 "k strings/s", 1e3, {{role::library, "library", library}, {role::raw, "raw", raw}},
                 opts.pick(characters == 5 ? 10'000'000 : 1'000'000, 20), 0.95);
    }
  }

  // Called without a test because allocation_figures checks its own name in the options.
  allocation_figures(opts, results);
}

}  // namespace bench
