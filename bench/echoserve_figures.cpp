// echoserve figures: the real program against raw-echoserve (plain POSIX, one thread per
// connection, the same reads and the same output). Clients are linefeeder-style: a
// library connection and output_string per string. Each run starts a fresh server with
// its standard output on a pipe; the count of its lines ("New connection acknowledged",
// "I received: ", "Connection closed") paces the connects, so that the listen queue of 5
// never overflows, and tells when every string has been served. For the latency figure
// each string carries its client's number and its send time, and the line that prints it
// is matched as it arrives on the pipe: that is when the client sees it printed.
#include "connections.h"
#include "figures.h"

#include "sockets/sockets.h"
#include "sockets/stream_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// What a line of the server's output says, by its first character.
enum class said { waiting, acknowledged, received, closed, count_ };

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_type::now().time_since_epoch())
      .count();
}

// Send-to-printed latencies of strings that carry their client's number and send time,
// and for each client a count of its strings printed so far, which it can wait on.
class latency_probe {
public:
  static constexpr std::size_t characters = 32;  // a typed line, as in the rate figure

  explicit latency_probe(std::size_t clients) : printed_(clients) {}

  // The string client sends now: "c<number> t<send time in ns>", filled up to 32.
  static std::string payload(std::size_t client) {
    char text[characters + 1];
    std::snprintf(text, sizeof text, "c%06zu t%020lld", client,
                  static_cast<long long>(now_ns()));
    std::string s(text);
    s.resize(characters, 's');
    return s;
  }

  // Takes a printed line's text (after "I received: ") seen at time seen_ns; false when it
  // is not a probe's string. Called by the output reader only.
  bool take(std::string_view text, std::int64_t seen_ns) {
    std::size_t client = 0;
    long long sent = 0;
    if (text.size() < 30 || text[0] != 'c' || text[7] != ' ' || text[8] != 't' ||
        std::from_chars(text.data() + 1, text.data() + 7, client).ec != std::errc{} ||
        std::from_chars(text.data() + 9, text.data() + 29, sent).ec != std::errc{} ||
        client >= printed_.size()) {
      return false;
    }
    latencies_ns_.push_back(seen_ns - sent);
    std::atomic<std::uint32_t>& count = printed_[client];
    count.fetch_add(1, std::memory_order_release);
    wake(count);
    return true;
  }

  // Waits until client's printed count exceeds seen, at most until the deadline; false
  // after it or once the output has ended.
  bool wait_printed(std::size_t client, std::uint32_t seen, clock_type::time_point until) {
    std::atomic<std::uint32_t>& count = printed_[client];
    for (;;) {
      const std::uint32_t now = count.load(std::memory_order_acquire);
      if (now != seen) {
        return true;
      }
      if (ended_.load(std::memory_order_acquire) || clock_type::now() >= until) {
        return false;
      }
      timespec pause{0, 100'000'000};  // bounded, so that a deadline is seen
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count), FUTEX_WAIT_PRIVATE, now,
                &pause, nullptr, 0);
    }
  }

  // A new server's output begins.
  void begin() { ended_.store(false, std::memory_order_release); }

  // The output has ended: no waiting client stays asleep.
  void end() {
    ended_.store(true, std::memory_order_release);
    for (std::atomic<std::uint32_t>& count : printed_) {
      wake(count);
    }
  }

  // Read once the output reader has ended or the run is over (under the server's lock).
  [[nodiscard]] const std::vector<std::int64_t>& latencies_ns() const noexcept {
    return latencies_ns_;
  }

private:
  static void wake(std::atomic<std::uint32_t>& count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count), FUTEX_WAKE_PRIVATE, 1,
              nullptr, nullptr, 0);
  }

  std::vector<std::atomic<std::uint32_t>> printed_;
  std::vector<std::int64_t> latencies_ns_;
  std::atomic<bool> ended_{false};
};

