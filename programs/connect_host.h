// How the client programs connect. A dotted IPv4 text takes an IPv4 socket and connect,
// whose trace and messages the programs' reports are made of; an IPv6 address or a name
// goes through connect_to, which tries every address of both families in turn. Either way
// a connection that no address took ends as connect's does: connection_refused without a
// text of its own, the error number of the last failure as its code, because scripts
// read the programs' reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sockets/connect_to.h"
#include "sockets/deadlines.h"
#include "sockets/naming.h"
#include "sockets/owned.h"
#include "sockets/sockets.h"
#include "sockets/timeouts.h"

namespace programs {

// A stream socket connected to host and port, within limit unless it is zero; the errors
// are those of the timed connect of sockets/timeouts.h for a dotted IPv4 text (digits and
// dots, the empty text included), else connect_to's, except that its connection_refused
// is raised again without connect_to's text. With a deadline (sockets/deadlines.h), the
// connect ends by it and the socket keeps it.
inline sockets::owned_socket connect_host(
    std::string_view host, std::int32_t port, std::chrono::nanoseconds limit,
    std::optional<sockets::deadline_clock::time_point> deadline = std::nullopt) {
  if (sockets::naming::is_ip_address(host)) {
    sockets::owned_socket sock;
    sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
    if (deadline) {
      sockets::set_deadline(sock, *deadline);
    }
    sockets::connect(sock, host, port, limit);  // a zero limit is the plain connect
    return sock;
  }
  try {
    return deadline ? sockets::connect_to(host, port, *deadline, limit)
                    : sockets::connect_to(host, port, limit);
  } catch (const sockets::connection_refused& refused) {
    throw sockets::connection_refused(refused.code().value());
  }
}

}  // namespace programs
