// Blocking calls interrupted by a signal handler: accept, connect, send, receive and poll
// must carry on through a SIGALRM that fires every millisecond, never fail with EINTR.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "sockets/sockets.h"
#include "sockets/thin.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Signals that reached the thread under test, and that thread's kernel id.
std::atomic<int> hits{0};
std::atomic<pid_t> target_thread{0};
// Whether the interval timer runs.
std::atomic<bool> timer_on{false};

void on_alarm(int) {
  const int saved = errno;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == target_thread.load()) {
    hits.fetch_add(1);
  }
  errno = saved;
}

sigset_t alarm_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  return set;
}

// A helper thread that never takes SIGALRM: the mask is blocked while the thread is
// created, so it starts with the signal blocked, and every timer signal goes to the
// thread under test. Always joined.
class quiet_thread {
public:
  explicit quiet_thread(std::function<void()> body) {
    const sigset_t set = alarm_only();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    thread_ = std::thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~quiet_thread() { join(); }
  quiet_thread(const quiet_thread&) = delete;
  quiet_thread& operator=(const quiet_thread&) = delete;
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::thread thread_;
};

// Installs a SIGALRM handler without SA_RESTART, so that a blocking call it interrupts
// fails with EINTR instead of being restarted by the kernel; interrupt() starts a
// 1 ms interval timer. Everything (timer, disposition, mask) is put back afterwards.
class signals : public ::testing::Test {
protected:
  signals() {
    struct sigaction action{};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &action, &previous_action_);
    const sigset_t set = alarm_only();
    pthread_sigmask(SIG_UNBLOCK, &set, &previous_mask_);
    target_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  }

  ~signals() override {
    stop_interrupting();
    sigaction(SIGALRM, &previous_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    target_thread.store(0);
  }

  signals(const signals&) = delete;
  signals& operator=(const signals&) = delete;

  static void interrupt() {
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    timer_on.store(true);
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  }

  static void stop_interrupting() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    timer_on.store(false);
  }

  // Waits (on a helper thread) until the thread under test has taken count more signals
  // than since: by then it has been interrupted inside its blocking call. Ends early when
  // the timer is stopped (the call has returned), and after 5 s at most.
  static void await_hits(int since, int count) {
    const auto deadline = clock_type::now() + 5s;
    while (hits.load() < since + count && timer_on.load() && clock_type::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

private:
  struct sigaction previous_action_{};
  sigset_t previous_mask_{};
};

constexpr int enough_hits = 20;

// Waits until nothing is left unread on fd (5 s at most).
void await_drained(int fd) {
  const auto deadline = clock_type::now() + 5s;
  int unread = 1;
  while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 && clock_type::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The harness itself: a raw recv under the same timer does fail with EINTR, so the
// tests below would see the fault if the library did not resume.
TEST_F(signals, the_timer_interrupts_a_raw_receive) {
  auto ends = support::make_raw_tcp_pair();
  auto& client = ends.first;
  auto& server = ends.second;
  interrupt();
  const int before = hits.load();
  quiet_thread peer([&] {
    // The first signals may come before recv is entered; the wait ends as soon as
    // one has found it blocked and the timer is stopped.
    await_hits(before, 5 * enough_hits);
    support::send_all(client, "x");
  });
  char byte = 0;
  const ssize_t n = ::recv(server, &byte, 1, 0);
  const int error = errno;
  stop_interrupting();
  peer.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EINTR);
  support::close_fd(client);
  support::close_fd(server);
}

TEST_F(signals, accept_is_resumed_until_a_peer_connects) {
  sockets::socket_fd listener;
  listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  listener.bind(0, "127.0.0.1");
  listener.listen(5);
  sockaddr_in name{};
  socklen_t length = sizeof name;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&name), &length), 0);
  const int port = ntohs(name.sin_port);

  int client = -1;
  interrupt();
  const int before = hits.load();
  quiet_thread peer([&] {
    await_hits(before, enough_hits);
    client = support::connect_loopback(port);
  });
  sockets::socket_fd accepted;
  EXPECT_NO_THROW(listener.accept_socket(accepted));
  stop_interrupting();
  peer.join();
  EXPECT_GE(hits.load() - before, enough_hits);
  ASSERT_GE(client, 0);
  ASSERT_GE(accepted.fd, 0);
  support::send_all(client, "ok");
  char got[2] = {};
  EXPECT_EQ(::recv(accepted.fd, got, 2, MSG_WAITALL), 2);
  support::close_fd(client);
  accepted.shutdown(sockets::shutdown_type::both);
  listener.shutdown(sockets::shutdown_type::both);
}

// A listener with a queue of 0 takes one completed connection; the SYN of the next one is
// dropped while that one waits, so its connect blocks until the queue has room again and
// the client sends its SYN once more (about a second later). The interrupted connect
// must be awaited, not called again (which would fail with EALREADY).
TEST_F(signals, an_interrupted_connect_is_awaited_until_it_completes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in name = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof name;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&name), &length), 0);
  const int port = ntohs(name.sin_port);
  const int filler = support::connect_loopback(port);  // fills the queue
  ASSERT_GE(filler, 0);

  int queued = -1;
  int accepted = -1;
  interrupt();
  const int before = hits.load();
  quiet_thread server([&] {
    await_hits(before, enough_hits);
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 5000) == 1) {
      queued = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // makes room
    }
    ready.revents = 0;
    if (::poll(&ready, 1, 10000) == 1) {
      accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  });

  sockets::socket_fd client;
  client.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  EXPECT_NO_THROW(client.connect("127.0.0.1", port));
  stop_interrupting();
  server.join();
  EXPECT_GE(hits.load() - before, enough_hits) << "the connect did not block";
  ASSERT_GE(accepted, 0);
  sockets::put(client, "via the awaited connection");
  EXPECT_EQ(support::read_exactly(accepted, 26), "via the awaited connection");

  client.shutdown(sockets::shutdown_type::both);
  for (const int fd : {accepted, queued, filler, listener}) {
    if (fd >= 0) {
      support::close_fd(fd);
    }
  }
}

