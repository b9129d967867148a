// The one way a connect is started without waiting and the one way its outcome is read,
// under every connect of the library: thin's blocking and timed connects, the connects
// under way of connect_to, and the socket core's connect in the library's wait.
#pragma once

#include <chrono>
#include <cstdint>

#include "sockets/thin.h"

namespace sockets::platform {

// Starts a connect of fd to the record name (namelen bytes) without waiting. With
// make_nonblocking a blocking handle is made non-blocking for the call and blocking again
// after it (its other flags untouched); without, fd is non-blocking already. 0: connected
// at once; -1 with EINPROGRESS: under way (an interrupted call counts as that: the
// connection goes on in the background); -1 with another error number: failed at once.
// was_nonblocking says whether the handle was non-blocking before (its owner's choice),
// so that the caller does not wait for it.
[[nodiscard]] int start_connect(int fd, const thin::sockaddr* name, int namelen,
                                bool make_nonblocking, bool& was_nonblocking) noexcept;

// The outcome of a connect under way that a poll reported ended (revents: its entry's
// bits). 0 when it was made, -1 with the connect's own error number (ECONNREFUSED,
// ETIMEDOUT, ...) when it failed. Reads the pending error (SO_ERROR) only when revents
// holds more than pollout: Linux reports an ended connect with POLLERR or POLLHUP beside it.
//
// A connect that completed and was then reset by the peer before the outcome was read
// (ECONNRESET or EPIPE pending: a refusal is ECONNREFUSED) was made: 0, with that number in
// reset_after for the connection's first transfer to report. A failed connect leaves the
// socket unconnected (connect with AF_UNSPEC), as a failed blocking connect does, so that
// it can be connected again: a second connect would otherwise answer ECONNABORTED. A
// negative fd: -1 with EBADF, no call.
[[nodiscard]] int connect_outcome(int fd, std::int16_t revents, int& reset_after) noexcept;

// A blocking connect of a Unix-domain stream or seqpacket socket whose listener's queue is
// full (a connect that does not wait answers EAGAIN then, and no poll says when there is
// room): the platform's blocking connect, which waits for room itself, bounded by turn
// (the send limit, SO_SNDTIMEO, set to turn for the call and put back after it). 0:
// connected; -1 with EAGAIN: the turn passed with the queue still full (or a signal ended
// it); -1 with another error number.
[[nodiscard]] int connect_within_turn(int fd, const thin::sockaddr* name, int namelen,
                                      std::chrono::microseconds turn) noexcept;

}  // namespace sockets::platform
