// The typed socket options, inside a private network namespace of this process's own:
// before anything else runs, main moves the process into a new namespace whose loopback is
// up, so the packet filters (nftables), the fast open switch and the interfaces these
// tests make there never touch the host. The read-back tables need no more than a
// loopback and run outside one too; the tests that need the private network are skipped,
// saying why, where it cannot be set up.
//
// On Windows (under Wine) the tables run through the library alone, set and read back:
// the options Windows has both ways, those it lacks refused with operation_not_supported.
// The platform's raw numbers, the private network and the options' effects are compared
// on Linux only.
#include "sockets/options.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/timeouts.h"
#include "support/platform_calls.h"
#ifndef _WIN32
#include "support/private_network.h"
#endif
#include "support/raw.h"
#include "support/support.h"

#ifdef _WIN32
// A row's platform option, read raw on Linux only.
#define RAW(level, option) 0, 0
#else
#define RAW(level, option) level, option
#endif

namespace {

using namespace std::chrono_literals;
using sockets::socket_domain;
using sockets::socket_fd;
using sockets::socket_type;
using support::message_of;

constexpr bool windows = support::raw::under_windows();

// The calls of a step, counted where the fault-injection layer is (Linux): no calls made is
// checked there only.
class counted_calls {
public:
  counted_calls() {
    if (support::has_fault_injection) {
      calls_.emplace();
    }
  }
  [[nodiscard]] bool none() const { return !calls_ || calls_->total() == 0; }

private:
  std::optional<support::platform_calls> calls_;
};

// A closed handle's messages: the platform's number for EBADF.
const char* const closed_set = windows ? "Setsockopt failed (errno is 10009)"
                                       : "Setsockopt failed (errno is 9)";
const char* const closed_get = windows ? "Getsockopt failed (errno is 10009)"
                                       : "Getsockopt failed (errno is 9)";

#ifndef _WIN32
// Why the private network is not there; empty once main has set it up.
std::string private_network_problem = "main has not run";

std::string failure_of(const char* step) {
  return std::string(step) + " failed: " + std::strerror(errno);
}

// The path of a system tool, or "" when none of the usual directories holds it.
std::string tool(std::string_view name) {
  for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = directory + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// Runs a tool with args; what went wrong, or "".
std::string run_tool(std::string_view name, const std::vector<std::string>& args) {
  const std::string path = tool(name);
  if (path.empty()) {
    return std::string(name) + " not found (Debian: " +
           (name == "nft" ? "nftables" : "iproute2") + ")";
  }
  const support::run_result result = support::run_program(path, args, {}, 20s);
  if (result.exit_status != 0) {
    return std::string(name) + " failed: " + result.err;
  }
  return "";
}

// Skips the test unless the private network is there.
#define NEED_PRIVATE_NETWORK()                                                            \
  do {                                                                                    \
    if (!private_network_problem.empty()) {                                               \
      GTEST_SKIP() << "no private network namespace (" << private_network_problem         \
                   << "), and this is never tried outside one";                           \
    }                                                                                     \
  } while (false)

// An nftables table of this test's own in the private network, holding one output rule
// that drops what matches; deleted at the end of its life.
class dropping_rule {
public:
  explicit dropping_rule(const std::string& match) {
    problem_ = run_tool("nft", {"add table inet options_test; "
                                "add chain inet options_test out "
                                "{ type filter hook output priority 0 ; } ; "
                                "add rule inet options_test out " +
                                    match + " drop"});
  }
  ~dropping_rule() {
    if (problem_.empty()) {
      (void)run_tool("nft", {"delete table inet options_test"});
    }
  }
  dropping_rule(const dropping_rule&) = delete;
  dropping_rule& operator=(const dropping_rule&) = delete;
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }

private:
  std::string problem_;
};
#endif  // _WIN32

enum class kind { tcp4, tcp6, udp4, udp6, none };

const char* name_of(kind k) {
  switch (k) {
    case kind::tcp4: return "TCP over IPv4";
    case kind::tcp6: return "TCP over IPv6";
    case kind::udp4: return "UDP over IPv4";
    case kind::udp6: return "UDP over IPv6";
    case kind::none: break;
  }
  return "none";
}

socket_fd new_socket(kind k) {
  socket_fd sock;
  const bool six = k == kind::tcp6 || k == kind::udp6;
  const bool datagram = k == kind::udp4 || k == kind::udp6;
  sock.socket(six ? socket_domain::af_inet6 : socket_domain::af_inet,
              datagram ? socket_type::sock_dgram : socket_type::sock_stream);
  return sock;
}

#ifndef _WIN32
int raw_get(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &length), 0) << std::strerror(errno);
  return value;
}

void raw_set(int fd, int level, int option, int value) {
  EXPECT_EQ(::setsockopt(fd, level, option, &value, sizeof value), 0) << std::strerror(errno);
}
#endif

// The index of the loopback interface: Windows' loopback pseudo-interface is 1.
std::int64_t loopback_index() {
#ifdef _WIN32
  return 1;
#else
  return static_cast<std::int64_t>(::if_nametoindex("lo"));
#endif
}

using setter = std::function<void(socket_fd&, std::int64_t)>;
using getter = std::function<std::int64_t(const socket_fd&)>;
using accessors = std::pair<setter, getter>;

// One option: its setter and getter through int values, the platform option they are,
// the values to try both ways, the values refused before any call, and the kind of socket
// on which the platform refuses it.
struct option_case {
  const char* name;
  kind on;
  int level;
  int option;
  setter set;
  getter get;
  std::vector<std::int64_t> values;
  std::vector<std::int64_t> out_of_range;
  kind refused_on = kind::none;
  int refusal = 0;  // the error number of the refusing setter (Linux's)
  // What the platform reports for a value set (Linux doubles the buffer sizes).
  std::function<std::int64_t(std::int64_t)> reported = [](std::int64_t v) { return v; };
  bool on_windows = true;  // Windows has it; else refused there (operation_not_supported)
  const char* wine_lacks = nullptr;  // why Wine 8 refuses what Windows has (WSAENOPROTOOPT)
};

