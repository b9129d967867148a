// Data transfer and text output over real loopback connections: send, the three receive
// forms with their index rules, put, put_line and new_line, and where a closed or shut
// connection turns into connection_closed. A scripted descriptor controls the pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "sockets/iostream.h"
#include "sockets/sockets.h"
#include "support/pairs.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::shutdown_type;
using sockets::socket_fd;
using sockets::stream_element;
using sockets::stream_element_array;

stream_element_array bytes_of(std::string_view text) {
  return stream_element_array(
      1, std::span<const stream_element>(reinterpret_cast<const stream_element*>(text.data()),
                                         text.size()));
}

std::string text_of(std::span<const stream_element> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Waits (bounded) until fd has at least n bytes waiting to be read, so that a test
// knows exactly what one receive will find.
bool wait_for_pending(int fd, int n, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (support::raw::pending(fd) >= n) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int pending_bytes(int fd) { return support::raw::pending(fd); }

// Waits (bounded) until the peer's close or reset has reached fd.
bool wait_for_hangup(int fd, std::chrono::milliseconds timeout = 10s) {
  return support::raw::wait_hangup(fd, static_cast<int>(timeout.count())) == 1;
}

// A client descriptor and the raw handle of its peer, both ended by the destructor.
struct connection {
  connection() {
    const auto [client, server] = support::make_raw_tcp_pair();
    sock = support::adopt(client);
    peer = server;
  }
  ~connection() {
    sock.shutdown(shutdown_type::both);
    if (peer >= 0) {
      support::close_fd(peer);
    }
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Closes the peer's end: orderly, or with a reset.
  void close_peer(bool reset) {
    if (reset) {
      support::reset_close(peer);
    } else {
      support::close_fd(peer);
    }
    peer = -1;
  }

  socket_fd sock;
  int peer = -1;
};

// A descriptor that counts the receives its caller makes and what each asked for, and
// otherwise receives as socket_fd does.
class counting_socket : public socket_fd {
public:
  explicit counting_socket(const socket_fd& sock) : socket_fd(sock) {}
  sockets::stream_element_count receive(std::span<stream_element> into) override {
    asked.push_back(into.size());
    const sockets::stream_element_count n = socket_fd::receive(into);
    returned.fetch_add(1);
    return n;
  }
  std::vector<std::size_t> asked;
  std::atomic<int> returned{0};
};

// A descriptor with no socket: any platform call made with it fails (EBADF).
socket_fd no_socket(bool receive_shut = false, bool send_shut = false) {
  socket_fd sock;
  sock.shut_down = {receive_shut, send_shut};
  return sock;
}

// Everything that socket receives until the end of its connection.
std::string read_to_end(socket_fd& socket) {
  std::string all;
  try {
    for (;;) {
      all += sockets::get(socket);
    }
  } catch (const sockets::connection_closed&) {
  }
  return all;
}

// The tables that run over every kind of pair (plain TCP, TLS): the descriptor under test
// (sock, the accepted end) and its peer (the connecting end), which sends and reads through
// the library; both are ended by their owners.
class transfer_over_pairs : public ::testing::TestWithParam<support::pair_kind> {
protected:
  transfer_over_pairs()
      : ends_(support::make_stream_pair(GetParam())), sock(*ends_.server), peer(*ends_.client) {}

  // Waits until the peer's last n bytes have arrived, so that one receive finds them all.
  // Over TLS nothing to wait for: a record is decrypted whole, and one receive returns it.
  void wait_arrived(int n) const {
    if (GetParam() == support::pair_kind::plain) {
      ASSERT_TRUE(wait_for_pending(sock.fd, n));
    }
  }
private:
  support::stream_pair ends_;

protected:
  socket_fd& sock;
  socket_fd& peer;
};

INSTANTIATE_TEST_SUITE_P(kinds, transfer_over_pairs,
                         ::testing::ValuesIn(support::stream_pair_kinds()),
                         support::pair_kind_name);

// ---- send ----------------------------------------------------------------------------

TEST(transfer, send_of_nothing_makes_no_platform_call_unless_the_send_side_is_shut) {
  socket_fd open = no_socket();
  EXPECT_NO_THROW(open.send(stream_element_array{}));  // a platform call would fail
  EXPECT_NO_THROW(sockets::put(open, ""));
  socket_fd shut = no_socket(false, true);
  EXPECT_THROW(shut.send(stream_element_array{}), sockets::connection_closed);
  EXPECT_THROW(sockets::put(shut, ""), sockets::connection_closed);
  // The shut test comes first for data too: no platform call, so no socket_error.
  EXPECT_THROW(shut.send(bytes_of("x")), sockets::connection_closed);
}

TEST(transfer, send_hands_over_every_byte_of_a_large_array) {
  connection c;
  constexpr sockets::stream_element_offset size = 8 << 20;
  stream_element_array data(1, size);
  for (sockets::stream_element_offset i = 1; i <= size; ++i) {
    data[i] = static_cast<stream_element>((i * 31) % 251);
  }
  std::string got;
  {
    // The peer reads while send blocks on a full connection.
    const support::peer_thread reader(
        [&] { got = support::read_exactly(c.peer, static_cast<std::size_t>(size), 60s); });
    c.sock.send(data);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(size));
  EXPECT_TRUE(got == text_of(data.bytes()));
}

// Without MSG_NOSIGNAL a send on a connection whose peer has gone raises SIGPIPE, whose
// default action ends this process: the test would die instead of failing. The guard
// makes sure the default action is in force (a parent that ignores or blocks SIGPIPE
// passes that on), and puts back what was there.
class default_sigpipe {
public:
#ifdef _WIN32
  // Windows has no SIGPIPE.
  default_sigpipe() {}
#else
  default_sigpipe() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, &saved_action_);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, &saved_mask_);
  }
  ~default_sigpipe() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_action_, nullptr);
  }
