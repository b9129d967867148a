// The programs' key log options, --tls-keylog FILE and --tls-keylog-from-env: where the
// TLS library writes the secrets of the program's connections, for a capture to be read.
// The environment is read here, by the programs, and only when the option asks for it.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace programs {

inline constexpr std::string_view keylog_option = "--tls-keylog";
inline constexpr std::string_view keylog_from_env_option = "--tls-keylog-from-env";
// The variable that --tls-keylog-from-env reads, as curl and the browsers name it.
inline constexpr const char* keylog_variable = "SSLKEYLOGFILE";

// The key log file of the options: file when given (not null), else with from_env the
// value of SSLKEYLOGFILE (none when it is unset or empty), else none (empty).
[[nodiscard]] inline std::string key_log_file(const char* file, bool from_env) {
  if (file != nullptr) {
    return file;
  }
  if (from_env) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread that could change it
    if (const char* named = std::getenv(keylog_variable); named != nullptr) {
      return named;
    }
  }
  return {};
}

}  // namespace programs
