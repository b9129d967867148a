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
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What the child reports through its set-up pipe before it runs the test: the step that
// failed and the error number. Nothing arrives when exec succeeded.
struct setup_report {
  int step = 0;
  int error_number = 0;
};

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
      return "exec of the test binary";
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
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string self_path = self;
  std::vector<char*> argv{self_path.data(), filter.data(), nullptr};
  // The child's environment: ours without the GoogleTest settings (an inherited output
  // file or shard would change what the child runs or writes), plus the variable.
  std::vector<std::string> environment_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "GTEST_", 6) != 0 &&
        std::strncmp(*entry, private_hosts_variable, std::strlen(private_hosts_variable)) != 0) {
      environment_text.emplace_back(*entry);
    }
  }
  environment_text.push_back(std::string(private_hosts_variable) + "=" + directory);
  std::vector<char*> envp;
  for (auto& entry : environment_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int output[2];
  int setup[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(setup, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // Only system calls from here to exec.
    auto fail = [&](int step) {
      const detail::setup_report report{step, errno};
      [[maybe_unused]] const ssize_t written = ::write(setup[1], &report, sizeof report);
      ::_exit(125);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      fail(1);
    }
    // Private first, so that the bind mounts stay inside this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail(2);
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      fail(3);
    }
    if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      fail(4);
    }
    if (::access("/etc/host.conf", F_OK) == 0 &&
        ::mount(host_conf.c_str(), "/etc/host.conf", nullptr, MS_BIND, nullptr) != 0) {
      fail(5);
    }
    // A running nscd would answer from the real name service: hide its socket.
    if (::access("/var/run/nscd", F_OK) == 0 &&
        ::mount(empty.c_str(), "/var/run/nscd", nullptr, MS_BIND, nullptr) != 0) {
      fail(6);
    }
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    fail(7);
  }
  ::close(output[1]);
  ::close(setup[1]);

  detail::setup_report report;
  const ssize_t reported = ::read(setup[0], &report, sizeof report);
  ::close(setup[0]);

  // Collect the child's output until it closes, within the time limit.
  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd ready{output[0], POLLIN, 0};
    const int r = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(output[0], chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  if (reported == static_cast<ssize_t>(sizeof report)) {
    if (report.step <= 6) {
      GTEST_SKIP() << "cannot set up a private mount namespace (" << detail::step_name(report.step)
                   << ": " << std::strerror(report.error_number)
                   << "); lookups that /etc/hosts cannot answer are not run against DNS";
    }
    FAIL() << detail::step_name(report.step) << ": " << std::strerror(report.error_number);
  }
  ASSERT_FALSE(timed_out) << "the run in the private namespace did not end within "
                          << timeout.count() << " ms; its output:\n"
                          << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run in the private namespace failed; its output:\n"
      << text;
  // A child that skipped or matched no test exits 0 too.
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the run in the private namespace did not pass the test; its output:\n"
      << text;
}

}  // namespace support
