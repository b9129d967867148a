// connect_via and its proxies: the URL parser and the environment's proxy; real proxies on
// loopback (microsocks for SOCKS5, tinyproxy for HTTP CONNECT, with and without
// credentials) to a target by address and by name, a name only the proxy's side resolves,
// TLS through each kind to nginx; and a scripted proxy of the test's own for every SOCKS5
// reply, the requests sent, the bounded header, the bytes after the handshake and a proxy
// that never answers. Descriptors are back to their count after each case.
#include "sockets/proxy.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/deadlines.h"
#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "support/own_nginx.h"
#include "support/own_proxies.h"
#include "support/private_hosts.h"
#include "support/support.h"
#ifdef SOCKETS_TESTS_WITH_TLS
#include "sockets/tls.h"
#include "support/tls_material.h"
#endif

namespace {

using sockets::connect_via;
using sockets::owned_socket;
using sockets::parse_proxy;
using sockets::proxy;
using sockets::proxy_kind;
using support::open_descriptors;
using namespace std::chrono_literals;

// ---- The URL -------------------------------------------------------------------------

TEST(ParseProxy, TakesEachSchemeWithItsHostPortAndCredentials) {
  struct row {
    const char* url;
    proxy expected;
  };
  // The rows cover a scheme in capitals, the default port 1080 when a SOCKS URL has none, brackets
  // taken off an IPv6 host, and a single trailing slash. Escapes are decoded after the split, so
  // s%40cret gives the password s@cret without its @ ending the credentials early. A user without
  // a colon and a user with nothing after it both give an empty password.
  const row rows[] = {
      {"socks5://127.0.0.1:1080", {proxy_kind::socks5, "127.0.0.1", 1080, "", ""}},
      {"SOCKS5H://proxy.example:9050", {proxy_kind::socks5h, "proxy.example", 9050, "", ""}},
      {"http://alice:s%40cret@[::1]:3128/", {proxy_kind::http, "::1", 3128, "alice", "s@cret"}},
      {"socks5://bob@host.example", {proxy_kind::socks5, "host.example", 1080, "bob", ""}},
      {"http://carol:@10.1.2.3:8080", {proxy_kind::http, "10.1.2.3", 8080, "carol", ""}},
      {"socks5h://[2001:db8::1]", {proxy_kind::socks5h, "2001:db8::1", 1080, "", ""}},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.url);
    EXPECT_EQ(parse_proxy(each.url), each.expected);
  }
}

