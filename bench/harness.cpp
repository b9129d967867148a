// The benchmark harness: placement, interleaved repetitions, statistics and the table.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// init_affinity writes this mask and the two numbers below, and place, shared_cpu and usable_cpus
// read them without a lock, so init_affinity has to run before any thread uses them. Until then
// the mask holds no CPU at all.
cpu_set_t original_mask{};
int chosen_cpu = 0;
int cpu_count = 1;

// snprintf stops at 63 characters, so a huge value loses its tail instead of running past the
// buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Three significant digits, enough to read a ratio of 0.98 off two values.
std::string number(double value) {
  // The range is picked before rounding: 123.4 gives "123", 12.34 gives "12.3", 1.234 gives "1.23"
  // and 0.1234 gives "0.123". Decimals stop at three, so 0.01234 prints as "0.012".
  const double magnitude = value < 0 ? -value : value;
  if (magnitude >= 100) {
    return fixed(value, 0);
  }
  if (magnitude >= 10) {
    return fixed(value, 1);
  }
  if (magnitude >= 1 || magnitude == 0) {
    return fixed(value, 2);
  }
  return fixed(value, 3);
}

// Values are kept unscaled in the row and divided here: a median of 2,500,000 with a scale of 1e6
// prints as "2.50", followed by the range in brackets.
std::string cell(const std::optional<stats>& s, double scale) {
  if (!s) {
    return "-";
  }
  return number(s->median / scale) + " [" + number(s->min / scale) + ", " +
         number(s->max / scale) + "]";
}

std::string ratio_cell(const std::optional<stats>& s) {
  if (!s) {
    return "-";
  }
  return fixed(s->median, 3) + " [" + fixed(s->min, 3) + ", " + fixed(s->max, 3) + "]";
}

// The ratio can be absent while the figure is present, because make_row computes it only when the
// row has raw values.
std::string peer_cell(const std::optional<stats>& s, const std::optional<double>& ratio,
                      double scale) {
  if (!s) {
    return "-";
  }
  std::string text = number(s->median / scale);
  if (ratio) {
    text += " (" + fixed(*ratio, 2) + ")";
  }
  return text;
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast to unsigned char in the test keeps UTF-8 bytes of 0x80 and up, negative where
      // char is signed, out of this branch. The escape is six characters, which fits with its
      // terminator.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// A JSON number with enough digits for any figure here; null for a value that is absent.
std::string json_number(const std::optional<double>& value) {
  if (!value) {
    return "null";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", *value);
  return text;
}

std::string json_stats(const std::optional<stats>& s, double scale) {
  if (!s) {
    return "null";
  }
  return "{\"median\": " + json_number(s->median / scale) + ", \"min\": " +
         json_number(s->min / scale) + ", \"max\": " + json_number(s->max / scale) + "}";
}

// Device interrupts served so far by each CPU, indexed by CPU number (empty when
// /proc/interrupts cannot be read).
std::vector<unsigned long long> device_interrupts() {
  std::ifstream table("/proc/interrupts");
  std::string line;
  if (!std::getline(table, line)) {
    return {};
  }
  // The header names the online CPUs, so column position and CPU number can differ: "CPU0 CPU2"
  // gives {0, 2}. A heading that is not a CPU becomes -1 and its counts are skipped.
  std::vector<int> columns;  // CPU number of each count column
  std::istringstream header(line);
  for (std::string name; header >> name;) {
    columns.push_back(name.rfind("CPU", 0) == 0 ? std::atoi(name.c_str() + 3) : -1);
  }
  std::vector<unsigned long long> served;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string irq;
    fields >> irq;
    if (irq.empty() || irq[0] < '0' || irq[0] > '9') {
      continue;  // LOC, RES, CAL and the like: every CPU has them
    }
    for (const int cpu : columns) {
      unsigned long long n = 0;
      if (!(fields >> n)) {
        // A row may have fewer counts than the header has columns; the first field that is not a
        // number ends the row.
        break;
      }
      if (cpu >= 0) {
        // The vector grows to the highest CPU seen, with new entries zero, so a caller must check
        // its size before indexing.
        if (served.size() <= static_cast<std::size_t>(cpu)) {
          served.resize(static_cast<std::size_t>(cpu) + 1);
        }
        served[static_cast<std::size_t>(cpu)] += n;
      }
    }
  }
  return served;
}

}  // namespace

