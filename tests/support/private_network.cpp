// A private network namespace with its loopback up, and routes to that loopback.
#include "support/private_network.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {
namespace {

// Reads errno when called, so call it straight after the failing call, before a close or other
// call can overwrite the number.
std::string failure_of(const std::string& step) {
  return step + " failed: " + std::strerror(errno);
}

}  // namespace

// Any failure after unshare leaves the process in the new namespace, possibly with lo still down;
// nothing here moves it back.
std::string enter_private_network(short extra_lo_flags) {
  if (::geteuid() != 0) {
    return "not run as root: a private network namespace needs CAP_SYS_ADMIN";
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    return failure_of("unshare(CLONE_NEWNET)");
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    return failure_of("socket");
  }
  std::string problem;
  ifreq link{};
  std::strncpy(link.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and the new
  // bits are ORed in.
  if (::ioctl(control, SIOCGIFFLAGS, &link) != 0) {
    problem = failure_of("SIOCGIFFLAGS on lo");
  } else if (link.ifr_flags = static_cast<short>(link.ifr_flags | IFF_UP | extra_lo_flags);
             ::ioctl(control, SIOCSIFFLAGS, &link) != 0) {
    problem = failure_of("SIOCSIFFLAGS on lo");
  }
  ::close(control);
  return problem;
}

std::string route_to_loopback(in_addr_t destination, in_addr_t mask,
                              const std::string& description) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    return failure_of("socket");
  }
  rtentry route{};
  // The route's address fields are generic sockaddr; copying the bytes of a sockaddr_in, which has
  // the same size, avoids writing through a cast pointer.
  const auto set_ipv4 = [](::sockaddr& field, in_addr_t value) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = value;
    std::memcpy(&field, &in, sizeof in);
  };
  set_ipv4(route.rt_dst, destination);
  set_ipv4(route.rt_genmask, mask);
  // rt_dev is a non-const char pointer, so the name sits in a local array that outlives the ioctl.
  char device[] = "lo";
  route.rt_dev = device;
  route.rt_flags = RTF_UP;
  std::string problem;
  if (::ioctl(control, SIOCADDRT, &route) != 0) {
    problem = failure_of("SIOCADDRT " + description);
  }
  ::close(control);
  return problem;
}

}  // namespace support