#endif
  default_sigpipe(const default_sigpipe&) = delete;
  default_sigpipe& operator=(const default_sigpipe&) = delete;

#ifndef _WIN32
private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
#endif
};

TEST(transfer, send_after_the_peer_has_gone_raises_connection_closed_and_the_process_lives) {
  const default_sigpipe guard;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    connection c;
    c.close_peer(reset);
    ASSERT_TRUE(wait_for_hangup(c.sock.fd));
    // After an orderly close the first send may still be taken (the peer answers it with
    // a reset); the next ones fail with EPIPE, where SIGPIPE would come.
    int closed_count = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (closed_count < 3 && std::chrono::steady_clock::now() < deadline) {
      try {
        c.sock.send(bytes_of("after the end"));
        // Taken: wait (bounded) for the peer's reset.
        (void)support::raw::wait_hangup(c.sock.fd, 100);
      } catch (const sockets::connection_closed&) {
        ++closed_count;
      }
    }
    EXPECT_EQ(closed_count, 3);
  }
}

// ---- receive, the function form ------------------------------------------------------

TEST_P(transfer_over_pairs, receive_returns_what_has_arrived_at_indices_1_to_n) {
  sockets::put(peer, "0123456789");
  wait_arrived(10);
  const stream_element_array got = sockets::receive(sock, 4096);
  EXPECT_EQ(got.first(), 1);
  EXPECT_EQ(got.last(), 10);
  EXPECT_EQ(text_of(got.bytes()), "0123456789");
  // At most max bytes: the rest stays for the next receive.
  sockets::put(peer, "abcdef");
  wait_arrived(6);
  const stream_element_array first_part = sockets::receive(sock, 4);
  EXPECT_EQ(first_part.first(), 1);
  EXPECT_EQ(first_part.last(), 4);
  EXPECT_EQ(text_of(first_part.bytes()), "abcd");
  EXPECT_EQ(text_of(sockets::receive(sock, 4096).bytes()), "ef");
}

TEST(transfer, receive_of_a_negative_max_is_refused_before_any_platform_call) {
  socket_fd sock = no_socket();
  EXPECT_THROW((void)sockets::receive(sock, -1), sockets::constraint_error);
  EXPECT_THROW((void)sockets::receive(sock, std::numeric_limits<std::int32_t>::min()),
               sockets::constraint_error);
}

TEST_P(transfer_over_pairs, receive_after_the_peer_closed_raises_connection_closed) {
  sockets::put(peer, "last");
  peer.shutdown(shutdown_type::both);
  EXPECT_EQ(text_of(sockets::receive(sock, 4096).bytes()), "last");  // data first
  EXPECT_THROW((void)sockets::receive(sock, 4096), sockets::connection_closed);
  EXPECT_THROW((void)sockets::receive(sock, 4096), sockets::connection_closed);
}

