// Name lookups that /etc/hosts cannot answer would go to the machine's DNS resolver. This
// runs the current test again in a child whose /etc/hosts and /etc/nsswitch.conf are the
// test's own (a private mount namespace, `hosts: files`), so such lookups stay here.
#pragma once

#include <gtest/gtest.h>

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

#include <sched.h>
#include <sys/mount.h>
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
    default:
      return "an unknown step";
  }
}

}  // namespace private_hosts_detail

// True in the child run, once it has checked that the private files are really in
// place (so that a stray variable can never send a lookup to DNS).
inline bool in_private_hosts() {
  const char* directory = std::getenv(private_hosts_variable);
  if (directory == nullptr) {
    return false;
  }
  const std::string expected_hosts =
      private_hosts_detail::read_file(std::string(directory) + "/hosts");
  if (private_hosts_detail::read_file("/etc/nsswitch.conf") != private_nsswitch ||
      private_hosts_detail::read_file("/etc/hosts") != expected_hosts) {
    std::fprintf(stderr, "%s is set but the private hosts files are not mounted\n",
                 private_hosts_variable);
    std::_Exit(3);  // never run the lookups against the real name service
  }
  return true;
}

// In the parent run: writes hosts_text as the hosts file of a private mount namespace and
// runs the current test in a child inside it (this binary, with --gtest_filter naming the
// test and private_hosts_variable set). Passes when the child's run of the test passed;
// skips with the reason when the namespace cannot be set up (not root, no unshare).
// The caller returns right after: `if (!in_private_hosts()) return rerun_in_private_hosts(h);`
inline void rerun_in_private_hosts(std::string_view hosts_text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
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
  struct cleanup {
    const std::string& directory;
    ~cleanup() {
      for (const char* name : {"/hosts", "/nsswitch.conf", "/host.conf"}) {
        ::unlink((directory + name).c_str());
      }
      ::rmdir((directory + "/empty").c_str());
      ::rmdir(directory.c_str());
    }
  } remove_files{directory};
  ASSERT_TRUE(detail::write_file(hosts, hosts_text));
  ASSERT_TRUE(detail::write_file(nsswitch, private_nsswitch));
  ASSERT_TRUE(detail::write_file(host_conf, "multi on\n"));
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
        std::strncmp(*entry, private_hosts_variable, std::strlen(private_hosts_variable)) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(std::string(private_hosts_variable) + "=" + directory);
  options.environment = std::move(environment);
  // In the child, between fork and exec: only system calls.
  options.before_exec = [&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0) {
      return 1;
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
    GTEST_SKIP() << "cannot set up a private mount namespace (" << detail::step_name(failed.step)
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