std::string_view image(placement where) noexcept {
  return where == placement::pinned ? "pinned" : "free";
}

// Takes a copy because it sorts, and make_row still needs the caller's values in repetition order.
// An even count averages the middle pair: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Empty input
// returns a default stats.
stats summarize(std::vector<double> values) {
  stats s;
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// A negative cpu asks for an automatic choice, which always succeeds. A requested CPU is stored
// before it is checked, so after a false return the caller must not go on to pin anything.
bool init_affinity(int cpu) {
  CPU_ZERO(&original_mask);
  if (sched_getaffinity(0, sizeof original_mask, &original_mask) != 0) {
    // If the mask cannot be read, assume CPU 0 alone, so that the count and the search below still
    // have one CPU to work with.
    CPU_SET(0, &original_mask);
  }
  cpu_count = CPU_COUNT(&original_mask);
  if (cpu >= 0) {
    chosen_cpu = cpu;
    return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &original_mask);
  }
  // The usable CPU that has served the fewest device interrupts (the numbered lines of
  // /proc/interrupts): a pinned figure should not share its CPU with a disk or network
  // queue. Ties go to the highest number, away from CPU 0.
  const std::vector<unsigned long long> served = device_interrupts();
  chosen_cpu = -1;
  // Counting down with a strict comparison is what settles ties: with 900, 5, 40 and 5 interrupts
  // on CPUs 0 to 3, CPU 3 is taken first and CPU 1, being equal, does not replace it.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &original_mask)) {
      continue;
    }
    const auto count = [&](int c) {
      // A CPU past the end of the list has no recorded interrupts and counts as zero; if
      // /proc/interrupts was unreadable, all tie and the highest usable CPU wins.
      return static_cast<std::size_t>(c) < served.size() ? served[static_cast<std::size_t>(c)] : 0;
    };
    if (chosen_cpu < 0 || count(cpu) < count(chosen_cpu)) {
      chosen_cpu = cpu;
    }
  }
  if (chosen_cpu < 0) {
    chosen_cpu = 0;
  }
  return true;
}

int shared_cpu() noexcept { return chosen_cpu; }
int usable_cpus() noexcept { return cpu_count; }

// A who of 0 means the calling thread. Threads and child processes created afterwards inherit the
// mask, so a peer started from a pinned thread begins pinned too.
void place(placement where, pid_t who) {
  if (where == placement::pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen_cpu, &one);
    sched_setaffinity(who, sizeof one, &one);
  } else {
    sched_setaffinity(who, sizeof original_mask, &original_mask);
  }
}

pin_scope::pin_scope(placement where) {
  // The current mask is saved first; if that fails nothing is pinned, since the destructor could
  // not undo it. A free placement leaves the thread's mask untouched rather than widening it.
  if (where == placement::pinned && sched_getaffinity(0, sizeof saved_, &saved_) == 0) {
    active_ = true;
    place(placement::pinned);
  }
}

pin_scope::~pin_scope() {
  if (active_) {
    // Restores the mask found on entry, not original_mask, so an inner scope hands back the outer
    // scope's pinning.
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
}

// Runs peer on a new thread and main on the calling one, both on the same CPU when pinned, and
// returns main's result. The peer must also finish when main throws, or the join below never
// returns.
double run_two(placement where, const std::function<void()>& peer,
               const std::function<double()>& main) {
  std::exception_ptr peer_error;
  std::thread thread([&] {
    const pin_scope pin(where);
    try {
      peer();
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried to the
      // calling thread instead.
      peer_error = std::current_exception();
    }
  });
  double result = 0;
  std::exception_ptr main_error;
  {
    const pin_scope pin(where);
    try {
      result = main();
    } catch (...) {
      main_error = std::current_exception();
    }
  }
  // Join before rethrowing: destroying a joinable thread terminates the program, and peer_error
  // may be read only once the peer has ended. If both sides failed, main's exception is the one
  // reported.
  thread.join();
  if (main_error) {
    std::rethrow_exception(main_error);
  }
  if (peer_error) {
    std::rethrow_exception(peer_error);
  }
  return result;
}

bool options::wants(std::string_view figure) const {
  if (filters.empty()) {
    return true;
  }
  // A filter matches anywhere in the name, with case significant, and one match is enough.
  return std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
    return figure.find(f) != std::string_view::npos;
  });
}