TEST(transfer, receive_reports_a_platform_failure_with_its_error_number) {
  struct failure_case {
    bool reset;  // else a descriptor with no socket
    int error_number;  // Linux's
  };
  for (const failure_case& c : {failure_case{true, 104}, failure_case{false, 9}}) {
    SCOPED_TRACE(c.reset ? "peer reset" : "no socket");
    if (c.reset && support::raw::under_wine()) {
      continue;  // see SKIP_WHERE_A_RESET_READS_AS_AN_END
    }
    connection conn;
    socket_fd sock = conn.sock;
    if (c.reset) {
      conn.close_peer(true);
    } else {
      sock = no_socket();
    }
    try {
      (void)sockets::receive(sock, 4096);
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.what(), "Receive error (" + support::errno_text(c.error_number, e.code()) + ")");
    }
  }
}

// ---- receive, the filling form -------------------------------------------------------

TEST(transfer, filling_receive_waits_for_every_piece_and_places_them_at_the_array_indices) {
  connection c;
  counting_socket sock(c.sock);
  stream_element_array data(5, 14);
  {
    // Each piece leaves only once the previous one has been received, so three arrivals.
    const support::peer_thread sender([&] {
      const char* pieces[] = {"abc", "defg", "hij"};
      for (int i = 0; i < 3; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sock.returned.load() < i && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        support::send_all(c.peer, pieces[i]);
      }
    });
    sockets::receive(sock, data);
  }
  EXPECT_EQ(data.first(), 5);
  EXPECT_EQ(data.last(), 14);
  EXPECT_EQ(text_of(data.bytes()), "abcdefghij");
  EXPECT_EQ(sock.asked, (std::vector<std::size_t>{10, 7, 3}));  // max = what is still missing
}

TEST(transfer, filling_receive_keeps_the_bytes_it_had_when_an_error_passes_through) {
  support::scripted_socket sock({"abc"});  // then connection_closed
  stream_element_array data(5, 14);
  for (stream_element& b : data.bytes()) {
    b = '.';
  }
  EXPECT_THROW(sockets::receive(sock, data), sockets::connection_closed);
  EXPECT_EQ(text_of(data.bytes()), "abc.......");
}

TEST(transfer, filling_receive_of_nothing_returns_at_once_even_when_shut) {
  support::scripted_socket sock({"unread"});
  sock.shut_down.receive = true;
  stream_element_array nothing(5, 4);
  EXPECT_NO_THROW(sockets::receive(sock, nothing));
  EXPECT_TRUE(sock.receive_sizes.empty());
  socket_fd none = no_socket(true, false);
  EXPECT_NO_THROW(sockets::receive(none, nothing));
}

// ---- receive_some --------------------------------------------------------------------

TEST_P(transfer_over_pairs, receive_some_sets_last_and_leaves_the_rest_of_the_array_untouched) {
  stream_element_array data(0, 99);
  for (stream_element& b : data.bytes()) {
    b = 0xEE;
  }
  sockets::put(peer, "seven!!");
  wait_arrived(7);
  sockets::stream_element_offset last = -100;
  sockets::receive_some(sock, data, last);
  EXPECT_EQ(last, 6);
  EXPECT_EQ(text_of(data.bytes().first(7)), "seven!!");
  for (sockets::stream_element_offset i = 7; i <= 99; ++i) {
    ASSERT_EQ(data[i], 0xEE) << "index " << i;
  }
  // The reported position is in the caller's index range.
  stream_element_array shifted(-3, 6);
  sockets::put(peer, "xy");
  wait_arrived(2);
  sockets::receive_some(sock, shifted, last);
  EXPECT_EQ(last, -2);
}

TEST(transfer, receive_some_asks_for_the_array_length_in_one_receive) {
  support::scripted_socket sock({"abcdef", "gh"});
  stream_element_array data(10, 13);
  sockets::stream_element_offset last = 0;
  sockets::receive_some(sock, data, last);
  EXPECT_EQ(last, 13);
  EXPECT_EQ(text_of(data.bytes()), "abcd");
  // An empty array asks for 0 bytes; the scripted 0 answer is connection_closed.
  stream_element_array empty(1, 0);
  support::scripted_socket closed({""});
  EXPECT_THROW(sockets::receive_some(closed, empty, last), sockets::connection_closed);
  EXPECT_EQ(sock.receive_sizes, (std::vector<std::size_t>{4}));
  EXPECT_EQ(closed.receive_sizes, (std::vector<std::size_t>{0}));
}