// Whether this platform has the option of c.
bool platform_has(const option_case& c) { return !windows || c.on_windows; }

// Why c cannot be tried here: Wine lacks what Windows has; empty when it can.
std::string not_here(const option_case& c) {
  return c.wine_lacks != nullptr && support::raw::under_wine() ? c.wine_lacks : "";
}

// Wine 8 refuses Windows' keep-alive timings (TCP_KEEPALIVE, TCP_KEEPINTVL, TCP_KEEPCNT),
// which keepalive reads with the switch.
const char* const wine_lacks_keepalive =
    "Wine 8 has no keep-alive timings (TCP_KEEPALIVE, TCP_KEEPINTVL, TCP_KEEPCNT: "
    "WSAENOPROTOOPT), which keepalive reads with the switch";

// The name, not the bytes, in GoogleTest's reports.
void PrintTo(const option_case& c, std::ostream* out) { *out << c.name; }

template <typename Set, typename Get>
accessors flag(Set set, Get get) {
  return {[set](socket_fd& s, std::int64_t v) { set(s, v != 0); },
          [get](const socket_fd& s) -> std::int64_t { return get(s) ? 1 : 0; }};
}

template <typename Set, typename Get>
accessors number(Set set, Get get) {
  return {[set](socket_fd& s, std::int64_t v) { set(s, static_cast<std::int32_t>(v)); },
          [get](const socket_fd& s) -> std::int64_t { return get(s); }};
}

std::vector<option_case> option_cases() {
  std::vector<option_case> cases;
  const auto add = [&](const char* name, kind on, int level, int option, accessors both,
                       std::vector<std::int64_t> values, std::vector<std::int64_t> out,
                       kind refused_on = kind::none, int refusal = 0) {
    option_case c{name, on, level, option, std::move(both.first),
                  std::move(both.second), std::move(values), std::move(out), refused_on, refusal};
    cases.push_back(std::move(c));
  };
  add("no delay", kind::tcp4, RAW(IPPROTO_TCP, TCP_NODELAY),
      flag(sockets::set_no_delay, sockets::no_delay), {1, 0}, {}, kind::udp4, ENOPROTOOPT);
  add("cork", kind::tcp4, RAW(IPPROTO_TCP, TCP_CORK), flag(sockets::set_cork, sockets::cork),
      {1, 0}, {}, kind::udp4, ENOPROTOOPT);
  cases.back().on_windows = false;
  add("user timeout", kind::tcp6, RAW(IPPROTO_TCP, TCP_USER_TIMEOUT),
      accessors{setter(
                    [](socket_fd& s, std::int64_t v) {
                      sockets::set_user_timeout(s, std::chrono::milliseconds(v));
                    }),
                getter(
                    [](const socket_fd& s) -> std::int64_t {
                      return sockets::user_timeout(s).count();
                    })},
      {1500, 2147483647, 0}, {-1, 2147483648}, kind::udp6, ENOPROTOOPT);
  cases.back().on_windows = false;
  add("not-sent low-water mark", kind::tcp4, RAW(IPPROTO_TCP, TCP_NOTSENT_LOWAT),
      number(sockets::set_not_sent_low_water, sockets::not_sent_low_water), {16384, 1, 0}, {-1},
      kind::udp4, ENOPROTOOPT);
  cases.back().on_windows = false;
  add("fast open queue", kind::tcp4, RAW(IPPROTO_TCP, TCP_FASTOPEN),
      number(sockets::set_fast_open, sockets::fast_open), {8, 0}, {-1}, kind::udp4,
      ENOPROTOOPT);
  cases.back().on_windows = false;
  add("fast open connect", kind::tcp6, RAW(IPPROTO_TCP, TCP_FASTOPEN_CONNECT),
      flag(sockets::set_fast_open_connect, sockets::fast_open_connect), {1, 0}, {}, kind::udp6,
      ENOPROTOOPT);
  cases.back().on_windows = false;
  const auto keepalive_field = [](auto apply, auto read) {
    return accessors{setter(
                         [apply](socket_fd& s, std::int64_t v) {
                           sockets::tcp_keepalive settings;
                           settings.on = true;
                           apply(settings, v);
                           sockets::set_keepalive(s, settings);
                         }),
                     getter(
                         [read](const socket_fd& s) -> std::int64_t {
                           return read(sockets::keepalive(s));
                         })};
  };
  add("keepalive on or off", kind::tcp4, RAW(SOL_SOCKET, SO_KEEPALIVE),
      accessors{setter([](socket_fd& s, std::int64_t v) {
                  sockets::set_keepalive(s, {.on = v != 0});
                }),
                getter(
                    [](const socket_fd& s) -> std::int64_t { return sockets::keepalive(s).on; })},
      {1, 0}, {});
  cases.back().wine_lacks = wine_lacks_keepalive;
  add("keepalive idle time", kind::tcp4, RAW(IPPROTO_TCP, TCP_KEEPIDLE),
      keepalive_field([](sockets::tcp_keepalive& k, std::int64_t v) { k.idle = std::chrono::seconds(v); },
                      [](const sockets::tcp_keepalive& k) { return k.idle->count(); }),
      {1, 600, 32767}, {0, 32768}, kind::udp4, ENOPROTOOPT);
  cases.back().wine_lacks = wine_lacks_keepalive;
  add("keepalive interval", kind::tcp6, RAW(IPPROTO_TCP, TCP_KEEPINTVL),
      keepalive_field(
          [](sockets::tcp_keepalive& k, std::int64_t v) { k.interval = std::chrono::seconds(v); },
          [](const sockets::tcp_keepalive& k) { return k.interval->count(); }),
      {1, 30, 32767}, {0, -5, 32768}, kind::udp6, ENOPROTOOPT);
  cases.back().wine_lacks = wine_lacks_keepalive;
  add("keepalive probe count", kind::tcp4, RAW(IPPROTO_TCP, TCP_KEEPCNT),
      keepalive_field(
          [](sockets::tcp_keepalive& k, std::int64_t v) { k.probes = static_cast<std::int32_t>(v); },
          [](const sockets::tcp_keepalive& k) { return *k.probes; }),
      {1, 5, 127}, {0, 128}, kind::udp4, ENOPROTOOPT);
  cases.back().wine_lacks = wine_lacks_keepalive;
  add("reuse port", kind::tcp4, RAW(SOL_SOCKET, SO_REUSEPORT),
      flag(sockets::set_reuse_port, sockets::reuse_port), {1, 0}, {});
  cases.back().on_windows = false;
  add("broadcast", kind::udp4, RAW(SOL_SOCKET, SO_BROADCAST),
      flag(sockets::set_broadcast, sockets::broadcast), {1, 0}, {});
  const auto doubled = [](std::int64_t v) { return 2 * v; };
  add("receive buffer size", kind::tcp4, RAW(SOL_SOCKET, SO_RCVBUF),
      number(sockets::set_receive_buffer_size, sockets::receive_buffer_size), {16384, 65536},
      {-1});
  if (!windows) {
    cases.back().reported = doubled;
  }
  add("send buffer size", kind::udp6, RAW(SOL_SOCKET, SO_SNDBUF),
      number(sockets::set_send_buffer_size, sockets::send_buffer_size), {16384, 65536}, {-1});
  if (!windows) {
    cases.back().reported = doubled;
  }
  // On TCP the two ECN bits stay the platform's: the values leave them clear.
  add("type of service (IPv4)", kind::tcp4, RAW(IPPROTO_IP, IP_TOS),
      number(sockets::set_type_of_service, sockets::type_of_service), {0x10, 0xb8, 0},
      {-1, 256});
  add("type of service (IPv4, UDP)", kind::udp4, RAW(IPPROTO_IP, IP_TOS),
      number(sockets::set_type_of_service, sockets::type_of_service), {0xff, 0x01, 0}, {});
  add("traffic class (IPv6)", kind::tcp6, RAW(IPPROTO_IPV6, IPV6_TCLASS),
      number(sockets::set_type_of_service, sockets::type_of_service), {0x20, 0xb8, 0},
      {-1, 256});
  cases.back().wine_lacks = "Wine 8 has no IPV6_TCLASS (WSAENOPROTOOPT)";
  add("IPv6 unicast hops", kind::udp6, RAW(IPPROTO_IPV6, IPV6_UNICAST_HOPS),
      number(sockets::set_ipv6_unicast_hops, sockets::ipv6_unicast_hops), {1, 255, 64},
      {0, -2, 256}, kind::udp4, ENOPROTOOPT);
  add("IPv6 multicast hops", kind::udp6, RAW(IPPROTO_IPV6, IPV6_MULTICAST_HOPS),
      number(sockets::set_ipv6_multicast_hops, sockets::ipv6_multicast_hops), {0, 255, 1},
      {-2, 256}, kind::tcp4, ENOPROTOOPT);
  add("IPv6 multicast loop", kind::udp6, RAW(IPPROTO_IPV6, IPV6_MULTICAST_LOOP),
      flag(sockets::set_ipv6_multicast_loop, sockets::ipv6_multicast_loop), {0, 1}, {},
      kind::udp4, ENOPROTOOPT);
  add("IPv6 multicast interface", kind::udp6, RAW(IPPROTO_IPV6, IPV6_MULTICAST_IF),
      accessors{setter([](socket_fd& s, std::int64_t v) {
                  sockets::set_ipv6_multicast_interface(s, static_cast<std::uint32_t>(v));
                }),
                getter(
                    [](const socket_fd& s) -> std::int64_t {
                      return sockets::ipv6_multicast_interface(s);
                    })},
      {loopback_index(), 0}, {2147483648}, kind::udp4,
      ENOPROTOOPT);
  return cases;
}

