// The platform calls behind the platform layer, on Winsock 2: the library's records and
// numbers (Linux's) translated on the way in and out, every handle through native.h.
#include "sockets/thin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>

#include "sockets/constants.h"
#include "sockets/windows_link.h"
#include "platform/call.h"
#include "platform/connects.h"
#include "platform/lookups.h"
#include "platform/native.h"
#include "platform/transfers.h"
#include "platform/waits.h"

namespace sockets::thin {

using platform::handle_call;
using platform::interrupted;
using platform::platform_call;
using platform::refuse;
using platform::to_socket;

// The records whose layout Winsock shares (their family numbers apart).
static_assert(sizeof(in_addr) == sizeof(::in_addr));
// Pointers to these records are cast to Winsock's types, or their bytes are copied across, without
// converting field by field. A difference in size or offset would make Winsock read or write the
// wrong fields, so it stops the build here.
static_assert(sizeof(sockaddr) == sizeof(::sockaddr));
static_assert(sizeof(sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(sizeof(sockaddr_in6) == sizeof(::sockaddr_in6));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
static_assert(sizeof(sockaddr_storage) == sizeof(::sockaddr_storage));
static_assert(sizeof(ip_mreq) == sizeof(::ip_mreq));
static_assert(sizeof(ipv6_mreq) == sizeof(::ipv6_mreq));
static_assert(sizeof(sockaddr_un) == sizeof(::sockaddr_un));
static_assert(sizeof(fd_set_type) == 260);
static_assert(sizeof(two_int) == 8);

namespace {


// A call that fills a record of in: room, out: size bytes, its family made the library's.
template <typename Query>
int sized_call(int fd, sockaddr* name, int* namelen, Query query) noexcept {
  // The query works on a local length, so *namelen still holds the caller's room when the answer
  // is converted. The smaller of the two bounds the conversion, which then stays within that room
  // even if a longer length is reported.
  int length = *namelen;
  const int result = handle_call(fd, [&] {
    return query(to_socket(fd), reinterpret_cast<::sockaddr*>(name), &length) == SOCKET_ERROR
               ? -1
               : 0;
  });
  if (result == 0) {
    platform::to_library_record(name, std::min(length, *namelen));
  }
  *namelen = length;
  return result;
}

// The Winsock address family of s, from its protocol record; -1 when it cannot be read.
int family_of(SOCKET s) noexcept {
  // The protocol record can be read from a socket that is not bound yet, where getsockname fails.
  // getsockname_endpoint relies on that to build the name of an unbound socket.
  WSAPROTOCOL_INFOW info{};
  int length = sizeof info;
  return ::getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info),
                      &length) == SOCKET_ERROR
             ? -1
             : info.iAddressFamily;
}

// Whether s is of another kind than option is for, which Linux refuses (ENOPROTOOPT) and
// Winsock may take or answer otherwise (Wine: WSAEINVAL): an IPv6 option on a socket of
// another family, a TCP option on a socket of another type.
bool wrong_kind_for(SOCKET s, const platform::native_option& option) noexcept {
  // An unsupported option counts as fitting here, so that it reaches the end of the switch in
  // setsockopt or getsockopt and is refused with EOPNOTSUPP rather than ENOPROTOOPT.
  if (option.form == platform::option_form::unsupported) {
    return false;
  }
  if (option.level == IPPROTO_IPV6) {
    return family_of(s) != AF_INET6;
  }
  if (option.level == IPPROTO_TCP) {
    int type = 0;
    int length = sizeof type;
    // A type that cannot be read does not count as wrong: the option call that follows then meets
    // the same socket and reports its own error.
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 &&
           type != SOCK_STREAM;
  }
  return false;
}

}  // namespace

int errno_() noexcept { return errno; }

int socket(int domain, int type, int protocol) noexcept {
  // The non-blocking bit is the library's own addition to the type. It is taken out before the
  // type is compared with sock_stream or handed to WSASocketW, and is applied to the finished
  // socket as a separate step.
  const bool nonblocking = (type & constants::sock_nonblock) != 0;
  type &= ~constants::sock_nonblock;
  return platform_call([&] {
    const int family = platform::native_family(domain);
    if (family < 0) {
      return refuse(platform::library_errno::eafnosupport);
    }
    // Windows has AF_UNIX stream sockets only: no datagrams, no sequenced packets.
    if (domain == constants::af_unix && type != constants::sock_stream) {
      return refuse(platform::library_errno::eopnotsupp);
    }
    // Overlapped, as socket() makes them (the send and receive limits need it), and not
    // inherited by child processes (Linux's SOCK_CLOEXEC).
    const int fd = platform::from_socket(::WSASocketW(
        family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (fd >= 0 && nonblocking && platform::set_native_nonblocking(fd, true) == -1) {
      // closesocket can replace the thread's last Winsock error, so the error of the failed switch
      // to non-blocking is kept across it. The half-made socket is closed because the caller never
      // receives its handle.
      const int saved = ::WSAGetLastError();
      ::closesocket(to_socket(fd));
      ::WSASetLastError(saved);
      return -1;
    }
    return fd;
  });
}

int listen(int fd, int backlog) noexcept {
  return handle_call(fd, [&] {
    if (::listen(to_socket(fd), backlog) != SOCKET_ERROR) {
      return 0;
    }
    // A socket of a type that cannot listen (a datagram one) may be answered WSAEINVAL, as
    // an unbound one is (Wine does so), rather than WSAEOPNOTSUPP: its type tells them
    // apart, as Linux's EOPNOTSUPP does.
    const int error = ::WSAGetLastError();
    int type = 0;
    int length = sizeof type;
    // A stream socket that is merely unbound keeps WSAEINVAL; another type is refused with
    // EOPNOTSUPP. The getsockopt made to find out may change the last error, which is why the one
    // from listen is stored first and set again below.
    if (error == WSAEINVAL &&
        ::getsockopt(to_socket(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &length) == 0 &&
        type != SOCK_STREAM) {
      return platform::refuse(platform::library_errno::eopnotsupp);
    }
    ::WSASetLastError(error);
    return -1;
  });
}

int accept(int fd, sockaddr_in* addr, int* addrlen) noexcept {
  // A caller that does not want the address passes a null addrlen, and then Winsock gets a null
  // length too. Otherwise the local copy leaves *addrlen as it was when the accept fails.
  int length = addrlen != nullptr ? *addrlen : 0;
  const int accepted = handle_call(fd, [&] {
    return platform::from_socket(::accept(to_socket(fd), reinterpret_cast<::sockaddr*>(addr),
                                          addrlen != nullptr ? &length : nullptr));
  });
  if (accepted != -1 && addrlen != nullptr) {
    // The family number Winsock wrote is turned into the library's, within the room the caller
    // gave. *addrlen still holds that room here, so it must be overwritten after this step, not
    // before.
    platform::to_library_record(addr, std::min(length, *addrlen));
    *addrlen = length;
  }
  return accepted;
}

int bind_endpoint(int fd, const sockaddr* name, int namelen) noexcept {
  return handle_call(fd, [&] {
    // The translated name is built in a record of its own, because the caller's is const and
    // carries the library's family number. A name that cannot be translated ends the call before
    // Winsock sees it.
    platform::native_record record;
    if (!platform::to_native_record(name, namelen, record)) {
      return -1;
    }
    return ::bind(to_socket(fd), record.data(), record.length) == SOCKET_ERROR ? -1 : 0;
  });
}

int connect_endpoint(int fd, const sockaddr* name, int namelen) noexcept {
  // Unlike bind_endpoint, an interrupted call is reported and not made again: the first connect
  // may have left an attempt under way, which a second one would collide with.
  return handle_call<interrupted::report>(fd, [&] {
    platform::native_record record;
    if (!platform::to_native_record(name, namelen, record)) {
      return -1;
    }
    return ::connect(to_socket(fd), record.data(), record.length) == SOCKET_ERROR ? -1 : 0;
  });
}

int set_nonblocking(int fd, bool on) noexcept {
  return handle_call(fd, [&] { return platform::set_native_nonblocking(fd, on); });
}

int shutdown(int fd, int how) noexcept {
  // SD_RECEIVE, SD_SEND and SD_BOTH are SHUT_RD, SHUT_WR and SHUT_RDWR.
  return handle_call(fd, [&] { return ::shutdown(to_socket(fd), how) == SOCKET_ERROR ? -1 : 0; });
}

int closesocket(int fd) noexcept {
  return handle_call<interrupted::report>(fd, [&] {
    // The note for this handle is dropped before the close. Once the socket is closed Winsock may
    // give the same number to a socket made by another thread, and a later change would then touch
    // that socket's note. For the same reason an interrupted close is not repeated.
    platform::note_nonblocking(fd, false);
    return ::closesocket(to_socket(fd)) == SOCKET_ERROR ? -1 : 0;
  });
}

namespace {

constexpr DWORD milliseconds_of(const timeval& limit) noexcept {
  // Rounded up, so that a limit under a millisecond is not 0, which is none.
  const long long micro = static_cast<long long>(limit.tv_sec) * 1'000'000 + limit.tv_usec;
  // One microsecond gives (1 + 999) / 1000 = 1 ms, and 1 s with 500 microseconds gives 1001 ms. A
  // limit of zero stays 0, no limit. The cap keeps a very long limit from wrapping to a short one
  // when it is cast to DWORD.
  return static_cast<DWORD>(std::min<long long>((micro + 999) / 1000, 0xFFFFFFFE));
}

}  // namespace

int setsockopt(int fd, int level, int optname, const void* optval, int optlen) noexcept {
  return handle_call(fd, [&] {
    // option_of turns the library's level and name into Winsock's and tells in form how the value
    // has to be converted. The switch below handles the forms; set and its counterpart get in
    // getsockopt make the native call.
    const platform::native_option option = platform::option_of(level, optname);
    const SOCKET s = to_socket(fd);
    if (wrong_kind_for(s, option)) {
      return refuse(platform::library_errno::enoprotoopt);
    }
    const auto set = [&](const void* value, int length) {
      return ::setsockopt(s, option.level, option.name, static_cast<const char*>(value),
                          length) == SOCKET_ERROR
                 ? -1
                 : 0;
    };
    switch (option.form) {
      case platform::option_form::same:
        return set(optval, optlen);
      case platform::option_form::milliseconds: {
        // A longer area than the record is accepted and the rest of it ignored. The record is then
        // copied out with memcpy, as optval need not be aligned for it.
        if (optval == nullptr || optlen < static_cast<int>(sizeof(timeval))) {
          return refuse(constants::einval);
        }
        timeval limit{};
        std::memcpy(&limit, optval, sizeof limit);
        // The microseconds must be a true fraction of a second: 999999 passes and 1000000 is
        // refused. Negative parts are refused before milliseconds_of, whose cast to an unsigned
        // DWORD would turn them into huge limits.
        if (limit.tv_sec < 0 || limit.tv_usec < 0 || limit.tv_usec > 999'999) {
          return refuse(constants::einval);
        }
        const DWORD value = milliseconds_of(limit);
        return set(&value, sizeof value);
      }
      case platform::option_form::linger: {
        if (optval == nullptr || optlen < static_cast<int>(sizeof(linger))) {
          return refuse(constants::einval);
        }
        linger wanted{};
        std::memcpy(&wanted, optval, sizeof wanted);
        // Winsock's linger holds two 16-bit fields where the library's are wider. Any non-zero
        // switch becomes 1, and the seconds are clamped before the cast: 70000 becomes 65535,
        // where a bare cast would leave 4464.
        const ::linger value{static_cast<u_short>(wanted.l_onoff != 0 ? 1 : 0),
                             static_cast<u_short>(std::clamp(wanted.l_linger, 0, 0xFFFF))};
        return set(&value, sizeof value);
      }
      // The value is checked for presence and size and then accepted without a call. Winsock's own
      // SO_REUSEADDR means something else: it lets a second socket bind a port that is in use.
      case platform::option_form::reuse_address:
        return optval == nullptr || optlen < static_cast<int>(sizeof(int))
                   ? refuse(constants::einval)
                   : 0;
      case platform::option_form::error_number:
      case platform::option_form::domain:
        return refuse(platform::library_errno::enoprotoopt);  // read only
      case platform::option_form::unsupported:
        break;
    }
    return refuse(platform::library_errno::eopnotsupp);
  });
}

int getsockopt(int fd, int level, int optname, void* optval, int* optlen) noexcept {
  return handle_call(fd, [&] {
    const platform::native_option option = platform::option_of(level, optname);
    const SOCKET s = to_socket(fd);
    if (wrong_kind_for(s, option)) {
      return refuse(platform::library_errno::enoprotoopt);
    }
    const auto get = [&](void* value, int& length) {
      return ::getsockopt(s, option.level, option.name, static_cast<char*>(value), &length) ==
                     SOCKET_ERROR
                 ? -1
                 : 0;
    };
    // An int-sized answer of the library's into the caller's area.
    const auto give = [&](const void* value, int length) {
      // The caller's area may be larger than the answer but not smaller. On success *optlen is cut
      // to the bytes written; on refusal neither the area nor the length changes.
      if (optval == nullptr || optlen == nullptr || *optlen < length) {
        return refuse(constants::einval);
      }
      std::memcpy(optval, value, static_cast<std::size_t>(length));
      *optlen = length;
      return 0;
    };
    switch (option.form) {
      case platform::option_form::same: {
        if (optlen == nullptr) {
          return refuse(constants::einval);
        }
        // Winsock's booleans and small numbers may come in fewer bytes than an int.
        int value = 0;
        // An area of exactly an int is filled through a zeroed local. If Winsock writes one byte
        // holding 1, the other three stay 0, so the caller reads 1 and is told four bytes. Areas
        // of other sizes go straight to Winsock.
        if (*optlen == static_cast<int>(sizeof value)) {
          int length = sizeof value;
          if (get(&value, length) == -1) {
            return -1;
          }
          return give(&value, sizeof value);
        }
        return get(optval, *optlen);
      }
      case platform::option_form::milliseconds: {
        DWORD value = 0;
        int length = sizeof value;
        if (get(&value, length) == -1) {
          return -1;
        }
        // 1500 ms becomes 1 s and 500000 microseconds. A limit set below a millisecond reads back
        // as 1 ms, since setsockopt rounded it up.
        const timeval limit{static_cast<long>(value / 1000), static_cast<long>(value % 1000) * 1000};
        return give(&limit, sizeof limit);
      }
      case platform::option_form::linger: {
        ::linger value{};
        int length = sizeof value;
        if (get(&value, length) == -1) {
          return -1;
        }
        const linger record{value.l_onoff, value.l_linger};
        return give(&record, sizeof record);
      }
      case platform::option_form::error_number: {
        int value = 0;
        int length = sizeof value;
        if (get(&value, length) == -1) {
          return -1;
        }
        // The value read is itself a Winsock error number, separate from the success of the call,
        // so it is translated before it is given. Zero means no pending error and bypasses the
        // translation.
        value = value == 0 ? 0 : platform::library_error(value);
        return give(&value, sizeof value);
      }
      case platform::option_form::domain: {
        ::WSAPROTOCOL_INFOW info{};
        int length = sizeof info;
        // The answer is a whole protocol record, not a number. Its family is picked out and
        // translated, so the caller receives just an int.
        if (get(&info, length) == -1) {
          return -1;
        }
        const int family = platform::library_family(info.iAddressFamily);
        return give(&family, sizeof family);
      }
      case platform::option_form::reuse_address: {
        const int value = 1;  // what Windows does for a bind without it
        return give(&value, sizeof value);
      }
      case platform::option_form::unsupported:
        break;
    }
    return refuse(platform::library_errno::eopnotsupp);
  });
}

int getsockname_endpoint(int fd, sockaddr* name, int* namelen) noexcept {
  // sized_call overwrites *namelen even when it fails, so the caller's room is kept here for the
  // name that may have to be made below.
  const int room = *namelen;
  const int result = sized_call(fd, name, namelen, ::getsockname);
  if (result == 0 || errno != constants::einval) {
    return result;
  }
  // Winsock refuses an unbound IP socket's name (WSAEINVAL); Linux gives the wildcard
  // address and port 0 of its family, which is made here.
  const int family = family_of(to_socket(fd));
  // A family other than the two IP ones gets length 0 and keeps its EINVAL, as there is no
  // wildcard name to make for it.
  const int length = family == AF_INET    ? static_cast<int>(sizeof(::sockaddr_in))
                     : family == AF_INET6 ? static_cast<int>(sizeof(::sockaddr_in6))
                                          : 0;
  if (length == 0) {
    errno = constants::einval;
    return -1;
  }
  ::sockaddr_storage unbound{};
  unbound.ss_family = static_cast<ADDRESS_FAMILY>(family);
  // The zeroed storage already stands for the wildcard address and port 0, so just the family is
  // filled in. A short area receives the part that fits, while *namelen tells the full length.
  std::memcpy(static_cast<void*>(name), &unbound, static_cast<std::size_t>(std::min(length, room)));
  platform::to_library_record(name, std::min(length, room));
  *namelen = length;
  return 0;
}

int getpeername_endpoint(int fd, sockaddr* name, int* namelen) noexcept {
  return sized_call(fd, name, namelen, ::getpeername);
}

int gethostname(char* name, int namelen) noexcept {
  return platform_call(
      [&] { return ::gethostname(name, namelen) == SOCKET_ERROR ? -1 : 0; });
}

std::uint32_t inet_addr(const char* cp) noexcept {
  return platform_call([&] { return static_cast<std::uint32_t>(::inet_addr(cp)); });
}

int inet_pton(int af, const char* src, void* dst) noexcept {
  return platform_call([&] {
    const int family = platform::native_family(af);
    // This turns away unknown families, which come back negative, and also those that Winsock
    // knows but that have no textual address, such as AF_UNIX.
    if (family != AF_INET && family != AF_INET6) {
      return refuse(platform::library_errno::eafnosupport);
    }
    return ::inet_pton(family, src, dst);
  });
}

const char* inet_ntop(int af, const void* src, char* dst, int size) noexcept {
  // The return type is spelled out because one path returns nullptr and the other a pointer. On a
  // refusal the number from refuse is dropped; the null tells the caller of the failure.
  return platform_call([&]() -> const char* {
    const int family = platform::native_family(af);
    if (family != AF_INET && family != AF_INET6) {
      refuse(platform::library_errno::eafnosupport);
      return nullptr;
    }
    return ::inet_ntop(family, src, dst, static_cast<std::size_t>(size));
  });
}

// ---- Lookups ----------------------------------------------------------------------------
// Winsock's addrinfo lays its fields out in another order than Linux's (ai_canonname before
// ai_addr, a size_t ai_addrlen), so the answers are copied into a list of the library's own,
// one allocation an answer, which freeaddrinfo releases.

namespace {

// The answer and its address live and die together, with ai_addr pointing into the same block.
// info must stay the first member, since freeaddrinfo turns a pointer to it back into one to the
// block.
struct answer_block {
  addrinfo info;
  sockaddr_storage address;
};

// The library's getaddrinfo flags (Linux's) as Winsock's.
int native_lookup_flags(int flags) noexcept {
  constexpr struct {
    int library;
    int native;
  } pairs[] = {{0x1, AI_PASSIVE},    {0x2, AI_CANONNAME}, {0x4, AI_NUMERICHOST},
               {0x8, AI_V4MAPPED},   {0x10, AI_ALL},      {0x20, AI_ADDRCONFIG},
               {0x400, AI_NUMERICSERV}};
  // The bits must be mapped one by one because the same value means different things: 0x400 asks
  // for a numeric service here but is AI_ADDRCONFIG in Winsock. Bits without a pair are dropped
  // silently.
  int native = 0;
  for (const auto& pair : pairs) {
    native |= (flags & pair.library) != 0 ? pair.native : 0;
  }
  return native;
}

// Winsock's lookup failures as the library's (Linux's EAI_ numbers).
int library_lookup_failure(int failure) noexcept {
  // Lookups return their failure directly and leave errno alone, except in the default case, where
  // the returned number just points to errno for the cause. getnameinfo uses this table too.
  switch (failure) {
    case WSAHOST_NOT_FOUND: return -2;    // EAI_NONAME
    case WSATRY_AGAIN: return -3;         // EAI_AGAIN
    case WSANO_RECOVERY: return -4;       // EAI_FAIL
    case WSAEAFNOSUPPORT: return -6;      // EAI_FAMILY
    case WSAESOCKTNOSUPPORT: return -7;   // EAI_SOCKTYPE
    case WSATYPE_NOT_FOUND: return -8;    // EAI_SERVICE
    case WSA_NOT_ENOUGH_MEMORY: return -10;  // EAI_MEMORY
    case WSAEINVAL: return -1;            // EAI_BADFLAGS
    case WSANO_DATA: return -5;           // EAI_NODATA
    default:
      errno = platform::library_error(failure);
      return -11;  // EAI_SYSTEM, the cause in errno_()
  }
}

}  // namespace

int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                addrinfo** res) noexcept {
  // The lookups call Winsock directly, not through platform_call or handle_call, so they start it
  // themselves first.
  windows_link::start_up();
  ::addrinfo native_hints{};
  if (hints != nullptr) {
    native_hints.ai_flags = native_lookup_flags(hints->ai_flags);
    native_hints.ai_family = platform::native_family(hints->ai_family);
    if (native_hints.ai_family < 0) {
      return -6;  // EAI_FAMILY
    }
    native_hints.ai_socktype = hints->ai_socktype;
    native_hints.ai_protocol = hints->ai_protocol;
  }
  ::addrinfo* found = nullptr;
  // Without hints Winsock gets a null pointer, not the zeroed record, so that it applies its own
  // defaults. A failure returns before *res is touched.
  if (const int failure = ::getaddrinfo(node, service, hints != nullptr ? &native_hints : nullptr,
                                        &found);
      failure != 0) {
    return library_lookup_failure(failure);
  }
  addrinfo* first = nullptr;
  // next points at the link to be filled: first the head, then the ai_next of the latest block.
  // Appending this way keeps the order of Winsock's answers, which is its order of preference.
  addrinfo** next = &first;
  for (const ::addrinfo* answer = found; answer != nullptr; answer = answer->ai_next) {
    // The block starts zeroed, so its ai_next is null and the list is properly ended after every
    // append. That lets the failure paths release a partly built list.
    auto* block = new (std::nothrow) answer_block{};
    if (block == nullptr) {
      ::freeaddrinfo(found);
      // Two lists are released by two functions: the global one takes Winsock's answers, and the
      // unqualified one takes the library's blocks made so far.
      freeaddrinfo(first);
      return -10;  // EAI_MEMORY
    }
    block->info.ai_flags = answer->ai_flags;
    block->info.ai_family = platform::library_family(answer->ai_family);
    block->info.ai_socktype = answer->ai_socktype;
    block->info.ai_protocol = answer->ai_protocol;
    // An address too large for the block is not copied: that answer stays in the list with a null
    // ai_addr and a length of 0, so a reader has to check the pointer.
    if (answer->ai_addr != nullptr && answer->ai_addrlen <= sizeof block->address) {
      std::memcpy(static_cast<void*>(&block->address), answer->ai_addr, answer->ai_addrlen);
      platform::to_library_record(&block->address, static_cast<int>(answer->ai_addrlen));
      block->info.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
      block->info.ai_addrlen = static_cast<std::uint32_t>(answer->ai_addrlen);
    }
    if (answer->ai_canonname != nullptr) {
      const std::size_t length = std::strlen(answer->ai_canonname);
      block->info.ai_canonname = new (std::nothrow) char[length + 1];
      if (block->info.ai_canonname == nullptr) {
        // This block is not linked into the list yet, so it is deleted by itself before the list
        // is released.
        delete block;
        ::freeaddrinfo(found);
        freeaddrinfo(first);
        return -10;  // EAI_MEMORY
      }
      std::memcpy(block->info.ai_canonname, answer->ai_canonname, length + 1);
    }
    *next = &block->info;
    next = &block->info.ai_next;
  }
  ::freeaddrinfo(found);
  *res = first;
  return 0;
}

void freeaddrinfo(addrinfo* res) noexcept {
  // A null list is released by doing nothing. The link is read before the block that holds it is
  // deleted, and the canonical name goes first because it is an allocation of its own.
  while (res != nullptr) {
    addrinfo* const after = res->ai_next;
    delete[] res->ai_canonname;
    // The info is the block's first member.
    delete reinterpret_cast<answer_block*>(res);
    res = after;
  }
}

// The thread form (platform/lookups.h): a thread of the lookup's own runs the getaddrinfo
// above, so that its answer is converted as every other lookup's is.
lookup* lookup_start(const char* node, const addrinfo* hints) noexcept {
  windows_link::start_up();
  lookup* const request = platform::new_lookup(node, hints);
  // A null return means that no lookup thread is running, either because the request could not be
  // made or because its thread did not start. In the second case the request is handed to
  // lookup_not_started and must not be used again.
  if (request != nullptr && !platform::run_lookup_thread(request)) {
    platform::lookup_not_started(request);
    return nullptr;
  }
  return request;
}

void lookup_end(lookup* request) noexcept { platform::lookup_released(request); }

int getnameinfo(const sockaddr* addr, int addrlen, char* host, int hostlen, char* serv,
                int servlen, int flags) noexcept {
  windows_link::start_up();
  platform::native_record record;
  if (!platform::to_native_record(addr, addrlen, record)) {
    return -6;  // EAI_FAMILY
  }
  constexpr struct {
    int library;
    int native;
  } pairs[] = {{0x1, NI_NUMERICHOST}, {0x2, NI_NUMERICSERV}, {0x4, NI_NOFQDN},
               {0x8, NI_NAMEREQD},    {0x10, NI_DGRAM}};
  // These numbers clash between the two systems as well: 0x1 asks for a numeric host here, while
  // in Winsock it is NI_NOFQDN. Passing the flags through unchanged would ask for something else.
  int native = 0;
  for (const auto& pair : pairs) {
    native |= (flags & pair.library) != 0 ? pair.native : 0;
  }
  const int failure = ::getnameinfo(record.data(), record.length, host,
                                    static_cast<DWORD>(hostlen), serv,
                                    static_cast<DWORD>(servlen), native);
  return failure == 0 ? 0 : library_lookup_failure(failure);
}

// ---- Host entries -------------------------------------------------------------------------
// Winsock's gethostbyname and gethostbyaddr answer into storage of the calling thread,
// so they are reentrant across threads; the answer is copied into the caller's area, in
// the library's hostent layout.

namespace {

// Linux's h_errno conditions.
constexpr int host_not_found = 1;
constexpr int try_again = 2;
constexpr int no_recovery = 3;
constexpr int no_data = 4;
constexpr int range_error = 34;  // ERANGE: the area is too small

int condition_of(int failure) noexcept {
  // These conditions go into the caller's h_errno slot, apart from errno. A failure without a
  // match of its own counts as one that a retry will not mend.
  switch (failure) {
    case WSAHOST_NOT_FOUND: return host_not_found;
    case WSATRY_AGAIN: return try_again;
    case WSANO_DATA: return no_data;
    default: return no_recovery;
  }
}

// Copies the Winsock entry into buf (buflen bytes) as the library's record: 0, or ERANGE.
int copy_entry(const ::hostent& from, hostent* to, char* buf, std::size_t buflen) noexcept {
  std::size_t used = 0;
  const auto take = [&](std::size_t size, std::size_t align) -> char* {
    // Space is handed out from the front of buf, with the offset rounded up first: 45 at an
    // alignment of 4 gives (45 + 3) / 4 * 4 = 48. Offsets are counted from buf, so buf itself must
    // be aligned for pointers. A request that does not fit gives null.
    used = (used + align - 1) / align * align;
    if (used + size > buflen) {
      return nullptr;
    }
    char* const at = buf + used;
    used += size;
    return at;
  };
  std::size_t aliases = 0;
  while (from.h_aliases != nullptr && from.h_aliases[aliases] != nullptr) {
    ++aliases;
  }
  std::size_t addresses = 0;
  while (from.h_addr_list != nullptr && from.h_addr_list[addresses] != nullptr) {
    ++addresses;
  }
  // The two pointer lists come first and the texts and addresses they point to follow. One extra
  // place in each list holds the closing null, even when the list is empty.
  auto** alias_list = reinterpret_cast<char**>(take((aliases + 1) * sizeof(char*), alignof(char*)));
  auto** address_list = reinterpret_cast<in_addr_access*>(
      take((addresses + 1) * sizeof(in_addr_access), alignof(in_addr_access)));
  if (alias_list == nullptr || address_list == nullptr) {
    return range_error;
  }
  const auto text = [&](const char* source) -> char* {
    const std::size_t length = std::strlen(source) + 1;
    char* const at = take(length, 1);
    if (at != nullptr) {
      std::memcpy(at, source, length);
    }
    return at;
  };
  // The text is copied with its closing zero, and a missing name becomes an empty one, so h_name
  // is never null after success. Running out of room from here on leaves the record partly filled;
  // host_lookup then keeps *result null.
  to->h_name = text(from.h_name != nullptr ? from.h_name : "");
  if (to->h_name == nullptr) {
    return range_error;
  }
  for (std::size_t i = 0; i < aliases; ++i) {
    if ((alias_list[i] = text(from.h_aliases[i])) == nullptr) {
      return range_error;
    }
  }
  alias_list[aliases] = nullptr;
  for (std::size_t i = 0; i < addresses; ++i) {
    auto* const at = reinterpret_cast<in_addr*>(take(sizeof(in_addr), alignof(in_addr)));
    if (at == nullptr) {
      return range_error;
    }
    // host_lookup lets in just entries whose addresses have the size of an in_addr, so this copy
    // reads exactly one whole address.
    std::memcpy(at, from.h_addr_list[i], sizeof *at);
    address_list[i] = at;
  }
  address_list[addresses] = nullptr;
  to->h_aliases = alias_list;
  to->h_addr_list = address_list;
  to->h_addrtype = constants::af_inet;
  to->h_length = sizeof(in_addr);
  return 0;
}

// Both lookups by name and by address run through here and differ in the call they pass in. A
// return of 0 does not mean that something was found: *result tells that, and *h_errnop the reason
// if not. ERANGE asks for a larger area.
template <typename Lookup>
int host_lookup(Lookup lookup, hostent* result_buf, char* buf, std::size_t buflen,
                hostent** result, int* h_errnop) noexcept {
  windows_link::start_up();
  *result = nullptr;
  // The entry belongs to Winsock and is overwritten by the next lookup of this thread, so it is
  // copied before anything else is looked up.
  const ::hostent* const found = lookup();
  if (found == nullptr) {
    *h_errnop = condition_of(::WSAGetLastError());
    return 0;
  }
  // The library's host entry carries IPv4 addresses only, so an IPv6 answer, which a lookup by
  // address can bring, is reported as no data.
  if (found->h_addrtype != AF_INET || found->h_length != sizeof(in_addr)) {
    *h_errnop = no_data;
    return 0;
  }
  // An area that is too small returns ERANGE with *result still null and *h_errnop unchanged.
  if (const int status = copy_entry(*found, result_buf, buf, buflen); status != 0) {
    return status;
  }
  *result = result_buf;
  *h_errnop = 0;
  return 0;
}

}  // namespace

int gethostbyname_r(const char* name, hostent* result_buf, char* buf, std::size_t buflen,
                    hostent** result, int* h_errnop) noexcept {
  return host_lookup([&] { return ::gethostbyname(name); }, result_buf, buf, buflen, result,
                     h_errnop);
}

int gethostbyaddr_r(const void* addr, int len, int type, hostent* result_buf, char* buf,
                    std::size_t buflen, hostent** result, int* h_errnop) noexcept {
  return host_lookup(
      [&]() -> const ::hostent* {
        // The caller's family number is the library's and has to be translated first; an unknown
        // one gives null without a call to Winsock.
        const int family = platform::native_family(type);
        return family < 0 ? nullptr
                          : ::gethostbyaddr(static_cast<const char*>(addr), len, family);
      },
      result_buf, buf, buflen, result, h_errnop);
}

}  // namespace sockets::thin
