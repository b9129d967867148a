// Load and fault tests: the real echoserve under hundreds of concurrent clients and a
// thousand connections that close, reset, stop halfway or announce impossible strings;
// and many threads resolving names at once (the platform's lookups counted by
// support/platform_calls.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/naming.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

void note_most(std::atomic<int>& most, int now) {
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Clients -------------------------------------------------------------------------

// The padding of string seq of a client: mixed lengths (0 to 60, now and then 700 more)
// of letters that depend on client, string and position, so a string that arrives cut,
// mixed with another or altered does not pass as well-formed.
std::string padding(int client, int seq) {
  auto length = static_cast<std::size_t>((client * 7 + seq * 13) % 61);
  if ((client + seq) % 50 == 0) {
    length += 700;
  }
  std::string pad(length, ' ');
  for (std::size_t k = 0; k < length; ++k) {
    pad[k] = static_cast<char>('a' + (static_cast<std::size_t>(client + seq) + k) % 26);
  }
  return pad;
}

// Unique and self-describing: "c<client>-s<seq>-<padding>", never a line feed.
std::string tagged(int client, int seq) {
  return "c" + std::to_string(client) + "-s" + std::to_string(seq) + "-" + padding(client, seq);
}

// A raw connection to 127.0.0.1:port, or -1. A SYN that a full accept queue drops only
// delays a blocking connect; a refusal (which some settings give instead) is tried again
// a bounded number of times after a short, growing pause.
int connect_with_retry(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error != ECONNREFUSED && error != ETIMEDOUT && error != EAGAIN && error != EINTR) {
      return -1;
    }
    std::this_thread::sleep_for(attempt * 5ms);
  }
  return -1;
}

// Whether the peer ends the connection (end of file or reset) within timeout; bytes it
// sends meanwhile are read and dropped.
bool ended_by_peer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return !(n < 0 && errno == EINTR);
    }
  }
}