class options : public ::testing::TestWithParam<option_case> {};

TEST_P(options, a_value_set_is_what_the_platform_reports_and_the_reverse) {
  const option_case& c = GetParam();
  if (const std::string reason = not_here(c); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  socket_fd sock = new_socket(c.on);
  if (!platform_has(c)) {
    // What Windows lacks is refused both ways.
    for (const auto& call : {std::function<void()>([&] { c.set(sock, c.values.front()); }),
                             std::function<void()>([&] { (void)c.get(sock); })}) {
      try {
        call();
        ADD_FAILURE() << "taken";
      } catch (const sockets::socket_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_supported) << e.what();
      }
    }
  }
  for (const std::int64_t value : platform_has(c) ? c.values : std::vector<std::int64_t>{}) {
    SCOPED_TRACE(value);
    c.set(sock, value);
#ifdef _WIN32
    EXPECT_EQ(c.get(sock), c.reported(value));  // read back through the library alone
#else
    EXPECT_EQ(raw_get(sock.fd, c.level, c.option), c.reported(value));
    raw_set(sock.fd, c.level, c.option, static_cast<int>(value));
    EXPECT_EQ(c.get(sock), c.reported(value));
#endif
  }
  sock.shutdown(sockets::shutdown_type::both);
}

TEST(options_table, a_value_out_of_range_is_refused_before_any_call_and_changes_nothing) {
  for (const option_case& c : option_cases()) {
    SCOPED_TRACE(c.name);
    if (!not_here(c).empty()) {
      continue;  // tried where it can be (a_value_set_is_what_the_platform_reports... skips)
    }
    socket_fd sock = new_socket(c.on);
#ifdef _WIN32
    const std::int64_t before = platform_has(c) ? c.get(sock) : 0;
#else
    const int before = raw_get(sock.fd, c.level, c.option);
#endif
    for (const std::int64_t value : c.out_of_range) {
      SCOPED_TRACE(value);
      const counted_calls calls;
      EXPECT_THROW(c.set(sock, value), sockets::constraint_error);
      EXPECT_TRUE(calls.none());
    }
#ifdef _WIN32
    if (platform_has(c)) {
      EXPECT_EQ(c.get(sock), before);
    }
#else
    EXPECT_EQ(raw_get(sock.fd, c.level, c.option), before);
#endif
    sock.shutdown(sockets::shutdown_type::both);
  }
}

