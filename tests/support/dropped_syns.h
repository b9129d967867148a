// Addresses that never answer a connect: nftables rules that drop the SYNs sent to chosen
// endpoints, so that a connect there waits, neither made nor refused, until its own limit
// or the platform's SYN timeout. Only ever inside a private network namespace (see
// rerun_in_private_hosts), where the rules vanish with the namespace and cannot touch the
// machine's own traffic.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "sockets/endpoints.h"
#include "support/private_hosts.h"
#include "support/support.h"

namespace support {

// Where the nft program is, or "" when the nftables package is not installed.
inline std::string nft_path() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// Drops every SYN sent to each of dead (the SYN alone: the connections of other ports and
// the answers of listeners pass). Returns "" once the rules are in place, else what went
// wrong; refuses outside a private network namespace.
inline std::string drop_syns_to(const std::vector<sockets::naming::endpoint>& dead) {
  if (!in_private_network()) {
    return "not in a private network namespace: the machine's firewall is left alone";
  }
  const std::string nft = nft_path();
  if (nft.empty()) {
    return "nft not found (Debian package nftables)";
  }
  std::string rules =
      "table inet dropped_syns {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy accept;\n";
  for (const sockets::naming::endpoint& end : dead) {
    const bool six = end.address.family() == sockets::socket_domain::af_inet6;
    rules += std::string("    ") + (six ? "ip6" : "ip") + " daddr " +
             sockets::naming::image(end.address) + " tcp dport " + std::to_string(end.port) +
             " tcp flags & (syn | ack) == syn drop\n";
  }
  rules += "  }\n}\n";
  char path[] = "/tmp/sockets-dropped-syns-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    return "mkstemp failed";
  }
  const bool written =
      ::write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  ::close(fd);
  const run_result got = written ? run_program(nft, {"-f", path}) : run_result{};
  ::unlink(path);
  if (!written) {
    return "could not write the rules";
  }
  if (got.exit_status != 0) {
    return "nft -f failed: " + got.err;
  }
  return {};
}

}  // namespace support
