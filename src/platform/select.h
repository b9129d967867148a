// The select-style wait over descriptor sets that c_poll is built on.
#pragma once

#include "sockets/thin.h"

namespace sockets::platform {

// The select-style wait on three descriptor sets, built on the native poll (select cannot
// watch descriptors numbered 1024 and above). On return each set holds only its ready
// handles. Readable covers end of file and errors, writable covers errors, as select does.
// A negative handle fails with EBADF before any wait, as select fails on a handle that is
// not open: the native poll would skip it, and wait on without it (for ever, if it were
// the only one and there were no limit).
int select_sets(thin::fd_set_type& read_set, thin::fd_set_type& write_set,
                thin::fd_set_type& except_set, const thin::timeval* limit) noexcept;

}  // namespace sockets::platform