TEST_P(options, a_closed_handle_is_refused_with_error_9_and_no_platform_call) {
  const option_case& c = GetParam();
  socket_fd sock = new_socket(c.on);
  sock.shutdown(sockets::shutdown_type::both);
  const counted_calls calls;
  try {
    c.set(sock, c.values.front());
    ADD_FAILURE() << "set on a closed handle";
  } catch (const sockets::socket_error& e) {
    EXPECT_STREQ(e.what(), closed_set);
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
  }
  EXPECT_EQ(message_of<sockets::socket_error>([&] { (void)c.get(sock); }), closed_get);
  EXPECT_TRUE(calls.none());
}

TEST(options_table, the_wrong_kind_of_socket_is_refused_by_the_platform) {
  for (const option_case& c : option_cases()) {
    if (c.refused_on == kind::none || !platform_has(c) || !not_here(c).empty()) {
      continue;  // the platform takes it on every kind of socket, or on none
    }
    SCOPED_TRACE(std::string(c.name) + " on " + name_of(c.refused_on));
    socket_fd sock = new_socket(c.refused_on);
    try {
      c.set(sock, c.values.front());
      ADD_FAILURE() << "set";
    } catch (const sockets::socket_error& e) {
      // Windows gives its own number (WSAENOPROTOOPT) for the same condition.
      const int number = windows ? e.code().value() : c.refusal;
      EXPECT_EQ(std::string(e.what()),
                "Setsockopt failed (errno is " + std::to_string(number) + ")");
      EXPECT_EQ(e.code(), std::errc::no_protocol_option);
    }
    EXPECT_THROW((void)c.get(sock), sockets::socket_error);
    sock.shutdown(sockets::shutdown_type::both);
  }
}

INSTANTIATE_TEST_SUITE_P(each, options, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<option_case>& info) {
                           std::string name;
                           for (const char ch : std::string_view(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                           }
                           return name;
                         });

// ---- Options of their own shape ------------------------------------------------------

TEST(options_of_their_own_shape, a_new_socket_keeps_the_platforms_defaults) {
  socket_fd sock = new_socket(kind::tcp4);
  EXPECT_FALSE(sockets::no_delay(sock));
  if (!support::raw::under_wine()) {  // see wine_lacks_keepalive
    EXPECT_FALSE(sockets::keepalive(sock).on);
  }
  EXPECT_EQ(sockets::linger(sock), std::nullopt);
  if (!windows) {  // Windows has none of these
    EXPECT_FALSE(sockets::reuse_port(sock));
    EXPECT_EQ(sockets::user_timeout(sock), 0ms);
    EXPECT_EQ(sockets::bind_device(sock), "");
  }
  sock.shutdown(sockets::shutdown_type::both);
}

TEST(options_of_their_own_shape, keepalive_sets_every_timing_given_and_keeps_the_others) {
  if (support::raw::under_wine()) {
    GTEST_SKIP() << wine_lacks_keepalive;
  }
  socket_fd sock = new_socket(kind::tcp4);
  const sockets::tcp_keepalive before = sockets::keepalive(sock);
  sockets::set_keepalive(sock, {.on = true, .idle = 60s, .interval = 5s, .probes = 3});
  EXPECT_EQ(sockets::keepalive(sock),
            (sockets::tcp_keepalive{.on = true, .idle = 60s, .interval = 5s, .probes = 3}));
  socket_fd other = new_socket(kind::tcp4);
  sockets::set_keepalive(other, {.on = true, .interval = 9s});
  EXPECT_EQ(sockets::keepalive(other),
            (sockets::tcp_keepalive{
                .on = true, .idle = before.idle, .interval = 9s, .probes = before.probes}));
  // A field out of range refuses the whole call: the probes stay off.
  socket_fd third = new_socket(kind::tcp4);
  const counted_calls calls;
  EXPECT_THROW(sockets::set_keepalive(third, {.on = true, .idle = 60s, .probes = 200}),
               sockets::constraint_error);
  EXPECT_TRUE(calls.none());
#ifdef _WIN32
  EXPECT_FALSE(sockets::keepalive(third).on);
#else
  EXPECT_EQ(raw_get(third.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
#endif
  for (socket_fd* s : {&sock, &other, &third}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

TEST(options_of_their_own_shape, linger_is_off_or_a_time_both_ways) {
  socket_fd sock = new_socket(kind::tcp4);
  const std::optional<std::chrono::seconds> times[] = {5s, 0s, std::nullopt, 2147483647s};
  for (const auto& time : times) {
    SCOPED_TRACE(time ? std::to_string(time->count()) + " s" : "off");
    sockets::set_linger(sock, time);
#ifdef _WIN32
    // Read back through the library; Winsock keeps at most 65535 s.
    EXPECT_EQ(sockets::linger(sock).has_value(), time.has_value());
    if (time && *time <= 65535s) {
      EXPECT_EQ(sockets::linger(sock), time);
    }
#else
    ::linger record{};
    socklen_t length = sizeof record;
    ASSERT_EQ(::getsockopt(sock.fd, SOL_SOCKET, SO_LINGER, &record, &length), 0);
    EXPECT_EQ(record.l_onoff != 0, time.has_value());
    if (time) {
      EXPECT_EQ(record.l_linger, time->count());
    }
#endif
  }
#ifndef _WIN32
  for (const ::linger record : {::linger{1, 7}, ::linger{0, 3}, ::linger{1, 0}}) {
    SCOPED_TRACE(std::to_string(record.l_onoff) + " " + std::to_string(record.l_linger));
    ASSERT_EQ(::setsockopt(sock.fd, SOL_SOCKET, SO_LINGER, &record, sizeof record), 0);
    const auto expected = record.l_onoff != 0
                              ? std::optional<std::chrono::seconds>(record.l_linger)
                              : std::nullopt;
    EXPECT_EQ(sockets::linger(sock), expected);
  }
#endif
  const counted_calls calls;
  EXPECT_THROW(sockets::set_linger(sock, -1s), sockets::constraint_error);
  EXPECT_THROW(sockets::set_linger(sock, 2147483648s), sockets::constraint_error);
  EXPECT_TRUE(calls.none());
  sock.shutdown(sockets::shutdown_type::both);
}

TEST(options_of_their_own_shape, the_device_is_a_name_both_ways) {
  socket_fd sock = new_socket(kind::udp4);
  const counted_calls calls;
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [&] { sockets::set_bind_device(sock, "a-name-of-16-chr"); }),
            "device name longer than 15 characters");
  EXPECT_EQ(message_of<sockets::constraint_error>(
                [&] { sockets::set_bind_device(sock, std::string_view("lo\0x", 4)); }),
            "device name holds a NUL");
  EXPECT_TRUE(calls.none());
#ifdef _WIN32
  // Windows binds to no device: refused both ways.
  for (const auto& call : {std::function<void()>([&] { sockets::set_bind_device(sock, "lo"); }),
                           std::function<void()>([&] { (void)sockets::bind_device(sock); })}) {
    try {
      call();
      ADD_FAILURE() << "taken";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(e.code(), std::errc::operation_not_supported) << e.what();
    }
  }
  sock.shutdown(sockets::shutdown_type::both);
#else
  if (::geteuid() != 0) {
    EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_bind_device(sock, "lo"); }),
              "Setsockopt failed (errno is 1)");
    GTEST_SKIP() << "not run as root: binding to a device needs CAP_NET_RAW";
  }
  sockets::set_bind_device(sock, "lo");
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  ASSERT_EQ(::getsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
  EXPECT_STREQ(name, "lo");
  sockets::set_bind_device(sock, "");
  EXPECT_EQ(sockets::bind_device(sock), "");
  ASSERT_EQ(::setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2), 0);
  EXPECT_EQ(sockets::bind_device(sock), "lo");
  EXPECT_EQ(message_of<sockets::socket_error>(
                [&] { sockets::set_bind_device(sock, "no-such-dev0"); }),
            "Setsockopt failed (errno is 19)");
  EXPECT_EQ(sockets::bind_device(sock), "lo");
  sock.shutdown(sockets::shutdown_type::both);
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::set_bind_device(sock, "lo"); }),
            "Setsockopt failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { (void)sockets::bind_device(sock); }),
            "Getsockopt failed (errno is 9)");
