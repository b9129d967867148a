// echoserve figures: the real program against raw-echoserve (plain POSIX, one thread per
// connection, the same reads and the same output). Clients are linefeeder-style: a
// library connection and output_string per string. Each run starts a fresh server with
// its standard output on a pipe; the count of its lines ("New connection acknowledged",
// "I received: ", "Connection closed") paces the connects, so that the listen queue of 5
// never overflows, and tells when every string has been served.
#include "connections.h"
#include "figures.h"

#include "sockets/sockets.h"
#include "sockets/stream_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// What a line of the server's output says, by its first character.
enum class said { waiting, acknowledged, received, closed, count_ };

// A server program running on a port of its own, its output counted as it comes.
class server_process {
public:
  server_process(const std::string& path, placement where) {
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
    bool at_line_start = true;
    for (;;) {
      const ssize_t got = ::read(output_, area.data(), area.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      std::array<std::int64_t, static_cast<std::size_t>(said::count_)> seen{};
      const char* next = area.data();
      const char* const stop = next + got;
      while (next < stop) {
        if (at_line_start) {
          switch (*next) {
            case 'W':
              ++seen[static_cast<std::size_t>(said::waiting)];
              break;
            case 'N':
              ++seen[static_cast<std::size_t>(said::acknowledged)];
              break;
            case 'I':
              ++seen[static_cast<std::size_t>(said::received)];
              break;
            case 'C':
              ++seen[static_cast<std::size_t>(said::closed)];
              break;
            default:
              break;
          }
        }
        const auto rest = static_cast<std::size_t>(stop - next);
        const auto* lf = static_cast<const char*>(std::memchr(next, '\n', rest));
        at_line_start = lf != nullptr;
        next = lf != nullptr ? lf + 1 : stop;
      }
      const std::scoped_lock hold(mutex_);
      for (std::size_t i = 0; i < seen.size(); ++i) {
        counts_[i] += seen[i];
      }
      changed_.notify_all();
    }
    const std::scoped_lock hold(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::int64_t, static_cast<std::size_t>(said::count_)> counts_{};
  bool ended_ = false;
};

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
  // Let the threads reach their first receive: wait until the figure stops moving.
  long after = server.resident_kib();
  for (int settle = 0; settle < 50; ++settle) {
    std::this_thread::sleep_for(100ms);
    const long now = server.resident_kib();
    if (now == after) {
      break;
    }
    after = now;
  }
  capacity_result result;
  // Held: open at the server, and none of them closed.
  result.held = static_cast<double>(std::min(server.open_descriptors() - descriptors_before,
                                             n - server.count(said::closed)));
  result.kib_per_connection = static_cast<double>(after - before) / static_cast<double>(n);
  close_all(sockets);
  server.wait_for(said::closed, n, 30s);
  return result;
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
    for (const int clients : opts.smoke ? std::vector<int>{1, 4} : std::vector<int>{1, 16, 256}) {
      for (const placement where : {placement::pinned, placement::free}) {
        const auto run = [clients](const std::string& path) {
          return [path, clients](placement w, const budget& limit) {
            return strings_per_second(path, w, clients, limit);
          };
        };
        row r = measure(server_opts,
                        "echoserve: strings/s, " + std::to_string(clients) +
                            (clients == 1 ? " client" : " clients"),
                        where, "k strings/s", 1e3,
                        {{role::library, "echoserve", run(library)},
                         {role::raw, "raw-echoserve", run(raw)}},
                        b);
        goal_ratio_at_least(r, 0.95);
        results.add(std::move(r));
      }
    }
  }

  if (opts.wants("echoserve") || opts.wants("capacity")) {
    const std::int64_t n = opts.smoke ? 50 : 10'000;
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
    results.add(std::move(rss));
  }
#endif
}

}  // namespace bench
