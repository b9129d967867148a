// connect_to figures: the time to a connection for a name whose first address is dead
// (an IPv6 listener on [::1] whose listen queue is full drops every SYN) and whose second
// listens (127.0.0.1, the same port), with the attempt delay of 250 ms and with 0 (one
// address after another, limit 2 s); and connections per second for a name whose
// addresses all listen, beside connect_to as it was before the race (the same socket, one
// blocking connect for each address in turn). The name is
// in a hosts file of the figures' own: they run in a child process in a private mount
// namespace (root only), which writes its values back through a pipe.
#include "figures.h"

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/thin.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* host_name = "both.bench";
constexpr const char* hosts_text = "::1 both.bench\n127.0.0.1 both.bench\n";
constexpr std::chrono::milliseconds dead_limit = 2s;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback4(int port) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

sockaddr_in6 loopback6(int port) noexcept {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A raw listener on 127.0.0.1 or [::1] (IPv6 only) at port (0: the platform's choice).
int listen_on(bool six, int port, int queue) {
  const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const sockaddr_in a4 = loopback4(port);
  const sockaddr_in6 a6 = loopback6(port);
  const bool bound =
      six ? ::bind(fd, reinterpret_cast<const sockaddr*>(&a6), sizeof a6) == 0
          : ::bind(fd, reinterpret_cast<const sockaddr*>(&a4), sizeof a4) == 0;
  if (!bound || ::listen(fd, queue) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in6 a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin6_port);  // sin_port and sin6_port lie at the same place
}

// A listener on [::1] and one on 127.0.0.1, at one port.
struct listener_pair {
  explicit listener_pair(int queue6) {
    for (int turn = 0; turn < 20 && four < 0; ++turn) {
      if (six >= 0) {
        ::close(six);
      }
      six = listen_on(true, 0, queue6);
      if (six < 0) {
        fail("listen on [::1]");
      }
      port = port_of(six);
      four = listen_on(false, port, 128);
    }
    if (four < 0) {
      fail("no port free on both loopbacks");
    }
  }
  ~listener_pair() {
    for (const int fd : fillers) {
      ::close(fd);
    }
    ::close(six);
    ::close(four);
  }
  listener_pair(const listener_pair&) = delete;
  listener_pair& operator=(const listener_pair&) = delete;

  // Fills the [::1] listener's queue until a connection is left pending (its SYN dropped).
  void fill_six() {
    const sockaddr_in6 a = loopback6(port);
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        continue;
      }
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 1000) == 0) {
        return;
      }
    }
    throw std::runtime_error("the [::1] listen queue could not be filled");
  }

  int six = -1;
  int four = -1;
  int port = 0;
  std::vector<int> fillers;
};

// Takes the connection waiting on listener and resets both ends, so that no TIME_WAIT
// piles up over thousands of connections.
void drop_connection(int listener, int client) {
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  if (accepted >= 0) {
    ::close(accepted);
  }
}

double milliseconds_since(clock_type::time_point start) { return seconds_since(start) * 1e3; }

// What connect_to did before it raced the addresses, with the same calls: resolve, then
// for each address in turn the library's socket of its family and one blocking platform
// connect, until one connects.
int sequential_connect(int port) {
  for (const sockets::naming::ip_address& add : sockets::naming::resolve(host_name)) {
    const bool six = add.family() == sockets::socket_domain::af_inet6;
    sockets::owned_socket sock;
    sock.socket(add.family(), sockets::socket_type::sock_stream);
    const sockaddr_in a4 = loopback4(port);
    const sockaddr_in6 a6 = loopback6(port);
    const int made =
        six ? sockets::thin::connect_endpoint(
                  sock.fd, reinterpret_cast<const sockets::thin::sockaddr*>(&a6), sizeof a6)
            : sockets::thin::connect_endpoint(
                  sock.fd, reinterpret_cast<const sockets::thin::sockaddr*>(&a4), sizeof a4);
    if (made == 0) {
      return sock.release();
    }
  }
  return -1;
}

using values = std::map<std::string, std::vector<double>>;

