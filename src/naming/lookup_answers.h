// The parts of a family-neutral lookup that do not wait: what a host text needs no lookup
// for, the hints of its request, and the addresses its answer holds (or the failure it
// tells). naming::resolve is made of them; so is the core's lookup in the background.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/thin.h"

namespace sockets::detail {

// The addresses of host with no lookup: an address text of either family, as it is;
// nothing when host is a name to look up.
// @throws naming_error "Host not found: <host>" for the empty text and for a text with a
//   colon that is not an IPv6 address (no name has one).
[[nodiscard]] std::optional<std::vector<naming::ip_address>> addresses_without_lookup(
    std::string_view host);

// The hints of host's lookup for family (0: both; constants::af_inet or af_inet6).
[[nodiscard]] thin::addrinfo lookup_hints(std::string_view host, int family) noexcept;

// The addresses of a lookup's answer, each once, in its order: status as getaddrinfo
// returned it and list (released here whatever happens).
// @throws naming_error as naming::resolve raises it for status, or "No address: <host>"
//   for a list without an address.
[[nodiscard]] std::vector<naming::ip_address> answer_addresses(int status, thin::addrinfo* list,
                                                               std::string_view host);

}  // namespace sockets::detail
