// Unix-domain sockets: round trips of each type, addresses and their images, abstract
// names, stale socket files and the owned listener's file, the socket file's mode, peer
// credentials and passing descriptors. main moves the process into a private network
// namespace first, since abstract names belong to one; where that cannot be done the
// tests of abstract names are skipped, saying why.
//
// On Windows (under Wine) the file builds the cases of what Windows has, stream sockets on
// paths, and of what it refuses (operation_not_supported); the rest is Linux's alone and
// compiled there only. Where the platform has no AF_UNIX sockets at all (Wine 8), the
// cases that need one skip, and the failure a user meets instead is checked.
#include "sockets/local.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "sockets/endpoints.h"
#include "sockets/owned.h"
#include "sockets/simple.h"
#include "support/platform_calls.h"
#include "support/raw.h"
#include "support/support.h"

namespace {

using sockets::credentials;
using sockets::owned_socket;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;
using sockets::stream_element;
using sockets::unix_address;
#ifndef _WIN32
using support::open_descriptors;
#endif

// Why the private network namespace is not there; empty once main has set it up.
std::string private_network_problem = "main has not run";

#ifndef _WIN32
// Gives back an empty string on success and the reason otherwise; main stores it in
// private_network_problem, where the tests of abstract names test it for emptiness.
std::string enter_private_network() {
  // Creating a network namespace is a privileged operation, so an ordinary user gets a plain
  // reason here instead of the bare EPERM that unshare would give.
  if (::geteuid() != 0) {
    return "not run as root: a private network namespace needs CAP_SYS_ADMIN";
  }
  // unshare moves the calling thread alone; threads and processes started later inherit its
  // namespace. It therefore has to run in main before anything starts a thread, or that thread
  // would stay in the host's namespace and see the host's abstract names.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  }
  // Loopback up (as `ip link set lo up`), for the tests that compare with a TCP pair.
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed in full, so the strncpy of at most IFNAMSIZ - 1 bytes below leaves the last byte of
  // ifr_name as the terminating NUL.
  ifreq link{};
  std::strncpy(link.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &link) != 0) {
    problem = std::string("SIOCGIFFLAGS on lo failed: ") + std::strerror(errno);
  } else if (link.ifr_flags = static_cast<short>(link.ifr_flags | IFF_UP);
             ::ioctl(control, SIOCSIFFLAGS, &link) != 0) {
    problem = std::string("SIOCSIFFLAGS on lo failed: ") + std::strerror(errno);
  }
  // Closed after the problem text is built, because close may change errno, which that text
  // reports.
  if (control >= 0) {
    ::close(control);
  }
  return problem;
}
#endif

// A view of the caller's bytes, not a copy: the text has to live until the call that takes the
// span returns, which holds for the string literals passed here. The terminating NUL is not part
// of it, so bytes_of("") is an empty span.
std::span<const stream_element> bytes_of(std::string_view text) {
  return {reinterpret_cast<const stream_element*>(text.data()), text.size()};
}

// Copies the first n bytes of area. n comes from a receive, so it has to be between 0 and
// area.size(); nothing here checks that.
[[maybe_unused]] std::string text_of(std::span<const stream_element> area,
                                    sockets::stream_element_count n) {
  return {reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(n)};
}

// A receive that waits for what never comes fails in time instead of hanging the test.
void bound_receive(const socket_fd& sock) { ASSERT_EQ(support::raw::limit_waits(sock.fd, 10), 0); }

// Why the platform makes no AF_UNIX stream socket, as the library reports it (Wine 8 has
// none: its socket() answers WSAEAFNOSUPPORT); empty where it makes one.
const std::string& unix_sockets_missing() {
  // A function-local static, so the probe runs once per process, at the first call, and later
  // calls read the stored answer. The probe socket is owned and closes as the lambda returns,
  // before a test takes its descriptor baseline.
  static const std::string reason = [] {
    try {
      owned_socket probe;
      probe.socket(socket_domain::af_unix, socket_type::sock_stream);
      return std::string();
    } catch (const sockets::socket_error& e) {
      // The exception's own text is kept, so a skipped test shows the platform's error number and
      // not just that something was unavailable.
      return std::string("the platform has no AF_UNIX sockets: ") + e.what();
    }
  }();
  return reason;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would run on. That return also limits its use to
// functions returning void. The do-while makes it one statement that takes a semicolon.
#define SKIP_WITHOUT_UNIX_SOCKETS()                 \
  do {                                              \
    if (!unix_sockets_missing().empty()) {          \
      GTEST_SKIP() << unix_sockets_missing();       \
    }                                               \
  } while (false)

// Makes the socket and puts the receive limit on it in one step. Sockets that come from
// socketpair, accept_socket or connect_to do not pass through here, so a test that wants the limit
// on one of those calls bound_receive on it itself.
owned_socket unix_socket(socket_type type = socket_type::sock_stream) {
  owned_socket sock;
  sock.socket(socket_domain::af_unix, type);
  bound_receive(sock);
  return sock;
}

// A new directory under the platform's one for temporary files; empty when none is made.
std::string private_directory() {
  std::random_device seed;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::error_code failed;
    const auto dir =
        std::filesystem::temp_directory_path(failed) / ("sockets-local-" + std::to_string(seed()));
    // create_directory returns false without an error when the directory already exists, so a name
    // that is taken leads to another random number rather than to sharing a directory. A failure
    // to find the temporary directory sets failed first and keeps create_directory from being
    // called; after 16 attempts the empty string is returned.
    if (!failed && std::filesystem::create_directory(dir, failed)) {
      return dir.string();
    }
  }
  return {};
}

// A directory of its own for each test's socket files, readable by every user (the
// credentials test's client runs as another), removed with all it holds.
class unix_files : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_WITHOUT_UNIX_SOCKETS();
#ifndef _WIN32
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it. The
    // name is kept short because a socket path holds at most 107 bytes: 25 bytes here, a slash and
    // the longest name used, "missing/dir.sock" with 16, make 42.
    char pattern[] = "/tmp/sockets-local-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // mkdtemp makes the directory with mode 0700. Another user needs search permission on it to
    // reach a socket file inside, whatever the mode of the socket file itself.
    ASSERT_EQ(::chmod(pattern, 0755), 0);
    // Taken before the test opens anything of its own, so a test that has closed all it opened
    // must find exactly this count again.
    baseline = open_descriptors();
#else
    dir = private_directory();
#endif
  }
  // GoogleTest calls TearDown after a skipped or failed SetUp too, and dir is then possibly still
  // empty. Removal errors are ignored, so leftovers do not fail a test that passed.
  void TearDown() override {
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  [[nodiscard]] std::string at(std::string_view name) const { return dir + "/" + std::string(name); }
  [[nodiscard]] unix_address address(std::string_view name) const {
    return unix_address::from_path(at(name));
  }

  std::string dir;
  std::size_t baseline = 0;
};

