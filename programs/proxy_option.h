// The client programs' proxy: "--proxy URL" or "--proxy-from-env" taken from among the
// options at the front of the command line, the proxy they choose for a connection, and
// the connect through it (connect_via), whose steps -v shows. Without either option the
// programs connect as they do without this file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/verbose.h"
#include "sockets/deadlines.h"
#include "sockets/errors.h"
#include "sockets/owned.h"
#include "sockets/proxy.h"

namespace programs {

inline constexpr std::string_view proxy_option = "--proxy";
inline constexpr std::string_view proxy_from_env_option = "--proxy-from-env";

// What the proxy options asked for: a proxy given by its URL, or the environment's.
struct proxy_request {
  std::optional<sockets::proxy> given{};
  bool from_env = false;
};

// Takes "--proxy URL" and "--proxy-from-env" out of the options at the front of args, as
// take_verbose_option takes -v: the words up to the first that is neither one of them, nor
// one of flags, nor one of with_value (whose next word is its value). What is left is the
// command line as without them. An option given twice, both given, or --proxy without
// URL: constraint_error usage; a URL that parse_proxy refuses: its constraint_error.
[[nodiscard]] inline proxy_request take_proxy_options(
    std::vector<std::string>& args, std::initializer_list<std::string_view> flags,
    std::initializer_list<std::string_view> with_value, std::string_view usage) {
  const auto among = [](std::string_view word, std::initializer_list<std::string_view> list) {
    for (const std::string_view each : list) {
      if (word == each) {
        return true;
      }
    }
    return false;
  };
  proxy_request request;
  bool given = false;
  for (std::size_t at = 0; at < args.size();) {
    const auto here = args.begin() + static_cast<std::ptrdiff_t>(at);
    if (args[at] == proxy_option || args[at] == proxy_from_env_option) {
      const bool with_url = args[at] == proxy_option;
      if (given || (with_url && at + 1 >= args.size())) {
        throw sockets::constraint_error(std::string(usage));
      }
      given = true;
      if (with_url) {
        request.given = sockets::parse_proxy(args[at + 1]);
        args.erase(here, here + 2);
      } else {
        request.from_env = true;
        args.erase(here);
      }
    } else if (among(args[at], flags)) {
      ++at;
    } else if (among(args[at], with_value)) {
      at += 2;
    } else {
      break;
    }
  }
  return request;
}

// The proxy of a connection to host and port: the one given, else with --proxy-from-env
// the environment's for scheme (sockets::proxy_from_environment; an empty scheme reads
// ALL_PROXY alone), else none.
[[nodiscard]] inline std::optional<sockets::proxy> chosen_proxy(const proxy_request& request,
                                                                std::string_view scheme,
                                                                std::string_view host,
                                                                std::int32_t port) {
  if (request.given) {
    return request.given;
  }
  if (request.from_env) {
    return sockets::proxy_from_environment(scheme, host, port);
  }
  return std::nullopt;
}

// A socket connected to host and port through the proxy (connect_via), within limit unless
// it is zero and by the deadline when there is one. -v shows the proxy, each attempt at
// the proxy's addresses, and the tunnel once it is made.
[[nodiscard]] inline sockets::owned_socket connect_through(
    const sockets::proxy& through, std::string_view host, std::int32_t port,
    std::chrono::nanoseconds limit, std::optional<sockets::deadline_clock::time_point> deadline,
    const verbose_report& verbose) {
  verbose.line("through the proxy " + sockets::proxy_text(through));
  const auto started = std::chrono::steady_clock::now();
  sockets::owned_socket sock =
      deadline ? sockets::connect_via(through, host, port, *deadline, limit,
                                      sockets::connection_attempt_delay,
                                      verbose.attempt_observer())
               : sockets::connect_via(through, host, port, limit,
                                      sockets::connection_attempt_delay,
                                      verbose.attempt_observer());
  verbose.line("proxy tunnel to " + std::string(host) + " port " + std::to_string(port) +
               " made in " + milliseconds_text(std::chrono::steady_clock::now() - started));
  return sock;
}

}  // namespace programs
