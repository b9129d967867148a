// The one endpoint query under every endpoint query of a descriptor, of every family.
#pragma once

#include "naming/socket_address.h"
#include "sockets/sockets.h"
#include "sockets/thin.h"

namespace sockets::detail {

// The record of the peer's or the local end of socket (query: thin::getpeername_endpoint
// or getsockname_endpoint).
// @throws naming_error "<text of the number>: " with the platform's error number as its
//   code; a closed handle fails as the platform fails for one (EBADF, no platform call).
[[nodiscard]] socket_address query_endpoint(const socket_fd& socket,
                                            int (*query)(int, thin::sockaddr*, int*) noexcept);

// The image of a record's family ("AF_INET", "AF_INET6", "AF_UNIX"), for the queries that
// refuse it.
[[nodiscard]] const char* family_image(const socket_address& record) noexcept;

}  // namespace sockets::detail
