// Resolver figures, measured with Google Benchmark: address_of of a dotted text beside
// inet_addr, info_of("localhost") from 1 and 8 threads beside gethostbyname_r under a
// first-come first-served ticket lock (the order naming_lock keeps) and, for reference,
// under one std::mutex (which lets a running thread take it again at once), and the
// family-neutral resolve("localhost") from 1, 8 and 16 threads beside getaddrinfo, and
// resolve("localhost", deadline), the lookup in the background, beside resolve. Library and
// raw repetitions are registered in turn, so they run interleaved; a reporter of our own
// collects the results for the table.
#include "figures.h"

#include "sockets/addresses.h"
#include "sockets/naming.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>

namespace bench {
namespace {

// Collects each run's rate (items_per_second) or, without one, its time per iteration,
// under the registered name up to its '#'.
class collector : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) {
        continue;
      }
      const std::string& name = run.run_name.function_name;
      const std::string key = name.substr(0, name.find('#'));
      if (run.error_occurred) {
        errors.push_back(key + ": " + run.error_message);
        continue;
      }
      const auto rate = run.counters.find("items_per_second");
      values[key].push_back(rate != run.counters.end() ? rate->second.value
                                                       : run.GetAdjustedRealTime());
    }
  }
  std::map<std::string, std::vector<double>> values;
  std::vector<std::string> errors;
};

std::mutex raw_resolver_lock;

// The textbook ticket lock: each caller draws a number and spins until it is served, so
// callers are admitted strictly in their order of arrival. It pauses, then yields, so that
// a holder sharing the spinner's processor still runs; it never sleeps.
class ticket_lock {
public:
  void lock() noexcept {
    const std::uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    for (unsigned round = 0; serving_.load(std::memory_order_acquire) != ticket; ++round) {
      if (round < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        ::sched_yield();
      }
    }
  }
  void unlock() noexcept {
    serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

private:
  alignas(64) std::atomic<std::uint32_t> next_{0};
  alignas(64) std::atomic<std::uint32_t> serving_{0};
};

ticket_lock raw_ticket_lock;

void address_of_library(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sockets::naming::address_of("127.0.0.1"));
  }
}

void address_of_raw(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(::inet_addr("127.0.0.1"));
  }
}

auto info_of_library(placement where) {
  return [where](benchmark::State& state) {
    const pin_scope pin(where);
    for (auto _ : state) {
      sockets::naming::host_entry entry = sockets::naming::info_of("localhost");
      benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(state.iterations());
  };
}

// The plain ways to make the reentrant call safe to share: one lock around it, the first
// address copied out of the caller's own area.
template <typename Lock>
auto info_of_raw(placement where, Lock& lock) {
  return [where, &lock](benchmark::State& state) {
    const pin_scope pin(where);
    hostent record{};
    char area[8192];
    for (auto _ : state) {
      hostent* result = nullptr;
      int condition = 0;
      lock.lock();
      ::gethostbyname_r("localhost", &record, area, sizeof area, &result, &condition);
      lock.unlock();
      if (result == nullptr || result->h_addr_list[0] == nullptr) {
        state.SkipWithError("localhost did not resolve");
        break;
      }
      in_addr first{};
      std::memcpy(&first, result->h_addr_list[0], sizeof first);
      benchmark::DoNotOptimize(first);
    }
    state.SetItemsProcessed(state.iterations());
  };
}

// The family-neutral resolver: getaddrinfo is reentrant, so it takes no lock, and
// lookups from many threads should add up.
void resolve_library(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<sockets::naming::ip_address> addresses = sockets::naming::resolve("localhost");
    benchmark::DoNotOptimize(addresses);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same lookup by a deadline: made in the background (getaddrinfo_a) and waited for
// in the library's loop, the cost of a lookup that a deadline can end.
void resolve_by_deadline(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<sockets::naming::ip_address> addresses = sockets::naming::resolve(
        "localhost", std::chrono::steady_clock::now() + std::chrono::seconds(10));
    benchmark::DoNotOptimize(addresses);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same work written plainly: getaddrinfo, every address copied out, the list freed.
void resolve_raw(benchmark::State& state) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (auto _ : state) {
    addrinfo* list = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &list) != 0) {
      state.SkipWithError("localhost did not resolve");
      break;
    }
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      sockaddr_storage one{};
      std::memcpy(&one, a->ai_addr, a->ai_addrlen);
      addresses.push_back(one);
    }
    ::freeaddrinfo(list);
    benchmark::DoNotOptimize(addresses);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Function>
void add(const options& opts, const std::string& key, int repetition, int threads,
         Function function) {
  auto* registered =
      benchmark::RegisterBenchmark((key + "#" + std::to_string(repetition)).c_str(), function);
  registered->Threads(threads)->UseRealTime()->Unit(benchmark::kNanosecond);
  if (opts.smoke) {
    registered->Iterations(10);
  } else {
    registered->MinTime(0.1 * opts.time_factor);
  }
}

}  // namespace

