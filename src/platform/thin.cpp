// The platform calls behind the platform layer.
#include "sockets/thin.h"

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sockets/constants.h"
#include "sockets/windows_link.h"
#include "platform/call.h"
#include "platform/connects.h"
#include "platform/lookups.h"
#include "platform/transfers.h"
#include "platform/waits.h"

namespace sockets::thin {

using platform::handle_call;
using platform::interrupted;
using platform::platform_call;

// The records must lie in memory exactly as the Linux records they stand for.
static_assert(sizeof(in_addr) == sizeof(::in_addr));
static_assert(sizeof(sockaddr) == sizeof(::sockaddr));
static_assert(offsetof(sockaddr, sa_data) == offsetof(::sockaddr, sa_data));
static_assert(sizeof(sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(offsetof(sockaddr_in, sin_zero) == offsetof(::sockaddr_in, sin_zero));
static_assert(sizeof(in6_addr) == sizeof(::in6_addr));
static_assert(sizeof(sockaddr_in6) == sizeof(::sockaddr_in6));
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(::sockaddr_in6, sin6_port));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(::sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
static_assert(sizeof(sockaddr_storage) == sizeof(::sockaddr_storage));
static_assert(alignof(sockaddr_storage) == alignof(::sockaddr_storage));
static_assert(sizeof(addrinfo) == sizeof(::addrinfo));
static_assert(offsetof(addrinfo, ai_family) == offsetof(::addrinfo, ai_family));
static_assert(offsetof(addrinfo, ai_socktype) == offsetof(::addrinfo, ai_socktype));
static_assert(offsetof(addrinfo, ai_protocol) == offsetof(::addrinfo, ai_protocol));
static_assert(offsetof(addrinfo, ai_addrlen) == offsetof(::addrinfo, ai_addrlen));
static_assert(offsetof(addrinfo, ai_addr) == offsetof(::addrinfo, ai_addr));
static_assert(offsetof(addrinfo, ai_canonname) == offsetof(::addrinfo, ai_canonname));
static_assert(offsetof(addrinfo, ai_next) == offsetof(::addrinfo, ai_next));
static_assert(sizeof(ip_mreq) == sizeof(::ip_mreq));
static_assert(offsetof(ip_mreq, imr_interface) == offsetof(::ip_mreq, imr_interface));
static_assert(sizeof(hostent) == sizeof(::hostent));
static_assert(offsetof(hostent, h_aliases) == offsetof(::hostent, h_aliases));
static_assert(offsetof(hostent, h_addrtype) == offsetof(::hostent, h_addrtype));
static_assert(offsetof(hostent, h_length) == offsetof(::hostent, h_length));
static_assert(offsetof(hostent, h_addr_list) == offsetof(::hostent, h_addr_list));
static_assert(sizeof(iovec) == sizeof(::iovec));
static_assert(offsetof(iovec, iov_len) == offsetof(::iovec, iov_len));
static_assert(sizeof(msghdr) == sizeof(::msghdr));
static_assert(offsetof(msghdr, msg_namelen) == offsetof(::msghdr, msg_namelen));
static_assert(offsetof(msghdr, msg_iov) == offsetof(::msghdr, msg_iov));
static_assert(offsetof(msghdr, msg_iovlen) == offsetof(::msghdr, msg_iovlen));
static_assert(offsetof(msghdr, msg_accrights) == offsetof(::msghdr, msg_control));
static_assert(offsetof(msghdr, msg_accrightslen) == offsetof(::msghdr, msg_controllen));
static_assert(offsetof(msghdr, msg_flags) == offsetof(::msghdr, msg_flags));
static_assert(sizeof(pollfd) == sizeof(::pollfd));
static_assert(offsetof(pollfd, events) == offsetof(::pollfd, events));
static_assert(offsetof(pollfd, revents) == offsetof(::pollfd, revents));
static_assert(sizeof(timeval) == sizeof(::timeval));
static_assert(offsetof(timeval, tv_usec) == offsetof(::timeval, tv_usec));
static_assert(sizeof(fd_set_type) == 260);
static_assert(sizeof(two_int) == 8);

namespace {

const ::sockaddr* native(const sockaddr* p) noexcept {
  return reinterpret_cast<const ::sockaddr*>(p);
}
::sockaddr* native(sockaddr* p) noexcept { return reinterpret_cast<::sockaddr*>(p); }
sockaddr* general(sockaddr_in* p) noexcept { return reinterpret_cast<sockaddr*>(p); }

// A call that fills a record of in: room, out: size bytes.
template <typename Query>
int sized_call(int fd, sockaddr* name, int* namelen, Query query) noexcept {
  socklen_t length = static_cast<socklen_t>(*namelen);
  const int result = handle_call(fd, [&] { return query(fd, native(name), &length); });
  *namelen = static_cast<int>(length);
  return result;
}

}  // namespace

int errno_() noexcept { return errno; }

int socket(int domain, int type, int protocol) noexcept {
  return platform_call([&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); });
}

int listen(int fd, int backlog) noexcept {
  return handle_call(fd, [&] { return ::listen(fd, backlog); });
}

int accept(int fd, sockaddr_in* addr, int* addrlen) noexcept {
  socklen_t length = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
  const int accepted = handle_call(fd, [&] {
    return ::accept4(fd, native(general(addr)), addrlen != nullptr ? &length : nullptr,
                     SOCK_CLOEXEC);
  });
  if (accepted != -1 && addrlen != nullptr) {
    *addrlen = static_cast<int>(length);
  }
  return accepted;
}

int bind_endpoint(int fd, const sockaddr* name, int namelen) noexcept {
  return handle_call(fd,
                     [&] { return ::bind(fd, native(name), static_cast<socklen_t>(namelen)); });
}

int connect_endpoint(int fd, const sockaddr* name, int namelen) noexcept {
  // Not made again after EINTR: the connection goes on in the background, and is awaited.
  if (handle_call<interrupted::report>(fd, [&] {
        return ::connect(fd, native(name), static_cast<socklen_t>(namelen));
      }) == 0) {
    return success;
  }
  if (errno != EINTR) {
    return failure;
  }
  pollfd entry{fd, 0, 0};
  if (platform::wait_in_turns(std::chrono::steady_clock::time_point::max(), [&](int wait) {
        return platform::poll_connects(&entry, 1, wait);
      }) == -1) {
    return failure;
  }
  int reset_after = 0;
  return platform::connect_outcome(fd, entry.revents, reset_after);
}

int set_nonblocking(int fd, bool on) noexcept {
  int value = on ? 1 : 0;
  return handle_call(fd, [&] { return ::ioctl(fd, FIONBIO, &value); });
}

int shutdown(int fd, int how) noexcept {
  return handle_call(fd, [&] { return ::shutdown(fd, how); });
}

// Not made again after EINTR: Linux has released the descriptor by then, and a second
// close could hit a number another thread has just been given.
int closesocket(int fd) noexcept {
  return handle_call<interrupted::report>(fd, [&] { return ::close(fd); });
}

int setsockopt(int fd, int level, int optname, const void* optval, int optlen) noexcept {
  return handle_call(fd, [&] {
    return ::setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen));
  });
}

