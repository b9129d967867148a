// The platform layer: the platform's records in their Linux memory layouts, the platform
// calls the library makes, the walkers over null-terminated pointer arrays, and the calls
// the library supplies itself (poll, vector transfers, socket pairs).
//
// Every system call of the library goes through this unit, and each call here runs the
// platform start-up first (windows_link::start_up, once per process). A call that fails returns
// `failure` (-1) and leaves the cause for `errno_()`, which must be read before anything
// else runs. Blocking calls interrupted by a signal (EINTR) are resumed here, so callers
// never see EINTR; an interrupted connect is not called again but awaited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sockets/errors.h"
#include "sockets/export.h"

namespace sockets::thin {

inline constexpr int success = 0;
inline constexpr int failure = -1;

// The calling thread's last platform error number. (The C macro `errno` rules out that
// name.)
[[nodiscard]] SOCKETS_API int errno_() noexcept;

// ---- Records -------------------------------------------------------------------------

// An IPv4 address, its four bytes in network order (127.0.0.1 is 7F 00 00 01).
struct in_addr {
  std::uint8_t s_b1 = 0;
  std::uint8_t s_b2 = 0;
  std::uint8_t s_b3 = 0;
  std::uint8_t s_b4 = 0;
  friend bool operator==(const in_addr&, const in_addr&) = default;
};

inline constexpr in_addr inaddr_any{};

struct sockaddr {
  std::uint16_t sa_family = 0;
  std::uint8_t sa_data[14] = {};
};

struct sockaddr_in {
  std::uint16_t sin_family = 0;
  std::uint16_t sin_port = 0;  // network byte order
  in_addr sin_addr{};
  std::uint8_t sin_zero[8] = {};
};

struct ip_mreq {
  in_addr imr_multiaddr{};
  in_addr imr_interface = inaddr_any;
};

using in_addr_access = in_addr*;
using sockaddr_access = sockaddr*;
using sockaddr_in_access = sockaddr_in*;

// Linux's hostent layout (int type and length, 8-byte pointers).
struct hostent {
  char* h_name = nullptr;
  char** h_aliases = nullptr;
  int h_addrtype = 0;
  int h_length = 0;
  in_addr_access* h_addr_list = nullptr;
};

using hostent_access = hostent*;

struct iovec {
  void* iov_base = nullptr;
  std::size_t iov_len = 0;
};

// Linux's msghdr; the control-data fields keep their traditional names msg_accrights
// and msg_accrightslen. Declared for callers; nothing in the library uses it.
struct msghdr {
  void* msg_name = nullptr;
  unsigned msg_namelen = 0;
  iovec* msg_iov = nullptr;
  std::size_t msg_iovlen = 0;
  void* msg_accrights = nullptr;
  std::size_t msg_accrightslen = 0;
  int msg_flags = 0;
};

struct pollfd {
  int fd = 0;
  std::int16_t events = 0;
  std::int16_t revents = 0;
};

// A descriptor set of at most 64 handles, used by c_poll.
struct fd_set_type {
  static constexpr int capacity = 64;
  int fd_count = 0;
  int fd_array[capacity] = {};
};

struct timeval {
  long tv_sec = 0;
  long tv_usec = 0;
};

using two_int = int[2];

// ---- Walkers over terminated pointer arrays ------------------------------------------

// Arithmetic on a null pointer.
class SOCKETS_API pointer_error : public error {
public:
  explicit pointer_error(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.THIN.POINTER_ERROR";
  }
};

// Reading through a null pointer.
class SOCKETS_API dereference_error : public error {
public:
  explicit dereference_error(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.THIN.DEREFERENCE_ERROR";
  }
};

// Elements at positions first()..last(); the first position is fixed by the walker.
template <typename Element, std::ptrdiff_t First>
class based_array {
public:
  based_array() = default;
  explicit based_array(std::vector<Element> elements) : elements_(std::move(elements)) {}

