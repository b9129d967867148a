// The lookups made in the background, on both forms: the shared request, and the thread
// form.
#include "platform/lookups.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <utility>

#include "sockets/constants.h"
#include "platform/waits.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace sockets::platform {

namespace {

// A new request for node under hints, with no wake handle yet; nullptr with ENOMEM.
thin::lookup* bare_lookup(const char* node, const thin::addrinfo* hints) noexcept {
  // Starts as null so that the handler can tell the two failures apart: when new itself throws
  // there is nothing to delete, and when the copy of the name throws the half-made request is
  // freed.
  thin::lookup* request = nullptr;
  try {
    request = new thin::lookup;
    request->node = node != nullptr ? node : "";
  } catch (const std::bad_alloc&) {
    delete request;
    errno = ENOMEM;
    return nullptr;
  }
  // Just these four fields are taken; the lengths and pointers of hints stay zero, as getaddrinfo
  // requires of them. Without hints all four stay zero too.
  if (hints != nullptr) {
    request->hints.ai_flags = hints->ai_flags;
    request->hints.ai_family = hints->ai_family;
    request->hints.ai_socktype = hints->ai_socktype;
    request->hints.ai_protocol = hints->ai_protocol;
  }
  return request;
}

#if !defined(_WIN32)

// What the hosts file and the name service's order say, as last read.
struct local_names {
  std::mutex lock;
  struct ::stat hosts_seen {};
  struct ::stat nsswitch_seen {};
  bool read = false;
  bool files_first = false;
  // Each name and alias (lower case), with the families of its addresses: 1 IPv4, 2 IPv6.
  std::unordered_map<std::string, unsigned> families;
};

// A file replaced by a rename shows another inode, and one edited in place another size or
// modification time.
bool same_file(const struct ::stat& a, const struct ::stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads both files again into names.
void read_local_names(local_names& names) {
  // Both results are reset first: without a hosts line in nsswitch.conf, files_first stays false
  // and answered_locally answers false.
  names.files_first = false;
  names.families.clear();
  std::ifstream nsswitch("/etc/nsswitch.conf");
  for (std::string line; std::getline(nsswitch, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string database;
    std::string first;
    // The first hosts line decides. "hosts: files dns" gives true, "hosts: dns files" false.
    if (words >> database >> first && database == "hosts:") {
      names.files_first = first == "files";
      break;
    }
  }
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address;
    if (!(words >> address)) {
      continue;
    }
    // Only an IPv6 address holds a colon.
    const unsigned family = address.find(':') != std::string::npos ? 2U : 1U;
    for (std::string name; words >> name;) {
      names.families[lower(std::move(name))] |= family;
    }
  }
}

#endif

}  // namespace

bool answered_locally(const char* node, int family) noexcept {
#if defined(_WIN32)
  (void)node;
  (void)family;
  return false;
#else
  if (node == nullptr || *node == '\0') {
    return false;
  }
  static local_names names;
  struct ::stat hosts_now {};
  struct ::stat nsswitch_now {};
  // The stamps are taken before the files are read. A change landing in between leaves older
  // stamps in names, so the next call reads again.
  if (::stat("/etc/hosts", &hosts_now) != 0 || ::stat("/etc/nsswitch.conf", &nsswitch_now) != 0) {
    return false;
  }
  // A mask over the bits of families; a family that is neither of the two accepts either bit.
  const unsigned wanted = family == constants::af_inet    ? 1U
                          : family == constants::af_inet6 ? 2U
                                                          : 3U;
  try {
    const std::lock_guard hold(names.lock);
    if (!names.read || !same_file(names.hosts_seen, hosts_now) ||
        !same_file(names.nsswitch_seen, nsswitch_now)) {
      read_local_names(names);
      // Stored only once the read has finished: if it throws halfway, the next call still sees a
      // difference, or read as false, and starts over.
      names.hosts_seen = hosts_now;
      names.nsswitch_seen = nsswitch_now;
      names.read = true;
    }
    if (!names.files_first) {
      return false;
    }
    const auto found = names.families.find(lower(node));
    return found != names.families.end() && (found->second & wanted) != 0;
  } catch (...) {
    return false;  // no memory to tell: the lookup goes to the background
  }
#endif
}

thin::lookup* answered_lookup(const char* node, const thin::addrinfo* hints) noexcept {
  thin::lookup* const request = bare_lookup(node, hints);
  if (request == nullptr) {
    return nullptr;
  }
  // No other thread knows the request yet, so relaxed order is enough. With one holder,
  // lookup_answer gives the result on its first call.
  request->holders.store(1, std::memory_order_relaxed);
  thin::addrinfo* list = nullptr;
  request->status = thin::getaddrinfo(node, nullptr, &request->hints, &list);
  request->list = request->status == 0 ? list : nullptr;
  return request;
}

thin::lookup* new_lookup(const char* node, const thin::addrinfo* hints) noexcept {
  thin::lookup* const request = bare_lookup(node, hints);
  if (request == nullptr) {
    return nullptr;
  }
  request->wake = make_wake_handle();
  if (request->wake < 0) {
    // Kept across the delete, which may change errno. The delete is direct because the count is
    // still two and one lookup_released would not free the request.
    const int number = errno;
    delete request;
    errno = number;
    return nullptr;
  }
  return request;
}

// The order matters: the answer is written before the release that publishes it, and the wake
// comes before the release because afterwards the caller may free the request and close its
// handle. A caller that asks between the two still gets lookup_pending.
void lookup_answered(thin::lookup* request, int status, thin::addrinfo* list) noexcept {
  request->status = status;
  request->list = list;
  wake(request->wake);
  lookup_released(request);
}

void lookup_released(thin::lookup* request) noexcept {
  // fetch_sub gives the count before the subtraction: 2 means another holder remains, 1 means this
  // was the last. The release half publishes this holder's writes, the acquire half lets the last
  // one see them before it frees.
  if (request->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (request->list != nullptr) {
    thin::freeaddrinfo(request->list);
  }
  if (request->wake >= 0) {
    wake_handle_closed(request->wake);
  }
  delete request;
}

// The request still counts two holders, so it takes two releases to free it here.
void lookup_not_started(thin::lookup* request) noexcept {
  const int number = errno;
  lookup_released(request);
  lookup_released(request);
  errno = number;
}

#if defined(SOCKETS_LOOKUP_THREADS)

bool run_lookup_thread(thin::lookup* request) noexcept {
  try {
    // The thread owns the background's hold, which keeps the request alive even if the caller lets
    // go first.
    std::thread([request] {
      thin::addrinfo* list = nullptr;
      const char* node = request->node.empty() ? nullptr : request->node.c_str();
      const int status = thin::getaddrinfo(node, nullptr, &request->hints, &list);
      lookup_answered(request, status, status == 0 ? list : nullptr);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    errno = constants::eagain;
    return false;
  }
}

#endif

}  // namespace sockets::platform

namespace sockets::thin {

// The same on both forms; lookup_start and lookup_end are each platform's own.

bool lookup_is_local(const char* node, int family) noexcept {
  return platform::answered_locally(node, family);
}

// It is -1 for a request of answered_lookup, whose answer can be taken without a wait.
int lookup_handle(const lookup* request) noexcept { return request->wake; }

// The acquire load pairs with the background's release, so status and list are read only after
// they were written. The list passes to the caller, and lookup_released then finds null and frees
// nothing; a second call gives the same status with a null list.
int lookup_answer(lookup* request, addrinfo** res) noexcept {
  *res = nullptr;
  if (request->holders.load(std::memory_order_acquire) != 1) {
    return lookup_pending;
  }
  *res = std::exchange(request->list, nullptr);
  return request->status;
}

}  // namespace sockets::thin