int getsockopt(int fd, int level, int optname, void* optval, int* optlen) noexcept {
  socklen_t length = static_cast<socklen_t>(*optlen);
  const int result =
      handle_call(fd, [&] { return ::getsockopt(fd, level, optname, optval, &length); });
  *optlen = static_cast<int>(length);
  return result;
}

int getsockname_endpoint(int fd, sockaddr* name, int* namelen) noexcept {
  return sized_call(fd, name, namelen, ::getsockname);
}

int getpeername_endpoint(int fd, sockaddr* name, int* namelen) noexcept {
  return sized_call(fd, name, namelen, ::getpeername);
}

int gethostname(char* name, int namelen) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::gethostname(name, static_cast<std::size_t>(namelen));
  });
}

std::uint32_t inet_addr(const char* cp) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::inet_addr(cp);
  });
}

int inet_pton(int af, const char* src, void* dst) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::inet_pton(af, src, dst);
  });
}

const char* inet_ntop(int af, const void* src, char* dst, int size) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::inet_ntop(af, src, dst, static_cast<socklen_t>(size));
  });
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                addrinfo** res) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::getaddrinfo(node, service, reinterpret_cast<const ::addrinfo*>(hints),
                         reinterpret_cast<::addrinfo**>(res));
  });
}

void freeaddrinfo(addrinfo* res) noexcept {
  platform_call<interrupted::report>([&] { ::freeaddrinfo(reinterpret_cast<::addrinfo*>(res)); });
}

