// The owning socket: what its end of life closes (and what it leaves alone), moves,
// release, filling an owner that already holds a handle, and stale plain copies. Counted
// with the platform call recorder and the process's descriptor table, over real sockets.
#include "sockets/owned.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "sockets/endpoints.h"
#include "sockets/sockets.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

using sockets::owned_socket;
using sockets::shutdown_type;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;

#ifndef _WIN32
using support::open_descriptors;
#endif

// The close calls made on descriptor fd while calls recorded.
std::size_t closes_of(const support::platform_calls& calls, int fd) {
  std::size_t count = 0;
  for (const auto& call : calls.calls()) {
    // Both the name and the descriptor must match, since && binds tighter than ?:. A number can be
    // given out again after a close, so a count is only meaningful over a short recorded span.
    count += call.name == "close" && call.fd == fd ? 1 : 0;
  }
  return count;
}

using support::is_open;

// Taking socket_fd& lets this helper fill an owned_socket as well, and lets it stand directly in a
// table of prepare functions.
void open_stream(socket_fd& sock) {
  sockets::socket(sock, socket_domain::af_inet, socket_type::sock_stream);
}

}  // namespace

#ifndef _WIN32  // Linux only: counts the descriptors in /proc
TEST(owned_socket, a_thousand_scoped_sockets_leave_the_descriptor_count_where_it_was) {
  // One leaked handle per round would leave the final count 1000 higher than this one.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    owned_socket sock;
    open_stream(sock);
  }
  EXPECT_EQ(open_descriptors(), before);
}
#endif


TEST(owned_socket, an_exception_between_socket_and_the_end_of_scope_closes_the_handle) {
  SKIP_WITHOUT_FAULT_INJECTION();
  // The recorder is built outside the try block, so it is still recording when unwinding destroys
  // the socket.
  const support::platform_calls calls;
  int fd = -1;
  try {
    owned_socket sock;
    open_stream(sock);
    // The number is copied out before the throw because sock no longer exists in the handler. If
    // opening failed, fd stays -1 and the assertion below stops the test.
    fd = sock.fd;
    throw std::runtime_error("between socket and the end of scope");
  } catch (const std::runtime_error&) {
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(closes_of(calls, fd), 1U);
}

TEST(owned_socket, its_end_of_life_shuts_down_both_ways_only_a_handle_still_open) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const struct {
    const char* state;
    std::function<void(socket_fd&)> prepare;
    std::size_t shutdowns;
    std::size_t closes;
  } cases[] = {
      {"empty", [](socket_fd&) {}, 0, 0},
      {"open", open_stream, 1, 1},
      {"receive direction shut",
       [](socket_fd& s) {
         // With one direction shut the handle is still open, so its end of life still makes one
         // shutdown and one close.
         open_stream(s);
         s.shutdown(shutdown_type::receive);
       },
       1, 1},
      {"both directions shut",
       [](socket_fd& s) {
         // Shutting both directions already closes the handle, which leaves nothing for the end of
         // life to do: 0 shutdowns and 0 closes.
         open_stream(s);
         s.shutdown(shutdown_type::both);
       },
       0, 0},
      {"closed through a copy",
       [](socket_fd& s) {
         open_stream(s);
         // The closed state is shared between copies: closing through this one must be seen by the
         // owner, or the owner would close the same number again.
         socket_fd copy = s;
         copy.shutdown(shutdown_type::both);
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Heap storage lets reset() end the socket at a chosen point, between the start of recording
    // and the checks.
    auto sock = std::make_unique<owned_socket>();
    c.prepare(*sock);
    // Recording starts after prepare, so the shutdown and close calls that prepare makes itself
    // are not counted.
    const support::platform_calls calls;
    sock.reset();
    EXPECT_EQ(calls.count("shutdown"), c.shutdowns);
    EXPECT_EQ(calls.count("close"), c.closes);
  }
}

TEST(owned_socket, a_moved_from_socket_is_empty_and_closes_nothing) {
  SKIP_WITHOUT_FAULT_INJECTION();
  support::platform_calls calls;
  int fd = -1;
  {
    owned_socket source;
    open_stream(source);
    // A buffer and one shut direction give the source non-default state, so the checks below can
    // tell a field that moved from one that was empty all along.
    sockets::set_buffer(source, 16);
    source.shutdown(shutdown_type::send);
    fd = source.fd;
    {
      owned_socket target(std::move(source));
      EXPECT_EQ(source.fd, -1);  // NOLINT(bugprone-use-after-move): the documented state
      EXPECT_EQ(source.shut_down, sockets::shutdown_array{});
      EXPECT_EQ(source.buffer, nullptr);
      // Empty is not the same as closed: a socket without a handle reports handle_closed() as
      // false.
      EXPECT_FALSE(source.handle_closed());
      EXPECT_EQ(target.fd, fd);
      EXPECT_TRUE(target.shut_down.send);
      EXPECT_NE(target.buffer, nullptr);
    }
    EXPECT_EQ(closes_of(calls, fd), 1U);
    // The target's close has been counted by now. Clearing here leaves just the end of source for
    // the total below.
    calls.clear();
  }
  EXPECT_EQ(calls.total(), 0U);  // the moved-from source ended without a platform call
}

TEST(owned_socket, move_assignment_ends_the_old_handle_of_its_target) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const support::platform_calls calls;
  owned_socket target;
  owned_socket source;
  open_stream(target);
  open_stream(source);
  // Both numbers are saved first, because the assignment overwrites target.fd and empties
  // source.fd.
  const int old_fd = target.fd;
  const int moved_fd = source.fd;
  target = std::move(source);
  EXPECT_EQ(closes_of(calls, old_fd), 1U);
  EXPECT_FALSE(is_open(old_fd));
  EXPECT_EQ(target.fd, moved_fd);
  EXPECT_TRUE(is_open(moved_fd));
  EXPECT_EQ(source.fd, -1);  // NOLINT(bugprone-use-after-move): the documented state

  // Self-move through a reference must keep the handle. An assignment that ended its old handle
  // without checking for itself would close moved_fd here.
  owned_socket& same = target;
  target = std::move(same);
  EXPECT_EQ(target.fd, moved_fd);
  EXPECT_TRUE(is_open(moved_fd));
  EXPECT_EQ(closes_of(calls, moved_fd), 0U);
}

TEST(owned_socket, release_hands_back_an_open_descriptor_and_leaves_the_socket_empty) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const support::platform_calls calls;
  int fd = -1;
  {
    owned_socket sock;
    open_stream(sock);
    const int held = sock.fd;
    fd = sock.release();
    EXPECT_EQ(fd, held);
    EXPECT_EQ(sock.fd, -1);
    EXPECT_FALSE(sock.handle_closed());
  }
  EXPECT_EQ(closes_of(calls, fd), 0U);
  EXPECT_TRUE(is_open(fd));
  // After release the descriptor belongs to the caller, so the test has to close it itself.
  support::close_fd(fd);

  // A handle already closed (its number may be another socket's by now) is not handed back.
  owned_socket closed;
  open_stream(closed);
  closed.shutdown(shutdown_type::both);
  EXPECT_EQ(closed.release(), -1);
}

