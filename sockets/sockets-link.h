// Ties a program to the platform: including the library brings in the start-up of the
// platform socket service (sockets-windows_link) and the platform's socket calls.
#pragma once

#include "sockets/sockets-windows_link.h"

namespace sockets::link {

// Whether the platform service was started before main; referring to it keeps the
// start-up in every program that links the library statically.
[[nodiscard]] bool platform_ready() noexcept;

}  // namespace sockets::link