#endif
}

#ifndef _WIN32
// The pending error is waited for with poll's POLLERR, and the IPv4 field read raw: Linux's.

TEST(options_of_their_own_shape, the_pending_error_is_read_once_and_cleared) {
  // A connected datagram socket learns of the refused port from the ICMP error that
  // comes back; the platform keeps it as the socket's pending error.
  socket_fd sock = new_socket(kind::udp4);
  sock.connect("127.0.0.1", support::refused_port());
  EXPECT_EQ(sockets::take_error(sock), std::error_code());
  sockets::put(sock, "anyone there?");
  ::pollfd entry{sock.fd, POLLERR, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "no error came back";
  EXPECT_EQ(sockets::take_error(sock), std::errc::connection_refused);
  EXPECT_EQ(sockets::take_error(sock), std::error_code());
  sock.shutdown(sockets::shutdown_type::both);
  const support::platform_calls calls;
  EXPECT_EQ(message_of<sockets::socket_error>([&] { (void)sockets::take_error(sock); }),
            "Getsockopt failed (errno is 9)");
  EXPECT_EQ(calls.total(), 0U);
}

TEST(options_of_their_own_shape, type_of_service_on_a_dual_stack_socket_reaches_ipv4_peers_too) {
  for (const bool v6_only : {false, true}) {
    SCOPED_TRACE(v6_only ? "IPv6 only" : "dual-stack");
    socket_fd sock = new_socket(kind::tcp6);
    sockets::set_ipv6_only(sock, v6_only);
    sockets::set_type_of_service(sock, 0x28);
    EXPECT_EQ(sockets::type_of_service(sock), 0x28);
    int ipv4_tos = -1;
    socklen_t length = sizeof ipv4_tos;
    ASSERT_EQ(::getsockopt(sock.fd, IPPROTO_IP, IP_TOS, &ipv4_tos, &length), 0);
    // Its IPv4 packets carry the IPv4 field; an IPv6-only socket has none to set.
    EXPECT_EQ(ipv4_tos, v6_only ? 0 : 0x28);
    sock.shutdown(sockets::shutdown_type::both);
  }
}

#endif  // _WIN32

TEST(options_of_their_own_shape, the_ipv6_only_switch_after_bind_is_a_clear_error) {
  const std::function<void(socket_fd&)> steps[] = {
      [](socket_fd& s) { s.bind(0, "::1"); },
      [](socket_fd& s) {
        s.bind(0, "");
        s.listen(1);
      }};
  for (const auto& step : steps) {
    socket_fd sock = new_socket(kind::tcp6);
    step(sock);
    // A bind to a plain IPv6 address makes the socket IPv6-only by itself.
    const bool before = sockets::ipv6_only(sock);
    try {
      sockets::set_ipv6_only(sock, true);
      ADD_FAILURE() << "switched after bind";
    } catch (const sockets::socket_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Setsockopt failed: the IPv6-only switch takes effect only before "
                            "bind (errno is ") +
                    (windows ? "10022" : "22") + ")");
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    EXPECT_EQ(sockets::ipv6_only(sock), before);
    sock.shutdown(sockets::shutdown_type::both);
  }
}

// ---- What the options do -------------------------------------------------------------
#ifndef _WIN32
// In the private network, with the packet filters and interfaces made there: Linux's.