void resolver_figures(const options& opts, table& results) {
  if (!opts.wants("resolver")) {
    return;
  }
  progress("resolver (Google Benchmark)");
  static bool initialized = false;
  if (!initialized) {
    int argc = 1;
    char name[] = "sockets-bench";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    initialized = true;
  }

  struct lookup_figure {
    std::string key;
    int threads;
    placement where;
  };
  const std::vector<lookup_figure> lookups = {{"info_of/1/free", 1, placement::free},
                                              {"info_of/8/pinned", 8, placement::pinned},
                                              {"info_of/8/free", 8, placement::free}};
  const int repetitions = opts.smoke ? 1 : opts.repetitions;
  for (int rep = 0; rep < repetitions; ++rep) {
    const bool library_first = rep % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == library_first) {
        add(opts, "address_of/library", rep, 1, address_of_library);
      } else {
        add(opts, "address_of/raw", rep, 1, address_of_raw);
      }
    }
    // Three variants of each lookup figure; the order turns round from one repetition to
    // the next.
    for (const lookup_figure& f : lookups) {
      for (int k = 0; k < 3; ++k) {
        switch ((k + rep) % 3) {
          case 0:
            add(opts, f.key + "/library", rep, f.threads, info_of_library(f.where));
            break;
          case 1:
            add(opts, f.key + "/ticket", rep, f.threads, info_of_raw(f.where, raw_ticket_lock));
            break;
          default:
            add(opts, f.key + "/mutex", rep, f.threads, info_of_raw(f.where, raw_resolver_lock));
            break;
        }
      }
    }
  }
  // The family-neutral resolver (getaddrinfo, no process-wide lock): lookups from 1, 8
  // and 16 threads, free (on one processor nothing could grow), library beside raw.
  const std::vector<int> resolve_threads = {1, 8, 16};
  for (int rep = 0; rep < repetitions; ++rep) {
    for (const int threads : resolve_threads) {
      const std::string key = "resolve/" + std::to_string(threads);
      if (rep % 2 == 0) {
        add(opts, key + "/library", rep, threads, resolve_library);
        add(opts, key + "/raw", rep, threads, resolve_raw);
      } else {
        add(opts, key + "/raw", rep, threads, resolve_raw);
        add(opts, key + "/library", rep, threads, resolve_library);
      }
    }
  }
  // The lookup a deadline can end beside the blocking one it stands for (one thread).
  for (int rep = 0; rep < repetitions; ++rep) {
    if (rep % 2 == 0) {
      add(opts, "resolve_by/library", rep, 1, resolve_by_deadline);
      add(opts, "resolve_by/blocking", rep, 1, resolve_library);
    } else {
      add(opts, "resolve_by/blocking", rep, 1, resolve_library);
      add(opts, "resolve_by/library", rep, 1, resolve_by_deadline);
    }
  }
  collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  for (const std::string& error : reporter.errors) {
    progress("resolver: " + error);
  }
  if (!reporter.errors.empty()) {
    throw std::runtime_error("resolver figures failed");
  }

  const auto of = [&](const std::string& key) -> const std::vector<double>* {
    const auto found = reporter.values.find(key);
    return found == reporter.values.end() ? nullptr : &found->second;
  };
  row address = make_row("resolver: address_of(\"127.0.0.1\") vs inet_addr", "", "ns/call", 1,
                         of("address_of/library"), of("address_of/raw"), nullptr, nullptr, true);
  address.goal = "report (no lock, no lookup)";
  results.add(std::move(address));
  for (const lookup_figure& f : lookups) {
    const std::string threads =
        std::to_string(f.threads) + (f.threads == 1 ? " thread" : " threads");
    row fair = make_row("resolver: info_of(\"localhost\"), " + threads +
                            ", vs gethostbyname_r + ticket lock",
                        std::string(image(f.where)), "k lookups/s", 1e3, of(f.key + "/library"),
                        of(f.key + "/ticket"));
    goal_ratio_at_least(fair, 0.9);
    results.add(std::move(fair));
    row reference = make_row("resolver: info_of(\"localhost\"), " + threads +
                                 ", vs gethostbyname_r + mutex",
                             std::string(image(f.where)), "k lookups/s", 1e3,
                             of(f.key + "/library"), of(f.key + "/mutex"));
    reference.goal = "report (a mutex keeps no order)";
    results.add(std::move(reference));
  }
  for (const int threads : resolve_threads) {
    const std::string key = "resolve/" + std::to_string(threads);
    row neutral = make_row("resolver: resolve(\"localhost\"), " + std::to_string(threads) +
                               (threads == 1 ? " thread" : " threads") + ", vs getaddrinfo",
                           "free", "k lookups/s", 1e3, of(key + "/library"), of(key + "/raw"));
    neutral.goal = "report (no lock: the rate grows with threads)";
    results.add(std::move(neutral));
  }
  row bounded = make_row(
      "resolver: resolve(\"localhost\", deadline), 1 thread, vs resolve(\"localhost\")", "free",
      "k lookups/s", 1e3, of("resolve_by/library"), of("resolve_by/blocking"));
  bounded.goal = "report (the lookup in the background and its wait)";
  results.add(std::move(bounded));
}

}  // namespace bench