// Descriptors that are closed when the set goes, even when a test fails early.
struct descriptor_set {
  explicit descriptor_set(std::size_t n) : fds(n, -1) {}
  ~descriptor_set() {
    for (const int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  descriptor_set(const descriptor_set&) = delete;
  descriptor_set& operator=(const descriptor_set&) = delete;
  void close(std::size_t i) {
    if (fds[i] >= 0) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  std::vector<int> fds;
};

// Raises this process's soft limit on open descriptors to its hard limit (children
// inherit it) and returns the soft limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

using support::open_descriptors;

// ---- The server's console ------------------------------------------------------------

// What the console has shown so far, line by line.
struct console_tally {
  std::size_t waiting = 0;       // "Waiting for new connection"
  std::size_t acknowledged = 0;  // "New connection acknowledged"
  std::size_t closed = 0;        // "Connection closed"
  std::size_t received = 0;      // well-formed strings, each in its client's order
  std::vector<int> next_seq;     // per client: the string expected next
  std::size_t faults = 0;        // lines that are not what the clients sent, in order
  std::vector<std::string> first_faults;

  void fault(std::string what) {
    ++faults;
    if (first_faults.size() < 10) {
      first_faults.push_back(std::move(what));
    }
  }

  [[nodiscard]] std::string fault_report() const {
    std::string text;
    for (const std::string& f : first_faults) {
      text += f.substr(0, 160) + "\n";
    }
    return text;
  }
};

// Reads the console file as echoserve writes it (a file gives no signal when it grows,
// so it is read again every 2 ms) and tallies its lines. Also paces the clients: admit()
// lets a connection start only while fewer than `window` connections wait to be
// acknowledged, so the accept queue of 5 never overflows.
class console_follower {
public:
  console_follower(fs::path path, std::size_t clients) : path_(std::move(path)) {
    tally_.next_seq.assign(clients, 0);
    thread_ = std::thread([this] { follow(); });
  }
  ~console_follower() {
    stop_.store(true);
    thread_.join();
  }
  console_follower(const console_follower&) = delete;
  console_follower& operator=(const console_follower&) = delete;

  bool wait_until(const std::function<bool(const console_tally&)>& condition,
                  std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return condition(tally_); });
  }

  [[nodiscard]] console_tally snapshot() {
    const std::scoped_lock hold(mutex_);
    return tally_;
  }

  // Waits (at most timeout) for room for one more connection and takes it.
  bool admit(std::size_t window, std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    if (!changed_.wait_for(hold, timeout,
                           [&] { return admitted_ < tally_.acknowledged + window; })) {
      return false;
    }
    ++admitted_;
    return true;
  }

  // Gives back the room of a connection that could not be made.
  void withdraw() {
    const std::scoped_lock hold(mutex_);
    --admitted_;
    changed_.notify_all();
  }

private:
  void follow() {
    constexpr auto longest_life = 10min;
    const auto deadline = std::chrono::steady_clock::now() + longest_life;
    int fd = -1;
    std::string partial;
    char chunk[65536];
    while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
      if (fd < 0) {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      }
      const ssize_t n = fd < 0 ? 0 : ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      partial.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      const std::scoped_lock hold(mutex_);
      for (std::size_t end = partial.find('\n'); end != std::string::npos;
           end = partial.find('\n', start)) {
        take_line(std::string_view(partial).substr(start, end - start));
        start = end + 1;
      }
      partial.erase(0, start);
      changed_.notify_all();
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }

  void take_line(std::string_view line) {
    constexpr std::string_view received = "I received: ";
    if (line == "Waiting for new connection") {
      ++tally_.waiting;
    } else if (line == "New connection acknowledged") {
      ++tally_.acknowledged;
    } else if (line == "Connection closed") {
      ++tally_.closed;
    } else if (line.starts_with(received)) {
      take_string(line.substr(received.size()));
    } else {
      tally_.fault("a line echoserve does not write: " + std::string(line));
    }
  }

  void take_string(std::string_view text) {
    int client = -1;
    int seq = -1;
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    bool parsed = text.starts_with("c");
    if (parsed) {
      const auto r = std::from_chars(p + 1, end, client);
      parsed = r.ec == std::errc{} && end - r.ptr >= 2 && r.ptr[0] == '-' && r.ptr[1] == 's';
      p = r.ptr + 2;
    }
    if (parsed) {
      const auto r = std::from_chars(p, end, seq);
      parsed = r.ec == std::errc{} && r.ptr != end && *r.ptr == '-';
      p = r.ptr + 1;
    }
    if (!parsed || client < 0 || static_cast<std::size_t>(client) >= tally_.next_seq.size()) {
      tally_.fault("a string no client sent whole: " + std::string(text));
      return;
    }
    int& next = tally_.next_seq[static_cast<std::size_t>(client)];
    if (seq != next) {
      tally_.fault("client " + std::to_string(client) + ": string " + std::to_string(seq) +
                   " came where " + std::to_string(next) + " was due");
      return;
    }
    if (std::string_view(p, static_cast<std::size_t>(end - p)) != padding(client, seq)) {
      tally_.fault("an altered string: " + std::string(text));
      return;
    }
    ++next;
    ++tally_.received;
  }

  fs::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  console_tally tally_;
  std::size_t admitted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A private directory, removed with everything in it.
class temporary_directory {
public:
  temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "load_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~temporary_directory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  temporary_directory(const temporary_directory&) = delete;
  temporary_directory& operator=(const temporary_directory&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
  fs::path path_;
};

// echoserve with its standard output in a file, so that a hundred thousand lines never
// wait for the test to empty a pipe and the server's own pace is what is tested. The
// shell replaces itself with the program (exec), so the PID is echoserve's. The port is
// one that was free a moment before; when another process takes it first, the start is
// tried again on another.
class echoserve_on_file {
public:
  echoserve_on_file(const fs::path& directory, std::size_t clients) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const fs::path console = directory / ("console" + std::to_string(attempt) + ".txt");
      port_ = support::refused_port();
      program_ = std::make_unique<support::background_program>(
          "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$1\" >\"$2\"",
                                              support::program_path("echoserve"),
                                              std::to_string(port_), console.string()});
      follower_ = std::make_unique<console_follower>(console, clients);
      const bool waiting = follower_->wait_until(
          [](const console_tally& t) { return t.waiting >= 1; }, 10s);
      if (waiting) {
        started_ = true;
        baseline_ = open_descriptors(program_->pid());
        return;
      }
      if (!program_->wait_for_exit(0ms) || program_->err().find("Bind failed") == std::string::npos) {
        return;
      }
    }
  }