budget options::scaled(std::int64_t count, std::chrono::milliseconds time) const {
  // Only the time is scaled, and fractions of a millisecond are dropped: 100 ms with a factor of
  // 0.25 gives 25 ms, with the count unchanged.
  return budget{count, std::chrono::milliseconds(static_cast<std::int64_t>(
                           static_cast<double>(time.count()) * time_factor))};
}

budget options::pick(std::int64_t count, std::int64_t smoke_count) const {
  // A smoke run takes its own count and ignores time_factor.
  return smoke ? budget{smoke_count, std::chrono::milliseconds(100)}
               : scaled(count, std::chrono::milliseconds(100));
}

// Returns values[variant][repetition]. Equal indexes in two variants come from the same round,
// which make_row relies on when it pairs them.
std::vector<std::vector<double>> repeat(const options& opts, placement where,
                                        const std::vector<variant>& variants,
                                        const budget& run_budget) {
  std::vector<std::vector<double>> values(variants.size());
  const int repetitions = opts.smoke ? 1 : opts.repetitions;
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      // Each round starts one variant later, so no variant always runs first: three variants run
      // as 0 1 2, then 1 2 0, then 2 0 1.
      const std::size_t v = (k + static_cast<std::size_t>(rep)) % variants.size();
      values[v].push_back(variants[v].run(where, run_budget));
    }
  }
  return values;
}

row measure(const options& opts, std::string figure, placement where, std::string unit,
            double scale, const std::vector<variant>& variants, const budget& run_budget) {
  progress(figure + " (" + std::string(image(where)) + ")");
  const std::vector<std::vector<double>> values = repeat(opts, where, variants, run_budget);

  // Finds the first variant with the given role; a later one with the same role is run but not
  // shown. The pointers lead into values, which outlives the make_row call. Null leaves the column
  // empty.
  const auto column = [&](role which) -> const std::vector<double>* {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      if (variants[v].column == which) {
        return &values[v];
      }
    }
    return nullptr;
  };
  return make_row(std::move(figure), std::string(image(where)), std::move(unit), scale,
                  column(role::library), column(role::raw), column(role::asio),
                  column(role::poco));
}

row make_row(std::string figure, std::string mode, std::string unit, double scale,
             const std::vector<double>* library, const std::vector<double>* raw,
             const std::vector<double>* asio, const std::vector<double>* poco, bool cost) {
  row r;
  r.figure = std::move(figure);
  r.mode = std::move(mode);
  r.unit = std::move(unit);
  r.scale = scale;
  const auto maybe = [](const std::vector<double>* values) -> std::optional<stats> {
    if (values == nullptr || values->empty()) {
      return std::nullopt;
    }
    return summarize(*values);
  };
  r.library = maybe(library);
  r.raw = maybe(raw);
  r.asio = maybe(asio);
  r.poco = maybe(poco);
  // Turns both kinds of figure into "higher is better". For a rate it is subject / reference; for
  // a cost it is inverted, so 2 against a reference of 4 gives 2.0. A zero divisor gives 0.
  const auto better = [cost](double subject, double reference) {
    if (cost) {
      return subject > 0 ? reference / subject : 0.0;
    }
    return reference > 0 ? subject / reference : 0.0;
  };
  if (r.library && r.raw) {
    // The ratio is the median of per-round ratios, not a ratio of medians, so a slow round that
    // hits both sides largely cancels out. Library {10, 20, 30} against raw {10, 40, 30} gives {1,
    // 0.5, 1}, median 1, where the medians alone would give 0.67.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < library->size() && i < raw->size(); ++i) {
      ratios.push_back(better((*library)[i], (*raw)[i]));
    }
    r.ratio = summarize(ratios);
  }
  if (r.raw) {
    if (r.asio) {
      // Peers get a plain ratio of medians, so their number of repetitions need not match raw's.
      r.asio_ratio = better(r.asio->median, r.raw->median);
    }
    if (r.poco) {
      r.poco_ratio = better(r.poco->median, r.raw->median);
    }
  }
  return r;
}

