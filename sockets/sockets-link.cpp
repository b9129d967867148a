// The tie between the library and the platform's start-up.
#include "sockets/sockets-link.h"

namespace sockets::link {

bool platform_ready() noexcept { return windows_link::started(); }

}  // namespace sockets::link
