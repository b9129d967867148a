// sockets-bench: runs the figures and prints one table (Markdown) on standard output.
//
//   sockets-bench [--smoke] [--repetitions N] [--time-factor X] [--cpu N] [--json FILE]
//                 [figure ...]
//
// --smoke runs every figure once with tiny counts (to show that it still works, not to
// measure); --cpu names the CPU that the pinned ends share (else the usable one with the
// fewest device interrupts); --json also writes the rows to FILE as JSON, which
// bench/summarize turns into bench/README.md's opening table and plot; a figure name (or
// part of it: bulk, round trip, deadline, wakeable, floor, unbuffered, stream, lines, line
// lengths, allocations, echoserve, capacity, resolver, connect_to, tls bulk, tls round
// trip, tls handshakes, tls lines) limits the run to those figures.
#include "figures.h"
#include "harness.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <signal.h>
#include <sys/resource.h>

namespace {

// The benchmark holds thousands of connections: every end a descriptor.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

// The 1-minute load average: how busy the (shared) machine was.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string first;
  file >> first;
  return first.empty() ? "?" : first;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

[[noreturn]] void usage(const char* program) {
  std::cerr << "usage: " << program
            << " [--smoke] [--repetitions N] [--time-factor X] [--cpu N] [--json FILE]"
               " [figure ...]\n";
  std::exit(2);
}

template <typename Number, bool Zero = false>
Number parse(const char* program, std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < Number{} ||
      (value == Number{} && !Zero)) {
    usage(program);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  bench::options opts;
  int cpu = -1;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      opts.smoke = true;
    } else if (arg == "--repetitions" && i + 1 < argc) {
      opts.repetitions = parse<int>(argv[0], argv[++i]);
    } else if (arg == "--time-factor" && i + 1 < argc) {
      opts.time_factor = parse<double>(argv[0], argv[++i]);
    } else if (arg == "--cpu" && i + 1 < argc) {
      cpu = parse<int, true>(argv[0], argv[++i]);
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg.starts_with("-")) {
      usage(argv[0]);
    } else {
      opts.filters.emplace_back(arg);
    }
  }

  // A peer that has gone shows as an error of send, in the raw and peer variants too.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  if (!bench::init_affinity(cpu)) {
    std::cerr << argv[0] << ": CPU " << cpu << " is not one this process may run on\n";
    return 2;
  }

  std::cerr << "sockets-bench" << (opts.smoke ? " (smoke run: figures are not judged)" : "")
            << '\n';
  const std::string measured_at = today();
  const std::string load_at_start = load_average();
  bench::table results;
  int failures = 0;
  const auto run = [&](const char* name, void (*group)(const bench::options&, bench::table&)) {
    try {
      group(opts, results);
    } catch (const std::exception& e) {
      std::cerr << name << " figures failed: " << e.what() << '\n';
      ++failures;
    }
  };
  run("transfer", bench::transfer_figures);
  run("unix", bench::local_figures);
  run("line", bench::line_figures);
  run("resolver", bench::resolver_figures);
  run("connect_to", bench::connect_figures);
#ifdef SOCKETS_BENCH_TLS
  run("tls", bench::tls_figures);
#endif
  // Taken before the echoserve figures, whose 10,000 server threads ending at once lift
  // the load average themselves.
  const std::string load_before_servers = load_average();
  run("echoserve", bench::echoserve_figures);

  std::cout << "Measured " << measured_at << " on " << bench::usable_cpus() << " CPUs ("
            << cpu_model() << "), load average " << load_at_start << " at start and "
            << load_before_servers << " before the echoserve figures; pinned runs share CPU " << bench::shared_cpu()
            << "; " << (opts.smoke ? 1 : opts.repetitions)
            << " interleaved repetitions, values median [min, max]; peers: median (ratio to "
               "raw).\n\n";
  if (opts.smoke) {
    results.clear_verdicts();
  }
  results.print(std::cout);
  if (opts.smoke) {
    std::cout << "\n(smoke run: every figure ran once with tiny counts; not judged)\n";
  }
  if (!json_path.empty()) {
    std::string filters;
    for (const std::string& filter : opts.filters) {
      filters += (filters.empty() ? "" : " ") + filter;
    }
    std::ofstream json(json_path);
    results.write_json(
        json, {{"date", measured_at},
               {"cpus", std::to_string(bench::usable_cpus())},
               {"cpu_model", cpu_model()},
               {"load_at_start", load_at_start},
               {"load_before_servers", load_before_servers},
               {"pinned_cpu", std::to_string(bench::shared_cpu())},
               {"repetitions", std::to_string(opts.smoke ? 1 : opts.repetitions)},
               {"smoke", opts.smoke ? "yes" : "no"},
               {"figures", filters}});
    json.close();
    if (json.fail()) {
      std::cerr << argv[0] << ": cannot write " << json_path << '\n';
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