// ---- shut directions -----------------------------------------------------------------

TEST_P(transfer_over_pairs, after_shutdown_receive_every_receive_form_is_closed_while_send_still_works) {
  sockets::put(peer, "waiting");
  wait_arrived(7);
  sock.shutdown(shutdown_type::receive);

  stream_element_array data(5, 14);
  sockets::stream_element_offset last = 0;
  EXPECT_THROW((void)sockets::receive(sock, 4096), sockets::connection_closed);
  EXPECT_THROW(sockets::receive_some(sock, data, last), sockets::connection_closed);
  EXPECT_THROW(sockets::receive(sock, data), sockets::connection_closed);
  if (GetParam() == support::pair_kind::plain) {
    // No platform receive took the waiting bytes.
    EXPECT_EQ(pending_bytes(sock.fd), 7);
  }

  sockets::put_line(sock, "still sending");
  EXPECT_EQ(sockets::get_line(peer), "still sending");
}

TEST(transfer, a_shut_receive_side_is_checked_before_any_platform_call) {
  // A platform call on a descriptor with no socket would raise socket_error instead.
  socket_fd sock = no_socket(true, false);
  stream_element_array data(5, 14);
  stream_element_array empty(1, 0);
  sockets::stream_element_offset last = 0;
  EXPECT_THROW((void)sockets::receive(sock, 4096), sockets::connection_closed);
  EXPECT_THROW((void)sockets::receive(sock, 0), sockets::connection_closed);
  EXPECT_THROW(sockets::receive_some(sock, data, last), sockets::connection_closed);
  EXPECT_THROW(sockets::receive_some(sock, empty, last), sockets::connection_closed);
  EXPECT_THROW(sockets::receive(sock, data), sockets::connection_closed);
}

// ---- text output ---------------------------------------------------------------------

TEST_P(transfer_over_pairs, text_output_sends_exactly_its_bytes) {
  struct output_case {
    const char* what;
    std::function<void(socket_fd&)> write;
    std::string bytes;
  };
  const output_case cases[] = {
      {"put_line abc", [](socket_fd& s) { sockets::put_line(s, "abc"); }, "abc\r\n"},
      {"put_line empty", [](socket_fd& s) { sockets::put_line(s, ""); }, "\r\n"},
      {"new_line 3", [](socket_fd& s) { sockets::new_line(s, 3); }, "\r\n\r\n\r\n"},
      {"new_line 0", [](socket_fd& s) { sockets::new_line(s, 0); }, ""},
      {"put", [](socket_fd& s) { sockets::put(s, "no line end"); }, "no line end"},
      {"put of every byte value",
       [](socket_fd& s) {
         std::string all;
         for (int i = 0; i < 256; ++i) {
           all.push_back(static_cast<char>(i));
         }
         sockets::put(s, all);
       },
       [] {
         std::string all;
         for (int i = 0; i < 256; ++i) {
           all.push_back(static_cast<char>(i));
         }
         return all;
       }()},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ends = support::make_stream_pair(GetParam());
    c.write(*ends.server);
    ends.server->shutdown(shutdown_type::send);  // the peer sees the end after the bytes
    EXPECT_EQ(read_to_end(*ends.client), c.bytes);
  }
}

TEST(transfer, text_output_on_a_shut_send_side_raises_connection_closed) {
  const std::function<void(socket_fd&)> writes[] = {
      [](socket_fd& s) { sockets::put(s, "x"); },
      [](socket_fd& s) { sockets::put(s, ""); },
      [](socket_fd& s) { sockets::put_line(s, "x"); },
      [](socket_fd& s) { sockets::put_line(s, ""); },
      [](socket_fd& s) { sockets::new_line(s, 1); },
      [](socket_fd& s) { sockets::new_line(s, 0); },
  };
  int index = 0;
  for (const auto& write : writes) {
    SCOPED_TRACE("write " + std::to_string(index++));
    socket_fd sock = no_socket(false, true);
    EXPECT_THROW(write(sock), sockets::connection_closed);
  }
  socket_fd sock = no_socket();
  EXPECT_THROW(sockets::new_line(sock, -1), sockets::constraint_error);
}

