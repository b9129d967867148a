// The life of a platform handle shared by copies of a descriptor: it is closed exactly
// once however many copies shut down at once, a descriptor whose handle is closed never
// reaches the socket that reuses the number, and a failed allocation while a handle is
// made leaks none. The platform calls are counted through the link-time wrappers.
#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "sockets/endpoints.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

// While positive, counts allocations down on this thread; the one that brings it to
// zero fails with bad_alloc.
thread_local int allocations_until_failure = 0;

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sockets::shutdown_type;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;

using support::new_socket;
#ifndef _WIN32
using support::open_descriptors;
#endif

// ---- Closing once --------------------------------------------------------------------

TEST(handle, copies_shutting_down_at_once_on_several_threads_close_the_handle_once) {
  SKIP_WITHOUT_FAULT_INJECTION();
  constexpr int threads = 4;
  constexpr int rounds = 2000;
  std::vector<socket_fd> copies(threads);
  std::barrier sync(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        sync.arrive_and_wait();  // the copies are ready
        copies[static_cast<std::size_t>(t)].shutdown(shutdown_type::both);
        sync.arrive_and_wait();  // every copy has shut down
      }
    });
  }
  int rounds_with_extra_calls = 0;
  for (int round = 0; round < rounds; ++round) {
    const socket_fd original = new_socket();
    for (auto& copy : copies) {
      copy = original;
    }
    support::platform_calls calls;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // One copy closes; the others make no platform call at all.
    if (calls.count("close") != 1 || calls.total() != 2) {
      ++rounds_with_extra_calls;
    }
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(rounds_with_extra_calls, 0);
}

// ---- A closed handle reaches nothing -------------------------------------------------

// Linux only: the number of a closed handle comes back with the next socket (Linux hands
// out the lowest free one), and the calls are counted by the fault-injection layer.
#ifndef _WIN32

struct stale_operation {
  const char* name;
  std::function<void(socket_fd&)> run;
  std::string expected;  // the image of the error, a space and its message
};

template <typename Run>
std::string outcome(Run run) {
  try {
    run();
  } catch (const sockets::error& e) {
    return std::string(e.image()) + ' ' + e.what();
  }
  return "(nothing raised)";
}

std::vector<stale_operation> stale_operations() {
  using namespace sockets;
  namespace io = sockets::stream_io;
  const auto closed = [](const char* name, std::function<void(socket_fd&)> run) {
    return stale_operation{name, std::move(run), "SOCKETS.CONNECTION_CLOSED"};
  };
  const auto failed = [](const char* name, std::function<void(socket_fd&)> run,
                         const char* message) {
    return stale_operation{name, std::move(run), message};
  };
  return {
      closed("send", [](socket_fd& s) { s.send(stream_element_array{'x'}); }),
      closed("put", [](socket_fd& s) { put(s, "abcdef"); }),
      closed("put_line", [](socket_fd& s) { put_line(s, "abc"); }),
      closed("receive", [](socket_fd& s) { (void)receive(s, 10); }),
      closed("receive_some",
             [](socket_fd& s) {
               stream_element_array data(1, 4);
               stream_element_offset last = 0;
               receive_some(s, data, last);
             }),
      closed("get", [](socket_fd& s) { (void)get(s); }),
      closed("get_char", [](socket_fd& s) { (void)get_char(s); }),
      closed("get_line", [](socket_fd& s) { (void)get_line(s); }),
      closed("output_string",
             [](socket_fd& s) {
               io::socket_stream_type stream;
               io::initialize(stream, s);
               io::output_string(stream, "fourteen bytes");
             }),
      failed("setsockopt",
             [](socket_fd& s) {
               setsockopt(s, socket_level::sol_socket, socket_option::so_reuseaddr, 1);
             },
             "SOCKETS.SOCKET_ERROR Setsockopt failed (errno is 9)"),
      failed("getsockopt",
             [](socket_fd& s) {
               (void)getsockopt(s, socket_level::sol_socket, socket_option::so_rcvbuf);
             },
             "SOCKETS.SOCKET_ERROR Getsockopt failed (errno is 9)"),
      failed("bind", [](socket_fd& s) { s.bind(0, ""); },
             "SOCKETS.SOCKET_ERROR Bind failed (errno is 9)"),
      failed("listen", [](socket_fd& s) { s.listen(1); },
             "SOCKETS.SOCKET_ERROR Listen failed (errno is 9)"),
      failed("accept_socket",
             [](socket_fd& s) {
               socket_fd accepted;
               s.accept_socket(accepted);
             },
             "SOCKETS.SOCKET_ERROR Accept system call failed (errno is 9)"),
      failed("connect", [](socket_fd& s) { s.connect("127.0.0.1", 9); },
             "SOCKETS.CONNECTION_REFUSED"),
      failed("get_sock_port", [](socket_fd& s) { (void)naming::get_sock_port(s); },
             "SOCKETS.NAMING.NAMING_ERROR Unknown error 9: "),
      failed("get_sock_addr", [](socket_fd& s) { (void)naming::get_sock_addr(s); },
             "SOCKETS.NAMING.NAMING_ERROR Unknown error 9: "),
      failed("get_peer_port", [](socket_fd& s) { (void)naming::get_peer_port(s); },
             "SOCKETS.NAMING.NAMING_ERROR Unknown error 9: "),
      failed("get_peer_addr", [](socket_fd& s) { (void)naming::get_peer_addr(s); },
             "SOCKETS.NAMING.NAMING_ERROR Unknown error 9: "),
      failed("shutdown receive", [](socket_fd& s) { s.shutdown(shutdown_type::receive); },
             "(nothing raised)"),
      failed("shutdown both", [](socket_fd& s) { s.shutdown(shutdown_type::both); },
             "(nothing raised)"),
  };
}

