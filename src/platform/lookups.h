// The lookups made in the background (thin::lookup_start), on both forms: the request that
// the caller and the background share, its answer told through a wake handle, and the
// thread form (a thread of the lookup's own running the platform's getaddrinfo), which
// Windows takes and which Linux takes under ThreadSanitizer.
#pragma once

#include <atomic>
#include <string>

#include "sockets/thin.h"

#if !defined(_WIN32)
#include <netdb.h>
#endif

// glibc's getaddrinfo_a answers on threads of its own that ThreadSanitizer cannot follow
// (their allocations crash it): a build under it takes the thread form.
#if defined(__SANITIZE_THREAD__)
#define SOCKETS_LOOKUP_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOCKETS_LOOKUP_THREADS 1
#endif
#endif
#if defined(_WIN32) && !defined(SOCKETS_LOOKUP_THREADS)
#define SOCKETS_LOOKUP_THREADS 1
#endif

namespace sockets::thin {

// Held by two: the caller (until lookup_end) and the background (until the answer is in,
// or it cannot start); the last to let go releases it all. The background lets
// go as the last thing it does, and that is the sign that the answer is in: once the
// caller holds it alone, nothing else touches it.
struct lookup {
  std::string node;
  addrinfo hints{};
  int wake = -1;  // readable once the answer is in
  std::atomic<int> holders{2};
  // Written before the background lets go, read once the caller holds it alone.
  int status = lookup_pending;
  addrinfo* list = nullptr;  // until taken by lookup_answer
#if !defined(SOCKETS_LOOKUP_THREADS)
  ::gaicb request{};
#endif
};

}  // namespace sockets::thin

namespace sockets::platform {

// A new request for node under hints (canonical name and flags as given), with its wake
// handle, held by two; nullptr with errno set when there is no memory or no handle for it.
[[nodiscard]] thin::lookup* new_lookup(const char* node, const thin::addrinfo* hints) noexcept;

// Whether the platform answers the lookup of node for family (0: both) from its hosts
// file, with no name server asked: on Linux, when nsswitch.conf's hosts line names files
// first and /etc/hosts holds node (a name or an alias, in any case) with an address of
// that family; never on Windows. The two files are read again only when they change.
[[nodiscard]] bool answered_locally(const char* node, int family) noexcept;

// A request answered at once by the platform's blocking getaddrinfo (a lookup that
// answered_locally said needs no wait): held by the caller alone, with no wake handle;
// nullptr with errno set when there is no memory for it.
[[nodiscard]] thin::lookup* answered_lookup(const char* node, const thin::addrinfo* hints) noexcept;
// The background's end: the answer kept, the wake handle made readable, and its hold let go.
void lookup_answered(thin::lookup* request, int status, thin::addrinfo* list) noexcept;
// One holder lets go; the last one releases the list not taken, the wake handle, the memory.
void lookup_released(thin::lookup* request) noexcept;
// A request whose background never started: both holds let go, errno kept.
void lookup_not_started(thin::lookup* request) noexcept;

#if defined(SOCKETS_LOOKUP_THREADS)
// The thread form: request answered by a detached thread of its own. false (errno EAGAIN)
// when no thread can start; request is then still the caller's alone to release.
[[nodiscard]] bool run_lookup_thread(thin::lookup* request) noexcept;
#endif

}  // namespace sockets::platform
