// The socket descriptor: creation, its life through shutdown, copies and equality, the
// option widths, the enumerator images, and socketpair.
#include "sockets/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets/endpoints.h"
#include "support/platform_calls.h"
#include "support/support.h"

namespace {

using sockets::shutdown_type;
using sockets::socket_fd;
using sockets::socket_level;
using sockets::socket_option;
using sockets::socket_type;
using support::message_of;
constexpr auto af_inet = sockets::socket_domain::af_inet;

using support::is_open;

// Asks the platform directly, so that what the library sets or reads back is checked against a
// second source. A refusal records a non-fatal failure with the errno text, and the caller then
// gets the initial 0.
int raw_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
  return value;
}

using support::new_socket;

}  // namespace

// ---- Creation ------------------------------------------------------------------------

TEST(socket_fd, a_default_descriptor_holds_no_socket) {
  // The -1 matters beyond this test: later ones use a default descriptor as the handle that makes
  // a platform call fail with EBADF.
  const socket_fd sock;
  EXPECT_EQ(sock.fd, -1);
  EXPECT_EQ(sock.get_fd(), -1);
  EXPECT_FALSE(sock.shut_down.receive);
  EXPECT_FALSE(sock.shut_down.send);
  EXPECT_EQ(sock.buffer, nullptr);
}

TEST(socket_fd, socket_creates_tcp_and_udp_sockets) {
  const struct {
    socket_type typ;
    int platform_type;
  } cases[] = {{socket_type::sock_stream, SOCK_STREAM}, {socket_type::sock_dgram, SOCK_DGRAM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sockets::image(c.typ)));
    socket_fd sock;
    sockets::socket(sock, af_inet, c.typ);
    // This has to stop the test when no handle was made, since the raw calls below would otherwise
    // run on -1 and bury the cause under further failures.
    ASSERT_GE(sock.fd, 0);
    EXPECT_EQ(raw_option(sock.fd, SOL_SOCKET, SO_TYPE), c.platform_type);
    EXPECT_EQ(raw_option(sock.fd, SOL_SOCKET, SO_DOMAIN), AF_INET);
    EXPECT_NE(::fcntl(sock.fd, F_GETFD) & FD_CLOEXEC, 0) << "new sockets are close-on-exec";
    EXPECT_EQ(sock.shut_down, sockets::shutdown_array{});
    EXPECT_EQ(sock.buffer, nullptr);
    sock.shutdown(shutdown_type::both);
  }
}

TEST(socket_fd, socket_on_an_open_descriptor_leaves_the_old_handle_open) {
  socket_fd sock = new_socket(socket_type::sock_stream);
  // Once sock is given a new socket, this number is the only way left to reach the old one, so the
  // test must keep it and close it itself. Because the old handle stays open, the platform cannot
  // hand out its number again, which is why the two numbers must differ.
  const int old_fd = sock.fd;
  sockets::set_buffer(sock, 16);
  sock.socket(af_inet, socket_type::sock_dgram);
  EXPECT_NE(sock.fd, old_fd);
  EXPECT_EQ(sock.buffer, nullptr);
  EXPECT_EQ(sock.shut_down, sockets::shutdown_array{});
  EXPECT_TRUE(is_open(old_fd));
  ::close(old_fd);
  sock.shutdown(shutdown_type::both);
}

