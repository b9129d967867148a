/// The platform layer: the platform's records in their Linux memory layouts, the platform
/// calls the library makes, the walkers over null-terminated pointer arrays, and the calls
/// the library supplies itself (poll, vector transfers, socket pairs).
///
/// Every system call of the library goes through the platform layer that this unit is
/// the interface of: send, recv, sendto and recvfrom here are the very transfer calls the
/// library makes (its socket core calls their bodies inline), and every connect of the
/// library is started and its outcome read the way connect_start and connect_finish do it.
/// Each platform call here runs the platform start-up first (windows_link::start_up, once
/// per process). A call that fails returns
/// `failure` (-1) and leaves the cause for `errno_()`, which must be read before anything
/// else runs. Blocking calls interrupted by a signal (EINTR) are resumed here, so callers
/// never see EINTR; an interrupted connect is not called again but awaited. A call on a
/// handle refuses a negative one with EBADF and no platform call: the library passes one
/// for a handle it has closed, whose number may belong to another socket by now.
/// @file
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/thin_pointers.h"

/// The platform layer: the platform's records and calls, and the calls the library
/// supplies itself.
namespace sockets::thin {

inline constexpr int success = 0;   ///< The result of a call that succeeded without a count.
inline constexpr int failure = -1;  ///< The result of a call that failed; errno_() tells why.

/// The calling thread's last platform error number. (The C macro `errno` rules out that
/// name.)
[[nodiscard]] SOCKETS_API int errno_() noexcept;

// ---- Records -------------------------------------------------------------------------

/// An IPv4 address, its four bytes in network order (127.0.0.1 is 7F 00 00 01).
struct in_addr {
  std::uint8_t s_b1 = 0;  ///< First byte on the wire (127 of 127.0.0.1).
  std::uint8_t s_b2 = 0;  ///< Second byte.
  std::uint8_t s_b3 = 0;  ///< Third byte.
  std::uint8_t s_b4 = 0;  ///< Fourth byte (1 of 127.0.0.1).
  /// All four bytes equal.
  friend bool operator==(const in_addr&, const in_addr&) = default;
};

/// 0.0.0.0: every local address (INADDR_ANY).
inline constexpr in_addr inaddr_any{};

/// Linux's generic socket address record.
struct sockaddr {
  std::uint16_t sa_family = 0;    ///< The address family (constants::af_inet).
  std::uint8_t sa_data[14] = {};  ///< The family's address bytes.
};

/// Linux's IPv4 socket address record.
struct sockaddr_in {
  std::uint16_t sin_family = 0;   ///< The address family (constants::af_inet).
  std::uint16_t sin_port = 0;     ///< The port, in network byte order.
  in_addr sin_addr{};             ///< The address.
  std::uint8_t sin_zero[8] = {};  ///< Padding to the size of sockaddr; zero.
};

/// Linux's multicast membership record (IP_ADD_MEMBERSHIP, IP_DROP_MEMBERSHIP).
struct ip_mreq {
  in_addr imr_multiaddr{};             ///< The multicast group.
  in_addr imr_interface = inaddr_any;  ///< The local interface; any unless set.
};

/// An IPv6 address, its sixteen bytes in network order (`::1` is fifteen zeros, then 01).
struct in6_addr {
  std::uint8_t s6_bytes[16] = {};  ///< The bytes, the first on the wire first.
  /// All sixteen bytes equal.
  friend bool operator==(const in6_addr&, const in6_addr&) = default;
};

/// Linux's IPv6 multicast membership record (IPV6_JOIN_GROUP, IPV6_LEAVE_GROUP).
struct ipv6_mreq {
  in6_addr ipv6mr_multiaddr{};       ///< The multicast group.
  std::uint32_t ipv6mr_interface = 0;  ///< The interface's index; 0: the platform's choice.
};

/// Linux's linger record (SO_LINGER).
struct linger {
  int l_onoff = 0;   ///< Not 0: a close waits (or resets, with l_linger 0).
  int l_linger = 0;  ///< The time a close waits for unsent data, in seconds.
};

/// Linux's IPv6 socket address record.
struct sockaddr_in6 {
  std::uint16_t sin6_family = 0;    ///< The address family (constants::af_inet6).
  std::uint16_t sin6_port = 0;      ///< The port, in network byte order.
  std::uint32_t sin6_flowinfo = 0;  ///< The flow label; zero.
  in6_addr sin6_addr{};             ///< The address.
  std::uint32_t sin6_scope_id = 0;  ///< The interface of a link-local address; zero.
};

/// Room for the socket address record of any family (Linux's sockaddr_storage): what the
/// endpoint queries of a socket of either family ask the platform to fill.
struct alignas(8) sockaddr_storage {
  std::uint16_t ss_family = 0;      ///< The address family; the rest depends on it.
  std::uint8_t ss_data[126] = {};   ///< The family's record after its family field.
};

/// Linux's Unix-domain socket address record: a path (null-terminated when shorter than
/// sun_path), an abstract name (a leading NUL and an exact length), or nothing at all (the
/// unnamed address: the family field alone).
struct sockaddr_un {
  std::uint16_t sun_family = 0;  ///< The address family (constants::af_unix).
  char sun_path[108] = {};       ///< The path or, after a NUL, the abstract name.
};

/// Linux's peer credentials record (SO_PEERCRED).
struct ucred {
  std::int32_t pid = 0;   ///< The process.
  std::uint32_t uid = 0;  ///< The user.
  std::uint32_t gid = 0;  ///< The group.
};

/// What file_status tells of a file.
struct file_identity {
  std::uint64_t device = 0;  ///< The device that holds it.
  std::uint64_t inode = 0;   ///< Its number there.
  bool is_socket = false;    ///< Whether it is a socket file.
};

/// Linux's addrinfo layout: one answer of getaddrinfo, and the hints it takes.
struct addrinfo {
  int ai_flags = 0;                ///< The hints' flags (AI_...).
  int ai_family = 0;               ///< The address family, 0 for any.
  int ai_socktype = 0;             ///< The socket type, 0 for any.
  int ai_protocol = 0;             ///< The protocol, 0 for any.
  std::uint32_t ai_addrlen = 0;    ///< The size of *ai_addr in bytes.
  sockaddr* ai_addr = nullptr;     ///< The socket address record (sockaddr_in or _in6).
  char* ai_canonname = nullptr;    ///< The official name (AI_CANONNAME only), else null.
  addrinfo* ai_next = nullptr;     ///< The next answer, or null after the last.
};

using in_addr_access = in_addr*;          ///< A pointer to an address record.
using sockaddr_access = sockaddr*;        ///< A pointer to a socket address record.
using sockaddr_in_access = sockaddr_in*;  ///< A pointer to an IPv4 socket address record.

/// Linux's hostent layout (int type and length, 8-byte pointers).
struct hostent {
  char* h_name = nullptr;      ///< The official name, a null-terminated text.
  char** h_aliases = nullptr;  ///< The aliases: texts, then a null pointer.
  int h_addrtype = 0;          ///< The address family (constants::af_inet).
  int h_length = 0;            ///< The size of each address in bytes (4).
  in_addr_access* h_addr_list = nullptr;  ///< The addresses: pointers, then a null pointer.
};

using hostent_access = hostent*;  ///< A pointer to a host record.

/// Linux's record of one area of a vector transfer.
struct iovec {
  void* iov_base = nullptr;  ///< The start of the area.
  std::size_t iov_len = 0;   ///< Its size in bytes.
};

/// Linux's msghdr; the control-data fields keep their traditional names msg_accrights
/// and msg_accrightslen. Declared for callers; nothing in the library uses it.
struct msghdr {
  void* msg_name = nullptr;          ///< The peer's socket address record, or null.
  unsigned msg_namelen = 0;          ///< Its size in bytes.
  iovec* msg_iov = nullptr;          ///< The data areas.
  std::size_t msg_iovlen = 0;        ///< Their number.
  void* msg_accrights = nullptr;     ///< The control data (Linux's msg_control).
  std::size_t msg_accrightslen = 0;  ///< Its size in bytes (Linux's msg_controllen).
  int msg_flags = 0;                 ///< The flags of a received message.
};

/// One entry of c_poll: a handle, the bits asked for and the bits reported.
struct pollfd {
  int fd = 0;                ///< The handle to watch.
  std::int16_t events = 0;   ///< The library's poll bits asked for (constants::pollin, ...).
  std::int16_t revents = 0;  ///< The bits c_poll reports ready.
};

/// A descriptor set of at most 64 handles, used by c_poll.
struct fd_set_type {
  static constexpr int capacity = 64;  ///< The most handles a set holds.
  int fd_count = 0;                    ///< The number of handles held.
  int fd_array[capacity] = {};         ///< The handles, at 0..fd_count - 1.
};

/// Linux's time record: a duration in seconds and microseconds.
struct timeval {
  long tv_sec = 0;   ///< Whole seconds.
  long tv_usec = 0;  ///< Further microseconds, 0..999999.
};

using two_int = int[2];  ///< The two handles c_socketpair makes.

// ---- Walkers over terminated pointer arrays ------------------------------------------
// The walkers themselves are in sockets/thin_pointers.h.

/// The walker over arrays of texts ended by a null pointer (h_aliases), positions from 0.
using chars_ptr_pointers = terminated_pointers<char*, 0>;
/// The walker over arrays of address pointers ended by a null pointer (h_addr_list),
/// positions from 1.
using in_addr_access_pointers = terminated_pointers<in_addr_access, 1>;
using chars_ptr_array = chars_ptr_pointers::array;  ///< A copy of an array of texts.
/// A copy of an array of address pointers.
using in_addr_access_array = in_addr_access_pointers::array;

// ---- Platform calls ------------------------------------------------------------------
// Thin wrappers over the POSIX calls; -1 means failure and errno_() tells why.

/// POSIX socket: a new handle, or -1. New sockets are close-on-exec.
SOCKETS_API int socket(int domain, int type, int protocol) noexcept;
/// POSIX bind of fd to the namelen bytes of *name.
SOCKETS_API int bind(int fd, const sockaddr_in* name, int namelen) noexcept;
/// POSIX listen with a queue of backlog connections.
SOCKETS_API int listen(int fd, int backlog) noexcept;
/// POSIX accept: blocks for the next connection, returns its handle and, when addr is not
/// null, stores the peer's endpoint (*addrlen in: room, out: size). Accepted sockets are
/// close-on-exec; resumed after EINTR.
SOCKETS_API int accept(int fd, sockaddr_in* addr, int* addrlen) noexcept;
/// POSIX connect; blocks until the connection is made or fails. After EINTR the
/// connection goes on in the background; this waits for it and reports its outcome (as
/// connect_finish reads it). After a failure the socket can be connected again.
SOCKETS_API int connect(int fd, const sockaddr_in* name, int namelen) noexcept;
/// connect within a limit: the connection is started without blocking and awaited for at
/// most limit (resumed after EINTR for the time left); the handle is blocking again on
/// return, whatever the outcome. When the limit passes first: -1 with ETIMEDOUT, and the
/// attempt goes on in the background (a later connect on the handle fails with EALREADY).
/// A failure of the connection is reported with its own error number (ECONNREFUSED, ...).
SOCKETS_API int connect_within(int fd, const sockaddr_in* name, int namelen,
                               const timeval& limit) noexcept;
/// POSIX shutdown of the directions how (constants::shut_rd, shut_wr, shut_rdwr); closes
/// nothing.
SOCKETS_API int shutdown(int fd, int how) noexcept;
/// POSIX close. Not repeated after EINTR: Linux has released the handle by then.
SOCKETS_API int closesocket(int fd) noexcept;
/// POSIX send: blocks until the platform takes some bytes and returns how many (possibly
/// fewer than len). Always with MSG_NOSIGNAL: a gone peer gives EPIPE, never SIGPIPE.
/// Resumed after EINTR. send, recv and recvfrom refuse a negative len: -1 with EINVAL,
/// before any platform call.
SOCKETS_API int send(int fd, const void* buf, int len, int flags) noexcept;
/// POSIX recv: blocks until bytes come and returns how many, 0 when a stream's peer has
/// closed (or for an empty datagram or area). Resumed after EINTR.
SOCKETS_API int recv(int fd, void* buf, int len, int flags) noexcept;
/// POSIX recvfrom: as recv, and the sender's endpoint into *from when from is not null
/// (*fromlen in: room, out: size). Resumed after EINTR.
SOCKETS_API int recvfrom(int fd, void* buf, int len, int flags, sockaddr_in* from,
                         int* fromlen) noexcept;
/// POSIX sendto: one datagram of len bytes to the endpoint *to (tolen bytes), taken whole
/// or not at all by a datagram socket. As send: always with MSG_NOSIGNAL, resumed after
/// EINTR, a negative len refused with EINVAL before any platform call.
SOCKETS_API int sendto(int fd, const void* buf, int len, int flags, const sockaddr_in* to,
                       int tolen) noexcept;
/// POSIX setsockopt: the optlen bytes of *optval.
SOCKETS_API int setsockopt(int fd, int level, int optname, const void* optval, int optlen) noexcept;
/// POSIX getsockopt into optval (*optlen in: room, out: size).
SOCKETS_API int getsockopt(int fd, int level, int optname, void* optval, int* optlen) noexcept;
/// POSIX getsockname: the local endpoint into *name (*namelen in: room, out: size).
SOCKETS_API int getsockname(int fd, sockaddr_in* name, int* namelen) noexcept;
/// POSIX getpeername: the peer's endpoint into *name (*namelen in: room, out: size).
SOCKETS_API int getpeername(int fd, sockaddr_in* name, int* namelen) noexcept;
/// POSIX gethostname: the local host's name into the namelen bytes at name.
SOCKETS_API int gethostname(char* name, int namelen) noexcept;
/// The address in network order; INADDR_NONE (all bits set) for rejected text.
SOCKETS_API std::uint32_t inet_addr(const char* cp) noexcept;
/// POSIX inet_pton: 1 when src is an address of family af (constants::af_inet: the
/// dotted form only; af_inet6: the standard forms) stored at dst (4 or 16 bytes), 0 when
/// it is not, -1 for an unknown family.
SOCKETS_API int inet_pton(int af, const char* src, void* dst) noexcept;
/// POSIX inet_ntop: the standard text of the address at src (4 or 16 bytes of family af)
/// into the size bytes at dst, which it returns; null when size is too small.
SOCKETS_API const char* inet_ntop(int af, const void* src, char* dst, int size) noexcept;

/// @name Calls on socket address records of any family
/// For a record of either family (sockaddr_in, sockaddr_in6, sockaddr_storage) passed as
/// a sockaddr with its size in bytes.
/// @{

/// As bind, for a record of either family.
SOCKETS_API int bind_endpoint(int fd, const sockaddr* name, int namelen) noexcept;
/// As connect (an interrupted connect awaited), for a record of either family.
SOCKETS_API int connect_endpoint(int fd, const sockaddr* name, int namelen) noexcept;
/// As connect_within, for a record of either family.
SOCKETS_API int connect_endpoint_within(int fd, const sockaddr* name, int namelen,
                                        const timeval& limit) noexcept;
/// As sendto, to a record of either family.
SOCKETS_API int sendto_endpoint(int fd, const void* buf, int len, int flags, const sockaddr* to,
                                int tolen) noexcept;
/// As recvfrom, the sender's endpoint into a record of either family (*fromlen in: room,
/// out: size).
SOCKETS_API int recvfrom_endpoint(int fd, void* buf, int len, int flags, sockaddr* from,
                                  int* fromlen) noexcept;
/// As getsockname, into a record of either family (*namelen in: room, out: size).
SOCKETS_API int getsockname_endpoint(int fd, sockaddr* name, int* namelen) noexcept;
/// As getpeername, into a record of either family (*namelen in: room, out: size).
SOCKETS_API int getpeername_endpoint(int fd, sockaddr* name, int* namelen) noexcept;
/// @}

/// @name Connects under way
/// Several connects at once, each on a handle of its own: started without waiting,
/// awaited together, and each finished once it has ended.
/// @{

/// Starts a connect to the record of either family on a non-blocking handle (made with
/// constants::sock_nonblock, or set so with set_nonblocking). 0: connected at once; -1 with
/// EINPROGRESS: under way (await_connects, then connect_finish); -1 with another error
/// number: failed. An interrupted connect goes on as one under way.
SOCKETS_API int connect_start(int fd, const sockaddr* name, int namelen) noexcept;
/// Waits at most timeout milliseconds (negative: no limit) until one or more of the nfds
/// connects under way at fds (one handle an entry; events are set here) have ended, made
/// or failed: the platform's poll for pollout, with no bound on nfds on Linux (Windows'
/// select takes at most 1024 entries: EINVAL beyond). Returns how many entries have
/// revents set (nonzero for an ended connect), 0 once timeout has passed, -1 on failure.
/// Resumed after EINTR for the time left. An entry given with events constants::pollin is
/// a lookup's wake handle (lookup_handle) instead, awaited beside the connects until it is
/// readable (revents pollin).
SOCKETS_API int await_connects(pollfd* fds, std::uint32_t nfds, int timeout) noexcept;
/// The outcome of a connect that await_connects reported ended (its entry's revents): 0
/// when it was made, -1 with the connect's own error number (ECONNREFUSED, ETIMEDOUT, ...)
/// when it failed. Reads the pending error (SO_ERROR) only when revents holds more than
/// pollout: Linux reports a failed connect with POLLERR or POLLHUP beside it. A connect
/// that completed and was then reset by the peer before its outcome was read (ECONNRESET
/// or EPIPE pending) was made: 0 (the reset is read with the pending error, and the
/// connection's first receive finds its end). A failed connect leaves the socket
/// unconnected (a connect to AF_UNSPEC), so that it can be connected again, as after a
/// failed blocking connect. A closed handle (negative): -1 with EBADF, whatever revents.
SOCKETS_API int connect_finish(int fd, std::int16_t revents) noexcept;
/// Makes the handle non-blocking, or blocking again (FIONBIO: one call, the other status
/// flags untouched).
SOCKETS_API int set_nonblocking(int fd, bool on) noexcept;
/// @}

/// @name Family-neutral lookups
/// Reentrant; they need no lock.
/// @{

/// POSIX getaddrinfo: 0 with *res set to a list that freeaddrinfo releases, or a lookup
/// failure code (EAI_..., negative on Linux; EAI_SYSTEM leaves the cause in errno_()).
SOCKETS_API int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** res) noexcept;
/// Releases a list that getaddrinfo made.
SOCKETS_API void freeaddrinfo(addrinfo* res) noexcept;

