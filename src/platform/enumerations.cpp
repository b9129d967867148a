// The images of the enumerations: the upper-case names of their enumerators.
#include "sockets/enumerations.h"

#include <cstddef>

namespace sockets {

namespace {

// The enumerator's number is its place in a table, so the enumerators must count from 0 without
// gaps, in the table's order, and value must be one of them.
template <typename Enum>
constexpr std::size_t index(Enum e) noexcept {
  return static_cast<std::size_t>(e);
}

}  // namespace

std::string_view image(socket_domain value) noexcept {
  // The views point at string literals, which live as long as the program, so the result may be
  // kept.
  constexpr std::string_view images[] = {"AF_INET", "AF_INET6", "AF_UNIX"};
  return images[index(value)];
}

std::string_view image(socket_type value) noexcept {
  constexpr std::string_view images[] = {"SOCK_STREAM", "SOCK_DGRAM", "SOCK_SEQPACKET"};
  return images[index(value)];
}

std::string_view image(socket_level value) noexcept {
  // No table here: every value but sol_socket gives IPPROTO_IP.
  return value == socket_level::sol_socket ? "SOL_SOCKET" : "IPPROTO_IP";
}

std::string_view image(socket_option value) noexcept {
  // The order must follow the enumeration: number 5 gives SO_SNDBUF, and a name inserted earlier
  // would shift it.
  constexpr std::string_view images[] = {"SO_REUSEADDR",       "IP_MULTICAST_TTL",
                                         "IP_ADD_MEMBERSHIP",  "IP_DROP_MEMBERSHIP",
                                         "IP_MULTICAST_LOOP",  "SO_SNDBUF",
                                         "SO_RCVBUF"};
  return images[index(value)];
}

std::string_view image(shutdown_type value) noexcept {
  constexpr std::string_view images[] = {"RECEIVE", "SEND", "BOTH"};
  return images[index(value)];
}

}  // namespace sockets