void ratio_rows(const options& opts, table& results, const std::string& figure,
                const std::string& unit, double scale, const std::vector<variant>& variants,
                const budget& run_budget, double minimum) {
  for (const placement where : {placement::pinned, placement::free}) {
    row r = measure(opts, figure, where, unit, scale, variants, run_budget);
    goal_ratio_at_least(r, minimum);
    results.add(std::move(r));
  }
}

// Measures the subject once per round and compares it with several references, giving one row per
// reference and placement.
void ratio_rows_against(const options& opts, table& results, const std::string& unit,
                        double scale, const variant& subject,
                        const std::vector<reference>& references, const budget& run_budget) {
  std::vector<variant> variants = {subject};
  for (const reference& ref : references) {
    variants.push_back(ref.against);
  }
  for (const placement where : {placement::pinned, placement::free}) {
    // references must not be empty, because front() needs an element.
    progress(references.front().figure + " and its other references (" +
             std::string(image(where)) + ")");
    const std::vector<std::vector<double>> values = repeat(opts, where, variants, run_budget);
    for (std::size_t k = 0; k < references.size(); ++k) {
      // variants starts with the subject, so reference k has its values at k + 1.
      row r = make_row(references[k].figure, std::string(image(where)), unit, scale, &values[0],
                       &values[k + 1]);
      if (references[k].minimum) {
        goal_ratio_at_least(r, *references[k].minimum);
      } else {
        // Without a minimum the verdict stays unset, and the table shows "-".
        r.goal = "report";
      }
      results.add(std::move(r));
    }
  }
}

void goal_ratio_at_least(row& r, double minimum) {
  r.goal = ">= " + fixed(minimum, 2) + " of raw";
  r.goal_ratio = minimum;
  r.goal_at_most = false;
  // The verdict uses the unrounded median and minimum, so it can differ from what the rounded text
  // suggests. With no ratio there is no verdict.
  if (r.ratio) {
    r.met = r.ratio->median >= minimum;
  }
}

void goal_value_at_most(row& r, double maximum) {
  r.goal = "<= " + number(maximum) + " " + r.unit;
  if (r.library) {
    // maximum is in the row's printed unit, hence the division: a median of 5,000 with a scale of
    // 1,000 counts as 5.
    r.met = r.library->median / r.scale <= maximum;
  }
}

// std::getline removes the "\n" but leaves the "\r" of a CRLF ending. One "\r" at most is removed.
void drop_cr(std::string& line) noexcept {
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
}

std::int64_t getline_lines(std::istream& stream, const std::function<void()>& start,
                           const budget& b) {
  deadline end(b.time, 256);
  std::string line;
  std::int64_t n = 0;
  start();
  // The stream is read last, so no line is taken and then left uncounted when the count or time
  // runs out. The result can be below b.count, and a rate must be worked out from the returned
  // number.
  while (n < b.count && !end.passed() && std::getline(stream, line)) {
    drop_cr(line);
    keep(line.size());
    ++n;
  }
  return n;
}

void keep(std::uint64_t value) noexcept {
  // The volatile access forces the compiler to produce the value, so the measured work is not
  // optimized away. Being per thread, the sink is not shared between the two sides of run_two.
  static thread_local volatile std::uint64_t sink = 0;
  sink = sink + value;
}

void table::add(row r) { rows_.push_back(std::move(r)); }