// A server program running on a port of its own, its output counted as it comes.
class server_process {
public:
  server_process(const std::string& path, placement where, latency_probe* probe = nullptr)
      : probe_(probe) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start(path, where)) {
        return;
      }
      stop();
    }
    throw std::runtime_error("cannot start " + path);
  }
  ~server_process() { stop(); }
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }

  [[nodiscard]] std::int64_t count(said what) {
    const std::scoped_lock hold(mutex_);
    return counts_[static_cast<std::size_t>(what)];
  }

  // Waits until the server has said what n times; false after timeout or once its output
  // has ended.
  bool wait_for(said what, std::int64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] {
      return counts_[static_cast<std::size_t>(what)] >= n || ended_;
    }) && counts_[static_cast<std::size_t>(what)] >= n;
  }

  // The latencies the probe has taken so far.
  [[nodiscard]] std::vector<std::int64_t> latencies_ns() {
    const std::scoped_lock hold(mutex_);
    return probe_ != nullptr ? probe_->latencies_ns() : std::vector<std::int64_t>{};
  }

  // Descriptors the process holds open.
  [[nodiscard]] std::int64_t open_descriptors() const {
    std::int64_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      ++n;
    }
    return n;
  }

  // Resident memory of the process in KiB (VmRSS).
  [[nodiscard]] long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stol(line.substr(6));
      }
    }
    return -1;
  }

private:
  // A port that is free now: bound once with port 0, read, closed.
  static int free_port() {
    raw_fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
  }

  bool start(const std::string& path, placement where) {
    port_ = free_port();
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string port_text = std::to_string(port_);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The usual default soft limit, so that the server shows that it raises its own.
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child: only async-signal-safe calls until exec.
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      ::setrlimit(RLIMIT_NOFILE, &files);
      place(where);
      char* const args[] = {const_cast<char*>(path.c_str()), const_cast<char*>(port_text.c_str()),
                            nullptr};
      ::execv(path.c_str(), args);
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    if (pid_ < 0) {
      ::close(pipe_ends[0]);
      throw std::runtime_error("fork failed");
    }
    output_ = pipe_ends[0];
    ended_ = false;
    if (probe_ != nullptr) {
      probe_->begin();
    }
    counts_ = {};
    reader_ = std::thread([this, where] { read_output(where); });
    return wait_for(said::waiting, 1, 10s);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (output_ >= 0) {
      ::close(output_);
      output_ = -1;
    }
  }

  void read_output(placement where) {
    const pin_scope pin(where);
    std::vector<char> area(64 * 1024);
    std::string partial;  // the start of a line that the last read cut off
    for (;;) {
      const ssize_t got = ::read(output_, area.data(), area.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      const std::int64_t seen_ns = probe_ != nullptr ? now_ns() : 0;
      std::array<std::int64_t, static_cast<std::size_t>(said::count_)> seen{};
      const std::scoped_lock hold(mutex_);
      const auto take_line = [&](std::string_view line) {
        switch (line.empty() ? '\0' : line[0]) {
          case 'W':
            ++seen[static_cast<std::size_t>(said::waiting)];
            break;
          case 'N':
            ++seen[static_cast<std::size_t>(said::acknowledged)];
            break;
          case 'I':
            ++seen[static_cast<std::size_t>(said::received)];
            if (probe_ != nullptr) {
              constexpr std::string_view prefix = "I received: ";
              if (line.starts_with(prefix)) {
                probe_->take(line.substr(prefix.size()), seen_ns);
              }
            }
            break;
          case 'C':
            ++seen[static_cast<std::size_t>(said::closed)];
            break;
          default:
            break;
        }
      };
      const char* next = area.data();
      const char* const stop = next + got;
      while (next < stop) {
        const auto rest = static_cast<std::size_t>(stop - next);
        const auto* lf = static_cast<const char*>(std::memchr(next, '\n', rest));
        if (lf == nullptr) {
          partial.append(next, rest);
          break;
        }
        const std::string_view piece(next, static_cast<std::size_t>(lf - next));
        if (partial.empty()) {
          take_line(piece);
        } else {
          partial.append(piece);
          take_line(partial);
          partial.clear();
        }
        next = lf + 1;
      }
      for (std::size_t i = 0; i < seen.size(); ++i) {
        counts_[i] += seen[i];
      }
      changed_.notify_all();
    }
    const std::scoped_lock hold(mutex_);
    ended_ = true;
    if (probe_ != nullptr) {
      probe_->end();
    }
    changed_.notify_all();
  }

  latency_probe* probe_ = nullptr;
  int port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::int64_t, static_cast<std::size_t>(said::count_)> counts_{};
  bool ended_ = false;
};

// The server's resident memory once it stops moving (sampled every 100 ms, at most 5 s).
long settled_resident_kib(server_process& server) {
  long after = server.resident_kib();
  for (int settle = 0; settle < 50; ++settle) {
    std::this_thread::sleep_for(100ms);
    const long now = server.resident_kib();
    if (now == after) {
      break;
    }
    after = now;
  }
  return after;
}

