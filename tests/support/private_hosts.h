// Name lookups that /etc/hosts cannot answer would go to the machine's DNS resolver. This
// runs the current test again in a child whose /etc/hosts and /etc/nsswitch.conf are the
// test's own (a private mount namespace, `hosts: files`), so such lookups stay here; on
// request also in a private network namespace of its own, with only a loopback.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32

#include <chrono>
#include <string_view>

namespace support {

// Windows has no private mount or network namespace: a test that needs its own hosts file
// skips there, with the reason, and never looks up a name /etc/hosts does not hold.
inline bool in_private_network() { return false; }
inline bool in_private_hosts() { return false; }
struct private_namespace_options {
  bool network = false;
  std::string_view gai_conf{};
  std::string_view nsswitch{};
  std::string_view resolv_conf{};
};
inline void rerun_in_private_hosts(std::string_view,
                                   std::chrono::milliseconds = std::chrono::seconds(60),
                                   const private_namespace_options& = {}) {
  GTEST_SKIP() << "needs a private mount namespace with its own hosts file (Linux only)";
}

}  // namespace support

#else

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

extern char** environ;

namespace support {

// Set in the child run; its value is the directory that holds the private files.
inline constexpr const char* private_hosts_variable = "SOCKETS_TEST_PRIVATE_HOSTS";
inline constexpr std::string_view private_nsswitch = "hosts: files\n";

namespace private_hosts_detail {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The steps of the child's set-up, by the numbers its before_exec returns.
inline const char* step_name(int step) {
  switch (step) {
    case 1:
      return "unshare(CLONE_NEWNS)";
    case 2:
      return "making / private";
    case 3:
      return "bind-mounting /etc/hosts";
    case 4:
      return "bind-mounting /etc/nsswitch.conf";
    case 5:
      return "bind-mounting /etc/host.conf";
    case 6:
      return "hiding the nscd socket";
    case 7:
      return "unshare(CLONE_NEWNET)";
    case 8:
      return "bringing lo up in the private network namespace";
    case 9:
      return "bind-mounting /etc/gai.conf";
    case 10:
      return "bind-mounting /etc/resolv.conf";
    default:
      return "an unknown step";
  }
}

// Sets lo up (as `ip link set lo up`), with system calls only; false on failure.
inline bool loopback_up() noexcept {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    return false;
  }
  ifreq link{};
  link.ifr_name[0] = 'l';
  link.ifr_name[1] = 'o';
  bool done = ::ioctl(control, SIOCGIFFLAGS, &link) == 0;
  if (done) {
    link.ifr_flags = static_cast<short>(link.ifr_flags | IFF_UP);
    done = ::ioctl(control, SIOCSIFFLAGS, &link) == 0;
  }
  ::close(control);
  return done;
}

// The identity of a process's network namespace: the target of /proc/<pid>/ns/net.
inline std::string network_namespace(const char* pid) {
  char target[256] = {};
  const std::string link = std::string("/proc/") + pid + "/ns/net";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace private_hosts_detail

// Set in the child run with a private network; its value is the network namespace of the
// parent run, which the child's must differ from.
inline constexpr const char* outer_network_variable = "SOCKETS_TEST_OUTER_NETWORK";

// True in a child run of rerun_in_private_hosts with a private network, once it has checked
// that its network namespace is not the parent run's (so that firewall rules made here
// cannot reach the machine's own network).
inline bool in_private_network() {
  const char* outer = std::getenv(outer_network_variable);
  const std::string own = private_hosts_detail::network_namespace("self");
  return outer != nullptr && *outer != '\0' && !own.empty() && own != outer;
}

// True in the child run, once it has checked that the private files are really in
// place (so that a stray variable can never send a lookup to DNS).
inline bool in_private_hosts() {
  const char* directory = std::getenv(private_hosts_variable);
  if (directory == nullptr) {
    return false;
  }
  const std::string expected_hosts =
      private_hosts_detail::read_file(std::string(directory) + "/hosts");
  const std::string expected_nsswitch =
      private_hosts_detail::read_file(std::string(directory) + "/nsswitch.conf");
  const std::string expected_resolv_conf =
      private_hosts_detail::read_file(std::string(directory) + "/resolv.conf");
  // Only files, or only the private network's own name server.
  const bool known_nsswitch =
      expected_nsswitch == private_nsswitch ||
      (expected_nsswitch == "hosts: dns\n" && !expected_resolv_conf.empty() &&
       private_hosts_detail::read_file("/etc/resolv.conf") == expected_resolv_conf &&
       in_private_network());
  if (!known_nsswitch || private_hosts_detail::read_file("/etc/nsswitch.conf") != expected_nsswitch ||
      private_hosts_detail::read_file("/etc/hosts") != expected_hosts) {
    std::fprintf(stderr, "%s is set but the private hosts files are not mounted\n",
                 private_hosts_variable);
    std::_Exit(3);  // never run the lookups against the real name service
  }
  return true;
}

// What the child of rerun_in_private_hosts has beyond its own hosts file.
struct private_namespace_options {
  // A network namespace of its own whose only interface is lo, up (in_private_network()
  // holds there).
  bool network = false;
  // When not empty, its own /etc/gai.conf (the order getaddrinfo sorts addresses in:
  // "precedence ::ffff:0:0/96 100" puts IPv4 addresses first).
  std::string_view gai_conf{};
  // When not empty, its own /etc/nsswitch.conf instead of `hosts: files`: only
  // "hosts: dns\n", with network and resolv_conf, for a name server of the test's own in
  // the private network (support/name_server.h).
  std::string_view nsswitch{};
  // When not empty, its own /etc/resolv.conf.
  std::string_view resolv_conf{};
};

// In the parent run: writes hosts_text as the hosts file of a private mount namespace and
// runs the current test in a child inside it (this binary, with --gtest_filter naming the
// test and private_hosts_variable set). Passes when the child's run of the test passed;
// skips with the reason when the namespace cannot be set up (not root, no unshare).
// The caller returns right after: `if (!in_private_hosts()) return rerun_in_private_hosts(h);`
inline void rerun_in_private_hosts(std::string_view hosts_text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                   const private_namespace_options& more = {}) {
  const bool private_network = more.network;
  namespace detail = private_hosts_detail;
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace with its own /etc/hosts; "
                    "lookups that /etc/hosts cannot answer are not run against DNS";
  }
  char directory_template[] = "/tmp/sockets-private-hosts-XXXXXX";
  const char* made = ::mkdtemp(directory_template);
  ASSERT_NE(made, nullptr) << "mkdtemp: " << std::strerror(errno);
  const std::string directory = made;
  const std::string hosts = directory + "/hosts";
  const std::string nsswitch = directory + "/nsswitch.conf";
  const std::string host_conf = directory + "/host.conf";
  const std::string empty = directory + "/empty";
  const std::string gai_conf = directory + "/gai.conf";
  struct cleanup {
    const std::string& directory;
    ~cleanup() {
      for (const char* name :
           {"/hosts", "/nsswitch.conf", "/host.conf", "/gai.conf", "/resolv.conf"}) {
        ::unlink((directory + name).c_str());
      }
      ::rmdir((directory + "/empty").c_str());
      ::rmdir(directory.c_str());
    }
  } remove_files{directory};
  ASSERT_TRUE(detail::write_file(hosts, hosts_text));
  if (!more.nsswitch.empty()) {
    ASSERT_TRUE(more.network && !more.resolv_conf.empty())
        << "a name service other than files only in a private network with its own server";
  }
  ASSERT_TRUE(detail::write_file(nsswitch, more.nsswitch.empty() ? private_nsswitch
                                                                 : more.nsswitch));
  const std::string resolv_conf = directory + "/resolv.conf";
  const bool own_resolv_conf = !more.resolv_conf.empty();
  if (own_resolv_conf) {
    ASSERT_TRUE(detail::write_file(resolv_conf, more.resolv_conf));
  }
  ASSERT_TRUE(detail::write_file(host_conf, "multi on\n"));
  const bool own_gai_conf = !more.gai_conf.empty();
  if (own_gai_conf) {
    ASSERT_TRUE(detail::write_file(gai_conf, more.gai_conf));
  }
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0) << "mkdir: " << std::strerror(errno);