TEST(socket_fd, socket_reports_a_platform_refusal_and_leaves_the_descriptor_unchanged) {
  // A child with no descriptors left to give: socket() fails with EMFILE.
  int report[2];
  // The pipe is made before the fork so that both processes hold it. An expectation that failed in
  // the child would be recorded in the child's memory only, so the child sends its outcome as text
  // and the parent does the comparing.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child runs the call under test alone and leaves by _exit, so it neither returns into the
  // test runner nor flushes output buffers copied from the parent. Lowering the limit here cannot
  // disturb the parent, as each process has its own.
  if (child == 0) {
    // The sanitizers need descriptors of their own for checks they make the first time,
    // so only the call under test runs with the limit down (after a descriptor's shared
    // state has been made and let go once); the outcome is looked at after the limit is
    // back.
    {
      socket_fd warm_up = new_socket(socket_type::sock_stream);
      warm_up.shutdown(shutdown_type::both);
    }
    socket_fd sock;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit falls to 0. The hard limit keeps its value, because a process without
    // privileges could not raise it again and the restore below would fail.
    const rlimit none{0, saved.rlim_max};
    std::exception_ptr raised;
    // The text starts as the outcome of the earliest step that can go wrong and is overwritten as
    // the child gets further, so the parent's failure message names the point reached: limit not
    // lowered, socket created after all, an error of another type, or the expected error.
    std::string text = "setrlimit failed";
    if (::setrlimit(RLIMIT_NOFILE, &none) == 0) {
      try {
        sock.socket(af_inet, socket_type::sock_stream);
      } catch (...) {
        raised = std::current_exception();
      }
      ::setrlimit(RLIMIT_NOFILE, &saved);
      text = "socket created";
    }
    try {
      // Rethrowing an empty exception_ptr is undefined, so this test is needed for the paths on
      // which nothing was raised; the text set above then stands.
      if (raised) {
        std::rethrow_exception(raised);
      }
    } catch (const sockets::socket_error& e) {
      // The descriptor's number is sent after a bar, so one string shows both the message and that
      // sock still holds its initial -1.
      text = std::string(e.what()) + "|" + std::to_string(sock.fd);
    } catch (...) {
      text = "another error";
    }
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[256];
  // Reads until the end of the pipe, which comes only because the parent has closed its own copy
  // of the write end; with that copy open, read would wait for ever after the child had gone. An
  // interrupted read gives n = -1 with EINTR, appends 0 bytes and goes round again, while any
  // other error ends the loop.
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno != EINTR) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n > 0 ? n : 0));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(text, "Unable to create socket (errno is " + std::to_string(EMFILE) + ")|-1");
}

// ---- Life through shutdown -----------------------------------------------------------

TEST(socket_fd, shutdown_receive_then_send_closes_on_the_second_call_and_frees_the_buffer) {
  // Shutting one direction must leave the handle and the buffer alone; the call that shuts the
  // remaining direction closes the handle and lets the buffer go. The number is saved first so
  // that is_open can ask the platform about it independently of sock.
  socket_fd sock = new_socket(socket_type::sock_stream);
  const int number = sock.fd;
  sockets::set_buffer(sock, 64);
  // A weak pointer watches the buffer without owning it. A shared one would keep the buffer alive,
  // and expired() could not become true after the close.
  const std::weak_ptr<sockets::buffer_type> buffer = sock.buffer;

  sockets::shutdown(sock, shutdown_type::receive);
  EXPECT_TRUE(sock.shut_down.receive);
  EXPECT_FALSE(sock.shut_down.send);
  EXPECT_TRUE(is_open(number));
  EXPECT_FALSE(buffer.expired());

  sockets::shutdown(sock, shutdown_type::send);
  EXPECT_TRUE(sock.shut_down.send);
  EXPECT_FALSE(is_open(number));
  EXPECT_TRUE(buffer.expired());
  EXPECT_EQ(sock.buffer, nullptr);
  EXPECT_EQ(sock.get_fd(), number) << "a closed descriptor keeps its old number";
  EXPECT_EQ(sockets::get_fd(sock), number);
}

TEST(socket_fd, shutdown_both_closes_at_once_and_frees_the_buffer) {
  socket_fd sock = new_socket(socket_type::sock_dgram);
  const int number = sock.fd;
  sockets::set_buffer(sock, 64);
  const std::weak_ptr<sockets::buffer_type> buffer = sock.buffer;
  sock.shutdown(shutdown_type::both);
  EXPECT_TRUE(sock.shut_down.receive);
  EXPECT_TRUE(sock.shut_down.send);
  EXPECT_FALSE(is_open(number));
  EXPECT_TRUE(buffer.expired());
  EXPECT_EQ(sock.get_fd(), number);
}