/// A getaddrinfo made in the background (lookup_start), so that its caller can wait for it
/// beside other handles and give up on it at a time of its own.
struct lookup;
/// lookup_answer's result while the lookup is under way (EAI_INPROGRESS on Linux).
inline constexpr int lookup_pending = -100;
/// Starts getaddrinfo(node, nullptr, hints) in the background: on Linux a request of
/// getaddrinfo_a, which glibc's own threads answer; on Windows (and in a build under
/// ThreadSanitizer, which cannot follow glibc's threads) a thread of the lookup's own. node
/// and hints are copied. A name that the platform answers from its hosts file without
/// asking a name server (Linux: nsswitch.conf's hosts line names files first, and
/// /etc/hosts holds the name with an address of the family asked for) is looked up at once
/// instead, by the blocking getaddrinfo: the request comes back answered, with no wake
/// handle. Returns the request, which lookup_end ends, or nullptr with errno_() (ENOMEM,
/// EAGAIN) when none can start.
[[nodiscard]] SOCKETS_API lookup* lookup_start(const char* node, const addrinfo* hints) noexcept;
/// Whether lookup_start(node, hints for family) answers at once, from the platform's
/// hosts file (family: 0 for both, constants::af_inet or af_inet6); never on Windows.
[[nodiscard]] SOCKETS_API bool lookup_is_local(const char* node, int family) noexcept;
/// The request's wake handle (sockets/deadlines.h's kind of handle), which turns readable
/// (POLLIN) once the answer is in and stays so: a wait for the lookup is a wait for it;
/// -1 for a request answered at its start, which needs no wait
/// (lookup_answer may say lookup_pending for a moment after it turns readable, while the
/// background finishes: ask again).
[[nodiscard]] SOCKETS_API int lookup_handle(const lookup* request) noexcept;
/// The request's answer once it is in: what getaddrinfo returned, with *res set to the list
/// (the caller's from then on, for freeaddrinfo) when 0; lookup_pending while it is under
/// way. A second call after 0 sets *res to nullptr.
[[nodiscard]] SOCKETS_API int lookup_answer(lookup* request, addrinfo** res) noexcept;
/// Ends the request, answered or not: one under way is left to finish in the background
/// (never cancelled: glibc's gai_cancel keeps the memory of the requests it takes off its
/// queue); its list (unless taken), its wake handle and its memory are released once it has
/// finished, and nothing of it is left then (glibc's idle threads end on their own a second
/// later). The caller never waits for it.
SOCKETS_API void lookup_end(lookup* request) noexcept;
/// POSIX getnameinfo of the addrlen bytes at addr: 0 with the host's name in the hostlen
/// bytes at host (and the service's in serv, when not null), or a lookup failure code.
SOCKETS_API int getnameinfo(const sockaddr* addr, int addrlen, char* host, int hostlen,
                            char* serv, int servlen, int flags) noexcept;