// Connects clients.size() library clients, at most four ahead of the server's accepts.
void connect_paced(server_process& server, std::vector<sockets::socket_fd>& clients) {
  constexpr std::int64_t ahead = 4;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i);
    if (n >= ahead && !server.wait_for(said::acknowledged, n - ahead + 1, 10s)) {
      throw std::runtime_error("the server stopped accepting after " + std::to_string(n) +
                               " connections");
    }
    clients[i].socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    clients[i].connect("127.0.0.1", server.port());
  }
}

void close_all(std::vector<sockets::socket_fd>& clients) {
  for (sockets::socket_fd& client : clients) {
    client.shutdown(sockets::shutdown_type::both);
  }
}

constexpr std::size_t string_characters = 32;  // a typed line

// Aggregate strings per second served to `clients` concurrent clients.
double strings_per_second(const std::string& path, placement where, int clients,
                          const budget& b) {
  server_process server(path, where);
  const pin_scope pin(where);
  std::vector<sockets::socket_fd> sockets(static_cast<std::size_t>(clients));
  const scope_exit closing([&] { close_all(sockets); });
  connect_paced(server, sockets);

  const std::int64_t per_client = std::max<std::int64_t>(1, b.count / clients);
  std::latch go(1);
  std::atomic<std::int64_t> sent{0};
  std::vector<std::thread> threads;
  for (sockets::socket_fd& socket : sockets) {
    threads.emplace_back([&, where] {
      const pin_scope client_pin(where);
      sockets::stream_io::socket_stream_type stream;
      sockets::stream_io::initialize(stream, socket);
      const std::string text(string_characters, 's');
      deadline end(b.time, 16);
      std::int64_t n = 0;
      go.wait();
      try {
        while (n < per_client && !end.passed()) {
          sockets::stream_io::output_string(stream, text);
          ++n;
        }
      } catch (const sockets::error&) {
        // the server has gone; the count below shows it
      }
      sent += n;
    });
  }
  go.count_down();
  const auto start = clock_type::now();
  for (std::thread& thread : threads) {
    thread.join();
  }
  const bool served = server.wait_for(said::received, sent.load(), 60s);
  const double seconds = seconds_since(start);
  close_all(sockets);
  server.wait_for(said::closed, clients, 10s);
  if (!served) {
    throw std::runtime_error("the server printed " + std::to_string(server.count(said::received)) +
                             " of " + std::to_string(sent.load()) + " strings");
  }
  return static_cast<double>(sent.load()) / seconds;
}

// The 99th percentile, in microseconds, of the time from send to printed line of strings
// sent by `clients` concurrent clients, each waiting for its string to be printed before it
// sends the next (one string in flight per client).
double p99_latency_us(const std::string& path, placement where, int clients, const budget& b) {
  latency_probe probe(static_cast<std::size_t>(clients));
  server_process server(path, where, &probe);
  const pin_scope pin(where);
  std::vector<sockets::socket_fd> sockets(static_cast<std::size_t>(clients));
  const scope_exit closing([&] { close_all(sockets); });
  connect_paced(server, sockets);

  const std::int64_t per_client = std::max<std::int64_t>(1, b.count / clients);
  std::latch go(1);
  std::atomic<bool> lost{false};
  std::vector<std::thread> threads;
  for (std::size_t id = 0; id < sockets.size(); ++id) {
    threads.emplace_back([&, id, where] {
      const pin_scope client_pin(where);
      sockets::stream_io::socket_stream_type stream;
      sockets::stream_io::initialize(stream, sockets[id]);
      go.wait();
      const auto until = clock_type::now() + b.time;
      // A string still unprinted this long after the end of the run counts as lost.
      const auto last_chance = until + 10s;
      try {
        for (std::uint32_t n = 0; std::int64_t{n} < per_client && clock_type::now() < until;
             ++n) {
          sockets::stream_io::output_string(stream, latency_probe::payload(id));
          if (!probe.wait_printed(id, n, last_chance)) {
            lost = true;
            return;
          }
        }
      } catch (const sockets::error&) {
        lost = true;  // the server has gone
      }
    });
  }
  go.count_down();
  for (std::thread& thread : threads) {
    thread.join();
  }
  close_all(sockets);
  server.wait_for(said::closed, clients, 10s);
  std::vector<std::int64_t> latencies = server.latencies_ns();
  if (lost.load() || latencies.empty()) {
    throw std::runtime_error("a string was not printed within 10 s of the end of the run");
  }
  const std::size_t at = (latencies.size() * 99) / 100;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at),
                   latencies.end());
  return static_cast<double>(latencies[at]) / 1e3;
}