TEST(socket_fd, after_shutdown_send_the_socket_still_receives_but_refuses_to_send) {
  auto [client, server] = support::make_tcp_pair();
  // Only the sending half ends here. The peer reads an empty stream up to its end, yet bytes
  // travelling the other way must still arrive, so the handle has to stay open until the shutdown
  // of both directions at the end.
  client.shutdown(shutdown_type::send);
  // The peer sees the end of the stream, and its own bytes still arrive.
  EXPECT_EQ(support::read_until_close(server.fd), "");
  ASSERT_TRUE(support::send_all(server.fd, "hi"));
  // The two numbers are the first and last index, not a size and a fill value: 1 to 2 gives two
  // elements, filled by the two bytes of \"hi\". The receive waits for as many bytes as the array
  // holds, so the bounds must match what the peer sends.
  sockets::stream_element_array got(1, 2);
  sockets::receive(client, got.bytes());
  EXPECT_EQ(got, (sockets::stream_element_array{'h', 'i'}));
  EXPECT_THROW(sockets::put(client, "x"), sockets::connection_closed);
  EXPECT_TRUE(is_open(client.fd));
  client.shutdown(shutdown_type::both);
  server.shutdown(shutdown_type::both);
}

TEST(socket_fd, a_second_shutdown_never_touches_the_number_once_it_is_reused) {
  // The listener has to be opened before first is shut down. Opened later, it would itself take
  // the freed number, and second could not get it.
  support::raw_listener listener;
  socket_fd first = new_socket(socket_type::sock_stream);
  // The flags belong to each copy, so after first is shut down this copy still shows both
  // directions open. Its flags alone therefore cannot tell it that the handle has gone, which
  // makes it the harder case for the shutdowns below.
  const socket_fd stale_copy = first;
  const int number = first.fd;
  first.shutdown(shutdown_type::both);

  // The platform hands out the lowest free number, so the next socket gets the same one.
  socket_fd second = new_socket(socket_type::sock_stream);
  // Everything after this depends on the number being reused: with a different one, the stale
  // shutdowns would have nothing to hit and the test would pass without proving anything. A
  // descriptor opened elsewhere in the process at this moment would make it stop here.
  ASSERT_EQ(second.fd, number);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listener.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(second.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = listener.accept();
  ASSERT_GE(accepted, 0);

  // Stale shutdowns, through the closed descriptor and through a copy made while it was open.
  first.shutdown(shutdown_type::both);
  first.shutdown(shutdown_type::receive);
  // The stale copy is const, so the shutdowns go through a further copy. It is shut one direction
  // first and then both, to try the half-way path as well as the closing one.
  socket_fd copy = stale_copy;
  copy.shutdown(shutdown_type::send);
  copy.shutdown(shutdown_type::both);

  // The new socket is neither closed nor shut in either direction.
  ASSERT_TRUE(is_open(second.fd));
  // Traffic is sent each way because an open handle is not proof enough: a stray shutdown of one
  // direction would leave the number open but break either the ping or the pong.
  sockets::put(second, "ping");
  EXPECT_EQ(support::read_exactly(accepted, 4), "ping");
  ASSERT_TRUE(support::send_all(accepted, "pong"));
  sockets::stream_element_array got(1, 4);
  sockets::receive(second, got.bytes());
  EXPECT_EQ(got, (sockets::stream_element_array{'p', 'o', 'n', 'g'}));

  second.shutdown(shutdown_type::both);
  ::close(accepted);
}

// ---- Copies and equality -------------------------------------------------------------

TEST(socket_fd, a_copy_equals_its_original_until_one_gets_its_own_buffer) {
  socket_fd sock = new_socket(socket_type::sock_stream);
  const socket_fd copy(sock);
  EXPECT_EQ(copy, sock);
  socket_fd assigned;
  assigned = sock;
  EXPECT_EQ(assigned, sock);

  // The buffer pointer is set in this one copy only, so assigned and sock still name the same
  // handle but no longer compare equal. Copies made from assigned afterwards take the pointer
  // along and equal it.
  sockets::set_buffer(assigned, 32);
  EXPECT_EQ(assigned.fd, sock.fd);
  EXPECT_NE(assigned, sock);

  socket_fd shared = assigned;
  EXPECT_EQ(shared, assigned) << "copies share the buffer: the same pointer";
  EXPECT_EQ(shared.buffer.get(), assigned.buffer.get());

  socket_fd half = sock;
  half.shut_down.receive = true;
  EXPECT_NE(half, sock) << "flags take part in equality";
  // All five descriptors in this test carry the same number, so this one call closes the handle
  // for all of them and the others must not be used for traffic any more.
  sock.shutdown(shutdown_type::both);
}

// ---- Options -------------------------------------------------------------------------

TEST(socket_options, so_reuseaddr_round_trips_at_the_socket_level) {
  socket_fd sock = new_socket(socket_type::sock_stream);
  sockets::setsockopt(sock, socket_level::sol_socket, socket_option::so_reuseaddr, 1);
  // The library's answer is only required to be non-zero, as the option is a switch; the raw call
  // then pins down the 1 that was stored. Setting it back to 0 shows that the first answer was not
  // a constant.
  EXPECT_NE(sockets::getsockopt(sock, socket_level::sol_socket, socket_option::so_reuseaddr), 0);
  EXPECT_EQ(raw_option(sock.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  sockets::setsockopt(sock, socket_level::sol_socket, socket_option::so_reuseaddr, 0);
  EXPECT_EQ(sockets::getsockopt(sock, socket_level::sol_socket, socket_option::so_reuseaddr), 0);
  sock.shutdown(shutdown_type::both);
}

TEST(socket_options, buffer_sizes_take_an_int) {
  socket_fd sock = new_socket(socket_type::sock_stream);
  const struct {
    socket_option option;
    int platform_option;
  } cases[] = {{socket_option::so_sndbuf, SO_SNDBUF}, {socket_option::so_rcvbuf, SO_RCVBUF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sockets::image(c.option)));
    // Linux caps the request at its system-wide maximum before doubling it, so 65536 normally
    // reads back as 131072. The lower bound below still holds with a maximum as small as 32768,
    // which doubles to 65536.
    sockets::setsockopt(sock, socket_level::sol_socket, c.option, 65536);
    const int got = sockets::getsockopt(sock, socket_level::sol_socket, c.option);
    EXPECT_GE(got, 65536);  // Linux doubles the value for its bookkeeping
    EXPECT_EQ(got, raw_option(sock.fd, SOL_SOCKET, c.platform_option));
  }
  sock.shutdown(shutdown_type::both);
}

TEST(socket_options, one_byte_multicast_options_take_0_to_255) {
  socket_fd udp = new_socket(socket_type::sock_dgram);
  // The values are ordered so that a set without effect would show: each differs from the one
  // before it, and the first of each option differs from the Linux default of 1. The 255 also
  // catches a byte read back as signed, which would give -1.
  const struct {
    socket_option option;
    int platform_option;
    int value;
  } cases[] = {
      {socket_option::ip_multicast_ttl, IP_MULTICAST_TTL, 255},
      {socket_option::ip_multicast_ttl, IP_MULTICAST_TTL, 0},
      {socket_option::ip_multicast_ttl, IP_MULTICAST_TTL, 7},
      {socket_option::ip_multicast_loop, IP_MULTICAST_LOOP, 0},
      {socket_option::ip_multicast_loop, IP_MULTICAST_LOOP, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sockets::image(c.option)) + " " + std::to_string(c.value));
    sockets::setsockopt(udp, socket_level::ipproto_ip, c.option, c.value);
    EXPECT_EQ(sockets::getsockopt(udp, socket_level::ipproto_ip, c.option), c.value);
    EXPECT_EQ(raw_option(udp.fd, IPPROTO_IP, c.platform_option), c.value);
  }
  udp.shutdown(shutdown_type::both);
}

TEST(socket_options, one_byte_values_out_of_range_are_refused_before_any_call) {
  socket_fd udp = new_socket(socket_type::sock_dgram);
  // A known value goes in first, so that the last check can tell whether a refused call got
  // through after all. Cut to one byte, 256 would have stored 0, -1 would have stored 255 and 1000
  // would have stored 232, none of them 7.
  sockets::setsockopt(udp, socket_level::ipproto_ip, socket_option::ip_multicast_ttl, 7);
  const socket_fd no_socket;  // fd -1: any platform call would fail with socket_error
  for (const socket_option option : {socket_option::ip_multicast_ttl, socket_option::ip_multicast_loop}) {
    // The lowest int is written as a subtraction because 2147483648 does not fit an int, so
    // putting a minus before it would give a wider type.
    for (const int value : {256, -1, 1000, -2147483647 - 1}) {
      SCOPED_TRACE(std::string(sockets::image(option)) + " " + std::to_string(value));
      EXPECT_THROW(sockets::setsockopt(udp, socket_level::ipproto_ip, option, value),
                   sockets::constraint_error);
      socket_fd target = no_socket;
      // The type of the error shows the order of the checks: with handle -1, a platform call made
      // before the range check would have raised socket_error instead.
      EXPECT_THROW(sockets::setsockopt(target, socket_level::ipproto_ip, option, value),
                   sockets::constraint_error);
    }
  }
  EXPECT_EQ(sockets::getsockopt(udp, socket_level::ipproto_ip, socket_option::ip_multicast_ttl), 7);
  udp.shutdown(shutdown_type::both);
}

TEST(socket_options, membership_options_are_refused_without_an_error_number) {
  socket_fd udp = new_socket(socket_type::sock_dgram);
  for (const socket_option option :
       {socket_option::ip_add_membership, socket_option::ip_drop_membership}) {
    SCOPED_TRACE(std::string(sockets::image(option)));
    // Counts platform calls across both refusals below. The zero total explains the texts: no call
    // was made, so there is no error number to report and the messages lack the \"(errno is ...)\"
    // ending that failed calls have.
    const support::platform_calls calls;
    EXPECT_EQ(message_of<sockets::socket_error>([&] {
                sockets::setsockopt(udp, socket_level::ipproto_ip, option, 0);
              }),
              "Setsockopt called with wrong arguments");
    EXPECT_EQ(message_of<sockets::socket_error>([&] {
                (void)sockets::getsockopt(udp, socket_level::ipproto_ip, option);
              }),
              "Getsockopt called with wrong arguments");
    EXPECT_EQ(calls.total(), 0U) << "no platform call was made";
  }
  udp.shutdown(shutdown_type::both);
}

TEST(socket_options, a_failing_platform_call_reports_its_error_number) {
  socket_fd no_socket;
  // EBADF is 9 on Linux, so the full text expected for a failed set is \"Setsockopt failed (errno
  // is 9)\".
  const std::string bad_handle = " (errno is " + std::to_string(EBADF) + ")";
  const struct {
    socket_level level;
    socket_option option;
  } cases[] = {{socket_level::sol_socket, socket_option::so_reuseaddr},
               {socket_level::ipproto_ip, socket_option::ip_multicast_ttl}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sockets::image(c.option)));
    // The value 1 is within 0 to 255, so the one-byte option passes its range check and reaches
    // the platform. The two cases cover both option widths, an int and a single byte.
    EXPECT_EQ(message_of<sockets::socket_error>(
                  [&] { sockets::setsockopt(no_socket, c.level, c.option, 1); }),
              "Setsockopt failed" + bad_handle);
    EXPECT_EQ(message_of<sockets::socket_error>(
                  [&] { (void)sockets::getsockopt(no_socket, c.level, c.option); }),
              "Getsockopt failed" + bad_handle);
  }
}