#ifndef _WIN32  // Linux only: counts the descriptors in /proc
TEST(owned_socket, filling_an_owner_that_holds_a_handle_ends_that_handle_first) {
  owned_socket listener;
  open_stream(listener);
  // Port 0 lets the system pick a free port, which is read back below for the connecting side.
  sockets::bind(listener, 0, "127.0.0.1");
  sockets::listen(listener, 4);
  const int port = sockets::naming::get_sock_port(listener);

  const struct {
    const char* call;
    std::function<void(owned_socket&)> fill;
  } cases[] = {
      {"socket", [](owned_socket& s) { open_stream(s); }},
      {"accept_socket",
       [&](owned_socket& s) {
         // Connecting before accepting works on one thread, because the kernel completes the
         // connection in the listen queue.
         const int peer = support::connect_loopback(port);
         ASSERT_GE(peer, 0);
         sockets::accept_socket(listener, s);
         support::close_fd(peer);
       }},
      {"socketpair (both ends)",
       [](owned_socket& s) {
         // The second end holds a handle too, so the call has to end two old handles, not just the
         // one in s.
         owned_socket other;
         open_stream(other);
         const int other_fd = other.fd;
         sockets::socketpair(s, other, socket_domain::af_inet, socket_type::sock_stream);
         EXPECT_FALSE(is_open(other_fd));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::size_t before = open_descriptors();
    {
      owned_socket sock;
      open_stream(sock);
      const int old_fd = sock.fd;
      // Recording begins once the old handle is open and covers just the fill.
      const support::platform_calls calls;
      c.fill(sock);
      EXPECT_EQ(closes_of(calls, old_fd), 1U);
      // The system gives out the lowest free number, so old_fd could come straight back if it were
      // closed before the new handle was made.
      EXPECT_NE(sock.fd, old_fd);
      EXPECT_TRUE(is_open(sock.fd));
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}
#endif


TEST(owned_socket, a_plain_copy_taken_before_the_owner_ends_makes_no_platform_call_after) {
  SKIP_WITHOUT_FAULT_INJECTION();
  socket_fd copy;
  {
    owned_socket owner;
    open_stream(owner);
    // Assigning to a socket_fd copies the handle without ownership: the end of copy closes
    // nothing, and the end of owner is visible through it.
    copy = owner;
    EXPECT_EQ(copy.fd, owner.fd);
    EXPECT_FALSE(copy.handle_closed());  // while the owner lives the copy works as any copy
  }
  EXPECT_TRUE(copy.handle_closed());
  // The number in copy may belong to another socket by now, so each use must be stopped before it
  // reaches the platform. Sending and receiving raise connection_closed, while shutdown quietly
  // does nothing.
  const support::platform_calls calls;
  EXPECT_THROW(sockets::put(copy, "x"), sockets::connection_closed);
  EXPECT_THROW((void)sockets::receive(copy, 1), sockets::connection_closed);
  copy.shutdown(shutdown_type::both);
  EXPECT_EQ(calls.total(), 0U);
}