struct capacity_result {
  double held = 0;
  double kib_per_connection = 0;
};

// Holds n idle connections; how many the server holds open once all are connected, and
// its resident memory per connection.
capacity_result hold_idle(const std::string& path, std::int64_t n) {
  server_process server(path, placement::free);
  const long before = server.resident_kib();
  const std::int64_t descriptors_before = server.open_descriptors();
  std::vector<sockets::socket_fd> sockets(static_cast<std::size_t>(n));
  const scope_exit closing([&] { close_all(sockets); });
  connect_paced(server, sockets);
  // Every connection accepted and handed to its thread (the next "Waiting" line follows).
  if (!server.wait_for(said::waiting, n + 1, 60s)) {
    throw std::runtime_error("the server did not take every connection");
  }
  // Let the threads reach their first receive.
  const long after = settled_resident_kib(server);
  capacity_result result;
  // Held: open at the server, and none of them closed.
  result.held = static_cast<double>(std::min(server.open_descriptors() - descriptors_before,
                                             n - server.count(said::closed)));
  result.kib_per_connection = static_cast<double>(after - before) / static_cast<double>(n);
  close_all(sockets);
  server.wait_for(said::closed, n, 30s);
  return result;
}

// Holds n connections that each announced a string of 1 MiB (the default limit) and sent
// its first 9 characters; the server's resident memory per connection once it settles.
double hold_announced(const std::string& path, std::int64_t n) {
  server_process server(path, placement::free);
  const long before = server.resident_kib();
  std::vector<sockets::socket_fd> sockets(static_cast<std::size_t>(n));
  const scope_exit closing([&] { close_all(sockets); });
  connect_paced(server, sockets);
  // Bounds 1 .. 1048576, least significant byte first, then 9 characters.
  static constexpr char start[] = "\x01\x00\x00\x00\x00\x00\x10\x00ninechars";
  for (sockets::socket_fd& socket : sockets) {
    if (!send_all(socket.get_fd(), start, sizeof start - 1)) {
      throw std::runtime_error("the server closed a connection that announced a string");
    }
  }
  if (!server.wait_for(said::waiting, n + 1, 60s)) {
    throw std::runtime_error("the server did not take every connection");
  }
  const long after = settled_resident_kib(server);
  if (server.count(said::closed) != 0 || server.count(said::received) != 0) {
    throw std::runtime_error("the server ended or printed a string cut short");
  }
  close_all(sockets);
  server.wait_for(said::closed, n, 30s);
  return static_cast<double>(after - before) / static_cast<double>(n);
}

// Makes room for n connections and then some in this process's descriptor limit (and so
// in the hard limit that the servers inherit and raise their soft limit to). An empty
// answer when there is room; else why not.
std::string room_for_descriptors(std::int64_t n) {
  const auto wanted = static_cast<rlim_t>(n + 256);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "getrlimit failed";
  }
  if (limit.rlim_cur >= wanted) {
    return "";
  }
  const rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return "the descriptor limit is " + std::to_string(limit.rlim_cur) + " (hard " +
           std::to_string(limit.rlim_max) + ") and cannot be raised to " +
           std::to_string(wanted) + " (errno is " + std::to_string(errno) + ")";
  }
  return "";
}

// The idle-connection figures: connections held, resident memory per connection.
void idle_capacity(const options& opts, table& results, const std::string& library,
                   const std::string& raw, std::int64_t n) {
  progress("echoserve capacity: " + std::to_string(n) + " idle connections");
  std::vector<double> held[2];
  std::vector<double> memory[2];
  const int repetitions = opts.smoke ? 1 : std::min(opts.repetitions, 3);
  for (int rep = 0; rep < repetitions; ++rep) {
    for (int k = 0; k < 2; ++k) {
      const int which = (k + rep) % 2;
      const capacity_result c = hold_idle(which == 0 ? library : raw, n);
      held[which].push_back(c.held);
      memory[which].push_back(c.kib_per_connection);
    }
  }
  row count = make_row("echoserve capacity: idle connections held", "free", "connections", 1,
                       &held[0], &held[1]);
  count.goal = ">= " + std::to_string(n);
  count.met = count.library && count.library->min >= static_cast<double>(n);
  results.add(std::move(count));
  row rss = make_row("echoserve capacity: resident memory per idle connection", "free",
                     "KiB/conn", 1, &memory[0], &memory[1], nullptr, nullptr, true);
  goal_value_at_most(rss, 16);
  // And no more than raw's by a twentieth: the ratio shown is raw over the library's.
  rss.goal += " and <= 1.05x raw";
  if (rss.met && rss.raw) {
    rss.met = *rss.met && rss.library->median <= 1.05 * rss.raw->median;
  }
  results.add(std::move(rss));
}

}  // namespace