/// @}

/// @name Reentrant lookups
/// @{

/// Reentrant lookups: 0 with *result set, or an error number (ERANGE: buffer too small);
/// the lookup condition is left in *h_errnop.
SOCKETS_API int gethostbyname_r(const char* name, hostent* result_buf, char* buf,
                                std::size_t buflen, hostent** result, int* h_errnop) noexcept;
SOCKETS_API int gethostbyaddr_r(const void* addr, int len, int type, hostent* result_buf,
                                char* buf, std::size_t buflen, hostent** result,
                                int* h_errnop) noexcept;
/// @}

/// @name Unix-domain calls
/// @{

/// POSIX socketpair: two connected sockets (AF_UNIX only on Linux) into filedes, both
/// close-on-exec. The platform's own pair, unlike c_socketpair.
SOCKETS_API int socketpair(int domain, int type, int protocol, two_int* filedes) noexcept;
/// POSIX sendmsg of len bytes with count descriptors attached (SCM_RIGHTS; none when count
/// is 0), with send_flags (constants::msg_dontwait, say): the number of bytes the platform
/// took, the descriptors going with the first of them. Always with MSG_NOSIGNAL; resumed
/// after EINTR. A negative len, or count outside 0..253 (the platform's SCM_MAX_FD): -1
/// with EINVAL, before any platform call.
SOCKETS_API int send_rights(int fd, const void* buf, int len, const int* fds, int count,
                            int send_flags = 0) noexcept;