void table::clear_verdicts() {
  for (row& r : rows_) {
    // Only the verdict goes; the goal text and ratios stay in the row.
    r.met.reset();
  }
}

void table::print(std::ostream& out) const {
  const std::vector<std::string> header = {"figure", "mode",  "unit", "library", "raw",
                                           "ratio",  "asio",  "poco", "goal",    "met"};
  // All cells are built before anything is printed, because column widths depend on the longest
  // one. The cells must keep the order and number of the header, which the width loop indexes by.
  std::vector<std::vector<std::string>> lines;
  for (const row& r : rows_) {
    std::string met = "-";
    if (r.met) {
      met = *r.met ? "yes" : "NO";
    }
    std::string goal = r.goal.empty() ? "-" : r.goal;
    if (!r.note.empty()) {
      goal += " (" + r.note + ")";
    }
    lines.push_back({r.figure, r.mode.empty() ? "-" : r.mode, r.unit, cell(r.library, r.scale),
                     cell(r.raw, r.scale), ratio_cell(r.ratio),
                     peer_cell(r.asio, r.asio_ratio, r.scale),
                     peer_cell(r.poco, r.poco_ratio, r.scale), goal, met});
  }
  std::vector<std::size_t> width(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    width[c] = header[c].size();
    for (const auto& line : lines) {
      width[c] = std::max(width[c], line[c].size());
    }
  }
  const auto print_line = [&](const std::vector<std::string>& line) {
    out << '|';
    for (std::size_t c = 0; c < line.size(); ++c) {
      out << ' ' << line[c] << std::string(width[c] - line[c].size(), ' ') << " |";
    }
    out << '\n';
  };
  print_line(header);
  out << '|';
  for (const std::size_t w : width) {
    // Two extra dashes cover the spaces that print_line puts around a cell.
    out << std::string(w + 2, '-') << '|';
  }
  out << '\n';
  for (const auto& line : lines) {
    print_line(line);
  }
}

void table::write_json(std::ostream& out,
                       const std::vector<std::pair<std::string, std::string>>& measured) const {
  out << "{\n  \"measured\": {";
  // The separator goes before an entry and gains its comma after the first, so there is no
  // trailing comma and an empty list is still valid JSON.
  const char* separator = "\n";
  for (const auto& [key, value] : measured) {
    out << separator << "    " << json_text(key) << ": " << json_text(value);
    separator = ",\n";
  }
  out << "\n  },\n  \"rows\": [";
  separator = "\n";
  for (const row& r : rows_) {
    // Figures are divided by the row's scale as in the table, while ratios, having no unit, use 1.
    // An unset verdict is written as null, distinct from false.
    out << separator << "    {\"figure\": " << json_text(r.figure)
        << ", \"mode\": " << json_text(r.mode) << ", \"unit\": " << json_text(r.unit)
        << ",\n     \"library\": " << json_stats(r.library, r.scale)
        << ", \"raw\": " << json_stats(r.raw, r.scale)
        << ",\n     \"asio\": " << json_stats(r.asio, r.scale)
        << ", \"poco\": " << json_stats(r.poco, r.scale)
        << ",\n     \"ratio\": " << json_stats(r.ratio, 1)
        << ", \"asio_ratio\": " << json_number(r.asio_ratio)
        << ", \"poco_ratio\": " << json_number(r.poco_ratio)
        << ",\n     \"goal\": " << json_text(r.goal)
        << ", \"goal_ratio\": " << json_number(r.goal_ratio)
        << ", \"goal_at_most\": " << (r.goal_at_most ? "true" : "false")
        << ", \"met\": " << (r.met ? (*r.met ? "true" : "false") : "null")
        << ", \"note\": " << json_text(r.note) << "}";
    separator = ",\n";
  }
  out << "\n  ]\n}\n";
}

void progress(std::string_view text) {
  // The lock keeps lines from different threads whole, since one line is written in several
  // pieces.
  static std::mutex lock;
  const std::lock_guard guard(lock);
  std::cerr << "  " << text << std::endl;
}

}  // namespace bench
