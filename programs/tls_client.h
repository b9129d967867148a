// The client programs' TLS: the options --tls, --ca-file FILE, --tls-cert FILE and
// --tls-key FILE (and linefeeder's --tls-name NAME), the key log's, and the TLS connection
// they make over a connected socket, verified against the name the user gave, and what -v
// says of it.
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
inline constexpr std::string_view tls_cert_option = "--tls-cert";
inline constexpr std::string_view tls_key_option = "--tls-key";
inline constexpr std::string_view tls_name_option = "--tls-name";

// What the TLS options asked for: TLS or not, the CA file to trust instead of the
// system's certificates (empty: the system's), the client certificate chain and key to
// present to a server that asks for one (both empty: none), the name to verify the
// server for instead of the one connected to (empty: that one), and the key log file
// (empty: none).
struct tls_client_options {
  bool on = false;
  std::string ca_file;
  std::string certificate_file;
  std::string key_file;
  std::string name;
  std::string key_log_file;
};

// Takes the TLS options from the front of args (argv[first], argv[first + 1], ...):
// --tls, --ca-file FILE, --tls-cert FILE, --tls-key FILE, --tls-keylog FILE and
// --tls-keylog-from-env, and with takes_name --tls-name NAME, in any order; returns how
// many arguments they took (0 when the first is none of them). An option without its
// value: constraint_error with usage; one of them without --tls: "--ca-file needs --tls; "
// and usage (the first such option named); --tls-cert without --tls-key or the other way
// round: "--tls-cert and --tls-key go together; " and usage; both key log options: usage.
// A build without the TLS library refuses --tls (constraint_error).
// --tls-keylog-from-env reads SSLKEYLOGFILE here.
inline int take_tls_client_options(int argc, char** argv, int first, tls_client_options& options,
                                   const std::string& usage, bool takes_name = false) {
  int at = first;
  std::string key_log;  // --tls-keylog FILE, when given
  bool key_log_given = false;
  bool key_log_from_env = false;
  while (at < argc) {
    const std::string_view arg = argv[at];
    std::string* value = nullptr;
    if (arg == tls_option) {
      options.on = true;
      ++at;
      continue;
    }
    if (arg == keylog_from_env_option) {
      key_log_from_env = true;
      ++at;
      continue;
    }
    if (arg == ca_file_option) {
      value = &options.ca_file;
    } else if (arg == tls_cert_option) {
      value = &options.certificate_file;
    } else if (arg == tls_key_option) {
      value = &options.key_file;
    } else if (arg == keylog_option) {
      value = &key_log;
    } else if (takes_name && arg == tls_name_option) {
      value = &options.name;
    } else {
      break;
    }
    if (at + 1 >= argc) {
      throw sockets::constraint_error(usage);
    }
    *value = argv[at + 1];
    key_log_given = key_log_given || value == &key_log;
    at += 2;
  }
  if (!options.on) {
    const std::pair<const std::string&, std::string_view> needing_tls[] = {
        {options.ca_file, ca_file_option},
        {options.certificate_file, tls_cert_option},
        {options.key_file, tls_key_option},
        {options.name, tls_name_option}};
    for (const auto& [given, option] : needing_tls) {
      if (!given.empty()) {
        throw sockets::constraint_error(std::string(option) + " needs --tls; " + usage);
      }
    }
  }
  if (options.certificate_file.empty() != options.key_file.empty()) {
    throw sockets::constraint_error("--tls-cert and --tls-key go together; " + usage);
  }
  if ((key_log_given || key_log_from_env) && !options.on) {
    throw sockets::constraint_error(std::string(key_log_given ? keylog_option
                                                              : keylog_from_env_option) +
                                    " needs --tls; " + usage);
  }
  if (key_log_given && key_log_from_env) {
    throw sockets::constraint_error(usage);
  }
  options.key_log_file = key_log_file(key_log_given ? key_log.c_str() : nullptr, key_log_from_env);
#if !SOCKETS_PROGRAMS_TLS
  if (options.on) {
    throw sockets::constraint_error("this build has no TLS (the TLS library was not built)");
  }
#endif
  return at - first;
}

#if SOCKETS_PROGRAMS_TLS
// The TLS connection over sock to the server named host (the name verified and sent as
// SNI), trusting options.ca_file or the system's certificates, presenting the client
// certificate of options when it names one; the handshake within limit unless it is zero,
// and its time put in *handshake_time when that is not null. allow_truncation as the
// client context's, for a program that reads no application data. The errors of the
// context's constructor (a certificate or key that does not load) and of tls_socket's.
inline sockets::tls::tls_socket tls_connection(sockets::owned_socket&& sock, const std::string& host,
                                               const tls_client_options& options,
                                               std::chrono::nanoseconds limit,
                                               std::chrono::nanoseconds* handshake_time = nullptr,
                                               bool allow_truncation = false) {
  sockets::tls::client_config config;
  if (!options.ca_file.empty()) {
    config.ca_files = {options.ca_file};
  }
  config.certificate_chain_file = options.certificate_file;
  config.private_key_file = options.key_file;
  config.allow_truncation = allow_truncation;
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