  [[nodiscard]] bool started() const noexcept { return started_; }
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] int pid() const noexcept { return program_->pid(); }
  [[nodiscard]] int baseline() const noexcept { return baseline_; }
  [[nodiscard]] console_follower& console() { return *follower_; }
  [[nodiscard]] std::string err() { return program_->err(); }
  [[nodiscard]] bool running() { return !program_->wait_for_exit(0ms); }

  // Waits (bounded) for the descriptor count to come back to what it was at the start.
  bool descriptors_back_to_baseline(int& last_seen) {
    return support::eventually(
        [&] {
          last_seen = open_descriptors(pid());
          return last_seen == baseline_;
        },
        30s);
  }

private:
  int port_ = 0;
  bool started_ = false;
  int baseline_ = -1;
  std::unique_ptr<support::background_program> program_;
  std::unique_ptr<console_follower> follower_;
};

constexpr std::size_t queue_window = 4;  // below echoserve's listen queue of 5

// ---- echoserve under load ------------------------------------------------------------

TEST(echoserve_load, five_hundred_clients_get_every_string_printed_once_whole_and_in_order) {
  constexpr int clients = 500;
  constexpr int strings = 200;
  constexpr int senders = 10;
  if (raise_descriptor_limit() < clients + 100) {
    GTEST_SKIP() << "the descriptor limit is too low for " << clients << " clients";
  }
  temporary_directory directory;
  echoserve_on_file server(directory.path(), clients);
  ASSERT_TRUE(server.started()) << server.err();
  console_follower& console = server.console();

  // Every client connects first, so that all of them are held at once.
  descriptor_set connections(clients);
  for (int c = 0; c < clients; ++c) {
    ASSERT_TRUE(console.admit(queue_window, 20s)) << "echoserve stopped accepting";
    connections.fds[static_cast<std::size_t>(c)] = connect_with_retry(server.port());
    ASSERT_GE(connections.fds[static_cast<std::size_t>(c)], 0) << "client " << c;
  }
  ASSERT_TRUE(console.wait_until(
      [&](const console_tally& t) { return t.acknowledged >= clients; }, 30s));
  const int held = open_descriptors(server.pid()) - server.baseline();
  EXPECT_EQ(held, clients) << "the server does not hold one descriptor per client";

  // Each sender takes every tenth client and sends its strings round by round, so the
  // strings of all clients are in flight together.
  std::atomic<int> send_failures{0};
  {
    std::vector<std::unique_ptr<support::peer_thread>> threads;
    for (int s = 0; s < senders; ++s) {
      threads.push_back(std::make_unique<support::peer_thread>([&, s] {
        for (int seq = 0; seq < strings; ++seq) {
          for (int c = s; c < clients; c += senders) {
            if (!support::send_all(connections.fds[static_cast<std::size_t>(c)],
                                   support::string_bytes(tagged(c, seq)))) {
              ++send_failures;
            }
          }
        }
      }));
    }
  }
  EXPECT_EQ(send_failures.load(), 0);
  for (int c = 0; c < clients; ++c) {
    connections.close(static_cast<std::size_t>(c));
  }

  EXPECT_TRUE(console.wait_until(
      [&](const console_tally& t) {
        return t.closed >= clients || t.faults > 0;
      },
      120s));
  const console_tally tally = console.snapshot();
  EXPECT_EQ(tally.faults, 0U) << tally.fault_report();
  EXPECT_EQ(tally.received, std::size_t{clients} * strings);
  EXPECT_EQ(tally.closed, std::size_t{clients});
  EXPECT_EQ(tally.acknowledged, std::size_t{clients});
  for (int c = 0; c < clients; ++c) {
    EXPECT_EQ(tally.next_seq[static_cast<std::size_t>(c)], strings) << "client " << c;
  }
  int last_count = -1;
  EXPECT_TRUE(server.descriptors_back_to_baseline(last_count))
      << "open descriptors: " << last_count << ", at the start: " << server.baseline();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.err(), "");
  std::cout << "clients held at once: " << held << ", strings checked: " << tally.received
            << ", descriptors at start " << server.baseline() << " and at end " << last_count
            << "\n";
}

