// The raw socket calls of the test support, and of tests that work below the library, on
// both platforms: POSIX's on Linux, Winsock's on Windows. Handles are ints as the library
// has them (on Windows a SOCKET cut to 32 bits, as the platform layer cuts it), so that a
// raw handle may be adopted by a socket_fd. No platform header is included here: the
// Windows headers' macros would rename fields of the library's records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace support::raw {

// Address families and socket types of the platform (not the library's numbers).
int af_inet() noexcept;
int af_inet6() noexcept;
int sock_stream() noexcept;
int sock_dgram() noexcept;

// A new socket, close-on-exec on Linux; -1 on failure.
int socket(int family, int type) noexcept;
// A TCP socket listening (with that backlog) on 127.0.0.1, or on [::1] IPv6-only, at a
// port of the platform's choice; -1 on failure.
int listen_loopback(bool ipv6, int backlog) noexcept;
// Accepts one connection (close-on-exec on Linux); -1 on failure.
int accept(int listener) noexcept;
// Connects fd to 127.0.0.1:port, or [::1]:port; 0, or -1 on failure (a non-blocking fd
// whose connect is under way fails with a number that would_block accepts).
int connect_loopback(int fd, bool ipv6, int port) noexcept;
// Makes fd non-blocking; 0, or -1 on failure.
int set_nonblocking(int fd) noexcept;
// The local or the peer's port of a socket of either family, or -1.
int local_port(int fd) noexcept;
int peer_port(int fd) noexcept;
#ifdef _WIN32
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif
// Whether this is Windows (a constant, for the tests' code on both platforms).
constexpr bool under_windows() noexcept { return windows; }
// Whether this Windows program runs under Wine (ntdll has wine_get_version), whose sockets
// differ from Windows' in a few answers; false on Linux.
bool under_wine() noexcept;
// Sets SO_LINGER to 0 seconds, so that the close that follows resets the connection.
void linger_zero(int fd) noexcept;
// Closes fd (close, closesocket).
int close(int fd) noexcept;
// Sends or receives at most n bytes; -1 on failure. send never raises SIGPIPE.
long send(int fd, const void* data, std::size_t n) noexcept;
long recv(int fd, void* into, std::size_t n) noexcept;
// Waits at most timeout_ms (-1: no bound) for fd to be readable (or writable); 1 when it
// is, 0 after the timeout, -1 on failure.
int wait_readable(int fd, int timeout_ms) noexcept;
int wait_writable(int fd, int timeout_ms) noexcept;
// Waits at most timeout_ms for the peer's end or reset to reach fd (POLLRDHUP on Linux);
// 1 when it has, 0 after the timeout.
int wait_hangup(int fd, int timeout_ms) noexcept;
// The bytes queued at fd and not yet received (FIONREAD), or -1.
int pending(int fd) noexcept;
// Sets the platform's limits of blocked receives and sends on fd (SO_RCVTIMEO and
// SO_SNDTIMEO) to seconds, 0 for none; 0, or -1 on failure.
int limit_waits(int fd, int seconds) noexcept;
// Shuts down the sending direction of fd, or both.
int shutdown_send(int fd) noexcept;
int shutdown_both(int fd) noexcept;
// Whether fd is an open socket (its SO_TYPE can be read).
bool is_socket(int fd) noexcept;
// The last failed call's error number on the calling thread (errno, WSAGetLastError).
int last_error() noexcept;
// Whether that number says that a call would block, or that a connect is under way.
bool would_block(int error) noexcept;

}  // namespace support::raw
