// Family-neutral lookups in the background, waited for in the loop.
#include "core/lookups.h"

#include <chrono>
#include <string>
#include <utility>

#include "sockets/constants.h"
#include "sockets/utils.h"
#include "naming/lookup_answers.h"
#include "platform/waits.h"

namespace sockets::detail {

background_lookup::background_lookup(std::string_view host, int family)
    : request_(nullptr), host_(host) {
  const thin::addrinfo hints = lookup_hints(host, family);
  // Passes host_ rather than host: a string_view need not end in a null character. If no request
  // starts, the throw leaves the constructor, so the destructor does not run on the null request.
  request_ = thin::lookup_start(host_.c_str(), &hints);
  if (request_ == nullptr) {
    utils::raise_with_error_number("Lookup failed", thin::errno_());
  }
}

bool background_lookup::answered() noexcept {
  // Asked only while pending, so the list is taken from the request once and a later call repeats
  // the stored answer.
  if (status_ == thin::lookup_pending) {
    status_ = thin::lookup_answer(request_, &list_);
  }
  return status_ != thin::lookup_pending;
}

std::vector<naming::ip_address> background_lookup::addresses() {
  // list_ is emptied as it is handed over, so a second call cannot pass on the same list again.
  return answer_addresses(status_, std::exchange(list_, nullptr), host_);
}

std::optional<std::vector<naming::ip_address>> bounded_resolve(const socket_fd& socket,
                                                               std::string_view operation,
                                                               std::string_view host,
                                                               wait_clock::time_point end) {
  // Comes before both time checks: a host that needs no lookup is answered even after the
  // deadline.
  if (auto known = addresses_without_lookup(host)) {
    return known;
  }
  check_deadline(socket, operation);  // no lookup after the deadline
  if (end != wait_clock::time_point::max() && wait_clock::now() >= end) {
    return std::nullopt;
  }
  const std::string node(host);
  if (thin::lookup_is_local(node.c_str(), 0)) {
    return naming::resolve(host);  // the hosts file answers, with no wait
  }
  background_lookup lookup(host, 0);
  while (!lookup.answered()) {
    wait_bounds bounds{.operation = operation};
    if (end != wait_clock::time_point::max()) {
      bounds.since = wait_clock::now();
      if (bounds.since >= end) {
        return std::nullopt;
      }
      // Rounded up, because wait_for reads a limit of 0 as none: 300 ns left become 1 microsecond,
      // not an endless wait.
      bounds.limit = std::chrono::ceil<std::chrono::microseconds>(end - bounds.since);
    }
    // Without a limit_name, a passed end comes back as limit_passed instead of a throw; the
    // deadline still throws. Ready only leads back to answered(), which decides.
    switch (wait_for(socket, wait_policy::library, static_cast<std::int16_t>(constants::pollin),
                     bounds, lookup.handle())) {
      case waited::ready:
        break;
      case waited::limit_passed:
        return std::nullopt;
      case waited::failed:
        utils::raise_with_error_number("Lookup wait failed", thin::errno_());
    }
  }
  return lookup.addresses();
}

}  // namespace sockets::detail

namespace sockets::naming {

std::vector<ip_address> resolve(std::string_view host, std::chrono::steady_clock::time_point when) {
  std::optional<std::vector<ip_address>> found;
  if (std::chrono::steady_clock::now() < when) {
    // An empty socket_fd has no state and so no deadline, which leaves when as the sole bound.
    // Once it has passed, even a literal address gets the timeout.
    found = detail::bounded_resolve(socket_fd{}, "Lookup", host, when);
  }
  if (!found) {
    throw timeout_error("Lookup stopped at the deadline: " + std::string(host));
  }
  return std::move(*found);
}

}  // namespace sockets::naming