  [[nodiscard]] static constexpr std::ptrdiff_t first() noexcept { return First; }
  [[nodiscard]] std::ptrdiff_t last() const noexcept {
    return First + static_cast<std::ptrdiff_t>(elements_.size()) - 1;
  }
  [[nodiscard]] std::size_t length() const noexcept { return elements_.size(); }
  // Position outside first()..last(): constraint_error.
  [[nodiscard]] const Element& operator[](std::ptrdiff_t position) const {
    if (position < First || position > last()) {
      throw constraint_error("index out of range");
    }
    return elements_[static_cast<std::size_t>(position - First)];
  }

private:
  std::vector<Element> elements_;
};

// Operations on arrays in the platform's memory whose end is marked by a terminator.
template <typename Element, std::ptrdiff_t First>
struct terminated_pointers {
  using element = Element;
  using pointer = Element*;
  using array = based_array<Element, First>;

  // Arithmetic; a null pointer raises pointer_error.
  [[nodiscard]] static pointer add(pointer left, std::ptrdiff_t right) {
    check_arithmetic(left);
    return left + right;
  }
  [[nodiscard]] static pointer subtract(pointer left, std::ptrdiff_t right) {
    check_arithmetic(left);
    return left - right;
  }
  [[nodiscard]] static std::ptrdiff_t difference(pointer left, pointer right) {
    check_arithmetic(left);
    check_arithmetic(right);
    return left - right;
  }
  static void increment(pointer& ref) { ref = add(ref, 1); }
  static void decrement(pointer& ref) { ref = subtract(ref, 1); }