// How one of the thousand connections behaves.
enum class manner { orderly, reset_in_a_string, partial_string, far_over_the_limit, silent };
constexpr manner manners[] = {manner::orderly, manner::reset_in_a_string, manner::partial_string,
                              manner::far_over_the_limit, manner::silent};

// The whole strings that each manner sends before its misbehaviour.
int whole_strings(manner m) {
  switch (m) {
    case manner::orderly:
      return 5;
    case manner::silent:
      return 0;
    default:
      return 1;
  }
}

// Whether the server prints "Connection closed" for it: only an orderly end does (a
// reset is a receive error and a string over the limit is refused; both end silently).
bool ends_with_connection_closed(manner m) {
  return m == manner::orderly || m == manner::partial_string || m == manner::silent;
}

TEST(echoserve_load, a_thousand_connections_that_misbehave_leave_it_serving_and_its_descriptors_at_their_baseline) {
  constexpr int connections = 1000;
  constexpr int workers = 8;
  constexpr int rounds = connections / workers;
  // Client numbers: 0..7 the workers' long-lived clients, 8 the client after everything,
  // 100 + i the i-th of the thousand.
  constexpr int last_client = 8;
  constexpr int first_mixed = 100;
  raise_descriptor_limit();
  temporary_directory directory;
  echoserve_on_file server(directory.path(), first_mixed + connections);
  ASSERT_TRUE(server.started()) << server.err();
  console_follower& console = server.console();

  std::atomic<int> connect_failures{0};
  std::atomic<int> send_failures{0};
  // Connections that announced strings over the limit, checked at the end for the
  // server having ended them (all against one deadline, so a fault cannot take long).
  std::mutex refused_mutex;
  std::vector<int> refused;
  const auto open_connection = [&]() {
    if (!console.admit(queue_window, 20s)) {
      ++connect_failures;
      return -1;
    }
    const int fd = connect_with_retry(server.port());
    if (fd < 0) {
      console.withdraw();
      ++connect_failures;
    }
    return fd;
  };
  const auto send = [&](int fd, std::string_view bytes) {
    if (!support::send_all(fd, bytes)) {
      ++send_failures;
    }
  };
  const auto run_connection = [&](int i) {
    const int client = first_mixed + i;
    const manner m = manners[i % std::size(manners)];
    const int fd = open_connection();
    if (fd < 0) {
      return;
    }
    for (int seq = 0; seq < whole_strings(m); ++seq) {
      send(fd, support::string_bytes(tagged(client, seq)));
    }
    switch (m) {
      case manner::orderly:
      case manner::silent:
        ::close(fd);
        break;
      case manner::reset_in_a_string:
        send(fd, support::le32(1) + support::le32(50) + "P" + std::to_string(client) + "-never-printed");
        support::reset_close(fd);
        break;
      case manner::partial_string:
        send(fd, support::le32(1) + support::le32(10) + "Pxy");
        ::close(fd);
        break;
      case manner::far_over_the_limit: {
        // 2147483647 characters, or 4294967296 (a count past the 32-bit range).
        const std::int32_t first = i % 2 == 0 ? 1 : std::numeric_limits<std::int32_t>::min();
        send(fd, support::le32(first) + support::le32(std::numeric_limits<std::int32_t>::max()) + "Pzzzz");
        const std::scoped_lock hold(refused_mutex);
        refused.push_back(fd);
        break;
      }
    }
  };

  {
    std::vector<std::unique_ptr<support::peer_thread>> threads;
    for (int w = 0; w < workers; ++w) {
      threads.push_back(std::make_unique<support::peer_thread>([&, w] {
        // A well-behaved client that stays through the whole run, one string after each
        // of this worker's connections.
        const int steady = open_connection();
        for (int r = 0; r < rounds; ++r) {
          run_connection(w + r * workers);
          if (steady >= 0) {
            send(steady, support::string_bytes(tagged(w, r)));
          }
        }
        if (steady >= 0) {
          ::close(steady);
        }
      }));
    }
  }
  int kept_open = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const int fd : refused) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    kept_open += ended_by_peer(fd, std::max(left, 0ms)) ? 0 : 1;
    ::close(fd);
  }
  EXPECT_EQ(kept_open, 0) << "connections announcing strings over the limit were kept open";

  // After everything, the server still accepts and serves.
  const int last = open_connection();
  ASSERT_GE(last, 0);
  for (int seq = 0; seq < 3; ++seq) {
    send(last, support::string_bytes(tagged(last_client, seq)));
  }
  ::close(last);

  std::size_t expected_closes = workers + 1;
  std::size_t expected_strings = std::size_t{workers} * rounds + 3;
  for (int i = 0; i < connections; ++i) {
    const manner m = manners[i % std::size(manners)];
    expected_closes += ends_with_connection_closed(m) ? 1 : 0;
    expected_strings += static_cast<std::size_t>(whole_strings(m));
  }
  EXPECT_TRUE(console.wait_until(
      [&](const console_tally& t) {
        return (t.closed >= expected_closes && t.received >= expected_strings) || t.faults > 0;
      },
      60s));
  EXPECT_EQ(connect_failures.load(), 0);
  EXPECT_EQ(send_failures.load(), 0);
  const console_tally tally = console.snapshot();
  EXPECT_EQ(tally.faults, 0U) << tally.fault_report();
  EXPECT_EQ(tally.acknowledged, std::size_t{connections} + workers + 1);
  EXPECT_EQ(tally.closed, expected_closes);
  EXPECT_EQ(tally.received, expected_strings);
  for (int w = 0; w < workers; ++w) {
    EXPECT_EQ(tally.next_seq[static_cast<std::size_t>(w)], rounds) << "long-lived client " << w;
  }
  EXPECT_EQ(tally.next_seq[last_client], 3);
  for (int i = 0; i < connections; ++i) {
    EXPECT_EQ(tally.next_seq[static_cast<std::size_t>(first_mixed + i)],
              whole_strings(manners[i % std::size(manners)]))
        << "connection " << i;
  }
  int last_count = -1;
  EXPECT_TRUE(server.descriptors_back_to_baseline(last_count))
      << "open descriptors: " << last_count << ", at the start: " << server.baseline();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.err(), "");
  std::cout << "connections tried: " << connections + workers + 1
            << ", strings checked: " << tally.received << ", descriptors at start "
            << server.baseline() << " and at end " << last_count << "\n";
}

