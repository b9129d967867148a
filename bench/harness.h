// The benchmark harness: a figure is measured as interleaved repetitions of the library's
// variant, its raw-POSIX counterpart and the peers' variants, with both ends pinned to one
// CPU or free, every run bounded in count and time, and the results gathered in one table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/types.h>

namespace bench {

using clock_type = std::chrono::steady_clock;

// Where the threads (and processes) of a run may execute.
enum class placement {
  pinned,  // every end on one CPU: shows the cost of the code itself
  free     // wherever the scheduler puts them
};

[[nodiscard]] std::string_view image(placement where) noexcept;

// A run ends after count units or after time, whichever comes first.
struct budget {
  std::int64_t count = 0;
  std::chrono::milliseconds time{0};
};

// Which column of the table a variant belongs to.
enum class role { library, raw, asio, poco };

// One way of doing a figure's work; returns units per second (or, for a figure whose
// unit is a cost, units per call).
struct variant {
  role column;
  std::string name;
  std::function<double(placement, const budget&)> run;
};

// Median, minimum and maximum of a set of repetitions.
struct stats {
  double median = 0;
  double min = 0;
  double max = 0;
};
[[nodiscard]] stats summarize(std::vector<double> values);

// Records the process's CPU mask; call once from main before any thread is pinned. A
// CPU of the mask (cpu >= 0) is the one the pinned ends share; otherwise the usable CPU
// with the fewest device interrupts. False when cpu is not in the mask.
bool init_affinity(int cpu = -1);
// The CPU that every pinned end shares.
[[nodiscard]] int shared_cpu() noexcept;
// CPUs this process may run on.
[[nodiscard]] int usable_cpus() noexcept;
// Restricts a process (0: the calling thread) to the placement: pinned to shared_cpu(),
// free to the process's original mask.
void place(placement where, pid_t who = 0);

// Pins the calling thread for its own lifetime (nothing for placement::free), restoring
// the thread's previous mask afterwards.
class pin_scope {
public:
  explicit pin_scope(placement where);
  ~pin_scope();
  pin_scope(const pin_scope&) = delete;
  pin_scope& operator=(const pin_scope&) = delete;

private:
  bool active_ = false;
  cpu_set_t saved_{};
};

// Runs peer on a second thread and main on this one, both placed as asked, and returns
// main's result. The peer is always joined; an exception of either is rethrown after the
// join (main's first). main must make the peer's loop end (by closing its end) also when
// it throws.
double run_two(placement where, const std::function<void()>& peer,
               const std::function<double()>& main);

// Runs an action when the scope ends, also by an exception: the way a measuring side
// closes its end so that its peer's loop stops.
template <typename Action>
class scope_exit {
public:
  explicit scope_exit(Action action) : action_(std::move(action)) {}
  ~scope_exit() { action_(); }
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;

private:
  Action action_;
};

// Keeps a computed value alive, so that the compiler cannot drop the work behind it.
void keep(std::uint64_t value) noexcept;

// Drops the CR that ends a CR LF line read with std::getline.
void drop_cr(std::string& line) noexcept;

// True once the deadline has passed; reads the clock only every `every` calls, so that
// the check costs the same negligible amount in every variant.
class deadline {
public:
  deadline(std::chrono::milliseconds time, unsigned every)
      : end_(clock_type::now() + time), every_(every) {}
  [[nodiscard]] bool passed() noexcept {
    if (++calls_ < every_) {
      return false;
    }
    calls_ = 0;
    return clock_type::now() >= end_;
  }

private:
  clock_type::time_point end_;
  unsigned every_;
  unsigned calls_ = 0;
};

[[nodiscard]] inline double seconds_since(clock_type::time_point start) noexcept {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One line of the table.
struct row {
  std::string figure;
  std::string mode;  // "pinned", "free" or "" where placement does not apply
  std::string unit;
  double scale = 1;  // values are divided by it for display
  std::optional<stats> library, raw, asio, poco;
  std::optional<stats> ratio;  // library / raw, paired by repetition
  std::optional<double> asio_ratio, poco_ratio;  // medians over raw
  std::string goal;
  // The goal as a bound on the ratio, where it is one (drawn as a line in the plot).
  std::optional<double> goal_ratio;
  bool goal_at_most = false;  // the ratio must stay at or below goal_ratio
  std::optional<bool> met;
  std::string note;
};

struct options {
  bool smoke = false;
  int repetitions = 15;
  double time_factor = 1;  // scales every run's time budget
  std::vector<std::string> filters;  // run only figures whose name contains one of them
  [[nodiscard]] bool wants(std::string_view figure) const;
  [[nodiscard]] budget scaled(std::int64_t count, std::chrono::milliseconds time) const;
  // The usual budget of a figure: count units in 100 ms (scaled), or smoke_count units in
  // 100 ms for a smoke run.
  [[nodiscard]] budget pick(std::int64_t count, std::int64_t smoke_count) const;
};

// A row from measured values (any of them may be absent). For a figure whose unit is a
// cost (lower is better), the ratio is raw / library, so that above 1 is always better.
row make_row(std::string figure, std::string mode, std::string unit, double scale,
             const std::vector<double>* library, const std::vector<double>* raw,
             const std::vector<double>* asio = nullptr, const std::vector<double>* poco = nullptr,
             bool cost = false);

// Runs every variant options.repetitions times (once for a smoke run), interleaved: the
// order of the variants turns round from one repetition to the next, so that a slow phase
// of the machine does not fall on one variant. One vector of results per variant.
std::vector<std::vector<double>> repeat(const options& opts, placement where,
                                        const std::vector<variant>& variants,
                                        const budget& run_budget);

// repeat(), then the row of its results (one variant per column).
row measure(const options& opts, std::string figure, placement where, std::string unit,
            double scale, const std::vector<variant>& variants, const budget& run_budget);

// The table: collected rows, printed as Markdown.
class table {
public:
  void add(row r);
  [[nodiscard]] const std::vector<row>& rows() const noexcept { return rows_; }
  void print(std::ostream& out) const;
  // The rows as JSON (values in the displayed units), after the run's facts in
  // `measured`: one object {"measured": {...}, "rows": [...]}, read by bench/summarize.
  void write_json(std::ostream& out,
                  const std::vector<std::pair<std::string, std::string>>& measured) const;
  // Drops the verdicts (a smoke run's figures are not judged).
  void clear_verdicts();

private:
  std::vector<row> rows_;
};

// Goal checks on a finished row.
void goal_ratio_at_least(row& r, double minimum);
void goal_value_at_most(row& r, double maximum);  // on the library's median, displayed units

// A ratio figure's rows, one for placement::pinned and then one for placement::free:
// measure() in each, the goal that the ratio is at least minimum, and the row added to
// results.
void ratio_rows(const options& opts, table& results, const std::string& figure,
                const std::string& unit, double scale, const std::vector<variant>& variants,
                const budget& run_budget, double minimum);

// One reference of a figure measured against several in the same run: the variant, the
// figure's name against it and its goal (none: reported).
struct reference {
  variant against;
  std::string figure;
  std::optional<double> minimum;
};

// A subject measured against each reference in one run: the subject and every reference
// interleaved, repetition after repetition; for placement::pinned and then placement::free,
// one row per reference, its ratio the subject over that reference paired by repetition.
void ratio_rows_against(const options& opts, table& results, const std::string& unit,
                        double scale, const variant& subject,
                        const std::vector<reference>& references, const budget& run_budget);

// Progress lines on standard error, so standard output holds the table only.
void progress(std::string_view text);

// Reads lines with std::getline from any iostream until the budget ends or the stream
// does; the count of lines read. The library's and the peers' iostream figures share it.
std::int64_t getline_lines(std::istream& stream, const std::function<void()>& start,
                           const budget& b);

}  // namespace bench