/// POSIX recvmsg of at most len bytes and at most room descriptors (room above 253 is taken
/// as 253), received close-on-exec (MSG_CMSG_CLOEXEC); resumed after EINTR. Returns the
/// count of bytes as recv does; the descriptors that came are stored at fds, their number
/// in *count, and the message's flags (msg_flags) in *flags. When the control data was cut
/// (constants::msg_ctrunc in *flags, also set when more arrived than asked for), every
/// descriptor that arrived is closed here, so none can leak, and *count says how many
/// arrived: room or more when more came than room; fewer when the platform could not open
/// the rest in this process (its limit on open descriptors). On failure *count is 0.
SOCKETS_API int receive_rights(int fd, void* buf, int len, int recv_flags, int* fds, int room,
                               int* count, int* flags) noexcept;
/// POSIX lstat of path, reduced to what the library asks: 0 with *identity filled, or -1.
SOCKETS_API int file_status(const char* path, file_identity* identity) noexcept;
/// POSIX unlink of path.
SOCKETS_API int unlink(const char* path) noexcept;
/// POSIX chmod of path to the permission bits mode (0..07777).
SOCKETS_API int chmod(const char* path, std::uint32_t mode) noexcept;
/// @}

// ---- Calls the library supplies ------------------------------------------------------