// The figures themselves, in the private namespace.
values measure_in_namespace(const options& opts) {
  values got;
  const int repetitions = opts.smoke ? 1 : opts.repetitions;
  {
    listener_pair dead_six(1);
    dead_six.fill_six();
    for (int rep = 0; rep < repetitions; ++rep) {
      // The RFC's delay: the first attempt to [::1] goes unanswered, the second wins.
      auto start = clock_type::now();
      sockets::owned_socket sock =
          sockets::connect_to(host_name, dead_six.port, dead_limit, sockets::connection_attempt_delay);
      got["dead/library"].push_back(milliseconds_since(start));
      drop_connection(dead_six.four, sock.release());
      // One loopback connect, raw, and the delay.
      const sockaddr_in a = loopback4(dead_six.port);
      start = clock_type::now();
      const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(raw, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        fail("raw connect");
      }
      got["dead/raw"].push_back(milliseconds_since(start) +
                                double(sockets::connection_attempt_delay.count()));
      drop_connection(dead_six.four, raw);
    }
    // No delay: the dead first address holds the whole limit.
    for (int rep = 0; rep < (opts.smoke ? 1 : 3); ++rep) {
      const auto start = clock_type::now();
      try {
        sockets::owned_socket sock = sockets::connect_to(host_name, dead_six.port, dead_limit, 0ms);
        drop_connection(dead_six.four, sock.release());
        got["dead0/connected"].push_back(1);
      } catch (const sockets::timeout_error&) {
        got["dead0/connected"].push_back(0);
      }
      got["dead0/library"].push_back(milliseconds_since(start));
    }
  }
  {
    // Both listen: [::1], the first address, connects at once.
    listener_pair both(128);
    const budget b = opts.scaled(2000, 100ms);
    for (int rep = 0; rep < repetitions; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const bool library = (k == 0) == (rep % 2 == 0);
        std::int64_t n = 0;
        deadline end(b.time, 1);
        const auto start = clock_type::now();
        while (n < b.count && !end.passed()) {
          const int fd = library ? sockets::connect_to(host_name, both.port).release()
                                 : sequential_connect(both.port);
          if (fd < 0) {
            fail("connect to a listening address");
          }
          drop_connection(both.six, fd);
          ++n;
        }
        got[library ? "all/library" : "all/raw"].push_back(double(n) / seconds_since(start));
      }
    }
  }
  return got;
}

// Writes path with text; false on failure.
bool write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// In the child: the private mount namespace with the figures' hosts file and a name
// service of files only, so that no lookup leaves the machine.
std::string enter_private_hosts(const std::string& directory) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  const std::string hosts = directory + "/hosts";
  const std::string nsswitch = directory + "/nsswitch.conf";
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind-mounting the hosts files: ") + std::strerror(errno);
  }
  return {};
}

// Runs the figures in a child; its values, or the reason they could not be had.
values measure(const options& opts, std::string& problem) {
  if (::geteuid() != 0) {
    problem = "needs root for a private hosts file";
    return {};
  }
  char directory_template[] = "/tmp/sockets-bench-hosts-XXXXXX";
  if (::mkdtemp(directory_template) == nullptr) {
    fail("mkdtemp");
  }
  const std::string directory = directory_template;
  if (!write_file(directory + "/hosts", hosts_text) ||
      !write_file(directory + "/nsswitch.conf", "hosts: files\n")) {
    fail("writing the hosts files");
  }
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    fail("fork");
  }
  if (child == 0) {
    ::close(channel[0]);
    std::ostringstream report;
    try {
      const std::string entered = enter_private_hosts(directory);
      if (!entered.empty()) {
        report << "problem " << entered << '\n';
      } else {
        for (const auto& [key, list] : measure_in_namespace(opts)) {
          report << key;
          for (const double v : list) {
            report << ' ' << v;
          }
          report << '\n';
        }
      }
    } catch (const std::exception& e) {
      report << "problem " << e.what() << '\n';
    }
    const std::string text = report.str();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(channel[1], text.data() + done, text.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char piece[4096];
  for (ssize_t n; (n = ::read(channel[0], piece, sizeof piece)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    text.append(piece, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink((directory + "/hosts").c_str());
  ::unlink((directory + "/nsswitch.conf").c_str());
  ::rmdir(directory.c_str());

  values got;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("problem ", 0) == 0) {
      problem = line.substr(8);
      return {};
    }
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    for (double v; fields >> v;) {
      got[key].push_back(v);
    }
  }
  if (got.empty()) {
    problem = "the measuring child reported nothing";
  }
  return got;
}

}  // namespace

void connect_figures(const options& opts, table& results) {
  if (!opts.wants("connect_to")) {
    return;
  }
  progress("connect_to (in a private mount namespace)");
  std::string problem;
  const values got = measure(opts, problem);
  const auto of = [&](const std::string& key) -> const std::vector<double>* {
    const auto found = got.find(key);
    return found == got.end() ? nullptr : &found->second;
  };
  row dead = make_row("connect_to: [::1] dead, 127.0.0.1 listening, attempt delay 250 ms, vs "
                      "the delay + one raw loopback connect",
                      "free", "ms", 1, of("dead/library"), of("dead/raw"), nullptr, nullptr,
                      true);
  goal_ratio_at_least(dead, 1 / 1.2);
  dead.goal = "<= 1.2x the delay + one loopback connect";
  row sequential = make_row("connect_to: [::1] dead, 127.0.0.1 listening, attempt delay 0, limit 2 s",
                            "free", "ms", 1, of("dead0/library"), nullptr);
  sequential.goal = "report (one at a time: the limit ends it)";
  if (const auto* connected = of("dead0/connected"); connected != nullptr) {
    int made = 0;
    for (const double c : *connected) {
      made += c > 0 ? 1 : 0;
    }
    sequential.note = std::to_string(made) + " of " + std::to_string(connected->size()) +
                      " connected";
  }
  row all = make_row("connect_to: both addresses listening, vs the sequential connect_to "
                     "(socket, blocking connect)",
                     "free", "k connections/s", 1e3, of("all/library"), of("all/raw"));
  goal_ratio_at_least(all, 0.95);
  for (row* r : {&dead, &sequential, &all}) {
    if (!problem.empty()) {
      r->note = "skipped: " + problem;
    }
    results.add(std::move(*r));
  }
}

}  // namespace bench
