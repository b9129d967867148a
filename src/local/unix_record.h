// The socket address of the Unix-domain family: a unix_address made into the platform's
// record and read back from it, in this one place.
#pragma once

#include "naming/socket_address.h"
#include "sockets/local.h"

namespace sockets::detail {

// The record of address: the family field alone for the unnamed address, the path with its
// NUL, or a NUL and the abstract name's exact bytes.
[[nodiscard]] socket_address unix_record(const unix_address& address) noexcept;

// The Unix-domain address of an af_unix record, as the platform filled its size() bytes.
[[nodiscard]] unix_address unix_address_of(const socket_address& record);

}  // namespace sockets::detail
