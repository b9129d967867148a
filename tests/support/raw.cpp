// The raw socket calls of the test support: POSIX's, or Winsock's on Windows.
#include "support/raw.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace support::raw {

// The same on every platform: the numbers of the families and types, and an address
// record's port.
int af_inet() noexcept { return AF_INET; }
int af_inet6() noexcept { return AF_INET6; }
int sock_stream() noexcept { return SOCK_STREAM; }
int sock_dgram() noexcept { return SOCK_DGRAM; }

namespace {

// The family picks the layout to read, and anything other than AF_INET6 is read as an IPv4 record.
// The stored port is in network byte order, so the bytes 0x1F 0x90 come back as 8080 on any
// machine.
int port_of(const sockaddr_storage& a) noexcept {
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

#ifdef _WIN32

namespace {

// The tests carry sockets as int on both platforms, with -1 for "no socket". A negative fd becomes
// INVALID_SOCKET, so the -1 of a failed socket() or accept() makes the next Winsock call fail
// instead of naming some other handle.
SOCKET native(int fd) noexcept {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<std::intptr_t>(fd));
}

// Gives 1 when the socket is ready, 0 when the time ran out and -1 when the poll failed; a
// negative timeout waits without limit. The returned events are dropped, so an error or hangup on
// the socket also counts as 1.
int wait_for(int fd, short events, int timeout_ms) noexcept {
  WSAPOLLFD entry{native(fd), events, 0};
  return ::WSAPoll(&entry, 1, timeout_ms);
}

}  // namespace

int socket(int family, int type) noexcept {
  // Winsock is started by the library's first call; a test may make a raw socket before.
  static const bool started = [] {
    // A static local is initialised once even when several threads make their first socket
    // together. No WSACleanup answers this start, so Winsock stays up until the process ends.
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // The outcome is kept with the static, so after a failed start every later call returns -1 as
  // well, without another try.
  if (!started) {
    return -1;
  }
  const SOCKET s = ::socket(family, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int close(int fd) noexcept { return ::closesocket(native(fd)); }

// Winsock takes the length as an int, so n must not exceed INT_MAX. The result may be less than n,
// and is -1 on failure.
long send(int fd, const void* data, std::size_t n) noexcept {
  return ::send(native(fd), static_cast<const char*>(data), static_cast<int>(n), 0);
}

long recv(int fd, void* into, std::size_t n) noexcept {
  return ::recv(native(fd), static_cast<char*>(into), static_cast<int>(n), 0);
}

int wait_readable(int fd, int timeout_ms) noexcept { return wait_for(fd, POLLRDNORM, timeout_ms); }
int wait_writable(int fd, int timeout_ms) noexcept { return wait_for(fd, POLLWRNORM, timeout_ms); }

// Waiting data ends this wait just as the peer's close does, so a result of 1 proves a hangup only
// when nothing is left to read.
int wait_hangup(int fd, int timeout_ms) noexcept {
  // Winsock reports the end with POLLHUP whatever was asked for.
  return wait_for(fd, POLLRDNORM, timeout_ms);
}

// Asks how many bytes can be read now without taking them. An ended stream with nothing left gives
// 0, the same as one where nothing has arrived yet; -1 means the query failed.
int pending(int fd) noexcept {
  u_long n = 0;
  return ::ioctlsocket(native(fd), FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}

int limit_waits(int fd, int seconds) noexcept {
  // Winsock takes these limits as a DWORD of milliseconds, so 5 seconds is passed as 5000; 0 means
  // no limit.
  const DWORD limit = static_cast<DWORD>(seconds) * 1000;
  const char* value = reinterpret_cast<const char*>(&limit);
  return ::setsockopt(native(fd), SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) == 0 &&
                 ::setsockopt(native(fd), SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) == 0
             ? 0
             : -1;
}

int shutdown_send(int fd) noexcept { return ::shutdown(native(fd), SD_SEND); }
int shutdown_both(int fd) noexcept { return ::shutdown(native(fd), SD_BOTH); }

// Every open socket can answer SO_TYPE, so only the success of the query matters and the type
// itself is ignored. A closed handle makes it fail.
bool is_socket(int fd) noexcept {
  int type = 0;
  int length = sizeof type;
  return ::getsockopt(native(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                      &length) == 0;
}

int last_error() noexcept { return ::WSAGetLastError(); }
// A connect begun on a non-blocking socket reports WSAEWOULDBLOCK here, where POSIX reports
// EINPROGRESS.
bool would_block(int error) noexcept { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

int listen_loopback(bool ipv6, int backlog) noexcept {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) {
    return -1;
  }
  // The zeroed record leaves the port at 0, so the system picks a free one at bind; local_port()
  // tells which.
  sockaddr_storage a{};
  int length = 0;
  if (ipv6) {
    const DWORD on = 1;
    ::setsockopt(native(fd), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                 sizeof on);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a4;
  }
  if (::bind(native(fd), reinterpret_cast<const sockaddr*>(&a), length) != 0 ||
      ::listen(native(fd), backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept(int listener) noexcept {
  const SOCKET s = ::accept(native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Takes the port in host byte order, as local_port() returns it. On a non-blocking socket a
// connect still under way also gives -1; would_block(last_error()) tells it from a real failure.
int connect_loopback(int fd, bool ipv6, int port) noexcept {
  sockaddr_storage a{};
  int length = 0;
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<u_short>(port));
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(static_cast<u_short>(port));
    length = sizeof a4;
  }
  return ::connect(native(fd), reinterpret_cast<const sockaddr*>(&a), length) == 0 ? 0 : -1;
}

int set_nonblocking(int fd) noexcept {
  u_long on = 1;
  return ::ioctlsocket(native(fd), FIONBIO, &on) == 0 ? 0 : -1;
}

int local_port(int fd) noexcept {
  sockaddr_storage a{};
  int length = sizeof a;
  return ::getsockname(native(fd), reinterpret_cast<sockaddr*>(&a), &length) == 0 ? port_of(a)
                                                                                  : -1;
}

int peer_port(int fd) noexcept {
  sockaddr_storage a{};
  int length = sizeof a;
  return ::getpeername(native(fd), reinterpret_cast<sockaddr*>(&a), &length) == 0 ? port_of(a)
                                                                                  : -1;
}

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the name is the
// test; the function is never called.
bool under_wine() noexcept {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void linger_zero(int fd) noexcept {
  // Linger on with a time of 0 makes the later close drop unsent data and reset the connection
  // instead of ending it in order. It has to be set before the close.
  const ::linger l{1, 0};
  ::setsockopt(native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

#else

namespace {

// Same results as the Winsock form, except that a signal arriving during the wait also gives -1,
// with errno EINTR.
int wait_for(int fd, short events, int timeout_ms) noexcept {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, timeout_ms);
}

}  // namespace

// Close-on-exec keeps the socket out of programs the tests start; a child holding a copy would
// keep the connection open after the test closed its own.
int socket(int family, int type) noexcept { return ::socket(family, type | SOCK_CLOEXEC, 0); }
int close(int fd) noexcept { return ::close(fd); }

long send(int fd, const void* data, std::size_t n) noexcept {
  // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE and by default kill
  // the test process; with it the call fails with EPIPE.
  return ::send(fd, data, n, MSG_NOSIGNAL);
}

long recv(int fd, void* into, std::size_t n) noexcept { return ::recv(fd, into, n, 0); }

int wait_readable(int fd, int timeout_ms) noexcept { return wait_for(fd, POLLIN, timeout_ms); }
int wait_writable(int fd, int timeout_ms) noexcept { return wait_for(fd, POLLOUT, timeout_ms); }

int wait_hangup(int fd, int timeout_ms) noexcept {
  // POLLRDHUP reports that the peer has shut down its sending side. POLLIN is asked for too, so
  // plain data also ends the wait.
  return wait_for(fd, POLLIN | POLLRDHUP, timeout_ms);
}

int pending(int fd) noexcept {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int limit_waits(int fd, int seconds) noexcept {
  // Here the limit is a timeval in whole seconds. A send or recv that runs out of time fails with
  // EAGAIN, which would_block() accepts.
  const timeval limit{seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
                 ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0
             ? 0
             : -1;
}

int shutdown_send(int fd) noexcept { return ::shutdown(fd, SHUT_WR); }
int shutdown_both(int fd) noexcept { return ::shutdown(fd, SHUT_RDWR); }

bool is_socket(int fd) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

// errno belongs to the calling thread and a later call may overwrite it, so read this straight
// after the call that failed.
int last_error() noexcept { return errno; }
bool would_block(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

int listen_loopback(bool ipv6, int backlog) noexcept {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) {
    return -1;
  }
  sockaddr_storage a{};
  socklen_t length = 0;
  if (ipv6) {
    // Linux takes the default for this option from a system setting; setting it here keeps the
    // listener IPv6-only on every machine.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on,
                 sizeof on);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept(int listener) noexcept {
  // On Linux an accepted socket does not inherit close-on-exec from its listener, so it is asked
  // for again here.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(int fd, bool ipv6, int port) noexcept {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a4;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 ? 0 : -1;
}

int set_nonblocking(int fd) noexcept {
  // The current flags are read first and O_NONBLOCK added to them, because F_SETFL replaces the
  // whole set; a failed read gives -1 and changes nothing.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int local_port(int fd) noexcept {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? port_of(a)
                                                                                  : -1;
}

// Fails with -1 when the socket has no peer, such as a listener or a stream socket not yet
// connected.
int peer_port(int fd) noexcept {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? port_of(a)
                                                                                  : -1;
}

bool under_wine() noexcept { return false; }

void linger_zero(int fd) noexcept {
  const ::linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

#endif

}  // namespace support::raw
