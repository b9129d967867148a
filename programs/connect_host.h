// How the client programs connect. A dotted IPv4 text takes an IPv4 socket and connect,
// whose trace and messages the programs' reports are made of; an IPv6 address or a name
// goes through connect_to, which tries every address of both families in turn. Either way
// a connection that no address took ends as connect's does: connection_refused without a
// text of its own, the error number of the last failure as its code, because scripts
// read the programs' reports. An observer hears of each attempt, on either path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "sockets/connect_to.h"
#include "sockets/deadlines.h"
#include "sockets/naming.h"
#include "sockets/owned.h"
#include "sockets/sockets.h"
#include "sockets/timeouts.h"

namespace programs {

// Runs connect, which makes one attempt of the platform's connect (a library call that
// connects or raises), and tells told how it ended and after how long: told(outcome,
// code, elapsed). connected: no code; timeout_error: timed_out, its code (timed_out); a
// connection_refused or another socket_error: failed, its code. What connect raises passes
// through afterwards; an error of another kind (a lookup or a port refused before any
// attempt) is told nothing.
template <typename Connect, typename Told>
void timed_attempt(Connect&& connect, Told&& told) {
  using clock = std::chrono::steady_clock;
  using enum sockets::connect_attempt_outcome;
  const clock::time_point started = clock::now();
  try {
    std::forward<Connect>(connect)();
  } catch (const sockets::timeout_error& stopped) {
    told(timed_out, stopped.code(), clock::now() - started);
    throw;
  } catch (const sockets::connection_refused& refused) {
    told(failed, refused.code(), clock::now() - started);
    throw;
  } catch (const sockets::socket_error& failure) {
    told(failed, failure.code(), clock::now() - started);
    throw;
  }
  told(connected, std::error_code(), clock::now() - started);
}

// A stream socket connected to host and port, within limit unless it is zero; the errors
// are those of the timed connect of sockets/timeouts.h for a dotted IPv4 text (digits and
// dots, the empty text included), else connect_to's, except that its connection_refused
// is raised again without connect_to's text. With a deadline (sockets/deadlines.h), the
// connect ends by it and the socket keeps it. observer, when not empty, hears of each
// attempt as it ends: of connect_to's, and of the one classic connect, whose address is
// the one it connects to (naming::value of the text, 127.1 being 127.0.0.1).
inline sockets::owned_socket connect_host(
    std::string_view host, std::int32_t port, std::chrono::nanoseconds limit,
    std::optional<sockets::deadline_clock::time_point> deadline = std::nullopt,
    const sockets::connect_observer& observer = {}) {
  if (sockets::naming::is_ip_address(host)) {
    sockets::owned_socket sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    if (deadline) {
      sockets::set_deadline(sock, *deadline);
    }
    // A zero limit is the plain connect.
    const auto connect = [&] { sockets::connect(sock, host, port, limit); };
    if (!observer) {
      connect();
      return sock;
    }
    timed_attempt(connect, [&](sockets::connect_attempt_outcome outcome, std::error_code code,
                               std::chrono::nanoseconds elapsed) {
      // The number as the error reports it: connect_attempt::code() gives it back as is.
      observer(sockets::connect_attempt{
          sockets::naming::endpoint{sockets::naming::value(host), port}, outcome, code.value(),
          elapsed});
    });
    return sock;
  }
  try {
    if (observer) {
      return deadline ? sockets::connect_to(host, port, *deadline, limit,
                                            sockets::connection_attempt_delay, observer)
                      : sockets::connect_to(host, port, limit, sockets::connection_attempt_delay,
                                            observer);
    }
    return deadline ? sockets::connect_to(host, port, *deadline, limit)
                    : sockets::connect_to(host, port, limit);
  } catch (const sockets::connection_refused& refused) {
    throw sockets::connection_refused(refused.code().value());
  }
}

}  // namespace programs
