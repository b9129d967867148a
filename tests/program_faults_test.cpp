// Faults met by the real programs in the middle of their work: linefeeder streaming its
// input to a server that goes away after reading part of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// linefeeder reads many lines from its input without waiting; the server reads the first
// kilobyte, checks it, and goes: by a plain close (with bytes still unread, Linux answers
// the next ones with a reset) or by a reset at once (SO_LINGER 0). Either way a send
// fails and linefeeder ends with the report for connection_closed, never by SIGPIPE.
TEST(program_faults, linefeeder_streaming_to_a_server_that_goes_ends_with_connection_closed) {
  // Well under what its input socket holds (a Unix socket's default send buffer is over
  // 200 KiB), so the whole input is there before linefeeder can end.
  constexpr std::size_t input_size = 48 * 1024;
  constexpr std::size_t read_by_server = 1024;
  std::string typed;
  std::string wire;
  std::size_t lines = 0;
  while (typed.size() < input_size) {
    const std::string line = "line " + std::to_string(lines) + " " + std::string(lines % 70, '=');
    typed += line + "\n";
    wire += support::string_bytes(line);
    ++lines;
  }

  struct ending {
    const char* name;
    bool reset;
  };
  for (const ending e : {ending{"the server closes", false}, ending{"the server resets", true}}) {
    SCOPED_TRACE(e.name);
    const support::raw_listener server;
    std::string seen;
    support::peer_thread peer([&] {
      const int fd = server.accept();
      if (fd < 0) {
        return;
      }
      seen = support::read_exactly(fd, read_by_server);
      if (e.reset) {
        support::reset_close(fd);
      } else {
        support::close_fd(fd);
      }
    });
    const support::run_result got = support::run_program(
        support::program_path("linefeeder"), {"127.0.0.1", std::to_string(server.port)}, typed,
        20s);
    peer.join();
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, 0) << "linefeeder was ended by a signal";
    EXPECT_EQ(got.exit_status, 1);
    constexpr std::string_view report = "\nraised SOCKETS.CONNECTION_CLOSED : ";
    EXPECT_EQ(got.err.substr(0, report.size()), report) << got.err;
    EXPECT_EQ(seen, wire.substr(0, read_by_server)) << "the first bytes were not the strings typed";
    // It stopped at the failed send, long before the end of its input: one prompt per
    // line read, and one more for the end of input.
    constexpr std::string_view prompt = "Type a string> ";
    std::size_t prompts = 0;
    for (std::size_t at = got.out.find(prompt); at != std::string::npos;
         at = got.out.find(prompt, at + prompt.size())) {
      ++prompts;
    }
    EXPECT_GE(prompts, 1U);
    EXPECT_LT(prompts, lines + 1) << "linefeeder read all of its input";
  }
}

}  // namespace