  // The elements from ref up to and including the first terminator; null ref raises
  // dereference_error.
  [[nodiscard]] static array value(const Element* ref, Element terminator) {
    return value(ref, virtual_length(ref, terminator) + 1);
  }
  // length elements from ref.
  [[nodiscard]] static array value(const Element* ref, std::ptrdiff_t length) {
    check_dereference(ref);
    return array(std::vector<Element>(ref, ref + (length > 0 ? length : 0)));
  }
  // Number of elements before the first terminator.
  [[nodiscard]] static std::ptrdiff_t virtual_length(const Element* ref, Element terminator) {
    check_dereference(ref);
    std::ptrdiff_t length = 0;
    while (!(ref[length] == terminator)) {
      ++length;
    }
    return length;
  }
  // Copies up to limit elements, stopping after the terminator.
  static void copy_terminated_array(const Element* source, Element* target, std::ptrdiff_t limit,
                                    Element terminator) {
    check_dereference(source);
    check_dereference(target);
    for (std::ptrdiff_t i = 0; i < limit; ++i) {
      target[i] = source[i];
      if (source[i] == terminator) {
        break;
      }
    }
  }
  static void copy_array(const Element* source, Element* target, std::ptrdiff_t length) {
    check_dereference(source);
    check_dereference(target);
    for (std::ptrdiff_t i = 0; i < length; ++i) {
      target[i] = source[i];
    }
  }

private:
  static void check_arithmetic(const Element* p) {
    if (p == nullptr) {
      throw pointer_error();
    }
  }
  static void check_dereference(const Element* p) {
    if (p == nullptr) {
      throw dereference_error();
    }
  }
};

using chars_ptr_pointers = terminated_pointers<char*, 0>;
using in_addr_access_pointers = terminated_pointers<in_addr_access, 1>;
using chars_ptr_array = chars_ptr_pointers::array;
using in_addr_access_array = in_addr_access_pointers::array;

// ---- Platform calls ------------------------------------------------------------------
// Thin wrappers over the POSIX calls; -1 means failure and errno_() tells why.

// New sockets are close-on-exec.
SOCKETS_API int socket(int domain, int type, int protocol) noexcept;
SOCKETS_API int bind(int fd, const sockaddr_in* name, int namelen) noexcept;
SOCKETS_API int listen(int fd, int backlog) noexcept;
// Accepted sockets are close-on-exec; resumed after EINTR.
SOCKETS_API int accept(int fd, sockaddr_in* addr, int* addrlen) noexcept;
// After EINTR the connection goes on in the background; this waits for it and reports
// its outcome.
SOCKETS_API int connect(int fd, const sockaddr_in* name, int namelen) noexcept;
SOCKETS_API int shutdown(int fd, int how) noexcept;
SOCKETS_API int closesocket(int fd) noexcept;
// Always with MSG_NOSIGNAL: a gone peer gives EPIPE, never SIGPIPE. Resumed after EINTR.
// send, recv and recvfrom refuse a negative len: -1 with EINVAL, before any platform call.
SOCKETS_API int send(int fd, const void* buf, int len, int flags) noexcept;
// Resumed after EINTR.
SOCKETS_API int recv(int fd, void* buf, int len, int flags) noexcept;
SOCKETS_API int recvfrom(int fd, void* buf, int len, int flags, sockaddr_in* from,
                         int* fromlen) noexcept;
SOCKETS_API int setsockopt(int fd, int level, int optname, const void* optval, int optlen) noexcept;
SOCKETS_API int getsockopt(int fd, int level, int optname, void* optval, int* optlen) noexcept;
SOCKETS_API int getsockname(int fd, sockaddr_in* name, int* namelen) noexcept;
SOCKETS_API int getpeername(int fd, sockaddr_in* name, int* namelen) noexcept;
SOCKETS_API int gethostname(char* name, int namelen) noexcept;
// The address in network order; INADDR_NONE (all bits set) for rejected text.
SOCKETS_API std::uint32_t inet_addr(const char* cp) noexcept;

// Reentrant lookups: 0 with *result set, or an error number (ERANGE: buffer too small);
// the lookup condition is left in *h_errnop.
SOCKETS_API int gethostbyname_r(const char* name, hostent* result_buf, char* buf,
                                std::size_t buflen, hostent** result, int* h_errnop) noexcept;
SOCKETS_API int gethostbyaddr_r(const void* addr, int len, int type, hostent* result_buf,
                                char* buf, std::size_t buflen, hostent** result,
                                int* h_errnop) noexcept;

// ---- Calls the library supplies ------------------------------------------------------

SOCKETS_API void fd_zero(fd_set_type& set) noexcept;
// Adds fd unless the set already holds 64 handles (then nothing happens).
SOCKETS_API void fd_set(int fd, fd_set_type& set) noexcept;

// Waits for readiness. Each entry is watched in one set only, chosen by its first bit of
// pollin, pollout, pollpri (in that order); at most 64 entries per set are watched, and an
// entry with none of those bits is not watched at all, whatever its handle. timeout in
// milliseconds, negative for no limit. Returns the number of entries reported ready, 0 on
// time-out, -1 on failure: fds null, or a watched handle that is not open (EBADF; a
// negative one is found before any wait, so the call never blocks on it). On 0 and -1
// every revents is left as it was.
SOCKETS_API int c_poll(pollfd* fds, std::uint32_t nfds, int timeout) noexcept;

// One receive or send; the platform's result. A negative nbyte: -1 with EINVAL, nothing
// moved.
SOCKETS_API int c_read(int fildes, void* buf, int nbyte) noexcept;
SOCKETS_API int c_write(int fildes, const void* buf, int nbyte) noexcept;

// Vector by vector, each finished before the next. Return the bytes moved; -1 only when
// a failure came before any byte moved, and at once, with no platform call, for a null
// iov or a negative iovcnt (EINVAL). c_readv returns as soon as the peer closes, with the
// count received so far (0 when it closed before any byte).
SOCKETS_API int c_readv(int fildes, const iovec* iov, int iovcnt) noexcept;
SOCKETS_API int c_writev(int fildes, const iovec* iov, int iovcnt) noexcept;

// A connected pair of TCP sockets over a listener on 127.0.0.1 (never on every address,
// so no other host can reach it); filedes[0] is the accepted end, filedes[1] the
// connecting end. af_inet and sock_stream only. A stranger on this host that connects
// first is refused and the call fails with ECONNABORTED. On failure every socket made on
// the way is closed.
SOCKETS_API int c_socketpair(int domain, int typ, int protocol, two_int* filedes) noexcept;

}  // namespace sockets::thin