// ---- the virtual operations ----------------------------------------------------------

TEST(transfer, class_wide_operations_reach_the_platform_only_through_the_virtual_ones) {
  // fd is -1: a platform call would fail, so every byte below went through the
  // scripted send and receive.
  support::scripted_socket sock({"hello", "0123456789", "tail"});
  sockets::put(sock, "xyz");
  sockets::put_line(sock, "ab");
  sockets::new_line(sock, 2);
  sockets::new_line(sock, 0);
  EXPECT_EQ(sock.sent, (std::vector<std::string>{"xyz", "ab\r\n", "\r\n\r\n", ""}));

  const stream_element_array got = sockets::receive(sock, 4096);
  EXPECT_EQ(got.first(), 1);
  EXPECT_EQ(text_of(got.bytes()), "hello");
  stream_element_array filled(5, 14);
  sockets::receive(sock, filled);
  EXPECT_EQ(text_of(filled.bytes()), "0123456789");
  stream_element_array some(0, 99);
  sockets::stream_element_offset last = 0;
  sockets::receive_some(sock, some, last);
  EXPECT_EQ(last, 3);
  EXPECT_EQ(text_of(some.bytes().first(4)), "tail");
  EXPECT_EQ(sock.receive_sizes, (std::vector<std::size_t>{4096, 10, 100}));
}

// ---- counts that an override reports ------------------------------------------------

// A receive that stores one byte and reports another count: more than the area holds,
// nothing (on a stream socket) or a negative count. It ends with connection_closed after
// a bounded number of calls, so that an operation that loops on its count still ends.
class lying_socket : public socket_fd {
public:
  explicit lying_socket(std::function<sockets::stream_element_count(std::size_t)> report)
      : report_(std::move(report)) {}
  sockets::stream_element_count receive(std::span<stream_element> into) override {
    if (++calls_ > 50) {
      throw sockets::connection_closed();
    }
    if (!into.empty()) {
      into[0] = 'x';
    }
    return report_(into.size());
  }

private:
  std::function<sockets::stream_element_count(std::size_t)> report_;
  int calls_ = 0;
};

TEST(transfer, every_class_wide_operation_refuses_a_count_outside_the_area) {
  struct lie {
    const char* name;
    std::function<sockets::stream_element_count(std::size_t)> report;
  };
  const lie lies[] = {
      {"one more than the area", [](std::size_t size) { return static_cast<int>(size) + 1; }},
      {"nothing on a stream", [](std::size_t) { return 0; }},
      {"negative", [](std::size_t) { return -1; }},
  };
  struct operation {
    const char* name;
    bool buffered;
    std::function<void(socket_fd&)> run;
  };
  const operation operations[] = {
      {"receive", false, [](socket_fd& s) { (void)sockets::receive(s, 4); }},
      {"filling receive", false,
       [](socket_fd& s) {
         stream_element_array data(1, 4);
         sockets::receive(s, data.bytes());
       }},
      {"receive_some", false,
       [](socket_fd& s) {
         stream_element_array data(1, 4);
         sockets::stream_element_offset last = 0;
         sockets::receive_some(s, data, last);
       }},
      {"get", false, [](socket_fd& s) { (void)sockets::get(s); }},
      {"get_char", false, [](socket_fd& s) { (void)sockets::get_char(s); }},
      {"get_char, buffered", true, [](socket_fd& s) { (void)sockets::get_char(s); }},
      {"get_line", false, [](socket_fd& s) { (void)sockets::get_line(s); }},
      {"get_line, buffered", true, [](socket_fd& s) { (void)sockets::get_line(s); }},
      {"streambuf", false,
       [](socket_fd& s) {
         sockets::socket_streambuf buffer(s, 16);
         (void)buffer.sgetc();
       }},
  };
  for (const lie& l : lies) {
    for (const operation& op : operations) {
      SCOPED_TRACE(std::string(l.name) + ", " + op.name);
      lying_socket sock(l.report);
      if (op.buffered) {
        sockets::set_buffer(sock, 16);
      }
      try {
        op.run(sock);
        ADD_FAILURE() << "nothing raised";
      } catch (const sockets::constraint_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("receive reported ", 0), 0U) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "raised " << e.what();
      }
    }
  }
}

}  // namespace
