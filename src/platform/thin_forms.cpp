// The platform calls that are the same on every platform: the IPv4 forms, which pass their
// records on to the endpoint forms, and the transfers, which are the platform layer's own
// (platform/transfers.h). Each platform's thin file has the calls that differ.
#include "sockets/thin.h"

#include "platform/connects.h"
#include "platform/transfers.h"

namespace sockets::thin {

namespace {

const sockaddr* general(const sockaddr_in* p) noexcept {
  return reinterpret_cast<const sockaddr*>(p);
}
sockaddr* general(sockaddr_in* p) noexcept { return reinterpret_cast<sockaddr*>(p); }

}  // namespace

int bind(int fd, const sockaddr_in* name, int namelen) noexcept {
  return bind_endpoint(fd, general(name), namelen);
}

int connect(int fd, const sockaddr_in* name, int namelen) noexcept {
  return connect_endpoint(fd, general(name), namelen);
}

int connect_within(int fd, const sockaddr_in* name, int namelen, const timeval& limit) noexcept {
  return connect_endpoint_within(fd, general(name), namelen, limit);
}

int connect_start(int fd, const sockaddr* name, int namelen) noexcept {
  bool was_nonblocking = true;
  return platform::start_connect(fd, name, namelen, false, was_nonblocking);
}

int send(int fd, const void* buf, int len, int flags) noexcept {
  return platform::send(fd, buf, len, flags);
}

int sendto(int fd, const void* buf, int len, int flags, const sockaddr_in* to,
           int tolen) noexcept {
  return platform::send_to(fd, buf, len, flags, general(to), tolen);
}

int sendto_endpoint(int fd, const void* buf, int len, int flags, const sockaddr* to,
                    int tolen) noexcept {
  return platform::send_to(fd, buf, len, flags, to, tolen);
}

int recv(int fd, void* buf, int len, int flags) noexcept {
  return platform::receive(fd, buf, len, flags);
}

int recvfrom(int fd, void* buf, int len, int flags, sockaddr_in* from, int* fromlen) noexcept {
  return platform::receive_from(fd, buf, len, flags, general(from), fromlen);
}

int recvfrom_endpoint(int fd, void* buf, int len, int flags, sockaddr* from,
                      int* fromlen) noexcept {
  return platform::receive_from(fd, buf, len, flags, from, fromlen);
}

int getsockname(int fd, sockaddr_in* name, int* namelen) noexcept {
  return getsockname_endpoint(fd, general(name), namelen);
}

int getpeername(int fd, sockaddr_in* name, int* namelen) noexcept {
  return getpeername_endpoint(fd, general(name), namelen);
}

}  // namespace sockets::thin