// ---- Names from many threads ---------------------------------------------------------

constexpr int lookup_threads = 16;
constexpr int lookups_each = 1000;

TEST(naming_load, sixteen_threads_of_a_thousand_lookups_never_overlap_on_the_platform) {
  const support::lookup_watch lookups;
  std::atomic<int> wrong_answers{0};
  const sockets::naming::address loopback{127, 0, 0, 1};
  {
    std::vector<std::unique_ptr<support::peer_thread>> threads;
    for (int t = 0; t < lookup_threads; ++t) {
      threads.push_back(std::make_unique<support::peer_thread>([&] {
        for (int i = 0; i < lookups_each; ++i) {
          try {
            const sockets::naming::host_entry entry = sockets::naming::info_of("localhost");
            if (!entry.name() || entry.n_addresses() < 1 || entry.addresses(1) != loopback) {
              ++wrong_answers;
            }
          } catch (const std::exception&) {
            ++wrong_answers;
          }
        }
      }));
    }
  }
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_GE(lookups.made(), lookup_threads * lookups_each) << "the platform lookups were not seen";
  EXPECT_EQ(lookups.most_at_once(), 1) << "platform lookups overlapped";
}

TEST(naming_load, naming_lock_admits_one_holder_at_a_time_under_contention) {
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  long unguarded_count = 0;  // only ever touched under the lock
  {
    std::vector<std::unique_ptr<support::peer_thread>> threads;
    for (int t = 0; t < lookup_threads; ++t) {
      threads.push_back(std::make_unique<support::peer_thread>([&] {
        for (int i = 0; i < lookups_each; ++i) {
          sockets::naming::naming_lock.lock();
          note_most(most, holders.fetch_add(1) + 1);
          ++unguarded_count;
          holders.fetch_sub(1);
          sockets::naming::naming_lock.unlock();
        }
      }));
    }
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(unguarded_count, long{lookup_threads} * lookups_each);
}

}  // namespace