// Looks at the name itself and does not follow a link, so a link whose target is gone still
// exists. A lookup that fails for another reason than absence also counts as existing, which makes
// the checks that a file is gone the strict ones.
bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() !=
         std::filesystem::file_type::not_found;
}

// ---- Types and images ----------------------------------------------------------------

TEST(unix_enumerations, af_unix_and_sock_seqpacket_have_their_platform_images) {
  EXPECT_EQ(sockets::image(socket_domain::af_unix), "AF_UNIX");
  EXPECT_EQ(sockets::image(socket_type::sock_seqpacket), "SOCK_SEQPACKET");
  EXPECT_EQ(sockets::image(socket_domain::af_inet6), "AF_INET6");
  EXPECT_EQ(sockets::image(socket_type::sock_dgram), "SOCK_DGRAM");
}

// ---- Addresses -----------------------------------------------------------------------

TEST(unix_addresses, paths_are_checked_before_any_call) {
  struct path_case {
    const char* name;
    std::string path;
    bool taken;
  };
  // The boundary is that of Linux's sun_path, 108 bytes with the last one for the terminating NUL:
  // 107 fit and 108 do not. The row with the NUL gives its length explicitly, since a string built
  // from the bare literal would end after "a".
  const path_case cases[] = {
      {"one byte", "a", true},
      {"107 bytes", std::string(107, 'p'), true},
      {"108 bytes", std::string(108, 'p'), false},
      {"empty", "", false},
      {"an embedded NUL", std::string("a\0b", 3), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The calls are counted where the fault-injection layer is (Linux).
    std::optional<support::platform_calls> calls;
    // Built anew for each row, so the count starts at the row's own call and a platform call made
    // by one row cannot be charged to another.
    if (support::has_fault_injection) {
      calls.emplace();
    }
    if (row.taken) {
      const unix_address made = unix_address::from_path(row.path);
      EXPECT_EQ(made.kind(), unix_address::form::path);
      EXPECT_EQ(made.name(), row.path);
    } else {
      // The refusal is a constraint_error, raised as the address is made; no socket is needed to
      // find out that a path does not fit.
      EXPECT_THROW((void)unix_address::from_path(row.path), sockets::constraint_error);
    }
    if (calls) {
      EXPECT_EQ(calls->total(), 0U);
    }
  }
}

TEST(unix_addresses, abstract_names_take_any_bytes_up_to_107) {
  // Eight bytes: NUL, 0x01, 0xff, a space and "name". The length is passed because the first byte
  // is a NUL and would end the string at once.
  const std::string binary("\0\x01\xff name", 8);
  EXPECT_EQ(unix_address::from_abstract(binary).name(), binary);
  EXPECT_EQ(unix_address::from_abstract(std::string(107, 'n')).name().size(), 107U);
  // The same limit as for paths but for another reason: in an abstract name the first of the 108
  // bytes is the NUL that marks it as abstract, which leaves 107 for the name.
  EXPECT_THROW((void)unix_address::from_abstract(std::string(108, 'n')), sockets::constraint_error);
}

TEST(unix_addresses, images_show_paths_as_they_are_and_abstract_names_after_an_at_sign) {
  // Bytes that do not print come out as \x and two hex digits, and so does the backslash itself
  // (\x5c): otherwise a name holding the four characters \x01 would look like one holding the byte
  // 1. An empty abstract name still shows its "@", which tells it from the unnamed address.
  const std::pair<unix_address, std::string> cases[] = {
      {unix_address::from_path("/run/app.sock"), "/run/app.sock"},
      {unix_address::from_path("relative/x"), "relative/x"},
      {unix_address::from_abstract("app"), "@app"},
      {unix_address::from_abstract(std::string("\0a\x01\x7f\\\xff", 6)), "@\\x00a\\x01\\x7f\\x5c\\xff"},
      {unix_address::from_abstract(""), "@"},
      {unix_address{}, ""},
  };
  for (const auto& [address, image] : cases) {
    EXPECT_EQ(sockets::image(address), image);
  }
}

TEST(unix_addresses, equal_only_in_the_same_form_with_the_same_bytes) {
  EXPECT_EQ(unix_address::from_path("x"), unix_address::from_path("x"));
  EXPECT_NE(unix_address::from_path("x"), unix_address::from_abstract("x"));
  // An abstract name is its bytes and their count, so "x" and "x" followed by a NUL are two names.
  // Comparing them as C strings would make them equal.
  EXPECT_NE(unix_address::from_abstract("x"), unix_address::from_abstract(std::string("x\0", 2)));
  EXPECT_EQ(unix_address{}, unix_address{});
  EXPECT_NE(unix_address{}, unix_address::from_abstract(""));
}

// ---- Round trips ---------------------------------------------------------------------

TEST_F(unix_files, a_stream_listener_on_a_path_accepts_and_both_ends_know_their_addresses) {
  owned_socket listener = unix_socket();
  sockets::bind(listener, address("s"));
  listener.listen(4);
  EXPECT_EQ(sockets::local_unix_address(listener), address("s"));

  // connect_to returns once the connection is in the listener's queue, before anyone accepts it.
  // That is why one thread can connect first and accept afterwards without blocking itself.
  owned_socket client = sockets::connect_to(address("s"));
  owned_socket accepted;
  listener.accept_socket(accepted);
  sockets::put_line(client, "hello");
  EXPECT_EQ(sockets::get_line(accepted), "hello");
  sockets::put(accepted, "back");
  EXPECT_EQ(sockets::get(client), "back");
  // The client's peer is the address the listener was bound to. The accepted socket carries that
  // same address as its own local one, although it was never bound itself.
  EXPECT_EQ(sockets::peer_unix_address(client), address("s"));
  EXPECT_EQ(sockets::peer_unix_address(accepted), unix_address{});  // the client is unbound
  EXPECT_EQ(sockets::local_unix_address(accepted), address("s"));
}

#ifndef _WIN32
// Windows has no Unix-domain datagrams, sequenced packets or pairs (below, what it answers).

TEST_F(unix_files, datagrams_carry_their_senders_address) {
  owned_socket server = unix_socket(socket_type::sock_dgram);
  owned_socket client = unix_socket(socket_type::sock_dgram);
  sockets::bind(server, address("server"));
  // The sender has to be bound as well: an unbound datagram socket has no address to give, and the
  // receiver could not answer it.
  sockets::bind(client, address("client"));
  sockets::send_to(client, bytes_of("ping"), address("server"));
  std::vector<stream_element> area(64);
  unix_address from;
  const auto n = sockets::receive_from(server, area, from);
  EXPECT_EQ(text_of(area, n), "ping");
  EXPECT_EQ(from, address("client"));
  sockets::send_to(server, bytes_of(""), from);
  // A datagram of no bytes is a message of length 0 and not an end of the connection, so it is
  // returned as a count of 0 with its sender and raises nothing.
  EXPECT_EQ(sockets::receive_from(client, area, from), 0);  // an empty datagram
  EXPECT_EQ(from, address("server"));
}

TEST_F(unix_files, a_datagram_longer_than_the_area_is_reported_with_its_sender) {
  owned_socket server = unix_socket(socket_type::sock_dgram);
  owned_socket client = unix_socket(socket_type::sock_dgram);
  sockets::bind(server, address("server"));
  sockets::bind(client, address("client"));
  sockets::send_to(client, bytes_of("0123456789"), address("server"));
  // Four bytes for a datagram of ten: the first four are stored and the platform discards the
  // rest. The exception carries both lengths, and area and from are filled before it is raised,
  // which the checks after the catch rely on.
  std::vector<stream_element> area(4);
  unix_address from;
  try {
    (void)sockets::receive_from(server, area, from);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::datagram_truncated& e) {
    EXPECT_EQ(e.datagram_length(), 10);
    EXPECT_EQ(e.stored_length(), 4);
  }
  EXPECT_EQ(text_of(area, 4), "0123");
  EXPECT_EQ(from, address("client"));
}

// Two kinds of refusal: a socket of the wrong type or family is a constraint_error, while a
// fitting socket whose target does not exist gets the platform's own error, told by code().
TEST_F(unix_files, datagram_calls_refuse_sockets_they_do_not_fit) {
  owned_socket stream = unix_socket();
  std::vector<stream_element> area(4);
  unix_address from;
  EXPECT_THROW(sockets::send_to(stream, bytes_of("x"), address("s")), sockets::constraint_error);
  EXPECT_THROW((void)sockets::receive_from(stream, area, from), sockets::constraint_error);
  owned_socket udp;
  udp.socket(socket_domain::af_inet, socket_type::sock_dgram);
  EXPECT_THROW(sockets::send_to(udp, bytes_of("x"), address("s")), sockets::constraint_error);
  owned_socket dgram = unix_socket(socket_type::sock_dgram);
  try {
    sockets::send_to(dgram, bytes_of("x"), address("nobody"));
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(unix_pairs, seqpacket_keeps_the_boundaries_of_its_messages) {
  owned_socket a;
  owned_socket b;
  a.socketpair(b, socket_domain::af_unix, socket_type::sock_seqpacket);
  bound_receive(a);
  for (const char* message : {"a", "bc", "def"}) {
    sockets::put(b, message);
  }
  std::vector<stream_element> area(16);
  // The area could hold all six bytes at once. On a stream, one receive might return "abcdef";
  // here each receive has to stop at the end of one message.
  for (const char* message : {"a", "bc", "def"}) {
    EXPECT_EQ(text_of(area, a.receive(area)), message);
  }
  b.shutdown(sockets::shutdown_type::both);
  EXPECT_THROW((void)a.receive(area), sockets::connection_closed);
}

TEST(unix_pairs, every_type_of_pair_is_the_platforms_own_and_close_on_exec) {
  for (const socket_type type :
       {socket_type::sock_stream, socket_type::sock_dgram, socket_type::sock_seqpacket}) {
    SCOPED_TRACE(std::string(sockets::image(type)));
    // Counting starts before the pair is made, so a pair put together from a listener and a
    // connect would show up as a call to listen.
    const support::platform_calls calls;
    owned_socket a;
    owned_socket b;
    a.socketpair(b, socket_domain::af_unix, type);
    EXPECT_EQ(calls.count("listen"), 0U);  // no loopback listener in between
    int domain = 0;
    socklen_t length = sizeof domain;
    // Asks the kernel for the family rather than the library, so a pair of loopback TCP sockets
    // could not pass for a Unix one.
    ASSERT_EQ(::getsockopt(a.fd, SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    EXPECT_EQ(domain, AF_UNIX);
    EXPECT_NE(::fcntl(a.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(b.fd, F_GETFD) & FD_CLOEXEC, 0);
    sockets::put(b, "x");
    std::vector<stream_element> area(4);
    bound_receive(a);
    EXPECT_EQ(text_of(area, a.receive(area)), "x");
  }
}
#endif  // _WIN32

// What a connect to where raises, made on a thread of its own; with as_nobody, whose
// file-system identity is user nobody's when the process runs as root (setfsuid): root is
// never refused for permission, and the rest of the process keeps its own identity.
// as_nobody is made false when that identity could not be taken.
struct refusal {
  bool raised = false;
  std::error_code code;
  std::string message;
};
refusal refused_connect(const unix_address& where, bool& as_nobody) {
  refusal seen;
  // Linux keeps the file-system identity per thread and glibc's setfsuid changes the calling
  // thread alone, so the changed identity ends with this thread and nothing has to be restored.
  // The lambda writes seen and as_nobody by reference; they may be read once join has returned.
  std::thread client([&] {
#ifdef _WIN32
    as_nobody = false;  // no file-system identity of another user's
#else
    // A process that is not root keeps its own identity and as_nobody stays true: an ordinary user
    // is refused by a file of mode 0 anyway, so the permission case still runs.
    if (as_nobody && ::geteuid() == 0) {
      constexpr uid_t nobody = 65534;
      (void)::setfsuid(nobody);
      // setfsuid reports no error; it returns the identity that was in force before the call. A
      // second call with -1, which is no valid user, changes nothing and so shows whether the
      // first one took effect.
      if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != nobody) {
        as_nobody = false;
        return;
      }
    }
#endif
    try {
      (void)sockets::connect_to(where);
    } catch (const sockets::connection_refused& e) {
      seen = {true, e.code(), e.what()};
    }
  });
  client.join();
  return seen;
}

TEST_F(unix_files, a_refused_connect_names_the_path_and_the_reason_and_tells_it_by_its_code) {
  // A socket file a server that died left: bound, then closed without removing it.
  owned_socket dead = unix_socket();
  sockets::bind(dead, address("stale"));
  // release hands over the descriptor and ends the ownership, so the raw close leaves the file in
  // place. Had the owned socket closed it, the file would have been removed and the case would be
  // that of a missing file.
  ASSERT_EQ(support::raw::close(dead.release()), 0);
  // One bound but not listened on yet.
  owned_socket bound = unix_socket();
  sockets::bind(bound, address("bound"));
#ifndef _WIN32
  // One that nobody but its owner may connect to (mode 0: not even its owner). Windows'
  // socket files have no mode (bind refuses one).
  owned_socket closed_up = unix_socket();
  sockets::bind(closed_up, address("mode0"), {.mode = 0});
  closed_up.listen(1);
  // Taken with the sockets of this test already open, so the comparison after the loop sees just
  // what the failed connects left behind.
  const std::size_t made = open_descriptors();
#endif
  std::ofstream(at("regular")) << "x";
  ASSERT_TRUE(std::filesystem::create_directory(at("directory")));
  struct refused_case {
    const char* name;
    std::errc code;
    const char* reason;
    int linux_number;  // Windows gives its own number, code()'s value
    bool as_nobody;  // permission is checked before the kind of file, so only here
  };
  // Linux's connect answers ECONNREFUSED for a path that is not a socket as well as for one nobody
  // listens on. The last two rows therefore pin that the library tells them apart and reports
  // ENOTSOCK, 88.
  const refused_case cases[] = {
      {"none", std::errc::no_such_file_or_directory, "no such file", 2, false},
      {"missing/dir.sock", std::errc::no_such_file_or_directory, "no such file", 2, false},
      {"stale", std::errc::connection_refused, "refused, nobody listening", 111, false},
      {"bound", std::errc::connection_refused, "refused, nobody listening", 111, false},
#ifndef _WIN32
      {"mode0", std::errc::permission_denied, "permission denied", 13, true},
#endif
      {"regular", std::errc::not_a_socket, "not a socket", 88, false},
      {"directory", std::errc::not_a_socket, "not a socket", 88, false},
  };
  bool permission_checked = true;
  for (const auto& [name, code, reason, linux_number, nobody] : cases) {
    SCOPED_TRACE(name);
    // A copy, because refused_connect clears it when the other identity could not be taken, while
    // the row has to keep what was asked for.
    bool as_nobody = nobody;
    const refusal seen = refused_connect(address(name), as_nobody);
    if (nobody && !as_nobody) {
      // Remembered and passed over instead of skipping here: GTEST_SKIP would leave the test and
      // the rows after this one would not be checked.
      permission_checked = false;
      continue;
    }
    ASSERT_TRUE(seen.raised);
    EXPECT_EQ(seen.code, code);
    const int number = support::raw::under_windows() ? seen.code.value() : linux_number;
    // For "stale" on Linux the whole text is "Unable to connect to ", the path in the test's
    // directory, ": refused, nobody listening (errno is 111)". The full path is compared, so a
    // message that shortened it would fail.
    EXPECT_EQ(seen.message, "Unable to connect to " + at(name) + ": " + reason + " (errno is " +
                                std::to_string(number) + ")");
  }
#ifndef _WIN32
  EXPECT_EQ(open_descriptors(), made);  // connect_to closed each socket it made
#endif
  if (!permission_checked) {
    GTEST_SKIP() << "the permission case: root could not take user nobody's file-system "
                    "identity (setfsuid), and root is never refused for permission";
  }
}

#ifndef _WIN32
TEST(unix_connect, an_abstract_name_or_the_unnamed_address_is_named_in_the_message_too) {
  // Abstract names have no file permissions and are shared by all processes of a network
  // namespace. In the host's own namespace a test could meet, or get in the way of, a name some
  // other program uses.
  if (!private_network_problem.empty()) {
    GTEST_SKIP() << "no private network namespace (" << private_network_problem
                 << "), and abstract names are never bound outside one";
  }
  bool as_nobody = false;
  const refusal seen = refused_connect(unix_address::from_abstract("no\x01one"), as_nobody);
  ASSERT_TRUE(seen.raised);
  EXPECT_EQ(seen.code, std::errc::connection_refused);
  EXPECT_EQ(seen.message,
            "Unable to connect to @no\\x01one: refused, nobody listening (errno is 111)");
  owned_socket sock = unix_socket();
  try {
    sockets::connect(sock, unix_address{});
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Unable to connect to the unnamed address: "))
        << e.what();
    // The number is left open and merely has to be there; what is pinned is the wording for an
    // address that has no name to show.
    EXPECT_NE(e.code().value(), 0);
  }
}

#endif  // _WIN32

TEST(unix_endpoints, a_socket_of_another_family_is_not_a_unix_endpoint) {
  auto pair = support::make_tcp_pair();
  socket_fd& client = pair.first;
  socket_fd& server = pair.second;
  // The message names the family that was found, so a caller who passed the wrong socket can see
  // which kind it was.
  EXPECT_EQ(support::message_of<sockets::naming::naming_error>(
                [&] { (void)sockets::local_unix_address(client); }),
            "Not a Unix endpoint: AF_INET");
  EXPECT_THROW((void)sockets::peer_credentials(client), sockets::constraint_error);
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

#ifndef _WIN32
TEST(unix_endpoints, the_ip_queries_and_datagram_forms_refuse_a_unix_end) {
  owned_socket a;
  owned_socket b;
  a.socketpair(b, socket_domain::af_unix, socket_type::sock_dgram);
  EXPECT_EQ(support::message_of<sockets::naming::naming_error>(
                [&] { (void)sockets::naming::get_sock(a); }),
            "Not an IPv4 endpoint: AF_UNIX");
  EXPECT_EQ(support::message_of<sockets::naming::naming_error>(
                [&] { (void)sockets::naming::peer_endpoint(a); }),
            "Not an IP endpoint: AF_UNIX");
  std::vector<stream_element> area(4);
  sockets::naming::endpoint from;
  // Made after the pair, so it counts nothing but receive_from. A total of 0 means the refusal
  // came before any platform call, and no datagram can have been taken from the queue by it.
  const support::platform_calls calls;
  EXPECT_THROW((void)sockets::receive_from(a, area, from), sockets::constraint_error);
  EXPECT_EQ(calls.total(), 0U);
}

#endif  // _WIN32

TEST(unix_endpoints, a_closed_handle_fails_as_the_platform_fails_without_a_call) {
  SKIP_WITHOUT_UNIX_SOCKETS();
  owned_socket sock = unix_socket();
  // A second handle to the same descriptor. After sock has closed it, the copy has to fail by
  // itself: a platform call with the old number could reach whatever the process has opened under
  // that number since. The total of 0 at the end pins this.
  socket_fd copy = sock;
  sock.shutdown(sockets::shutdown_type::both);
  std::optional<support::platform_calls> calls;  // counted where the layer is (Linux)
  if (support::has_fault_injection) {
    calls.emplace();
  }
  EXPECT_EQ(support::message_of<sockets::socket_error>(
                [&] { sockets::bind(copy, unix_address::from_path("/tmp/none")); }),
            support::raw::under_windows() ? "Bind failed (errno is 10009)"
                                          : "Bind failed (errno is 9)");
  try {
    sockets::connect(copy, unix_address::from_path("/tmp/none"));
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::connection_refused& e) {
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
  }
  try {
    (void)sockets::local_unix_address(copy);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::naming::naming_error& e) {
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
  }
  if (calls) {
    EXPECT_EQ(calls->total(), 0U);
  }
}

// ---- What a platform lacks -----------------------------------------------------------

// What a call raised as a socket_error (any of its kinds), or raised is false.
struct failure {
  bool raised = false;
  std::string message;
  std::error_code code;
};
// The text and code are copied out while the exception is alive. Catching the base class takes in
// its derived kinds, such as connection_refused; anything that is not a socket_error passes
// through and fails the test.
failure failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const sockets::socket_error& e) {
    return {true, e.what(), e.code()};
  }
  return {};
}

// Windows has AF_UNIX stream sockets on paths and nothing more: what it lacks is refused
// with operation_not_supported as code(), before any socket is made where that can be told.
TEST(unix_support, what_windows_lacks_is_refused_as_not_supported) {
  if (!support::raw::under_windows()) {
    GTEST_SKIP() << "Linux has all of it (the cases of each above)";
  }
  struct refused_case {
    const char* name;
    std::function<void()> call;
    const char* message;  // empty: code() alone is checked
  };
  // 10045 is Winsock's WSAEOPNOTSUPP. These rows fail while the socket is being made and need no
  // working AF_UNIX socket, so they come before the skip below and run on a platform without the
  // family as well.
  const refused_case without_socket[] = {
      {"a datagram socket",
       [] { owned_socket{}.socket(socket_domain::af_unix, socket_type::sock_dgram); },
       "Unable to create socket (errno is 10045)"},
      {"a sequenced-packet socket",
       [] { owned_socket{}.socket(socket_domain::af_unix, socket_type::sock_seqpacket); },
       "Unable to create socket (errno is 10045)"},
      {"a stream pair",
       [] {
         owned_socket a;
         owned_socket b;
         a.socketpair(b, socket_domain::af_unix, socket_type::sock_stream);
       },
       "Unable to create socket (errno is 10045)"},
      {"a datagram pair",
       [] {
         owned_socket a;
         owned_socket b;
         a.socketpair(b, socket_domain::af_unix, socket_type::sock_dgram);
       },
       "Unable to create socket (errno is 10045)"},
  };
  for (const auto& [name, call, message] : without_socket) {
    SCOPED_TRACE(name);
    const failure seen = failure_of(call);
    ASSERT_TRUE(seen.raised);
    EXPECT_EQ(seen.code, std::errc::operation_not_supported);
    EXPECT_EQ(seen.message, message);
  }
  SKIP_WITHOUT_UNIX_SOCKETS();
  // This test does not use the unix_files fixture, so it makes its directory and removes it at the
  // end itself.
  const std::string dir = private_directory();
  ASSERT_FALSE(dir.empty());
  const std::string path = (std::filesystem::path(dir) / "s").string();
  const refused_case with_socket[] = {
      {"an abstract name",
       [] {
         owned_socket sock = unix_socket();
         sockets::bind(sock, unix_address::from_abstract("name"));
       },
       "Bind failed (errno is 10045)"},
      {"a name of the platform's choice (binding the unnamed address)",
       [] {
         owned_socket sock = unix_socket();
         sockets::bind(sock, unix_address{});
       },
       "Bind failed (errno is 10045)"},
      {"a connect to an abstract name",
       [] { (void)sockets::connect_to(unix_address::from_abstract("name")); }, ""},
      {"a socket file's mode",
       [&] {
         owned_socket sock = unix_socket();
         // The path is a valid one in an existing directory, so the mode is the one thing that can
         // be refused. The check after the loop looks at this same path to see that no file was
         // made before the refusal.
         sockets::bind(sock, unix_address::from_path(path), {.mode = 0600});
       },
       "Bind failed (errno is 10045)"},
      {"the peer's credentials", [] { (void)sockets::peer_credentials(unix_socket()); },
       "Getsockopt failed (errno is 10045)"},
      {"passing descriptors",
       [] {
         const int passed[] = {0};
         owned_socket sock = unix_socket();
         sockets::send_descriptors(sock, bytes_of("x"), passed);
       },
       ""},
  };
  for (const auto& [name, call, message] : with_socket) {
    SCOPED_TRACE(name);
    const failure seen = failure_of(call);
    ASSERT_TRUE(seen.raised);
    EXPECT_EQ(seen.code, std::errc::operation_not_supported);
    // An empty text in the table stands for a message that is not pinned; the code has already
    // been compared for such a row.
    if (*message != '\0') {
      EXPECT_EQ(seen.message, message);
    }
  }
  EXPECT_FALSE(exists(path)) << "a refused mode leaves no file";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Where the platform has no AF_UNIX sockets at all (Wine 8; Windows before 10 version
// 1803), each way to one fails at the socket's making, as the family unsupported, and
// leaves no file.
TEST(unix_support, without_the_family_every_way_to_a_unix_socket_fails_as_it_unsupported) {
  if (unix_sockets_missing().empty()) {
    GTEST_SKIP() << "the platform has AF_UNIX sockets";
  }
  const std::string dir = private_directory();
  ASSERT_FALSE(dir.empty());
  const std::string path = (std::filesystem::path(dir) / "s").string();
  // Making the address needs no socket, so it succeeds here too; the failures below come from the
  // calls themselves.
  const unix_address where = unix_address::from_path(path);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"socket", [] { owned_socket{}.socket(socket_domain::af_unix, socket_type::sock_stream); }},
      {"listen_on", [&] { (void)sockets::listen_on(where); }},
      {"listen_on, stale file removed",
       [&] { (void)sockets::listen_on(where, {.remove_stale_file = true}); }},
      {"connect_to", [&] { (void)sockets::connect_to(where); }},
  };
  // The number of the unsupported family: EAFNOSUPPORT is 97 on Linux, WSAEAFNOSUPPORT is 10047 on
  // Windows. One text serves all rows because listen_on and connect_to fail at the same step as a
  // plain socket call.
  const std::string message = std::string("Unable to create socket (errno is ") +
                              (support::raw::under_windows() ? "10047" : "97") + ")";
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    const failure seen = failure_of(call);
    ASSERT_TRUE(seen.raised);
    EXPECT_EQ(seen.code, std::errc::address_family_not_supported);
    EXPECT_EQ(seen.message, message);
    // Checked after every row, so the way that left a file is the one named in the trace.
    EXPECT_FALSE(exists(path));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// ---- Abstract names ------------------------------------------------------------------
#ifndef _WIN32
// Linux's alone: Windows has none (below, what it answers).

class abstract_names : public ::testing::Test {
protected:
  // A skip in SetUp keeps the test's body from running, so the tests of this fixture need no check
  // of their own.
  void SetUp() override {
    if (!private_network_problem.empty()) {
      GTEST_SKIP() << "no private network namespace (" << private_network_problem
                   << "), and abstract names are never bound outside one";
    }
  }
};

TEST_F(abstract_names, a_name_with_binary_bytes_binds_connects_and_reads_back_exactly) {
  // Six bytes: NUL, "srv", 0x01 and 0xfe. The lookup at the end of the test uses the first five of
  // them, which a comparison that stopped short would take for the same name.
  const unix_address name = unix_address::from_abstract(std::string("\0srv\x01\xfe", 6));
  owned_socket listener = unix_socket();
  sockets::bind(listener, name);
  listener.listen(2);
  EXPECT_EQ(sockets::local_unix_address(listener), name);
  owned_socket client = sockets::connect_to(name);
  EXPECT_EQ(sockets::peer_unix_address(client), name);
  // A name that differs only by a trailing byte is another name.
  EXPECT_THROW((void)sockets::connect_to(unix_address::from_abstract(std::string("\0srv\x01", 5))),
               sockets::connection_refused);
}

TEST_F(abstract_names, binding_the_unnamed_address_gets_a_name_of_the_platforms_choice) {
  owned_socket sock = unix_socket(socket_type::sock_dgram);
  // Binding an address that holds nothing but the family makes Linux choose a free abstract name.
  // That name is known to the kernel alone until it is read back, so the test asks for it before
  // another socket can send to it.
  sockets::bind(sock, unix_address{});
  const unix_address chosen = sockets::local_unix_address(sock);
  EXPECT_EQ(chosen.kind(), unix_address::form::abstract);
  EXPECT_FALSE(chosen.name().empty());
  owned_socket other = unix_socket(socket_type::sock_dgram);
  sockets::send_to(other, bytes_of("to the chosen name"), chosen);
  std::vector<stream_element> area(64);
  unix_address from;
  EXPECT_EQ(text_of(area, sockets::receive_from(sock, area, from)), "to the chosen name");
  EXPECT_EQ(from, unix_address{});  // an unbound sender cannot be answered
}

TEST_F(abstract_names, a_second_bind_to_a_live_name_fails_with_address_in_use) {
  const unix_address name = unix_address::from_abstract("taken");
  owned_socket first = unix_socket();
  sockets::bind(first, name);
  owned_socket second = unix_socket();
  try {
    // The option is given although an abstract name has no file: there is nothing to remove, and
    // it must not turn the conflict with the live first socket into a success.
    sockets::bind(second, name, {.remove_stale_file = true});
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
}

#endif  // _WIN32

// ---- Socket files --------------------------------------------------------------------
#ifndef _WIN32
// Stale files are told by the kernel's table of Unix sockets, and a file's mode is set
// through a handle that follows no link: Linux's. Windows has neither table nor modes of
// socket files (there a stale file is kept, and a mode refused).

TEST_F(unix_files, a_dead_servers_file_makes_bind_fail_unless_the_stale_file_is_removed) {
  {
    socket_fd dead;  // a plain descriptor leaves its file, as a server that died would
    dead.socket(socket_domain::af_unix, socket_type::sock_stream);
    sockets::bind(dead, address("s"));
    dead.listen(1);
    dead.shutdown(sockets::shutdown_type::both);
  }
  ASSERT_TRUE(exists(at("s")));
  owned_socket next = unix_socket();
  try {
    sockets::bind(next, address("s"));
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
    EXPECT_STREQ(e.what(), "Bind failed (errno is 98)");
  }
  // The same socket is used again: a bind that failed leaves it unbound, so a second attempt with
  // the option can succeed without making a new socket.
  sockets::bind(next, address("s"), {.remove_stale_file = true});
  next.listen(1);
  EXPECT_NO_THROW((void)sockets::connect_to(address("s")));
}

TEST_F(unix_files, the_stale_file_option_leaves_a_regular_file_and_a_live_listeners_socket) {
  std::ofstream(at("regular")) << "keep me";
  owned_socket live = unix_socket();
  sockets::bind(live, address("live"));
  live.listen(1);
  // Both names are occupied, one by a file that is no socket and one by a socket in use. With the
  // option set the bind must still fail, and the checks after the loop show that the content and
  // the service behind them are untouched.
  for (const char* name : {"regular", "live"}) {
    SCOPED_TRACE(name);
    owned_socket next = unix_socket();
    try {
      sockets::bind(next, address(name), {.remove_stale_file = true});
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
  }
  std::ifstream kept(at("regular"));
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_NO_THROW((void)sockets::connect_to(address("live")));  // still served
}

TEST_F(unix_files, a_live_sockets_file_is_never_stale_and_the_check_connects_to_nothing) {
  // Bound and not listening yet: live all the same.
  owned_socket bound = unix_socket();
  sockets::bind(bound, address("bound"));
  // Listening: no connection is made to it to find out.
  owned_socket listening = unix_socket();
  sockets::bind(listening, address("listening"));
  listening.listen(4);
  for (const char* name : {"bound", "listening"}) {
    SCOPED_TRACE(name);
    owned_socket next = unix_socket();
    const support::platform_calls calls;
    try {
      sockets::bind(next, address(name), {.remove_stale_file = true});
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // A trial connect would be one way to find out whether somebody listens, but it would reach
    // the live server as a client. The count shows that the check does without it.
    EXPECT_EQ(calls.count("connect"), 0U);
    EXPECT_TRUE(exists(at(name)));
  }
  pollfd pending{listening.fd, POLLIN, 0};
  // A listener is readable when a connection waits to be accepted; with a timeout of 0, poll
  // returns 0 at once if there is none. This asks the kernel, and so also covers a connection the
  // call counter would not have seen.
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection was made to the live listener";
  bound.listen(1);
  // The socket can still be reached through its path after it starts to listen, so the file there
  // is the one its own bind made and was not replaced in between.
  EXPECT_NO_THROW((void)sockets::connect_to(address("bound")));
}

namespace {

// Between a bind and what follows it: the socket file is moved away and a link to a file
// of someone else's put at its path.
struct link_swap {
  std::string path;
  std::string victim;
  // Static with a void pointer, because after_bind is given a plain function and a context. The
  // rename keeps the socket's file under the name with ".moved", where the test examines it later.
  // The results are dropped here; the test's own checks of the files show whether the swap took
  // place.
  static void run(void* context) {
    const auto* swap = static_cast<const link_swap*>(context);
    (void)::rename(swap->path.c_str(), (swap->path + ".moved").c_str());
    (void)::symlink(swap->victim.c_str(), swap->path.c_str());
  }
};

}  // namespace

TEST_F(unix_files, the_mode_set_at_bind_never_follows_a_link_put_at_the_path) {
  std::ofstream(at("victim")) << "not yours";
  // Stricter than the 0666 asked for in the bind, so a mode set through the link would show as a
  // change of this file.
  ASSERT_EQ(::chmod(at("victim").c_str(), 0600), 0);
  link_swap swap{at("sock"), at("victim")};
  owned_socket sock = unix_socket();
  {
    // Confined to the block, so the swap is in force for this one bind and the checks that follow
    // run without it.
    const support::after_bind step(link_swap::run, &swap);
    EXPECT_THROW(sockets::bind(sock, address("sock"), {.mode = 0666}), sockets::socket_error);
  }
  struct stat status {};
  ASSERT_EQ(::stat(at("victim").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U) << "the link was followed";
  EXPECT_TRUE(exists(at("sock"))) << "the link, somebody else's, is left as it is";
  // The socket's own file, moved away, is no more permissive than asked for.
  ASSERT_EQ(::lstat(at("sock.moved").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The mask leaves just the bits outside 0666. A file still at 0755 would give 0111 and fail,
  // while 0644 or 0600 gives 0 and passes: the mode may be narrower than asked for, never wider.
  EXPECT_EQ(status.st_mode & 07777 & ~0666U, 0U);
}

#endif  // _WIN32

TEST_F(unix_files, an_owned_listener_removes_its_file_at_its_end_and_release_leaves_it) {
  {
    owned_socket listener = unix_socket();
    sockets::bind(listener, address("owned"));
    listener.listen(1);
    ASSERT_TRUE(exists(at("owned")));
  }
  EXPECT_FALSE(exists(at("owned")));

  int kept = -1;
  {
    owned_socket listener = unix_socket();
    sockets::bind(listener, address("released"));
    // release gives up the file along with the descriptor: the caller now has to close the one,
    // and the other stays until somebody removes it.
    kept = listener.release();
  }
  EXPECT_TRUE(exists(at("released")));
  support::raw::close(kept);

  // A file put at the path by someone else since is not the owner's to remove.
  {
    owned_socket listener = unix_socket();
    sockets::bind(listener, address("replaced"));
    // After this the path leads to a file made by another socket. The name is the same, so the
    // listener cannot go by the path alone when it ends; it has to know its own file from a later
    // one.
    ASSERT_TRUE(std::filesystem::remove(at("replaced")));
    socket_fd other;
    other.socket(socket_domain::af_unix, socket_type::sock_stream);
    sockets::bind(other, address("replaced"));
    other.shutdown(sockets::shutdown_type::both);
  }
  EXPECT_TRUE(exists(at("replaced")));
#ifndef _WIN32
  EXPECT_EQ(open_descriptors(), baseline);
#endif
}

#ifndef _WIN32

TEST_F(unix_files, the_socket_files_mode_follows_the_umask_or_is_set_at_bind) {
  // A fixed mask makes the expected mode independent of the user's settings: 0777 without 022 is
  // 0755. The mask belongs to the whole process, so it is put back before the checks, some of
  // which leave the test when they fail.
  const mode_t mask = ::umask(022);
  owned_socket by_umask = unix_socket();
  sockets::bind(by_umask, address("umask"));
  owned_socket by_option = unix_socket();
  sockets::bind(by_option, address("option"), {.mode = 0600});
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::lstat(at("umask").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0755U);
  ASSERT_EQ(::lstat(at("option").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  owned_socket refused = unix_socket();
  const support::platform_calls calls;
  // 010000 is the first bit above 07777, the permission bits with set-user-ID, set-group-ID and
  // sticky. Refusing it before any platform call means no file is left at the path.
  EXPECT_THROW(sockets::bind(refused, address("bad"), {.mode = 010000}), sockets::constraint_error);
  EXPECT_EQ(calls.total(), 0U);
}

// ---- Peer credentials ----------------------------------------------------------------

TEST(unix_credentials, the_ends_of_a_pair_see_this_process) {
  owned_socket a;
  owned_socket b;
  a.socketpair(b, socket_domain::af_unix, socket_type::sock_stream);
  // For a pair the kernel records the process that made it, with its effective user and group, so
  // both ends report this same process.
  const credentials own{static_cast<std::int32_t>(::getpid()), ::geteuid(), ::getegid()};
  EXPECT_EQ(sockets::peer_credentials(a), own);
  EXPECT_EQ(sockets::peer_credentials(b), own);
  a.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(support::message_of<sockets::socket_error>([&] { (void)sockets::peer_credentials(a); }),
            "Getsockopt failed (errno is 9)");
}

TEST_F(unix_files, a_client_under_another_user_is_seen_with_its_uid_gid_and_pid) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running a client as another user needs root and setpriv";
  }
  constexpr unsigned nobody = 65534;
  owned_socket listener = unix_socket();
  // Connecting needs write permission on the socket file. Under a usual umask such as 022 the file
  // would be 0755, which denies that to everyone but its owner, and the client could not connect.
  sockets::bind(listener, address("creds"), {.mode = 0777});
  listener.listen(1);
  support::background_program client(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", UNIX_PEER_PROGRAM_PATH,
                           at("creds")});
  ASSERT_EQ(client.failed_start().step, 0);
  owned_socket accepted;
  listener.accept_socket(accepted);
  bound_receive(accepted);
  // Receiving the client's byte first shows that the connection comes from the program under test
  // and works, before its credentials are compared.
  EXPECT_EQ(sockets::get_char(accepted), 'x');
  const credentials seen = sockets::peer_credentials(accepted);
  EXPECT_EQ(seen.uid, nobody);
  EXPECT_EQ(seen.gid, nobody);
  EXPECT_EQ(seen.pid, client.pid());  // setpriv runs the client in its own process
  accepted.shutdown(sockets::shutdown_type::both);
  ASSERT_TRUE(client.wait_for_exit());
  EXPECT_EQ(client.exit_status(), 0);
}

// ---- Passing descriptors -------------------------------------------------------------

class passing_descriptors : public unix_files {
protected:
  // The base takes the descriptor baseline before the pair is made, so while a test runs the pair
  // counts as two above it. TearDown undoes this in reverse: it closes the pair, compares, and
  // then lets the base remove the files.
  void SetUp() override {
    unix_files::SetUp();
    sender.socketpair(receiver, socket_domain::af_unix, GetType());
    bound_receive(receiver);
  }
  // Lets a derived fixture choose the type of the pair. The virtual call works because SetUp runs
  // after construction; in a constructor the base's version would be called.
  virtual socket_type GetType() const { return socket_type::sock_stream; }
  void TearDown() override {
    sender.shutdown(sockets::shutdown_type::both);
    receiver.shutdown(sockets::shutdown_type::both);
    EXPECT_EQ(open_descriptors(), baseline) << "a descriptor leaked";
    unix_files::TearDown();
  }
  owned_socket sender;
  owned_socket receiver;
};

TEST_F(passing_descriptors, a_pipes_end_and_a_file_arrive_and_work_close_on_exec) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::ofstream(at("file")) << "file text";
  const int file = ::open(at("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int passed[] = {pipe_ends[1], file};
  // The message in flight holds its own references to the open files, so the sender may close its
  // descriptors at once. The write through the received pipe end below works because of that.
  sockets::send_descriptors(sender, bytes_of("two"), passed);
  ::close(pipe_ends[1]);
  ::close(file);

  std::vector<stream_element> area(16);
  {
    // The received descriptors close with got, at the end of this block; a descriptor kept beyond
    // the test would be counted as a leak in TearDown.
    sockets::received_descriptors got = sockets::receive_descriptors(receiver, area, 4);
    EXPECT_EQ(text_of(area, got.length), "two");
    ASSERT_EQ(got.descriptors.size(), 2U);
    for (const auto& fd : got.descriptors) {
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // Written through the received descriptor and read from the end that never left this test,
    // which proves that the same pipe arrived and not merely some open descriptor. It also pins
    // the order: the pipe comes first, as it was sent.
    ASSERT_EQ(::write(got.descriptors[0].get(), "through", 7), 7);
    char buffer[16] = {};
    ASSERT_EQ(::read(pipe_ends[0], buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string_view(buffer, 7), "through");
    ASSERT_EQ(::read(got.descriptors[1].get(), buffer, sizeof buffer), 9);
    EXPECT_EQ(std::string_view(buffer, 9), "file text");
  }
  ::close(pipe_ends[0]);
}

TEST_F(passing_descriptors, more_descriptors_than_asked_for_are_all_closed_and_reported) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int passed[] = {pipe_ends[0], pipe_ends[1], pipe_ends[0], pipe_ends[1]};
  // Room for none, one and three of the four sent: even when some would fit, the caller gets none
  // of them, so it never has to deal with an incomplete set.
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(room);
    sockets::send_descriptors(sender, bytes_of("four"), passed);
    std::vector<stream_element> area(16);
    try {
      (void)sockets::receive_descriptors(receiver, area, room);
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::descriptors_truncated& e) {
      // The count of data bytes, the four of "four", and not that of the descriptors. The empty
      // code() tells this case, too little room asked for, from a descriptor limit, which is
      // reported with an error number.
      EXPECT_EQ(e.stored_length(), 4);
      EXPECT_EQ(e.room(), room);
      EXPECT_EQ(e.code(), std::error_code());
    }
    EXPECT_EQ(text_of(area, 4), "four");
    // Checked in each round: two descriptors for the pair and two for the pipe. If a room of 3
    // left its three arrivals open, this would be baseline + 7.
    EXPECT_EQ(open_descriptors(), baseline + 4);  // only the pair and the test's own pipe
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(passing_descriptors, at_the_receivers_descriptor_limit_they_are_reported_as_such) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Room for all that come, but the receiver may open none, or only two of four.
  const struct {
    std::size_t sent;
    std::size_t room;
    // How many descriptors the process may still open during the receive. In the first case none
    // can arrive; in the second two of four do, and those two have to be closed again.
    int free;
  } cases[] = {{sockets::max_passed_descriptors, sockets::max_passed_descriptors, 0},
               {4, 8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<int> passed;
    for (std::size_t i = 0; i < c.sent; ++i) {
      passed.push_back(::fcntl(pipe_ends[0], F_DUPFD_CLOEXEC, 0));
      ASSERT_GE(passed.back(), 0);
    }
    sockets::send_descriptors(sender, bytes_of("many"), passed);
    // Closed before the limit is set: the copies live on in the message, and the count at the end
    // of the round must not include them.
    for (const int fd : passed) {
      ::close(fd);
    }
    std::vector<stream_element> area(16);
    // Looked at once descriptors are free again: the sanitizers' checks of a dynamic type
    // need one.
    std::exception_ptr raised;
    {
      // Lasts to the end of the inner block, so the exception is examined after the limit has
      // ended. Only the receive itself runs short of descriptors.
      const support::descriptor_limit limit;
      ASSERT_TRUE(limit.allow_only(c.free));
      try {
        (void)sockets::receive_descriptors(receiver, area, c.room);
      } catch (...) {
        raised = std::current_exception();
      }
    }
    ASSERT_TRUE(raised) << "nothing raised";
    try {
      std::rethrow_exception(raised);
    } catch (const sockets::descriptors_truncated& e) {
      // 24 is EMFILE. The same exception type as for too little room is told apart by this text
      // and by code(); stored_length is again the bytes of "many".
      EXPECT_STREQ(e.what(),
                   "descriptors came that this process had no room to open (errno is 24); "
                   "those that arrived are closed");
      EXPECT_EQ(e.code(), std::errc::too_many_files_open);
      EXPECT_EQ(e.stored_length(), 4);
      EXPECT_EQ(e.room(), c.room);
    }
    EXPECT_EQ(text_of(area, 4), "many");
    EXPECT_EQ(open_descriptors(), baseline + 4) << "only the pair and the test's own pipe";
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(passing_descriptors, data_without_descriptors_arrives_as_plain_data) {
  sockets::send_descriptors(sender, bytes_of("plain"), {});
  std::vector<stream_element> area(16);
  const sockets::received_descriptors got = sockets::receive_descriptors(receiver, area, 2);
  EXPECT_EQ(text_of(area, got.length), "plain");
  EXPECT_TRUE(got.descriptors.empty());
  // Ends one direction, so the receiver meets the end of the stream. This has to be raised as
  // connection_closed: a result with no data and no descriptors could be taken for an empty
  // message.
  sender.shutdown(sockets::shutdown_type::send);
  EXPECT_THROW((void)sockets::receive_descriptors(receiver, area, 2), sockets::connection_closed);
}

TEST_F(passing_descriptors, descriptors_need_a_data_byte_and_a_unix_socket) {
  const int passed[] = {0};
  const support::platform_calls calls;
  EXPECT_THROW(sockets::send_descriptors(sender, {}, passed), sockets::constraint_error);
  // One more than the 253 descriptors that Linux takes in a single message.
  const std::vector<int> too_many(254, 0);
  EXPECT_THROW(sockets::send_descriptors(sender, bytes_of("x"), too_many),
               sockets::constraint_error);
  // Read before the TCP pair is made, since making that pair calls the platform itself.
  EXPECT_EQ(calls.total(), 0U);
  auto [client, server] = support::make_tcp_pair();
  EXPECT_THROW(sockets::send_descriptors(client, bytes_of("x"), passed), sockets::constraint_error);
  std::vector<stream_element> area(4);
  EXPECT_THROW((void)sockets::receive_descriptors(server, area, 1), sockets::constraint_error);
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

TEST_F(passing_descriptors, a_descriptor_that_is_not_open_fails_the_send_with_its_number) {
  // -1 is never an open descriptor, so the outcome does not depend on what the process has open.
  // The data is valid, which leaves the descriptor as the only reason to fail.
  const int passed[] = {-1};
  try {
    sockets::send_descriptors(sender, bytes_of("x"), passed);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::socket_error& e) {
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
  }
}

class passing_descriptors_on_seqpacket : public passing_descriptors {
protected:
  socket_type GetType() const override { return socket_type::sock_seqpacket; }
};

TEST_F(passing_descriptors_on_seqpacket, a_message_longer_than_the_area_closes_its_descriptors) {
  // Standard input and output, which stay open here since the receiver gets new numbers for them.
  // The room of 2 is enough, so the failure comes from the data: ten bytes for an area of four.
  // The leak check in TearDown shows that the two new descriptors were closed.
  const int passed[] = {0, 1};
  sockets::send_descriptors(sender, bytes_of("0123456789"), passed);
  std::vector<stream_element> area(4);
  try {
    (void)sockets::receive_descriptors(receiver, area, 2);
    ADD_FAILURE() << "nothing raised";
  } catch (const sockets::datagram_truncated& e) {
    EXPECT_EQ(e.datagram_length(), 10);
  }
  EXPECT_EQ(text_of(area, 4), "0123");
}

#endif  // _WIN32

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  private_network_problem = "Windows has no network namespaces";
#else
  // Has to come before the tests run: sockets and threads made earlier would belong to the old
  // namespace. A failure here does not end the program; the reason is stored, and the tests that
  // need the namespace skip with it.
  private_network_problem = enter_private_network();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