TEST(option_effects, two_listeners_with_reuse_port_on_one_port_both_accept) {
  socket_fd first = new_socket(kind::tcp4);
  socket_fd second = new_socket(kind::tcp4);
  socket_fd without = new_socket(kind::tcp4);
  sockets::set_reuse_port(first, true);
  sockets::set_reuse_port(second, true);
  first.bind(0, "127.0.0.1");
  const std::int32_t port = sockets::naming::get_sock_port(first);
  second.bind(port, "127.0.0.1");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { without.bind(port, "127.0.0.1"); }),
            "Bind failed (errno is 98)");
  first.listen(8);
  second.listen(8);
  // The platform spreads connections by a hash of their endpoints: within 64 both have
  // had one but with a chance of 2^-63.
  std::array<int, 2> accepted{};
  std::vector<int> clients;
  for (int i = 0; i < 64 && (accepted[0] == 0 || accepted[1] == 0); ++i) {
    const int client = support::connect_loopback(port);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ::pollfd entries[] = {{first.fd, POLLIN, 0}, {second.fd, POLLIN, 0}};
    ASSERT_GT(::poll(entries, 2, 10000), 0) << "no listener got connection " << i;
    for (int which = 0; which < 2; ++which) {
      if ((entries[which].revents & POLLIN) != 0) {
        socket_fd connection;
        (which == 0 ? first : second).accept_socket(connection);
        connection.shutdown(sockets::shutdown_type::both);
        ++accepted[which];
      }
    }
  }
  EXPECT_GT(accepted[0], 0);
  EXPECT_GT(accepted[1], 0);
  for (const int client : clients) {
    support::close_fd(client);
  }
  for (socket_fd* s : {&first, &second, &without}) {
    s->shutdown(sockets::shutdown_type::both);
  }
}

TEST(option_effects, the_abortive_close_gives_the_peer_a_reset_and_linger_zero_alone_an_end) {
  struct case_row {
    const char* name;
    std::function<void(socket_fd&)> close;
    bool reset;
  };
  const case_row cases[] = {
      {"abortive_close", [](socket_fd& s) { sockets::abortive_close(s); }, true},
      {"linger zero, then shutdown (which sends the end first)",
       [](socket_fd& s) {
         sockets::set_linger(s, 0s);
         s.shutdown(sockets::shutdown_type::both);
       },
       false},
      {"shutdown", [](socket_fd& s) { s.shutdown(sockets::shutdown_type::both); }, false},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    // Made by the library, so that the copies share the record of the close.
    socket_fd closing;
    socket_fd peer;
    closing.socketpair(peer, socket_domain::af_inet, socket_type::sock_stream);
    sockets::set_receive_timeout(peer, 10s);
    socket_fd copy = closing;
    c.close(closing);
    EXPECT_TRUE(copy.handle_closed());
    EXPECT_TRUE(closing.shut_down.receive && closing.shut_down.send);
    std::array<sockets::stream_element, 8> area{};
    try {
      (void)peer.receive(area);
      ADD_FAILURE() << "received bytes";
    } catch (const sockets::timeout_error&) {
      ADD_FAILURE() << "neither an end nor a reset came";
    } catch (const sockets::connection_closed&) {
      EXPECT_FALSE(c.reset) << "an orderly end";
    } catch (const sockets::socket_error& e) {
      EXPECT_TRUE(c.reset) << e.what();
      EXPECT_STREQ(e.what(), "Receive error (errno is 104)");
      EXPECT_EQ(e.code(), std::errc::connection_reset);
    }
    peer.shutdown(sockets::shutdown_type::both);
    // Closed once: the copies make no platform call.
    const support::platform_calls calls;
    sockets::abortive_close(copy);
    sockets::abortive_close(closing);
    EXPECT_EQ(calls.total(), 0U);
  }
}

TEST(option_effects, a_broadcast_is_sent_only_with_the_option_and_is_received) {
  NEED_PRIVATE_NETWORK();
  socket_fd receiver = new_socket(kind::udp4);
  socket_fd sender = new_socket(kind::udp4);
  sockets::set_receive_timeout(receiver, 10s);
  receiver.bind(0, "");
  const std::int32_t port = sockets::naming::get_sock_port(receiver);
  const sockets::naming::address everyone{127, 255, 255, 255};
  const std::string_view text = "to everyone";
  const std::span<const sockets::stream_element> bytes(
      reinterpret_cast<const sockets::stream_element*>(text.data()), text.size());
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::send_to(sender, bytes, everyone, port); }),
            "Send error (errno is 13)");
  sockets::set_broadcast(sender, true);
  sockets::send_to(sender, bytes, everyone, port);
  std::array<sockets::stream_element, 64> area{};
  sockets::naming::address from;
  std::int32_t from_port = 0;
  const auto n = sockets::receive_from(receiver, area, from, from_port);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(n)),
            text);
  EXPECT_EQ(from_port, sockets::naming::get_sock_port(sender));
  receiver.shutdown(sockets::shutdown_type::both);
  sender.shutdown(sockets::shutdown_type::both);
}

::tcp_info info_of(int fd) {
  ::tcp_info info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0) << std::strerror(errno);
  return info;
}

// With the peer's acknowledgements dropped, Nagle's algorithm holds every small write
// after the first until the first is acknowledged; with no delay each goes out at once,
// as its own segment.
TEST(option_effects, with_no_delay_each_small_write_is_a_segment_of_its_own) {
  NEED_PRIVATE_NETWORK();
  constexpr int writes = 8;  // within the initial congestion window of 10 segments
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "no delay" : "Nagle's algorithm");
    support::raw_listener listener;
    socket_fd client = new_socket(kind::tcp4);
    client.connect("127.0.0.1", listener.port);
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    sockets::set_no_delay(client, on);
    const dropping_rule rule("tcp sport " + std::to_string(listener.port));
    if (!rule.problem().empty()) {
      support::close_fd(server);
      client.shutdown(sockets::shutdown_type::both);
      GTEST_SKIP() << rule.problem();
    }
    const std::uint32_t before = info_of(client.fd).tcpi_data_segs_out;
    for (int i = 0; i < writes; ++i) {
      sockets::put(client, "x");
    }
    const std::uint32_t segments = info_of(client.fd).tcpi_data_segs_out - before;
    if (on) {
      EXPECT_GE(segments, static_cast<std::uint32_t>(writes));
    } else {
      // The first, and at most a retransmission or two of what is held.
      EXPECT_LT(segments, static_cast<std::uint32_t>(writes));
    }
    support::close_fd(server);
    sockets::abortive_close(client);
  }
}

