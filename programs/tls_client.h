// The client programs' TLS: the options --tls, --ca-file FILE and the key log's, and the
// TLS connection they make over a connected socket, verified against the name the user
// gave, and what -v says of it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "programs/tls_key_log.h"
#include "sockets/errors.h"
#include "sockets/owned.h"
#if SOCKETS_PROGRAMS_TLS
#include "sockets/tls.h"
#endif

namespace programs {

inline constexpr std::string_view tls_option = "--tls";
inline constexpr std::string_view ca_file_option = "--ca-file";

// What the TLS options asked for: TLS or not, the CA file to trust instead of the
// system's certificates (empty: the system's), and the key log file (empty: none).
struct tls_client_options {
  bool on = false;
  std::string ca_file;
  std::string key_log_file;
};

// Takes the TLS options from the front of args (argv[first], argv[first + 1], ...):
// --tls, --ca-file FILE, --tls-keylog FILE and --tls-keylog-from-env, in any order;
// returns how many arguments they took (0 when the first is none of them). --ca-file or
// --tls-keylog without FILE, any of them without --tls, or both key log options:
// constraint_error with usage. A build without the TLS library refuses --tls
// (constraint_error). --tls-keylog-from-env reads SSLKEYLOGFILE here.
inline int take_tls_client_options(int argc, char** argv, int first, tls_client_options& options,
                                   const std::string& usage) {
  int at = first;
  const char* key_log = nullptr;
  bool key_log_from_env = false;
  while (at < argc) {
    const std::string_view arg = argv[at];
    if (arg == tls_option) {
      options.on = true;
      ++at;
    } else if (arg == ca_file_option || arg == keylog_option) {
      if (at + 1 >= argc) {
        throw sockets::constraint_error(usage);
      }
      if (arg == ca_file_option) {
        options.ca_file = argv[at + 1];
      } else {
        key_log = argv[at + 1];
      }
      at += 2;
    } else if (arg == keylog_from_env_option) {
      key_log_from_env = true;
      ++at;
    } else {
      break;
    }
  }
  if (!options.ca_file.empty() && !options.on) {
    throw sockets::constraint_error("--ca-file needs --tls; " + usage);
  }
  if ((key_log != nullptr || key_log_from_env) && !options.on) {
    throw sockets::constraint_error(std::string(key_log != nullptr ? keylog_option
                                                                   : keylog_from_env_option) +
                                    " needs --tls; " + usage);
  }
  if (key_log != nullptr && key_log_from_env) {
    throw sockets::constraint_error(usage);
  }
  options.key_log_file = key_log_file(key_log, key_log_from_env);
#if !SOCKETS_PROGRAMS_TLS
  if (options.on) {
    throw sockets::constraint_error("this build has no TLS (the TLS library was not built)");
  }
#endif
  return at - first;
}

#if SOCKETS_PROGRAMS_TLS
// The TLS connection over sock to the server named host (the name verified and sent as
// SNI), trusting options.ca_file or the system's certificates; the handshake within
// limit unless it is zero, and its time put in *handshake_time when that is not null. The
// errors of tls_socket's constructor.
inline sockets::tls::tls_socket tls_connection(sockets::owned_socket&& sock, const std::string& host,
                                               const tls_client_options& options,
                                               std::chrono::nanoseconds limit,
                                               std::chrono::nanoseconds* handshake_time = nullptr) {
  sockets::tls::client_config config;
  if (!options.ca_file.empty()) {
    config.ca_files = {options.ca_file};
  }
  config.key_log_file = options.key_log_file;
  const sockets::tls::client_context context(config);
  const auto started = std::chrono::steady_clock::now();
  sockets::tls::tls_socket secured(context, std::move(sock), host, limit);
  if (handshake_time != nullptr) {
    *handshake_time = std::chrono::steady_clock::now() - started;
  }
  return secured;
}

// What the handshake agreed, for -v: "TLSv1.3, cipher TLS_AES_256_GCM_SHA384, new session,
// verified localhost" ("resumed session" for a resumed one; a client end is always
// verified, for the name it was given).
[[nodiscard]] inline std::string tls_summary(const sockets::tls::tls_socket& secured) {
  return secured.protocol_version() + ", cipher " + secured.cipher() + ", " +
         (secured.resumed() ? "resumed session" : "new session") + ", " +
         (secured.peer_verified() ? "verified " + std::string(secured.peer_name())
                                  : std::string("not verified"));
}
#endif

}  // namespace programs
