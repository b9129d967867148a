// Test helpers for echoserve and linefeeder: an echoserve running on a free loopback port,
// and the lines of its console.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/support.h"

namespace support {

// The lines of text (a last piece without a line end counts as a line).
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// echoserve running on a port that was free when it started (the port is found by binding
// port 0, so another process may take it first: then the start is tried again on
// another). The program is killed, by its PID, when this object goes.
class echoserve_process {
public:
  // Starts the program at path (this tree's echoserve by default) with options, and the
  // arguments options_before (such as "--idle-timeout", "1") before the port.
  explicit echoserve_process(const std::string& path = program_path("echoserve"),
                             const program_options& options = {},
                             const std::vector<std::string>& options_before = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = refused_port();
      std::vector<std::string> args = options_before;
      args.push_back(std::to_string(port_));
      program_ = std::make_unique<background_program>(path, args, options);
      if (wait_for_line("Waiting for new connection")) {
        return;
      }
      if (program_->err().find("Bind failed") == std::string::npos) {
        break;
      }
    }
    ADD_FAILURE() << "echoserve did not start; standard error:\n" << program_->err();
  }

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] background_program& program() { return *program_; }
  [[nodiscard]] std::string out() { return program_->out(); }
  [[nodiscard]] std::vector<std::string> lines() { return lines_of(program_->out()); }

  // Waits until standard output holds line as a whole line count times; false after the
  // timeout or when the program has exited without it.
  bool wait_for_line(std::string_view line, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (count_lines(program_->out(), line) >= count) {
        return true;
      }
      if (program_->wait_for_exit(std::chrono::milliseconds(0)) ||
          std::chrono::steady_clock::now() >= deadline) {
        return count_lines(program_->out(), line) >= count;
      }
      // Takes in what the program writes until the text appears once more (or 20 ms).
      std::size_t seen = 0;
      const std::string out = program_->out();
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) {
        ++seen;
      }
      (void)program_->wait_for_output(line, seen + 1, std::chrono::milliseconds(20));
    }
  }

private:
  int port_ = 0;
  std::unique_ptr<background_program> program_;
};

}  // namespace support