/// Empties the set.
SOCKETS_API void fd_zero(fd_set_type& set) noexcept;
/// Adds fd unless the set already holds 64 handles (then nothing happens).
SOCKETS_API void fd_set(int fd, fd_set_type& set) noexcept;

/// Waits for readiness. Each entry is watched in one set only, chosen by its first bit of
/// pollin, pollout, pollpri (in that order); at most 64 entries per set are watched, and an
/// entry with none of those bits is not watched at all, whatever its handle. timeout in
/// milliseconds, negative for no limit. Returns the number of entries reported ready, 0 on
/// time-out, -1 on failure: fds null, or a watched handle that is not open (EBADF; a
/// negative one is found before any wait, so the call never blocks on it). On 0 and -1
/// every revents is left as it was.
SOCKETS_API int c_poll(pollfd* fds, std::uint32_t nfds, int timeout) noexcept;

/// One receive; the platform's result. A negative nbyte: -1 with EINVAL, nothing moved.
SOCKETS_API int c_read(int fildes, void* buf, int nbyte) noexcept;
/// One send; the platform's result. A negative nbyte: -1 with EINVAL, nothing moved.
SOCKETS_API int c_write(int fildes, const void* buf, int nbyte) noexcept;

/// @name Vector transfers
/// @{

/// Vector by vector, each finished before the next. Return the bytes moved; -1 only when
/// a failure came before any byte moved, and at once, with no platform call, for a null
/// iov (errno unchanged) or a negative iovcnt (EINVAL). c_readv returns as soon as the peer closes, with the
/// count received so far (0 when it closed before any byte).
SOCKETS_API int c_readv(int fildes, const iovec* iov, int iovcnt) noexcept;
SOCKETS_API int c_writev(int fildes, const iovec* iov, int iovcnt) noexcept;
/// @}

/// A connected pair of TCP sockets over a listener on 127.0.0.1 (never on every address,
/// so no other host can reach it); filedes[0] is the accepted end, filedes[1] the
/// connecting end. af_inet and sock_stream only. A stranger on this host that connects
/// first is refused and the call fails with ECONNABORTED. On failure every socket made on
/// the way is closed.
SOCKETS_API int c_socketpair(int domain, int typ, int protocol, two_int* filedes) noexcept;

}  // namespace sockets::thin