#if !defined(SOCKETS_LOOKUP_THREADS)
static_assert(lookup_pending == EAI_INPROGRESS);

namespace {

// glibc's notice that a request has its answer, on a thread of its own.
void lookup_notice(::sigval value) noexcept {
  auto* request = static_cast<lookup*>(value.sival_ptr);
  const int status = ::gai_error(&request->request);
  platform::lookup_answered(request, status,
                            status == 0 ? reinterpret_cast<addrinfo*>(request->request.ar_result)
                                        : nullptr);
}

}  // namespace
#endif

lookup* lookup_start(const char* node, const addrinfo* hints) noexcept {
  if (platform::answered_locally(node, hints != nullptr ? hints->ai_family : 0)) {
    return platform::answered_lookup(node, hints);
  }
  lookup* const request = platform::new_lookup(node, hints);
  if (request == nullptr) {
    return nullptr;
  }
#if defined(SOCKETS_LOOKUP_THREADS)
  if (!platform::run_lookup_thread(request)) {
#else
  request->request.ar_name = request->node.empty() ? nullptr : request->node.c_str();
  request->request.ar_request = reinterpret_cast<const ::addrinfo*>(&request->hints);
  ::gaicb* list[1] = {&request->request};
  ::sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = lookup_notice;
  notice.sigev_value.sival_ptr = request;
  if (const int status = platform_call<interrupted::report>(
          [&] { return ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); });
      status != 0) {
    errno = status == EAI_MEMORY ? ENOMEM : EAGAIN;
#endif
    platform::lookup_not_started(request);
    return nullptr;
  }
  return request;
}

// A request given up on is left to finish, never cancelled: glibc's gai_cancel keeps the
// memory of each request it takes off its queue (about 150 bytes, never freed), where one
// that finishes frees all of it.
void lookup_end(lookup* request) noexcept { platform::lookup_released(request); }

int getnameinfo(const sockaddr* addr, int addrlen, char* host, int hostlen, char* serv,
                int servlen, int flags) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::getnameinfo(native(addr), static_cast<socklen_t>(addrlen), host,
                         static_cast<socklen_t>(hostlen), serv, static_cast<socklen_t>(servlen),
                         flags);
  });
}

int gethostbyname_r(const char* name, hostent* result_buf, char* buf, std::size_t buflen,
                    hostent** result, int* h_errnop) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::gethostbyname_r(name, reinterpret_cast<::hostent*>(result_buf), buf, buflen,
                             reinterpret_cast<::hostent**>(result), h_errnop);
  });
}

int gethostbyaddr_r(const void* addr, int len, int type, hostent* result_buf, char* buf,
                    std::size_t buflen, hostent** result, int* h_errnop) noexcept {
  return platform_call<interrupted::report>([&] {
    return ::gethostbyaddr_r(addr, static_cast<socklen_t>(len), type,
                             reinterpret_cast<::hostent*>(result_buf), buf, buflen,
                             reinterpret_cast<::hostent**>(result), h_errnop);
  });
}

}  // namespace sockets::thin