TEST(option_effects, the_user_timeout_ends_a_send_to_a_peer_that_never_answers) {
  NEED_PRIVATE_NETWORK();
  support::raw_listener listener;
  socket_fd client = new_socket(kind::tcp4);
  client.connect("127.0.0.1", listener.port);
  const int server = listener.accept();
  ASSERT_GE(server, 0);
  const dropping_rule rule("tcp dport " + std::to_string(listener.port));
  if (!rule.problem().empty()) {
    support::close_fd(server);
    client.shutdown(sockets::shutdown_type::both);
    GTEST_SKIP() << rule.problem();
  }
  sockets::set_user_timeout(client, 500ms);
  // The watchdog: without the user timeout the send would wait for minutes.
  sockets::set_send_timeout(client, 30s);
  // More than the send buffer holds, so that the send blocks while nothing is acknowledged.
  const std::vector<sockets::stream_element> bytes(32 * 1024 * 1024, 'x');
  try {
    client.send(bytes);
    ADD_FAILURE() << "all was sent";
  } catch (const sockets::timeout_error& e) {
    ADD_FAILURE() << "the watchdog ended the send: " << e.what();
  } catch (const sockets::connection_closed& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  support::close_fd(server);
  client.shutdown(sockets::shutdown_type::both);
}

// Fast open needs the server side switched on (the bit 0x2 of net.ipv4.tcp_fastopen), which
// belongs to the network namespace: it is switched on in the private one only.
TEST(option_effects, with_fast_open_the_first_bytes_arrive_with_the_connection) {
  NEED_PRIVATE_NETWORK();
  {
    const int fd = ::open("/proc/sys/net/ipv4/tcp_fastopen", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "3\n", 2) != 2) {
      const std::string why = failure_of("writing net.ipv4.tcp_fastopen");
      if (fd >= 0) {
        ::close(fd);
      }
      GTEST_SKIP() << "the kernel does not allow fast open here (" << why << ")";
    }
    ::close(fd);
  }
  socket_fd listener = new_socket(kind::tcp4);
  sockets::set_fast_open(listener, 8);
  listener.bind(0, "127.0.0.1");
  listener.listen(8);
  const std::int32_t port = sockets::naming::get_sock_port(listener);
  // The first connection fetches the server's cookie; the second sends with its SYN.
  std::vector<bool> with_syn;  // whether each one's bytes came with its SYN
  for (const std::string_view text : {"cookie, please", "hello with the SYN"}) {
    socket_fd client = new_socket(kind::tcp4);
    sockets::set_fast_open_connect(client, true);
    client.connect("127.0.0.1", port);
    sockets::put(client, text);
    socket_fd accepted;
    listener.accept_socket(accepted);
    sockets::set_receive_timeout(accepted, 10s);
    std::string got(text.size(), '\0');
    sockets::receive(accepted, std::span(reinterpret_cast<sockets::stream_element*>(got.data()),
                                         got.size()));
    EXPECT_EQ(got, text);
    with_syn.push_back((info_of(accepted.fd).tcpi_options & TCPI_OPT_SYN_DATA) != 0);
    accepted.shutdown(sockets::shutdown_type::both);
    client.shutdown(sockets::shutdown_type::both);
  }
  // The first carries its bytes with the SYN too when this process has fetched the cookie
  // already (a repeated run).
  EXPECT_TRUE(with_syn.back());
  listener.shutdown(sockets::shutdown_type::both);
}

// ---- IPv6 multicast ------------------------------------------------------------------

// Why the IPv6 multicast network is not there; empty once it is. IPv6 routes through
// loopback are turned into refusals by Linux, so multicast goes through one end of a
// virtual Ethernet pair made in the private network, with an address that needs no
// duplicate detection: the platform hands every member on this host a copy of what is
// sent out there.
unsigned multicast6_interface = 0;

std::string set_up_multicast6() {
  if (!private_network_problem.empty()) {
    return "no private network namespace (" + private_network_problem + ")";
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", "opt0", "type", "veth", "peer", "name", "opt1"},
        std::vector<std::string>{"-6", "addr", "add", "fd00::1/64", "dev", "opt0", "nodad"},
        std::vector<std::string>{"link", "set", "opt0", "up"},
        std::vector<std::string>{"link", "set", "opt1", "up"}}) {
    if (std::string problem = run_tool("ip", args); !problem.empty()) {
      return problem;
    }
  }
  multicast6_interface = ::if_nametoindex("opt0");
  if (multicast6_interface == 0) {
    return failure_of("if_nametoindex(opt0)");
  }
  // The platform adds the interface's multicast route once it sees the link's carrier,
  // after `ip link set up` has returned: until then a send to the group is unreachable.
  const bool routed = support::eventually([] {
    const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr.s6_addr[0] = 0xff;
    to.sin6_addr.s6_addr[1] = 0x0e;
    to.sin6_addr.s6_addr[15] = 1;
    const bool reachable =
        probe >= 0 &&
        ::setsockopt(probe, IPPROTO_IPV6, IPV6_MULTICAST_IF, &multicast6_interface,
                     sizeof multicast6_interface) == 0 &&
        ::connect(probe, reinterpret_cast<::sockaddr*>(&to), sizeof to) == 0;
    if (probe >= 0) {
      ::close(probe);
    }
    return reachable;
  });
  return routed ? "" : "no multicast route on opt0 within 10 s";
}