// The connection whose client end reuses the number of a closed descriptor.
class reused_number : public ::testing::Test {
protected:
  void SetUp() override {
    socket_fd first = new_socket();
    stale_copy = first;
    closed_original = first;
    closed_original.shutdown(shutdown_type::both);
    // The platform hands out the lowest free number, so the next socket gets it again.
    reuser = new_socket();
    ASSERT_EQ(reuser.fd, stale_copy.fd);
    reuser.connect("127.0.0.1", listener.port);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    // A receive that reached this socket by mistake fails in time rather than waits.
    const timeval limit{0, 200'000};
    ASSERT_EQ(::setsockopt(reuser.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  }
  void TearDown() override {
    reuser.shutdown(shutdown_type::both);
    support::close_fd(peer);
  }

  support::raw_listener listener;
  socket_fd stale_copy;       // taken while the handle was open
  socket_fd closed_original;  // the one that closed it
  socket_fd reuser;
  int peer = -1;
};

TEST_F(reused_number, a_closed_descriptor_and_its_stale_copies_make_no_platform_call) {
  const std::int32_t reuser_port = sockets::naming::get_sock_port(reuser);
  for (const stale_operation& op : stale_operations()) {
    for (socket_fd* through : {&stale_copy, &closed_original}) {
      SCOPED_TRACE(std::string(op.name) + (through == &stale_copy ? ", stale copy" : ", closed"));
      socket_fd stale = *through;
      EXPECT_TRUE(stale.handle_closed());
      support::platform_calls calls;
      const std::string got = outcome([&] { op.run(stale); });
      EXPECT_EQ(got.substr(0, op.expected.size()), op.expected) << got;
      EXPECT_EQ(calls.total(), 0U);
    }
  }
  // The socket that owns the number now is untouched: its port, its options, its stream.
  EXPECT_EQ(sockets::naming::get_sock_port(reuser), reuser_port);
  EXPECT_EQ(sockets::getsockopt(reuser, sockets::socket_level::sol_socket,
                                sockets::socket_option::so_reuseaddr),
            0);
  sockets::put(reuser, "ok");
  EXPECT_EQ(support::read_exactly(peer, 2, std::chrono::milliseconds(200)), "ok");
}
#endif  // _WIN32

TEST(handle, handle_closed_is_set_by_the_shutdown_that_closes_and_cleared_by_a_new_socket) {
  const socket_fd never_opened;
  EXPECT_FALSE(never_opened.handle_closed());
  socket_fd sock = new_socket();
  EXPECT_FALSE(sock.handle_closed());
  sock.shutdown(shutdown_type::receive);
  EXPECT_FALSE(sock.handle_closed());
  sock.shutdown(shutdown_type::send);
  EXPECT_TRUE(sock.handle_closed());
  // socket() on a closed descriptor opens a new handle with a state of its own.
  sock.socket(socket_domain::af_inet, socket_type::sock_stream);
  EXPECT_FALSE(sock.handle_closed());
  sock.shutdown(shutdown_type::both);
}

// ---- A failed allocation leaks no handle ---------------------------------------------

#ifndef _WIN32  // Linux only: counts the descriptors in /proc
TEST(handle, a_failed_allocation_while_a_handle_is_made_leaks_no_descriptor) {
  support::raw_listener listener;
  struct maker {
    const char* name;
    int failing_allocation;
    std::function<void()> make;
  };
  socket_fd a;
  socket_fd b;
  const maker makers[] = {
      {"socket", 1, [&] { a.socket(socket_domain::af_inet, socket_type::sock_stream); }},
      {"socketpair, first state", 1,
       [&] { a.socketpair(b, socket_domain::af_inet, socket_type::sock_stream); }},
      {"socketpair, second state", 2,
       [&] { a.socketpair(b, socket_domain::af_inet, socket_type::sock_stream); }},
      {"accept_socket", 1,
       [&] {
         socket_fd server = support::adopt(listener.fd);
         server.accept_socket(a);
       }},
  };
  const int client = support::connect_loopback(listener.port);  // waits for accept_socket
  ASSERT_GE(client, 0);
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::size_t before = open_descriptors();
    const auto attempt = [&] {
      allocations_until_failure = m.failing_allocation;
      m.make();
    };
    EXPECT_THROW(attempt(), std::bad_alloc);
    allocations_until_failure = 0;
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(a.fd, -1);  // the descriptors are unchanged
    EXPECT_EQ(b.fd, -1);
  }
  support::close_fd(client);
}
#endif


}  // namespace