  char self[4096] = {};
  const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(self_length, 0) << "readlink /proc/self/exe: " << std::strerror(errno);

  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  program_options options;
  // The child's environment: ours without the GoogleTest settings (an inherited output
  // file or shard would change what the child runs or writes), plus the variable.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "GTEST_", 6) != 0 &&
        std::strncmp(*entry, private_hosts_variable, std::strlen(private_hosts_variable)) != 0 &&
        std::strncmp(*entry, outer_network_variable, std::strlen(outer_network_variable)) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(std::string(private_hosts_variable) + "=" + directory);
  if (private_network) {
    const std::string outer = detail::network_namespace("self");
    ASSERT_FALSE(outer.empty()) << "cannot read /proc/self/ns/net";
    environment.push_back(std::string(outer_network_variable) + "=" + outer);
  }
  options.environment = std::move(environment);
  // In the child, between fork and exec: only system calls.
  options.before_exec = [&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0) {
      return 1;
    }
    if (own_gai_conf &&
        ::mount(gai_conf.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0) {
      return 9;
    }
    if (private_network && ::unshare(CLONE_NEWNET) != 0) {
      return 7;
    }
    if (private_network && !detail::loopback_up()) {
      return 8;
    }
    // Private first, so that the bind mounts stay inside this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return 2;
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return 3;
    }
    if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      return 4;
    }
    if (own_resolv_conf &&
        ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return 10;
    }
    if (::access("/etc/host.conf", F_OK) == 0 &&
        ::mount(host_conf.c_str(), "/etc/host.conf", nullptr, MS_BIND, nullptr) != 0) {
      return 5;
    }
    // A running nscd would answer from the real name service: hide its socket.
    if (::access("/var/run/nscd", F_OK) == 0 &&
        ::mount(empty.c_str(), "/var/run/nscd", nullptr, MS_BIND, nullptr) != 0) {
      return 6;
    }
    return 0;
  };
  const run_result got = run_program(self, {filter}, {}, timeout, options);

  const start_failure& failed = got.failed_start;
  if (failed.step > 0) {
    GTEST_SKIP() << "cannot set up the private namespaces (" << detail::step_name(failed.step)
                 << ": " << std::strerror(failed.error_number)
                 << "); lookups that /etc/hosts cannot answer are not run against DNS";
  }
  ASSERT_EQ(failed.step, 0) << "exec of the test binary: " << std::strerror(failed.error_number);
  const std::string output =
      "its standard output:\n" + got.out + "\nits standard error:\n" + got.err;
  ASSERT_FALSE(got.timed_out) << "the run in the private namespace did not end within "
                              << timeout.count() << " ms; " << output;
  EXPECT_EQ(got.exit_status, 0) << "the run in the private namespace failed; " << output;
  // A child that skipped or matched no test exits 0 too.
  EXPECT_NE(got.out.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the run in the private namespace did not pass the test; " << output;
}

}  // namespace support

#endif  // _WIN32