// A reader that stalls again and again keeps the sender blocked in send many times over;
// every byte must arrive once and in order.
TEST_F(signals, a_large_send_to_a_slow_reader_is_resumed_to_the_end) {
  auto ends = support::make_tcp_pair();
  auto& client = ends.first;
  auto& server = ends.second;
  constexpr int small_buffer = 16384;
  ::setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
  ::setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);

  constexpr std::size_t total = std::size_t{2} << 20;
  std::string data(total, '\0');
  for (std::size_t i = 0; i < total; ++i) {
    data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }

  std::string received;
  interrupt();
  const int before = hits.load();
  quiet_thread reader([&] {
    // Stall after every 256 KiB until the sender has been interrupted a few more times.
    constexpr std::size_t stretch = std::size_t{256} << 10;
    while (received.size() < total) {
      await_hits(hits.load(), 5);
      const std::string piece =
          support::read_exactly(server.fd, std::min(stretch, total - received.size()), 10s);
      if (piece.empty()) {
        break;
      }
      received += piece;
    }
  });
  EXPECT_NO_THROW(sockets::put(client, data));
  stop_interrupting();
  ::shutdown(client.fd, SHUT_WR);  // the reader ends at once if the send gave up early
  reader.join();
  EXPECT_GE(hits.load() - before, enough_hits);
  EXPECT_EQ(received.size(), total);
  EXPECT_TRUE(received == data) << "the received bytes differ from the sent ones";
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

// Each way of receiving waits through the signals until the peer's bytes come. The peer
// sends "sen", lets the reader be interrupted again, then "t l" CR LF.
TEST_F(signals, every_receive_is_resumed_until_the_peer_sends) {
  struct receive_case {
    const char* name;
    std::function<std::string(sockets::socket_fd&)> receive;
    const char* expected;
  };
  const receive_case cases[] = {
      {"receive (function), one arrival",
       [](sockets::socket_fd& s) {
         const sockets::stream_element_array got = sockets::receive(s, 4096);
         return std::string(reinterpret_cast<const char*>(got.data()),
                            static_cast<std::size_t>(got.length()));
       },
       "sen"},
      {"receive (filling) across both pieces",
       [](sockets::socket_fd& s) {
         std::string got(6, '\0');
         sockets::receive(s, std::span(reinterpret_cast<sockets::stream_element*>(got.data()),
                                       got.size()));
         return got;
       },
       "sent l"},
      {"get_char", [](sockets::socket_fd& s) { return std::string(1, sockets::get_char(s)); },
       "s"},
      {"get_line", [](sockets::socket_fd& s) { return sockets::get_line(s); }, "sent l"},
      {"get_line with a buffer",
       [](sockets::socket_fd& s) {
         sockets::set_buffer(s, 64);
         return sockets::get_line(s);
       },
       "sent l"},
      {"c_read, one arrival",
       [](sockets::socket_fd& s) {
         char got[16] = {};
         const int n = sockets::thin::c_read(s.fd, got, sizeof got);
         return n < 0 ? "failed with errno " + std::to_string(errno)
                      : std::string(got, static_cast<std::size_t>(n));
       },
       "sen"},
  };
  for (const receive_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = support::make_tcp_pair();
    auto& client = ends.first;
    auto& server = ends.second;
    interrupt();
    const int before = hits.load();
    quiet_thread peer([&] {
      await_hits(before, enough_hits);
      support::send_all(client.fd, "sen");
      await_drained(server.fd);  // a one-arrival receive has taken "sen" alone
      await_hits(hits.load(), 5);
      support::send_all(client.fd, "t l\r\n");
    });
    std::string got;
    EXPECT_NO_THROW(got = c.receive(server));
    stop_interrupting();
    peer.join();
    EXPECT_GE(hits.load() - before, enough_hits);
    EXPECT_EQ(got, c.expected);
    client.shutdown(sockets::shutdown_type::both);
    server.shutdown(sockets::shutdown_type::both);
  }
}

TEST_F(signals, poll_waits_out_its_time_and_reports_a_late_arrival) {
  auto ends = support::make_tcp_pair();
  auto& client = ends.first;
  auto& server = ends.second;
  sockets::thin::pollfd entry{server.fd, 1, 0};  // pollin

  interrupt();
  const auto start = clock_type::now();
  const int idle = sockets::thin::c_poll(&entry, 1, 100);
  const auto waited = clock_type::now() - start;
  stop_interrupting();
  EXPECT_EQ(idle, 0);
  EXPECT_GE(waited, 100ms) << "an interrupted poll ended its wait early";

  interrupt();
  const int before = hits.load();
  quiet_thread peer([&] {
    await_hits(before, enough_hits);
    support::send_all(client.fd, "!");
  });
  const int ready = sockets::thin::c_poll(&entry, 1, -1);
  stop_interrupting();
  peer.join();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(entry.revents, 1);
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

}  // namespace
