// Proxies of the test's own.
#include "support/own_proxies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// server started next reads it whole.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// mkdtemp replaces the XXXXXX in path itself, so path then names the new directory. A failure is
// recorded without throwing, and the calling constructor runs on.
fs::path scratch_directory(const char* name) {
  std::string path = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed, errno " << errno;
  }
  return path;
}

// Whether something listens on port of 127.0.0.1 (a connect is taken).
bool listening(int port) {
  // The probe is a real connection, closed at once: a server started here may see it before the
  // test's first one.
  const int fd = connect_loopback(port);
  if (fd < 0) {
    return false;
  }
  close_fd(fd);
  return true;
}

// Starts the server that start makes on a port that was free, again on another port when
// it has exited before it listened (another process took the port first): true once it
// listens.
bool start_on_free_port(int& port, std::unique_ptr<background_program>& program,
                        const std::function<std::unique_ptr<background_program>(int)>& start) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = refused_port();
    program = start(port);
    // A program that could not be started at all would fail on another port too, so there is no
    // further attempt.
    if (program->failed_start().step != 0) {
      return false;
    }
    // The exit is checked again because the port may be answered by the process that took it: an
    // exited program does not count as up, whoever listens.
    if (eventually([&] { return listening(port) || program->wait_for_exit(0ms); }) &&
        !program->wait_for_exit(0ms)) {
      return true;
    }
  }
  return false;
}

// Called from the destructors, so removal errors are dropped. The program is gone before its
// directory is removed; a null program is skipped.
void stop(std::unique_ptr<background_program>& program, const fs::path& directory) {
  if (program != nullptr && !program->wait_for_exit(0ms)) {
    program->signal(SIGTERM);
    (void)program->wait_for_exit();  // else background_program kills it (SIGKILL)
  }
  program.reset();
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

}  // namespace

own_microsocks::own_microsocks(proxy_credentials credentials, std::string proxy_hosts)
    : directory_(scratch_directory("sockets-microsocks")) {
  // Both paths are built before the fork, so the child only reads them through c_str() and
  // allocates nothing.
  const std::string hosts = (directory_ / "hosts").string();
  const std::string nsswitch = (directory_ / "nsswitch.conf").string();
  if (!proxy_hosts.empty()) {
    write_file(hosts, proxy_hosts);
    write_file(nsswitch, "hosts: files\n");
  }
  const bool own_hosts = !proxy_hosts.empty();
  // The lambda refers to locals of this constructor, which is enough: start_on_free_port calls it
  // only before returning, up to five times.
  const bool up = start_on_free_port(port_, program_, [&](int port) {
    std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!credentials.user.empty()) {
      args.insert(args.end(), {"-u", credentials.user, "-P", credentials.password});
    }
    program_options options;
    if (own_hosts) {
      // In the child, between fork and exec: only system calls.
      options.before_exec = [&hosts, &nsswitch]() -> int {
        // With a mount namespace of its own, the child can cover files in /etc while the test
        // process still sees the real ones.
        if (::unshare(CLONE_NEWNS) != 0) {
          return 1;
        }
        // Must come before the bind mounts: where / is mounted shared, they would otherwise spread
        // back to the namespace the child came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return 2;
        }
        // A bind mount lays the scratch file over /etc/hosts without changing the file beneath.
        // The distinct return values tell which step failed.
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
          return 3;
        }
        if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
          return 4;
        }
        return 0;
      };
    }
    return std::make_unique<background_program>(microsocks_binary, args, options);
  });
  if (!up) {
    // program_ is not null here, since the first attempt has set it.
    ADD_FAILURE() << "microsocks did not start (step " << program_->failed_start().step
                  << ", errno " << program_->failed_start().error_number
                  << "); its standard error:\n"
                  << program_->err();
  }
}

own_microsocks::~own_microsocks() { stop(program_, directory_); }

own_tinyproxy::own_tinyproxy(proxy_credentials credentials)
    : directory_(scratch_directory("sockets-tinyproxy")) {
  const fs::path config = directory_ / "tinyproxy.conf";
  // The port is part of the configuration, so the file is written anew for each attempt.
  const bool up = start_on_free_port(port_, program_, [&](int port) {
    std::string text = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                       "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!credentials.user.empty()) {
      text += "BasicAuth " + credentials.user + " " + credentials.password + "\n";
    }
    write_file(config, text);
    return std::make_unique<background_program>(
        tinyproxy_binary, std::vector<std::string>{"-d", "-c", config.string()});
  });
  if (!up) {
    ADD_FAILURE() << "tinyproxy did not start; its standard error:\n" << program_->err();
  }
}

own_tinyproxy::~own_tinyproxy() { stop(program_, directory_); }

// listener_ is declared before thread_, so it is constructed by the time the thread accepts on it.
// When accept gives a negative handle, script does not run.
scripted_proxy::scripted_proxy(std::function<void(int fd)> script)
    : thread_(std::make_unique<peer_thread>([this, script = std::move(script)] {
        const int fd = listener_.accept();
        if (fd >= 0) {
          script(fd);
          close_fd(fd);
        }
      })) {}

// The thread uses listener_ through this, so it has to end while the members are still alive.
scripted_proxy::~scripted_proxy() { thread_.reset(); }

}  // namespace support
