// The lookups made in the background, on both forms: the shared request, and the thread
// form.
#include "platform/lookups.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "sockets/constants.h"
#include "platform/waits.h"

namespace sockets::platform {

thin::lookup* new_lookup(const char* node, const thin::addrinfo* hints) noexcept {
  thin::lookup* request = nullptr;
  try {
    request = new thin::lookup;
    request->node = node != nullptr ? node : "";
  } catch (const std::bad_alloc&) {
    delete request;
    errno = ENOMEM;
    return nullptr;
  }
  if (hints != nullptr) {
    request->hints.ai_flags = hints->ai_flags;
    request->hints.ai_family = hints->ai_family;
    request->hints.ai_socktype = hints->ai_socktype;
    request->hints.ai_protocol = hints->ai_protocol;
  }
  request->wake = make_wake_handle();
  if (request->wake < 0) {
    const int number = errno;
    delete request;
    errno = number;
    return nullptr;
  }
  return request;
}

void lookup_answered(thin::lookup* request, int status, thin::addrinfo* list) noexcept {
  request->status = status;
  request->list = list;
  wake(request->wake);
  lookup_released(request);
}

void lookup_released(thin::lookup* request) noexcept {
  if (request->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (request->list != nullptr) {
    thin::freeaddrinfo(request->list);
  }
  wake_handle_closed(request->wake);
  delete request;
}

#if defined(SOCKETS_LOOKUP_THREADS)

bool run_lookup_thread(thin::lookup* request) noexcept {
  try {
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

int lookup_handle(const lookup* request) noexcept { return request->wake; }

int lookup_answer(lookup* request, addrinfo** res) noexcept {
  *res = nullptr;
  if (request->holders.load(std::memory_order_acquire) != 1) {
    return lookup_pending;
  }
  *res = std::exchange(request->list, nullptr);
  return request->status;
}

}  // namespace sockets::thin