void echoserve_figures(const options& opts, table& results) {
#ifndef SOCKETS_BENCH_ECHOSERVE
  if (opts.wants("echoserve") || opts.wants("capacity")) {
    progress("echoserve figures skipped: the programs are not built");
  }
  return;
#else
  const std::string library = SOCKETS_BENCH_ECHOSERVE;
  const std::string raw = SOCKETS_BENCH_RAW_ECHOSERVE;

  if (opts.wants("echoserve")) {
    // Each run starts a server and connects its clients: fewer, longer repetitions.
    options server_opts = opts;
    server_opts.repetitions = std::min(opts.repetitions, 9);
    const budget b = opts.smoke ? budget{200, 100ms} : opts.scaled(200'000, 400ms);
    const std::vector<int> client_counts =
        opts.smoke ? std::vector<int>{1, 4} : std::vector<int>{1, 16, 256, 1024};
    for (const int clients : client_counts) {
      const auto run = [clients](const std::string& path) {
        return [path, clients](placement w, const budget& limit) {
          return strings_per_second(path, w, clients, limit);
        };
      };
      ratio_rows(server_opts, results,
                 "echoserve: strings/s, " + std::to_string(clients) +
                     (clients == 1 ? " client" : " clients"),
                 "k strings/s", 1e3,
                 {{role::library, "echoserve", run(library)},
                  {role::raw, "raw-echoserve", run(raw)}},
                 b, 0.95);
    }
    for (const int clients : client_counts) {
      for (const placement where : {placement::pinned, placement::free}) {
        const auto run = [clients](const std::string& path) {
          return [path, clients](placement w, const budget& limit) {
            return p99_latency_us(path, w, clients, limit);
          };
        };
        const std::string figure = "echoserve: p99 send to printed line, " +
                                   std::to_string(clients) +
                                   (clients == 1 ? " client" : " clients") + ", one in flight";
        progress(figure + " (" + std::string(image(where)) + ")");
        const std::vector<std::vector<double>> values =
            repeat(server_opts, where,
                   {{role::library, "echoserve", run(library)},
                    {role::raw, "raw-echoserve", run(raw)}},
                   b);
        // Latency is a cost, but the goal reads as a multiple of raw: library / raw.
        row r = make_row(figure, std::string(image(where)), "us", 1, &values[0], &values[1]);
        r.goal = "<= 1.10x raw";
        r.goal_ratio = 1.10;
        r.goal_at_most = true;
        r.met = r.ratio && r.ratio->median <= 1.10;
        results.add(std::move(r));
      }
    }
  }

  if (opts.wants("echoserve") || opts.wants("capacity")) {
    const std::int64_t n = opts.smoke ? 50 : 10'000;
    if (const std::string no_room = room_for_descriptors(n); !no_room.empty()) {
      progress("echoserve capacity skipped: " + no_room);
      row skipped;
      skipped.figure = "echoserve capacity: " + std::to_string(n) + " idle connections";
      skipped.mode = "free";
      skipped.goal = "skipped: " + no_room;
      results.add(std::move(skipped));
    } else {
      idle_capacity(opts, results, library, raw, n);
    }
    const std::int64_t announcing = opts.smoke ? 20 : 1'000;
    progress("echoserve memory: " + std::to_string(announcing) +
             " connections inside a string of 1 MiB");
    std::vector<double> memory[2];
    const int repetitions = opts.smoke ? 1 : std::min(opts.repetitions, 3);
    for (int rep = 0; rep < repetitions; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const int which = (k + rep) % 2;
        memory[which].push_back(hold_announced(which == 0 ? library : raw, announcing));
      }
    }
    row rss = make_row("echoserve capacity: resident memory per connection that announced 1 MiB "
                       "and sent 9 bytes",
                       "free", "KiB/conn", 1, &memory[0], &memory[1], nullptr, nullptr, true);
    goal_value_at_most(rss, 16);
    results.add(std::move(rss));
  }
#endif
}

}  // namespace bench
