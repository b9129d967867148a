// A private network namespace for the tests that change what the platform's network does
// (its sysctls, routes and interfaces), so that the machine's own network is untouched.
#pragma once

#include <string>

#include <netinet/in.h>

namespace support {

// Moves the calling process into a new network namespace and brings its loopback up (as
// `ip link set lo up` would), with extra_lo_flags (such as IFF_MULTICAST) set on it too.
// Call it from main, before any thread starts: the namespace is the calling thread's.
// Returns what failed, or "" once the process is in the namespace with lo up.
[[nodiscard]] std::string enter_private_network(short extra_lo_flags = 0);

// Routes destination/mask (IPv4, network byte order) to lo in the current network
// namespace (as `ip route add <destination>/<mask> dev lo` would); description names the
// route in the text of a failure. Returns what failed, or "".
[[nodiscard]] std::string route_to_loopback(in_addr_t destination, in_addr_t mask,
                                            const std::string& description);

}  // namespace support
