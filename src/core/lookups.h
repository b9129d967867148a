// Family-neutral lookups made in the background (thin::lookup_start), so that the library's
// limits bound them: a lookup waited for in the loop, beside a handle's deadline and its
// wake, or beside the connects of a race; one that is given up on is left to finish in the
// background, and nothing of it is left once it has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/thin.h"
#include "core/loop.h"

namespace sockets::detail {

// One lookup under way, its request ended (lookup_end) with this value.
class background_lookup {
public:
  // Starts the lookup of host (a name: addresses_without_lookup found no address in it)
  // for family (0: both; constants::af_inet or af_inet6).
  // @throws socket_error "Lookup failed" with the error number when none can start.
  background_lookup(std::string_view host, int family);
  background_lookup(const background_lookup&) = delete;
  background_lookup& operator=(const background_lookup&) = delete;
  ~background_lookup() { thin::lookup_end(request_); }

  // The request's wake handle, readable once the answer is in.
  [[nodiscard]] int handle() const noexcept { return thin::lookup_handle(request_); }
  // Whether the answer is in (no wait).
  [[nodiscard]] bool answered() noexcept;
  // What the lookup returned once answered (0, or a lookup failure code).
  [[nodiscard]] int status() const noexcept { return status_; }
  // The addresses of the answer (answered() holds), each once, in the platform's order.
  // @throws naming_error as naming::resolve raises it.
  [[nodiscard]] std::vector<naming::ip_address> addresses();

private:
  thin::lookup* request_;
  std::string host_;
  int status_ = thin::lookup_pending;
  thin::addrinfo* list_ = nullptr;  // taken from the request, released by addresses()
};

// naming::resolve(host) with its lookup in the background, waited for in the loop until
// end and socket's deadline (socket: one without the library's state for none), the
// thread's wake registered with the handle so that a change of the deadline from another
// thread is seen at once. Nothing once end came first.
// @throws timeout_error "<operation> stopped at the deadline" for socket's deadline.
// @throws naming_error as naming::resolve raises it; socket_error for a lookup that
//   cannot start or a failed wait ("Lookup wait failed").
[[nodiscard]] std::optional<std::vector<naming::ip_address>> bounded_resolve(
    const socket_fd& socket, std::string_view operation, std::string_view host,
    wait_clock::time_point end);

}  // namespace sockets::detail