// ---- Enumerations --------------------------------------------------------------------

static_assert(sizeof(sockets::socket_domain) == 1 && sizeof(sockets::socket_type) == 1 &&
              sizeof(sockets::socket_level) == 1 && sizeof(sockets::socket_option) == 1 &&
              sizeof(sockets::shutdown_type) == 1);

TEST(socket_enumerations, every_enumerator_has_its_upper_case_image) {
  using sockets::image;
  // Nothing ties this table to the enumerations, so a new enumerator needs its own row here. No
  // trace is set for the rows, as a failed comparison prints both strings and so names the row
  // itself.
  const struct {
    std::string_view got;
    std::string_view expected;
  } cases[] = {
      {image(af_inet), "AF_INET"},
      {image(sockets::socket_domain::af_inet6), "AF_INET6"},
      {image(socket_type::sock_stream), "SOCK_STREAM"},
      {image(socket_type::sock_dgram), "SOCK_DGRAM"},
      {image(socket_level::sol_socket), "SOL_SOCKET"},
      {image(socket_level::ipproto_ip), "IPPROTO_IP"},
      {image(socket_option::so_reuseaddr), "SO_REUSEADDR"},
      {image(socket_option::ip_multicast_ttl), "IP_MULTICAST_TTL"},
      {image(socket_option::ip_add_membership), "IP_ADD_MEMBERSHIP"},
      {image(socket_option::ip_drop_membership), "IP_DROP_MEMBERSHIP"},
      {image(socket_option::ip_multicast_loop), "IP_MULTICAST_LOOP"},
      {image(socket_option::so_sndbuf), "SO_SNDBUF"},
      {image(socket_option::so_rcvbuf), "SO_RCVBUF"},
      {image(shutdown_type::receive), "RECEIVE"},
      {image(shutdown_type::send), "SEND"},
      {image(shutdown_type::both), "BOTH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

// ---- socketpair: a connected pair over loopback ----------------------------------------
// (The platform layer's c_socketpair beneath it is tested in emulation_test.)

namespace {

using support::descriptor_limit;
using support::open_descriptors;

}  // namespace

TEST(emulation, socketpair_carries_lines_both_ways) {
  // The count is taken before anything is opened. Making a loopback pair takes a listener as well,
  // so a growth of exactly 2 shows that only the two ends remain, and the final count shows that
  // both shutdowns closed theirs.
  const std::size_t before = open_descriptors();
  sockets::socket_fd r;
  sockets::socket_fd w;
  sockets::socketpair(r, w, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  EXPECT_EQ(open_descriptors(), before + 2);
  for (const sockets::socket_fd* end : {&r, &w}) {
    EXPECT_TRUE(is_open(end->fd));
    EXPECT_EQ(end->shut_down, sockets::shutdown_array{});
    EXPECT_EQ(end->buffer, nullptr);
  }
  EXPECT_EQ(sockets::naming::get_peer_port(r), sockets::naming::get_sock_port(w));  // r accepted

  // One thread can write and then read here because a short line fits into the socket buffers, so
  // put_line does not have to wait for the reader.
  sockets::put_line(w, "from the write end");
  EXPECT_EQ(sockets::get_line(r), "from the write end");
  sockets::put_line(r, "from the read end");
  EXPECT_EQ(sockets::get_line(w), "from the read end");

  r.shutdown(sockets::shutdown_type::both);
  w.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(emulation, socketpair_overwrites_both_ends_without_closing_what_they_held) {
  sockets::socket_fd r;
  sockets::socket_fd w;
  r.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  w.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  // The two ends are given different leftovers, a buffer on r and a flag on w, so that the checks
  // below show both kinds of state being reset. The flag is set by hand; no shutdown is made.
  sockets::set_buffer(r, 16);
  w.shut_down.send = true;
  // These copies keep the old handle numbers and the old buffer, which r and w lose in the call.
  // Without them the first two sockets could be neither checked nor closed.
  const sockets::socket_fd old_r = r;
  const sockets::socket_fd old_w = w;
  sockets::socketpair(r, w, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  EXPECT_NE(r.fd, old_r.fd);
  EXPECT_NE(w.fd, old_w.fd);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_FALSE(w.shut_down.send);
  EXPECT_TRUE(is_open(old_r.fd));
  EXPECT_TRUE(is_open(old_w.fd));
  EXPECT_NE(old_r.buffer, nullptr);  // the old holder still has it
  // Four separate handles are open at this point. The loop works on copies, which is enough to
  // close them because a copy carries the same handle, and it also allows for old_r and old_w
  // being const.
  for (sockets::socket_fd s : {old_r, old_w, r, w}) {
    s.shutdown(sockets::shutdown_type::both);
  }
}

// The datagram refusal makes no platform call, so the message carries whatever error
// number the thread had.
TEST(emulation, socketpair_with_sock_dgram_raises_with_the_threads_last_errno) {
  const std::size_t before = open_descriptors();
  sockets::socket_fd r;
  sockets::socket_fd w;
  r.fd = 1000;  // never used as a handle: socketpair must leave both ends alone
  w.shut_down.receive = true;
  const sockets::socket_fd old_r = r;
  const sockets::socket_fd old_w = w;
  // A known number is planted just before the call so that the message can be predicted: EINVAL is
  // 22, the number in the expected text. Any call placed between this line and socketpair could
  // change errno and break the match.
  errno = EINVAL;
  try {
    sockets::socketpair(r, w, sockets::socket_domain::af_inet, sockets::socket_type::sock_dgram);
    ADD_FAILURE() << "no error raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_STREQ(e.what(), "Unable to create socket (errno is 22)");
  }
  // The odd values given to r and w above make these comparisons count: had the refusal reset
  // either end, the 1000 or the receive flag would be gone.
  EXPECT_EQ(r, old_r);
  EXPECT_EQ(w, old_w);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(emulation, socketpair_raises_with_the_errno_of_the_step_that_failed) {
  const std::size_t before = open_descriptors();
  sockets::socket_fd r;
  sockets::socket_fd w;
  const sockets::socket_fd old_r = r;
  const sockets::socket_fd old_w = w;
  // The error is looked at only once the limit is back: the sanitizers' run-time checks
  // need descriptors of their own, also the first time they see a descriptor's shared
  // state made and let go, which is why that happens once before.
  {
    sockets::socket_fd warm_up;
    warm_up.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    warm_up.shutdown(sockets::shutdown_type::both);
  }
  std::exception_ptr raised;
  {
    // The limit is held for this inner block only, and the exception is carried out of it as a
    // pointer, so that the message is examined under the normal limit. If the limit cannot be set,
    // the assertion leaves the test before socketpair is tried.
    const descriptor_limit limit;
    ASSERT_TRUE(limit.allow_only(1));
    try {
      sockets::socketpair(r, w, sockets::socket_domain::af_inet,
                          sockets::socket_type::sock_stream);
    } catch (...) {
      raised = std::current_exception();
    }
  }
  try {
    // This must come before the rethrow, which is undefined for an empty pointer; it also reports
    // the case in which socketpair succeeded under the limit.
    ASSERT_TRUE(raised);
    std::rethrow_exception(raised);
  } catch (const sockets::socket_error& e) {
    // The number 24 is EMFILE, the error for a process that has used up its descriptors.
    EXPECT_STREQ(e.what(), "Unable to create socket (errno is 24)");
  }
  EXPECT_EQ(r, old_r);
  EXPECT_EQ(w, old_w);
  // Whatever socketpair had opened before the step that failed must be closed again, so the count
  // returns to its start although r and w were never given a handle to shut down.
  EXPECT_EQ(open_descriptors(), before);
}
