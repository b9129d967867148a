// The fault-injection layer of the tests: a record of the socket calls a test process
// makes, and faults on those calls that the platform does not make on demand. Test
// executables link a library that stands in for these calls (platform_calls.cpp), so every
// call, the library's and the test's own, passes through it on its way to the platform; it
// is written down only while a recorder exists, and a fault acts only while the object
// that arms it exists. One object of each kind at a time; each is made and ended on the
// test's own thread, while the calls it acts on may come from any thread.
//
// For faults on the byte stream itself (a peer that sends in odd pieces, a receive that
// fails after n bytes), a scripted_socket (support.h) is lighter: these are for calls the
// library makes below send and receive, or for calls made on raw handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

// Windows has no such layer: the socket calls live in Winsock's DLL, which a library linked
// first cannot stand in for. There every recorder and fault below raises
// no_fault_injection when it is made; a case that arms one skips first
// (SKIP_WITHOUT_FAULT_INJECTION), a row of a table that arms one is passed over.
#ifdef _WIN32
inline constexpr bool has_fault_injection = false;
#else
inline constexpr bool has_fault_injection = true;
#endif
inline constexpr const char* no_fault_injection_reason =
    "the fault-injection layer stands in for the C library's socket calls (Linux only)";
struct no_fault_injection : std::logic_error {
  no_fault_injection() : std::logic_error(no_fault_injection_reason) {}
};
// In a GoogleTest case: skips it, with the reason, where there is no fault injection.
#define SKIP_WITHOUT_FAULT_INJECTION()          \
  if (!::support::has_fault_injection) {        \
    GTEST_SKIP() << ::support::no_fault_injection_reason; \
  }                                             \
  static_cast<void>(0)

struct platform_call {
  std::string name;       // the POSIX name: "close", "send", "setsockopt", ...
  int fd = -1;            // the descriptor it was made on (-1 for socket and poll)
  std::thread::id thread;
  std::string address;    // bind and connect: the IPv4 endpoint as "a.b.c.d:port"
};

// Records from construction to destruction; one recorder at a time.
class platform_calls {
public:
  platform_calls();
  ~platform_calls();
  platform_calls(const platform_calls&) = delete;
  platform_calls& operator=(const platform_calls&) = delete;

  [[nodiscard]] std::vector<platform_call> calls() const;
  // Calls with that name (on any thread, on any descriptor).
  [[nodiscard]] std::size_t count(std::string_view name) const;
  // Calls made on descriptor fd, whatever their name.
  [[nodiscard]] std::size_t count_on(int fd) const;
  // Every call since construction or the last clear, by every thread.
  [[nodiscard]] std::size_t total() const;
  void clear();
};

// ---- Faults --------------------------------------------------------------------------

// Every call named name (one of the calls this layer stands in for: "socket", "bind",
// "listen", "accept4", "connect", "shutdown", "close", "send", "sendto", "recv",
// "recvfrom", "setsockopt", "getsockopt", "getsockname", "getpeername", "poll"; the
// lookups "getaddrinfo", "getnameinfo", "gethostbyname_r", "gethostbyaddr_r") fails with
// error_number while this exists, without reaching the platform; the socket calls are
// recorded all the same. The lookups fail as they do, so that a lookup fails without
// reaching the name service: getaddrinfo and getnameinfo return the number (EAI_NONAME,
// EAI_AGAIN, ...); gethostbyname_r and gethostbyaddr_r find nothing, with the number as
// their resolver code (HOST_NOT_FOUND, TRY_AGAIN, ...). Only on descriptor fd, when fd
// is 0 or more.
class failing_call {
public:
  failing_call(std::string_view name, int error_number, int fd = -1);
  ~failing_call();
  failing_call(const failing_call&) = delete;
  failing_call& operator=(const failing_call&) = delete;
};

// One call of send or recv as a transfer_fault saw it.
struct transfer_call {
  const void* buf;
  std::size_t len;
  int flags;
};

// While this exists, every send (or recv) is written down, passes on at most limit bytes
// (0: no limit), and the call numbered fail_at (from 0) fails with fail_errno without
// reaching the platform.
class transfer_fault {
public:
  enum class on { send, recv };
  transfer_fault(on call, std::size_t limit, int fail_at = -1, int fail_errno = 0);
  ~transfer_fault();
  transfer_fault(const transfer_fault&) = delete;
  transfer_fault& operator=(const transfer_fault&) = delete;
  [[nodiscard]] std::vector<transfer_call> calls() const;

private:
  on call_;
};

// The next connect made while this exists is preceded by a stranger's: a new IPv4 stream
// socket connects to the same address first, once. The destructor closes the stranger.
class stranger_connects_first {
public:
  stranger_connects_first();
  ~stranger_connects_first();
  stranger_connects_first(const stranger_connects_first&) = delete;
  stranger_connects_first& operator=(const stranger_connects_first&) = delete;
  // The stranger's socket (-1 before the connect it preceded) and its connect's result.
  [[nodiscard]] int fd() const;
  [[nodiscard]] int result() const;
};

// While this exists, poll never waits (its timeout is taken as 0), so that a wait that
// should not have happened fails a test instead of blocking it.
class polls_do_not_wait {
public:
  polls_do_not_wait();
  ~polls_do_not_wait();
  polls_do_not_wait(const polls_do_not_wait&) = delete;
  polls_do_not_wait& operator=(const polls_do_not_wait&) = delete;
};

// While this exists, every poll looks at its handles only after delay, as on a busy
// machine whose thread the scheduler runs late: what the other end does meanwhile (a peer
// that accepts and resets at once) has happened when the poll reports.
class polls_start_late {
public:
  explicit polls_start_late(std::chrono::milliseconds delay);
  ~polls_start_late();
  polls_start_late(const polls_start_late&) = delete;
  polls_start_late& operator=(const polls_start_late&) = delete;
};

// While this exists, every bind that succeeds runs step(context) just before it returns, on
// the thread of the bind, as another process could act between the bind and what follows
// it (put a link at the socket file's path, say).
class after_bind {
public:
  after_bind(void (*step)(void* context), void* context);
  ~after_bind();
  after_bind(const after_bind&) = delete;
  after_bind& operator=(const after_bind&) = delete;
};

// The platform's lookups by name (gethostbyname_r), counted around the real call at all
// times, so that a test sees directly whether two of them ever overlap. A watch counts
// from its construction.
class lookup_watch {
public:
  lookup_watch();
  [[nodiscard]] int made() const;       // lookups started since construction
  [[nodiscard]] int most_at_once() const;  // most lookups in progress at one time since then
};

}  // namespace support
