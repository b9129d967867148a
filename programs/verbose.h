// The client programs' -v (--verbose): the option taken from among the options at the
// front of the command line, and the lines it writes on standard error, each "<program>: "
// and one event of the run (a connect attempt, the TLS agreed, the end). Standard output
// and everything sent are the same with it as without it.
#pragma once

#include <system_error>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/connect_to.h"

namespace programs {

inline constexpr std::string_view verbose_option = "--verbose";
inline constexpr std::string_view verbose_short_option = "-v";

// Takes every -v and --verbose out of the options at the front of args: the words up to
// the first that is neither one of them, nor one of flags, nor one of with_value (whose
// next word, whatever it is, is its value and is passed over). True when one was there.
// What is left is the command line as without the option, so that the program's parsing
// and its usage errors are the same.
[[nodiscard]] inline bool take_verbose_option(std::vector<std::string>& args,
                                              std::initializer_list<std::string_view> flags,
                                              std::initializer_list<std::string_view> with_value) {
  const auto among = [](std::string_view word, std::initializer_list<std::string_view> list) {
    for (const std::string_view each : list) {
      if (word == each) {
        return true;
      }
    }
    return false;
  };
  bool verbose = false;
  for (std::size_t at = 0; at < args.size();) {
    if (args[at] == verbose_option || args[at] == verbose_short_option) {
      verbose = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (among(args[at], flags)) {
      ++at;
    } else if (among(args[at], with_value)) {
      at += 2;
    } else {
      break;
    }
  }
  return verbose;
}

// A duration as "0.4 ms": milliseconds with one decimal, rounded to the nearest tenth.
[[nodiscard]] inline std::string milliseconds_text(std::chrono::nanoseconds elapsed) {
  const auto tenths = (elapsed.count() + 50'000) / 100'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

// "connecting to <where> ... " and how the attempt ended: "connected in 0.4 ms",
// "refused (errno 111) after 0.2 ms", "failed (errno <n>) after ...", "timed out after
// ...", "abandoned after ... (another address connected first)".
[[nodiscard]] inline std::string attempt_text(std::string_view where,
                                              sockets::connect_attempt_outcome outcome,
                                              std::error_code code, std::chrono::nanoseconds elapsed) {
  using enum sockets::connect_attempt_outcome;
  std::string text = "connecting to " + std::string(where) + " ... ";
  const std::string time = milliseconds_text(elapsed);
  switch (outcome) {
    case connected:
      return text + "connected in " + time;
    case failed:
      return text + (code == std::errc::connection_refused ? "refused" : "failed") + " (errno " +
             std::to_string(code.value()) + ") after " + time;
    case timed_out:
      return text + "timed out after " + time;
    case abandoned:
      return text + "abandoned after " + time + " (another address connected first)";
  }
  return text;
}

// The lines of -v for one program: each written whole to standard error, unbuffered,
// when the option was given; nothing otherwise.
class verbose_report {
public:
  verbose_report(std::string_view program, bool on) : program_(program), on_(on) {}

  [[nodiscard]] bool on() const noexcept { return on_; }

  // "<program>: <text>" and a line end, in one write.
  void line(std::string_view text) const {
    if (on_) {
      std::cerr << (program_ + ": " + std::string(text) + "\n") << std::flush;
    }
  }

  // An observer that writes a line for each attempt of connect_to (and of connect_host's
  // classic connect): "connecting to 127.0.0.1 port 8080 ... connected in 0.4 ms". Empty
  // when the option was not given, so that the connect is the one without an observer.
  [[nodiscard]] sockets::connect_observer attempt_observer() const {
    if (!on_) {
      return {};
    }
    return [this](const sockets::connect_attempt& attempt) {
      line(attempt_text(sockets::naming::image(attempt.peer.address) + " port " +
                            std::to_string(attempt.peer.port),
                        attempt.outcome, attempt.code(), attempt.elapsed));
    };
  }

private:
  std::string program_;
  bool on_;
};

}  // namespace programs