TEST(ParseProxy, RefusesABadUrlWithTheReasonAndNeverThePassword) {
  // One byte past the limit of 255 that the last row's message names.
  const std::string long_user(256, 'u');
  struct row {
    std::string url;
    std::string message;
  };
  // A password in the URL is shown as three asterisks, even when it is the part that is wrong, as
  // in b%zz. The long URL is cut to 100 characters before the dots: 9 for the scheme and its
  // slashes, then 91 of the user. A URL without a scheme is refused here, whereas a proxy variable
  // without one is taken as http.
  const row rows[] = {
      {"ftp://h:1", "proxy URL ftp://h:1: unknown scheme (socks5, socks5h or http)"},
      {"127.0.0.1:1080", "proxy URL 127.0.0.1:1080: unknown scheme (socks5, socks5h or http)"},
      {"socks5://:1080", "proxy URL socks5://:1080: no host"},
      {"http://", "proxy URL http://: no host"},
      {"socks5://h:0", "proxy URL socks5://h:0: port out of range 1..65535"},
      {"socks5://h:65536", "proxy URL socks5://h:65536: port out of range 1..65535"},
      {"socks5://h:x", "proxy URL socks5://h:x: port out of range 1..65535"},
      {"socks5://h:", "proxy URL socks5://h:: port out of range 1..65535"},
      {"socks5://:hunter2@h:1", "proxy URL socks5://:***@h:1: a password without a user"},
      {"socks5://a:b%zz@h:1", "proxy URL socks5://a:***@h:1: a bad %-escape"},
      {"http://h:1/path", "proxy URL http://h:1/path: a path, query or fragment"},
      {"socks5://" + long_user + "@h:1",
       "proxy URL socks5://" + long_user.substr(0, 91) +
           "...: a user or password longer than 255 bytes"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.url);
    const std::string got =
        support::message_of<sockets::constraint_error>([&] { (void)parse_proxy(each.url); });
    EXPECT_EQ(got, each.message);
    // One row carries this password; the search guards it separately from the exact text, should
    // the expected message ever be edited.
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

// Unlike the error texts for a bad URL, which keep asterisks in the password's place, this form
// drops the password and its colon. An IPv6 host gets its brackets back, so the port stays
// distinguishable from the address.
TEST(ProxyText, ShowsTheUrlWithoutThePassword) {
  EXPECT_EQ(sockets::proxy_text({proxy_kind::socks5h, "::1", 1080, "alice", "s3cret"}),
            "socks5h://alice@[::1]:1080");
  EXPECT_EQ(sockets::proxy_text({proxy_kind::http, "127.0.0.1", 3128, "", ""}),
            "http://127.0.0.1:3128");
}

// ---- The environment -----------------------------------------------------------------

// The proxy variables set as given for the life of the object, every other one of them
// unset; all as they were afterwards.
class proxy_environment {
public:
  // The old values are saved and the variables cleared first, and the wanted ones set last, so a
  // proxy configured on the machine running the tests can't leak into a row. Names passed in set
  // must be among names, since others would not be restored.
  explicit proxy_environment(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* name : names) {
      const char* old = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may not survive later
      // changes to the environment. An unset variable is kept apart from an empty one, so each can
      // be restored as it was.
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) {
      ::setenv(name, value, 1);
    }
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~proxy_environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A copy would put the saved values back a second time, at its own end of life and possibly over
  // a newer setting.
  proxy_environment(const proxy_environment&) = delete;
  proxy_environment& operator=(const proxy_environment&) = delete;

private:
  // The first name is what an empty scheme followed by _proxy would give. It is listed so that a
  // row can set it and show that it is not read.
  static constexpr const char* names[] = {"_proxy", "http_proxy", "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                          "no_proxy", "NO_PROXY"};
  // Plain pointers are enough for the names, as they point to the string literals in names.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, FollowsCurlsRulesForEachVariable) {
  struct row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> set;
    const char* scheme;
    const char* host;
    int port;
    std::optional<std::string> expected;  // proxy_text of the proxy, or none
  };
  const row rows[] = {
      {"nothing set", {}, "https", "example.com", 443, std::nullopt},
      {"https_proxy", {{"https_proxy", "http://p:1"}}, "https", "example.com", 443,
       "http://p:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "socks5h://p:2"}}, "https", "example.com", 443,
       "socks5h://p:2"},
      {"lower case before upper case",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}, "https",
       "example.com", 443, "http://lower:1"},
      {"https_proxy is not for http", {{"https_proxy", "http://p:1"}}, "http", "example.com",
       80, std::nullopt},
      {"http_proxy", {{"http_proxy", "http://p:3"}}, "http", "example.com", 80, "http://p:3"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://p:3"}}, "http", "example.com", 80,
       std::nullopt},
      {"all_proxy", {{"all_proxy", "socks5://p:4"}}, "http", "example.com", 80,
       "socks5://p:4"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://p:4"}}, "https", "example.com", 443,
       "socks5://p:4"},
      {"the scheme's own before all_proxy",
       {{"https_proxy", "http://own:1"}, {"all_proxy", "socks5://all:1"}}, "https",
       "example.com", 443, "http://own:1"},
      {"no scheme is http", {{"https_proxy", "p.example:8080"}}, "https", "example.com", 443,
       "http://p.example:8080"},
      {"an empty value is unset", {{"https_proxy", ""}, {"all_proxy", "http://all:1"}},
       "https", "example.com", 443, "http://all:1"},
      {"no scheme: all_proxy alone", {{"_proxy", "http://odd:1"}, {"all_proxy", "http://all:1"}},
       "", "example.com", 443, "http://all:1"},
      {"no_proxy domain", {{"all_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https",
       "www.Example.com", 443, std::nullopt},
      {"no_proxy domain itself", {{"all_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "https", "example.com", 443, std::nullopt},
      {"no_proxy leading dot", {{"all_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
       "https", "example.com", 443, std::nullopt},
      {"no_proxy is no substring",
       {{"all_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https",
       "notexample.com", 443, "http://p:1"},
      {"no_proxy star", {{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https",
       "anything.example", 443, std::nullopt},
      {"no_proxy list", {{"all_proxy", "http://p:1"}, {"no_proxy", "a.example, b.example"}},
       "https", "b.example", 443, std::nullopt},
      {"NO_PROXY", {{"all_proxy", "http://p:1"}, {"NO_PROXY", "b.example"}}, "https",
       "b.example", 443, std::nullopt},
      {"no_proxy IPv4", {{"all_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "https",
       "127.0.0.1", 443, std::nullopt},
      {"no_proxy IPv4 other", {{"all_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}},
       "https", "127.0.0.2", 443, "http://p:1"},
      {"no_proxy IPv6", {{"all_proxy", "http://p:1"}, {"no_proxy", "[::1]"}}, "https", "::1",
       443, std::nullopt},
      {"no_proxy bare IPv6", {{"all_proxy", "http://p:1"}, {"no_proxy", "::1"}}, "https",
       "[::1]", 443, std::nullopt},
      {"no_proxy port", {{"all_proxy", "http://p:1"}, {"no_proxy", "example.com:443"}},
       "https", "example.com", 443, std::nullopt},
      {"no_proxy other port", {{"all_proxy", "http://p:1"}, {"no_proxy", "example.com:443"}},
       "http", "example.com", 80, "http://p:1"},
      {"no_proxy IPv6 port", {{"all_proxy", "http://p:1"}, {"no_proxy", "[::1]:8080"}},
       "http", "::1", 8080, std::nullopt},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    // Built anew for each row and undone at the end of the round, so no row sees the variables of
    // the one before.
    const proxy_environment environment(each.set);
    const std::optional<proxy> got =
        sockets::proxy_from_environment(each.scheme, each.host, each.port);
    // An assertion rather than an expectation: a proxy found where none is expected would
    // otherwise lead to reading an empty optional below.
    ASSERT_EQ(got.has_value(), each.expected.has_value());
    if (got) {
      EXPECT_EQ(sockets::proxy_text(*got), *each.expected);
    }
  }
}

TEST(ProxyFromEnvironment, RefusesABadUrlNamingTheVariable) {
  const proxy_environment environment(
      std::vector<std::pair<const char*, const char*>>{{"https_proxy", "ftp://p:1"}});
  // The variable's name is put in front of the parser's own message, so the user can tell which of
  // several settings to correct.
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [] { (void)sockets::proxy_from_environment("https", "example.com", 443); }),
            "https_proxy: proxy URL ftp://p:1: unknown scheme (socks5, socks5h or http)");
}

// ---- A target and the checks of a tunnel ----------------------------------------------

// A target on 127.0.0.1 for one connection: it greets, reads a line and answers it.
class echo_target {
public:
  echo_target()
      : thread_([this] {
          // The connection is taken on the object's own thread, so the test can go on to connect
          // through the proxy from its own. A failed accept ends the thread without a greeting.
          const int fd = listener_.accept();
          if (fd < 0) {
            return;
          }
          (void)support::send_all(fd, "target here\n");
          // Reads exactly the 5 bytes of the line with its newline. The newline goes back with the
          // answer, which lets get_line on the other side finish.
          const std::string line = support::read_exactly(fd, std::string("ping\n").size());
          (void)support::send_all(fd, "got " + line);
          support::close_fd(fd);
        }) {}
  [[nodiscard]] int port() const noexcept { return listener_.port; }

private:
  // Declared before thread_, so it is listening before the thread uses it and is destroyed after
  // the thread.
  support::raw_listener listener_;
  support::peer_thread thread_;
};

// That sock reaches the echo target: its greeting, then a line there and back.
void expect_tunnel_to_target(owned_socket& sock) {
  // The target speaks first, so its greeting can arrive right behind the proxy's reply. Getting it
  // whole shows that the handshake took none of the tunnel's bytes.
  EXPECT_EQ(sockets::get_line(sock), "target here");
  sockets::put(sock, "ping\n");
  EXPECT_EQ(sockets::get_line(sock), "got ping");
}

// Without credentials the user and password stay empty, which connect_via treats as none given.
proxy proxy_at(proxy_kind kind, int port, const support::proxy_credentials& credentials = {}) {
  return proxy{kind, "127.0.0.1", port, credentials.user, credentials.password};
}

// The proxies the real servers are, each with and without credentials.
struct real_case {
  const char* what;
  proxy_kind kind;
  bool credentials;
};
// The two SOCKS5 kinds run against the same server; they differ in which side looks up a target's
// name.
constexpr real_case real_cases[] = {
    {"socks5, no credentials", proxy_kind::socks5, false},
    {"socks5h, no credentials", proxy_kind::socks5h, false},
    {"http, no credentials", proxy_kind::http, false},
    {"socks5 with credentials", proxy_kind::socks5, true},
    {"socks5h with credentials", proxy_kind::socks5h, true},
    {"http with credentials", proxy_kind::http, true},
};
const support::proxy_credentials alice{"alice", "s3cret"};

// Runs check with a real proxy of the case's kind running, and its proxy record.
void with_real_proxy(const real_case& each, const support::proxy_credentials& given,
                     const std::function<void(const proxy&)>& check) {
  // What the server demands is kept apart from what the client offers in given, so a test can pair
  // a demanding proxy with wrong or absent credentials.
  const support::proxy_credentials asked = each.credentials ? alice : support::proxy_credentials{};
  if (each.kind == proxy_kind::http) {
    // The server lives just for this branch and check runs inside it. Sockets that check opens
    // must therefore be gone when it returns, and the caller's descriptor count can include the
    // proxy's own.
    const support::own_tinyproxy server(asked);
    check(proxy_at(each.kind, server.port(), given));
  } else {
    const support::own_microsocks server(asked);
    check(proxy_at(each.kind, server.port(), given));
  }
}

TEST(ConnectVia, ReachesATargetByAddressThroughEachRealProxy) {
  for (const real_case& each : real_cases) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    with_real_proxy(each, each.credentials ? alice : support::proxy_credentials{},
                    [](const proxy& through) {
                      // The target is declared before the socket, so the client's end closes first
                      // and the target goes afterwards.
                      echo_target target;
                      owned_socket sock = connect_via(through, "127.0.0.1", target.port(), 10s);
                      // The 10 s limit covers making the tunnel alone; afterwards the socket
                      // carries no deadline that could cut off later reads.
                      EXPECT_FALSE(sockets::deadline(sock).has_value());
                      expect_tunnel_to_target(sock);
                    });
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, NamesTheRefusedAuthenticationWithoutThePassword) {
  struct row {
    const char* what;
    proxy_kind kind;
    support::proxy_credentials given;
    std::string message;  // with <proxy> for the proxy's text
  };
  // Wrong credentials and missing ones get different messages. For HTTP the proxy's status line is
  // added at the end, and it differs as well: 401 for the wrong password, 407 for none.
  const row rows[] = {
      {"socks5, wrong password", proxy_kind::socks5, {"alice", "wrong-one"},
       "SOCKS5 proxy <proxy> refused the authentication of user alice"},
      {"socks5, none given", proxy_kind::socks5, {},
       "SOCKS5 proxy <proxy> asks for authentication, none given"},
      {"http, wrong password", proxy_kind::http, {"alice", "wrong-one"},
       "HTTP proxy <proxy> refused the authentication of user alice: HTTP/1.0 401 "
       "Unauthorized"},
      {"http, none given", proxy_kind::http, {},
       "HTTP proxy <proxy> asks for authentication, none given: HTTP/1.0 407 Proxy "
       "Authentication Required"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    // The proxy here always demands alice's credentials; the rows vary what is offered. The target
    // port is a refused one, because authentication has to fail before the target matters.
    with_real_proxy({each.what, each.kind, true}, each.given, [&](const proxy& through) {
      try {
        (void)connect_via(through, "127.0.0.1", support::refused_port(), 10s);
        // Reached when connect_via returns normally. An exception of another type is not caught
        // below and fails the test by itself.
        ADD_FAILURE() << "nothing raised";
      } catch (const sockets::proxy_authentication_refused& refused) {
        std::string expected = each.message;
        // The proxy's port is known only once the server runs, so its text is filled in here; 7 is
        // the length of the placeholder.
        expected.replace(expected.find("<proxy>"), 7, sockets::proxy_text(through));
        EXPECT_EQ(refused.what(), expected);
        EXPECT_EQ(refused.code(), std::errc::permission_denied);
        EXPECT_EQ(std::string(refused.what()).find("wrong-one"), std::string::npos);
      }
    });
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, ReportsTheRealProxysRefusedTarget) {
  const std::size_t before = open_descriptors();
  {
    const support::own_microsocks server;
    const int refused = support::refused_port();
    const proxy through = proxy_at(proxy_kind::socks5, server.port());
    try {
      (void)connect_via(through, "127.0.0.1", refused, 10s);
      ADD_FAILURE() << "nothing raised";
    } catch (const sockets::proxy_refused& e) {
      // The number and the reason after the colon are the real proxy's choice, so just a non-zero
      // reply and the fixed part of the message are checked. The scripted proxy below pins each
      // number.
      EXPECT_NE(e.reply(), 0);
      EXPECT_NE(std::string(e.what()).find("SOCKS5 proxy " + sockets::proxy_text(through) +
                                           " could not connect to 127.0.0.1 port " +
                                           std::to_string(refused) + ": "),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The hosts file of the runs by name: the target's name beside localhost.
constexpr const char* target_hosts =
    "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 target.test\n";

TEST(ConnectVia, ReachesATargetByNameThroughEachKind) {
  // Without the private hosts file the test just hands over to a rerun of itself that has one. The
  // checks below run in that second pass.
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(target_hosts);
  }
  for (const real_case& each : real_cases) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    with_real_proxy(each, each.credentials ? alice : support::proxy_credentials{},
                    [](const proxy& through) {
                      echo_target target;
                      // For socks5 this side looks the name up and for socks5h the proxy does, so
                      // target.test has to be known on both sides for the whole table to pass.
                      owned_socket sock = connect_via(through, "target.test", target.port(), 10s);
                      expect_tunnel_to_target(sock);
                    });
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, LeavesASocks5hNameToTheProxysSide) {
  if (!support::in_private_hosts()) {
    // This hosts file leaves out proxy-side.test on purpose; the proxy gets a file of its own that
    // has it.
    return support::rerun_in_private_hosts("127.0.0.1 localhost\n::1 localhost\n");
  }
  const std::size_t before = open_descriptors();
  {
    // Only the proxy's own hosts file has the name; this side's lookup of it fails.
    const support::own_microsocks server(
        {}, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 proxy-side.test\n");
    echo_target target;
    owned_socket sock = connect_via(proxy_at(proxy_kind::socks5h, server.port()),
                                    "proxy-side.test", target.port(), 10s);
    expect_tunnel_to_target(sock);
    // Same proxy and same name, but plain socks5 resolves on this side and fails there. The echo
    // target serves one connection, already used above, which is enough because the lookup fails
    // before a second one is needed.
    EXPECT_THROW((void)connect_via(proxy_at(proxy_kind::socks5, server.port()),
                                   "proxy-side.test", target.port(), 10s),
                 sockets::naming::naming_error);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// ---- The scripted proxy --------------------------------------------------------------

// The bytes of an HTTP request's header up to its empty line, at most 4096.
std::string read_header(int fd) {
  std::string got;
  // Reading one byte at a time stops exactly at the empty line and takes nothing that follows it.
  // The cap keeps a client that never ends its header from growing the string without end.
  while (got.size() < 4096 && !got.ends_with("\r\n\r\n")) {
    const std::string byte = support::read_exactly(fd, 1);
    // An empty read means that the client closed or the read failed; what came so far is returned
    // for the test to compare.
    if (byte.empty()) {
      break;
    }
    got += byte;
  }
  return got;
}

// The greeting and the request of a client without credentials to 127.0.0.1 port, read;
// then reply sent.
std::function<void(int)> socks5_answering(std::string reply, std::string* request = nullptr) {
  // The reply is moved into the returned function, which runs after this call has ended. The
  // request is kept as a pointer, so a string passed in must outlive the proxy's thread.
  return [reply = std::move(reply), request](int fd) {
    // Three bytes: version 5, one method offered, and method 0 for no authentication. The answer
    // 05 00 accepts it.
    const std::string greeting = support::read_exactly(fd, 3);
    (void)support::send_all(fd, std::string("\x05\x00", 2));
    // Ten bytes fit an IPv4 target only: 4 of header, 4 of address and 2 of port. A target given
    // by name or by IPv6 address has another length and needs a script of its own.
    const std::string asked = support::read_exactly(fd, 10);
    if (request != nullptr) {
      *request = greeting + asked;
    }
    (void)support::send_all(fd, reply);
  };
}

TEST(ConnectVia, RaisesEachSocks5ReplyAsItsOwnOutcome) {
  struct row {
    int reply;
    const char* reason;
    std::errc code;
  };
  // SOCKS5 assigns the failure replies 1 to 8, and each gets its own reason and error code. Reply
  // 9 stands for the unassigned ones, which must still be raised, as a protocol error.
  const row rows[] = {
      {1, "general failure", std::errc::connection_aborted},
      {2, "not allowed by its rules", std::errc::permission_denied},
      {3, "network unreachable", std::errc::network_unreachable},
      {4, "host unreachable", std::errc::host_unreachable},
      {5, "connection refused", std::errc::connection_refused},
      {6, "TTL expired", std::errc::timed_out},
      {7, "command not supported", std::errc::operation_not_supported},
      {8, "address type not supported", std::errc::address_family_not_supported},
      {9, "unknown reply", std::errc::protocol_error},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.reply);
    const std::size_t before = open_descriptors();
    {
      // The length is given because the reply holds zero bytes, at which a plain C string would
      // end. It carries an IPv4 address of zeros and port 0.
      std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
      // Byte 1 is the reply code. Row 5, for example, makes the proxy send 05 05 and expects a
      // message ending in "connection refused (reply 5)".
      reply[1] = static_cast<char>(each.reply);
      const support::scripted_proxy server(socks5_answering(reply));
      const proxy through = proxy_at(proxy_kind::socks5, server.port());
      try {
        (void)connect_via(through, "127.0.0.1", 4242, 10s);
        ADD_FAILURE() << "nothing raised";
      } catch (const sockets::proxy_refused& refused) {
        EXPECT_EQ(refused.what(), "SOCKS5 proxy " + sockets::proxy_text(through) +
                                      " could not connect to 127.0.0.1 port 4242: " +
                                      each.reason + " (reply " + std::to_string(each.reply) +
                                      ")");
        // The number stays available as it was sent, beside the portable code, so a caller can
        // tell apart replies that the code alone would not.
        EXPECT_EQ(refused.reply(), each.reply);
        EXPECT_EQ(refused.code(), each.code);
      }
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, SendsTheSocks5RequestOfEachTargetForm) {
  struct row {
    const char* what;
    proxy_kind kind;
    const char* host;
    std::string request;  // after the greeting's answer
  };
  // Port 4242 is 10 92 in hexadecimal, high byte first: 16 * 256 + 146. The byte before the
  // address gives its form: 1 is followed by 4 bytes, 4 by 16 bytes, and 3 by a length and the
  // name, here 0e for the 14 characters of target.example. Under socks5h an IPv6 literal still
  // goes out as an address, not as a name.
  const row rows[] = {
      {"IPv4", proxy_kind::socks5, "127.0.0.1",
       std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x10\x92", 10)},
      {"IPv6", proxy_kind::socks5h, "::1",
       std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x10\x92"},
      {"name", proxy_kind::socks5h, "target.example",
       std::string("\x05\x01\x00\x03\x0e", 5) + "target.example" + "\x10\x92"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    // Declared outside the block, so it outlives the proxy whose thread fills it; it is compared
    // after the proxy has gone.
    std::string asked;
    {
      const support::scripted_proxy server([&](int fd) {
        asked = support::read_exactly(fd, 3);
        (void)support::send_all(fd, std::string("\x05\x00", 2));
        // Reading exactly the expected size lets the script go on without waiting for the client
        // to close. The reply it then sends is 4 + 1 + 5 + 2 = 12 bytes, a length the client has
        // to work out from the name's length byte to find where the tunnel's data begins.
        asked += support::read_exactly(fd, each.request.size());
        // Bound to a name, then the target's first bytes in the same send.
        (void)support::send_all(fd, std::string("\x05\x00\x00\x03\x05proxy\x01\x02", 12) +
                                        "first bytes");
      });
      owned_socket sock =
          connect_via(proxy_at(each.kind, server.port()), each.host, 4242, 10s);
      // The bytes the proxy sent after its reply are the target's, for the first receive.
      EXPECT_EQ(sockets::get(sock), "first bytes");
    }
    EXPECT_EQ(asked, std::string("\x05\x01\x00", 3) + each.request);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, OffersTheUserAndPasswordMethodWithCredentials) {
  std::string asked;
  {
    const support::scripted_proxy server([&](int fd) {
      // The greeting is one byte longer than without credentials: two methods are offered, 0 for
      // none and 2 for user and password. The script picks the second.
      asked = support::read_exactly(fd, 4);
      (void)support::send_all(fd, std::string("\x05\x02", 2));
      // The terms are the version, the length of the user, alice, the length of the password and
      // s3cret: 14 bytes.
      asked += support::read_exactly(fd, 1 + 1 + 5 + 1 + 6);
      (void)support::send_all(fd, std::string("\x01\x00", 2));
      // The request follows only after the 01 00 that accepts the login. Its reply carries an IPv6
      // address, 16 bytes and a port, although the target was IPv4, so the client must go by the
      // type in the reply.
      asked += support::read_exactly(fd, 10);
      (void)support::send_all(fd, std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0'));
    });
    owned_socket sock =
        connect_via(proxy_at(proxy_kind::socks5, server.port(), alice), "127.0.0.1", 80, 10s);
  }
  EXPECT_EQ(asked, std::string("\x05\x02\x00\x02", 4) + "\x01\x05" + "alice" + "\x06" +
                       "s3cret" + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
}

TEST(ConnectVia, SendsBasicAuthenticationOnlyWithCredentials) {
  struct row {
    const char* what;
    support::proxy_credentials given;
    std::string request;
  };
  // Basic authentication is the base64 text of user, colon and password, so the expected header
  // has to change along with alice's record. Without credentials the header is absent, not empty.
  const row rows[] = {
      {"without", {}, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"},
      {"with", alice,
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    std::string asked;
    {
      const support::scripted_proxy server([&](int fd) {
        // The script answers once it has the whole request. Its answer has an extra header line to
        // skip, and tunnel data in the same send.
        asked = read_header(fd);
        (void)support::send_all(
            fd, "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\nfirst bytes");
      });
      owned_socket sock =
          connect_via(proxy_at(proxy_kind::http, server.port(), each.given), "127.0.0.1", 443, 10s);
      // What follows the header's empty line belongs to the target and must be kept for the first
      // receive, however the bytes were grouped on arrival.
      EXPECT_EQ(sockets::get(sock), "first bytes");
    }
    EXPECT_EQ(asked, each.request);
  }
}

TEST(ConnectVia, WritesAnIpv6TargetInBrackets) {
  std::string asked;
  {
    const support::scripted_proxy server([&](int fd) {
      asked = read_header(fd);
      (void)support::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    (void)connect_via(proxy_at(proxy_kind::http, server.port()), "::1", 8443, 10s);
  }
  // Without brackets the address and port would run together as ::1:8443, which can be read as a
  // longer address.
  EXPECT_EQ(asked, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
}

TEST(ConnectVia, RaisesWhatAnHttpProxyAnswersWrongly) {
  // This line passes the bound by itself: 8 characters of name, then as many as the bound allows,
  // then the line end. It has no empty line after it, so the client has to stop on length.
  const std::string long_line = "X-Long: " + std::string(sockets::max_proxy_header, 'x') + "\r\n";
  struct row {
    const char* what;
    std::string answer;
    std::string raised;  // with <proxy>
  };
  // Each wrong answer maps to an error of its own kind: a refusal, a line too long, or a general
  // socket error for broken protocol. The last row ends in the middle of a header line, where the
  // close must be reported instead of the good status line being taken as success.
  const row rows[] = {
      {"a status other than 2xx", "HTTP/1.1 403 Forbidden\r\n\r\n",
       "SOCKETS.CONNECTION_REFUSED : HTTP proxy <proxy> refused the connection to 127.0.0.1 "
       "port 443: HTTP/1.1 403 Forbidden"},
      {"a header past its bound", "HTTP/1.1 200 OK\r\n" + long_line,
       "SOCKETS.LINE_TOO_LONG : HTTP proxy <proxy> sent a header longer than 102400 "
       "characters"},
      {"no status line", "SSH-2.0-OpenSSH\r\n\r\n",
       "SOCKETS.SOCKET_ERROR : HTTP proxy <proxy> sent no valid reply: status line "
       "SSH-2.0-OpenSSH"},
      {"a close in the header", "HTTP/1.1 200 OK\r\nX-Half:",
       "SOCKETS.SOCKET_ERROR : HTTP proxy <proxy> closed the connection in the handshake"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    {
      // The request is read first, so that closing afterwards does not leave unread bytes that
      // would turn the close into a reset. The result of the send is ignored because the client
      // may hang up before a long answer is through.
      const support::scripted_proxy server([&](int fd) {
        (void)read_header(fd);
        (void)support::send_all(fd, each.answer);
      });
      const proxy through = proxy_at(proxy_kind::http, server.port());
      std::string expected = each.raised;
      expected.replace(expected.find("<proxy>"), 7, sockets::proxy_text(through));
      // raised gives the exception's name and its message in one string, so a wrong type fails the
      // comparison just as a wrong text does.
      EXPECT_EQ(support::raised([&] { (void)connect_via(through, "127.0.0.1", 443, 10s); }),
                expected);
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, RaisesWhatASocks5ProxyAnswersWrongly) {
  struct row {
    const char* what;
    std::string answer;
    std::string message;
    std::errc code;
  };
  // The method answer is 2 bytes. The first row sends both with the wrong version; the second
  // sends one and closes, so the client is left waiting for the other. Both raise the same type
  // and are told apart by code.
  const row rows[] = {
      {"another version", std::string("\x04\x00", 2), "sent no valid reply: version 4, not 5",
       std::errc::protocol_error},
      {"a close", std::string("\x05", 1), "closed the connection in the handshake",
       std::errc::connection_reset},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.what);
    const std::size_t before = open_descriptors();
    {
      const support::scripted_proxy server([&](int fd) {
        (void)support::read_exactly(fd, 3);
        (void)support::send_all(fd, each.answer);
      });
      const proxy through = proxy_at(proxy_kind::socks5, server.port());
      try {
        (void)connect_via(through, "127.0.0.1", 443, 10s);
        ADD_FAILURE() << "nothing raised";
      } catch (const sockets::proxy_protocol_error& e) {
        EXPECT_EQ(e.what(), "SOCKS5 proxy " + sockets::proxy_text(through) + " " + each.message);
        EXPECT_EQ(e.code(), each.code);
      }
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, EndsAtTheLimitOrTheDeadlineWhenTheProxyNeverAnswers) {
  for (const proxy_kind kind : {proxy_kind::socks5, proxy_kind::socks5h, proxy_kind::http}) {
    const std::size_t before = open_descriptors();
    {
      // Connections are taken by the platform's queue; nothing ever answers them.
      const support::raw_listener silent;
      // The connection to the proxy itself succeeds, so the time runs out in the handshake and not
      // in the connect.
      const proxy through = proxy_at(kind, silent.port);
      // Both SOCKS5 kinds share one protocol name in the messages; the proxy's text still shows
      // which scheme was used.
      const std::string kind_text = kind == proxy_kind::http ? "HTTP" : "SOCKS5";
      SCOPED_TRACE(kind_text);
      // A duration is reported with its length, a point in time just as a deadline, so the two
      // forms of the call are told apart by their messages.
      EXPECT_EQ(support::raised([&] { (void)connect_via(through, "127.0.0.1", 443, 200ms); }),
                "SOCKETS.TIMEOUT_ERROR : Connect through " + kind_text + " proxy " +
                    sockets::proxy_text(through) +
                    " timed out after 200 ms: 127.0.0.1 port 443");
      // Taken after the first call has ended, so the second gets its full 200 ms.
      const auto when = sockets::deadline_clock::now() + 200ms;
      EXPECT_EQ(support::raised([&] { (void)connect_via(through, "127.0.0.1", 443, when); }),
                "SOCKETS.TIMEOUT_ERROR : Connect through " + kind_text + " proxy " +
                    sockets::proxy_text(through) +
                    " stopped at the deadline: 127.0.0.1 port 443");
      // The call must not give up early: the deadline has passed by the time the error is raised.
      EXPECT_GE(sockets::deadline_clock::now(), when);
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ConnectVia, KeepsTheDeadlineForWhatFollows) {
  const support::scripted_proxy server(
      socks5_answering(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
  // The deadline is later than the 20 s limit, which shows which of the two stays: the limit ends
  // with the connecting, and the socket keeps the 30 s deadline for its later calls.
  const auto when = sockets::deadline_clock::now() + 30s;
  owned_socket sock = connect_via(proxy_at(proxy_kind::socks5, server.port()), "127.0.0.1", 80,
                                  when, 20s);
  EXPECT_EQ(sockets::deadline(sock), when);
}

TEST(ConnectVia, RefusesBadArgumentsBeforeAnyCall) {
  // Nothing listens at this proxy's port, so an attempt to connect would raise a connect failure
  // instead of the constraint_error expected in each check below.
  const proxy through = proxy_at(proxy_kind::socks5h, support::refused_port());
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { (void)connect_via(through, "127.0.0.1", 0); }),
            "port out of range 1..65535");
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { (void)connect_via(through, "127.0.0.1", 65536); }),
            "port out of range 1..65535");
  // SOCKS5 sends a name's length in a single byte, so 255 is the longest that can be sent and 256
  // has to be refused beforehand.
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { (void)connect_via(through, std::string(256, 'a'), 80); }),
            "host name longer than 255 bytes for the proxy");
  EXPECT_EQ(support::message_of<sockets::constraint_error>(
                [&] { (void)connect_via(through, "127.0.0.1", 80, -1ms); }),
            "timeout limit is negative");
}

TEST(ConnectVia, RaisesTheProxysOwnConnectFailureAsConnectToDoes) {
  const int port = support::refused_port();
  // proxy_refused is for a target that the proxy could not reach. When the proxy itself can't be
  // reached, the error is the one for a plain connect, so callers can tell the two apart.
  EXPECT_THROW((void)connect_via(proxy_at(proxy_kind::socks5, port), "127.0.0.1", 80, 10s),
               sockets::connect_to_refused);
}

#ifdef SOCKETS_TESTS_WITH_TLS

TEST(ConnectVia, MakesTlsThroughEachKindVerifiedForTheTarget) {
  const support::tls_material& f = support::tls_files();
  const support::own_nginx nginx({{"index.html", "through the proxy\n"}},
                                 {f.server_cert, f.server_key});
  // The test's own authority is what this context trusts, so the server's certificate verifies
  // without being known to the system.
  const sockets::tls::client_context context(sockets::tls::client_config{.ca_files = {f.ca}});
  for (const proxy_kind kind : {proxy_kind::socks5, proxy_kind::socks5h, proxy_kind::http}) {
    // Shown as a number because the scoped enum does not convert to printable text by itself.
    SCOPED_TRACE(static_cast<int>(kind));
    const std::size_t before = open_descriptors();
    with_real_proxy({"tls", kind, false}, {}, [&](const proxy& through) {
      {
        sockets::tls::tls_socket secured(
            context, connect_via(through, "127.0.0.1", nginx.port(), 10s), "localhost");
        // HTTP/1.0 without keep-alive makes the server close after its answer, and that close is
        // what ends the reading loop.
        sockets::put(secured, "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
        std::string answer;
        try {
          // The bound keeps a server that never closes from holding the test forever. Normally
          // connection_closed leaves the loop much sooner.
          for (int i = 0; i < 100; ++i) {
            answer += sockets::get(secured);
          }
        } catch (const sockets::connection_closed&) {
        }
        // The start and the end are checked separately, because the headers between them vary with
        // the server.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nthrough the proxy\n")) << answer;
      }
      // The certificate is the target's, checked for the name given: not another one.
      EXPECT_THROW((void)sockets::tls::tls_socket(context,
                                            connect_via(through, "127.0.0.1", nginx.port(), 10s),
                                            "other.example"),
                   sockets::tls::tls_error);
    });
    // Taken after with_real_proxy has returned, so this also covers the failed TLS handshake: the
    // tunnel handed to it must be closed although no tls_socket came into being.
    EXPECT_EQ(open_descriptors(), before);
  }
}

#endif

}  // namespace