socket_fd udp6_member(std::int32_t port) {
  socket_fd sock = new_socket(kind::udp6);
  sockets::setsockopt(sock, sockets::socket_level::sol_socket,
                      sockets::socket_option::so_reuseaddr, 1);
  sockets::set_receive_timeout(sock, 10s);
  // Only the groups this socket joined: by default Linux hands a socket bound to the port
  // what comes for any group a socket of this host joined (IPV6_MULTICAST_ALL).
  raw_set(sock.fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  sock.bind(port, "");
  return sock;
}

// A member that leaves and a witness that stays: both are bound to one port, and the
// platform hands each member on it its copy of a datagram in one go, so once the witness
// has one the other has its own too, if it is a member.
class multicast6 : public ::testing::Test {
protected:
  void SetUp() override {
    // Once per process: each runs in a private network of its own.
    static const std::string multicast6_problem = set_up_multicast6();
    if (!multicast6_problem.empty()) {
      GTEST_SKIP() << "no IPv6 multicast network (" << multicast6_problem
                   << "), and multicast is never tried outside the private one";
    }
    port = sockets::naming::local_endpoint(witness).port;
    member = udp6_member(port);
    sockets::set_ipv6_multicast_interface(sender, multicast6_interface);
    sockets::join_group(witness, group, multicast6_interface);
  }
  void TearDown() override {
    for (socket_fd* s : {&member, &witness, &sender}) {
      s->shutdown(sockets::shutdown_type::both);
    }
  }

  // Sends text to the group; the witness receives it; returns whether the member did. The
  // platform enqueues the copies one socket after the other, so the witness may be woken
  // before the member's copy is there: where the member should have one (expected), it is
  // waited for (at most 10 s); where it should not, the witness's copy is enough.
  bool member_receives(std::string_view text, bool expected) {
    ::sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&to.sin6_addr, group.bytes.data(), 16);
    EXPECT_EQ(::sendto(sender.fd, text.data(), text.size(), 0, reinterpret_cast<::sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
    EXPECT_EQ(next(witness), text);
    if (expected) {
      pollfd ready{member.fd, POLLIN, 0};
      (void)::poll(&ready, 1, 10000);
    }
    char area[64];
    const ssize_t n = ::recv(member.fd, area, sizeof area, MSG_DONTWAIT);
    if (n < 0) {
      return false;
    }
    EXPECT_EQ(std::string_view(area, static_cast<std::size_t>(n)), text);
    return true;
  }

  static std::string next(socket_fd& sock) {
    std::array<sockets::stream_element, 64> area{};
    const auto n = sock.receive(area);
    return {reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(n)};
  }

  const sockets::naming::address6 group = sockets::naming::parse_address6("ff0e::1:2:3");
  socket_fd witness = udp6_member(0);
  socket_fd sender = new_socket(kind::udp6);
  socket_fd member;
  std::int32_t port = 0;
};

TEST_F(multicast6, a_member_receives_what_is_sent_to_the_group_until_it_leaves) {
  EXPECT_FALSE(member_receives("before joining", false));
  sockets::join_group(member, group, multicast6_interface);
  EXPECT_TRUE(member_receives("a member", true));
  EXPECT_TRUE(member_receives("still a member", true));
  sockets::leave_group(member, group, multicast6_interface);
  EXPECT_FALSE(member_receives("after leaving", false));
}

TEST_F(multicast6, platform_refusals_are_socket_errors_with_their_numbers) {
  socket_fd stream = new_socket(kind::tcp6);
  socket_fd four = new_socket(kind::udp4);
  const sockets::naming::address6 other = sockets::naming::parse_address6("ff0e::9");
  struct case_row {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const case_row cases[] = {
      {"joining twice", [&] { sockets::join_group(witness, group, multicast6_interface); },
       "Join group failed (errno is 98)"},
      {"leaving a group not joined",
       [&] { sockets::leave_group(member, other, multicast6_interface); },
       "Leave group failed (errno is 99)"},
      {"an index no interface has", [&] { sockets::join_group(member, other, 999999); },
       "Join group failed (errno is 19)"},
      {"a stream socket", [&] { sockets::join_group(stream, group, multicast6_interface); },
       "Join group failed (errno is 71)"},
      {"an IPv4 socket", [&] { sockets::join_group(four, group, multicast6_interface); },
       "Join group failed (errno is 92)"},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<sockets::socket_error>(c.run), c.message);
  }
  stream.shutdown(sockets::shutdown_type::both);
  four.shutdown(sockets::shutdown_type::both);
}

// No platform call is made, so this runs with or without the private network.
TEST(multicast6_checks, an_address_that_is_not_a_group_or_a_closed_handle_is_refused_before_any_call) {
  socket_fd sock = new_socket(kind::udp6);
  for (const char* text : {"::", "::1", "fe80::1", "feff::1", "::ffff:239.1.2.3"}) {
    SCOPED_TRACE(text);
    const auto refused = sockets::naming::parse_address6(text);
    EXPECT_FALSE(sockets::is_ipv6_multicast(refused));
    const std::string expected =
        "group " + sockets::naming::image(refused) + " is not an IPv6 multicast address (ff00::/8)";
    const support::platform_calls calls;
    EXPECT_EQ(message_of<sockets::constraint_error>([&] { sockets::join_group(sock, refused, 0); }),
              expected);
    EXPECT_EQ(message_of<sockets::constraint_error>([&] { sockets::leave_group(sock, refused, 1); }),
              expected);
    EXPECT_EQ(calls.total(), 0U);
  }
  for (const char* text : {"ff00::", "ff02::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    EXPECT_TRUE(sockets::is_ipv6_multicast(sockets::naming::parse_address6(text))) << text;
  }
  sock.shutdown(sockets::shutdown_type::both);
  const auto group = sockets::naming::parse_address6("ff0e::1");
  const support::platform_calls calls;
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::join_group(sock, group, 0); }),
            "Join group failed (errno is 9)");
  EXPECT_EQ(message_of<sockets::socket_error>([&] { sockets::leave_group(sock, group, 0); }),
            "Leave group failed (errno is 9)");
  EXPECT_EQ(calls.total(), 0U);
}

#endif  // _WIN32

}  // namespace

// Its own main, so that the namespace is entered before GoogleTest or any test starts a
// thread: every thread made later is born in it (Linux; Windows has no namespaces).
int main(int argc, char** argv) {
#ifndef _WIN32
  private_network_problem = support::enter_private_network();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
