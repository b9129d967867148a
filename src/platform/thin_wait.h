// The platform calls under the library's waits, in the platform layer: a wake handle per
// thread that another thread signals, one wait on a socket beside it, the transfers that a
// wake signal may interrupt and that signal's handler, and the connect made without
// blocking that a wait is built around.
#pragma once

#include <cstdint>

#include <pthread.h>

#include "sockets/thin.h"

namespace sockets::detail {

// A new wake handle (a Linux eventfd, close-on-exec, non-blocking); -1 on failure.
[[nodiscard]] int make_wake_handle() noexcept;
// Makes the wake handle readable until wake_cleared; safe from any thread.
void wake(int wake_handle) noexcept;
// Makes the wake handle unreadable again.
void wake_cleared(int wake_handle) noexcept;
// Closes a wake handle.
void wake_handle_closed(int wake_handle) noexcept;

// One native poll of fd for events (constants::pollin or pollout) beside wake_handle
// (none when negative), at most timeout_ms milliseconds (negative: no limit): the poll's
// count, 0 on time-out, -1 with errno (EINTR included: the caller waits again for the time
// then left). fd_ready says whether fd was reported, an error or hang-up of fd included
// (the call that follows reports those). A negative fd: -1 with EBADF, no call.
[[nodiscard]] int poll_beside(int fd, std::int16_t events, int wake_handle, int timeout_ms,
                              bool& fd_ready) noexcept;

// Whether fd is a blocking handle (O_NONBLOCK clear); true also when its flags cannot be
// read, so that the call that follows reports why.
[[nodiscard]] bool handle_blocks(int fd) noexcept;

// send, sendto and recvfrom as the platform layer makes them (MSG_NOSIGNAL on the sends),
// except that with resume false an interrupted call reports it (-1 with EINTR) instead of
// being made again: a blocking call that the wake signal may interrupt.
[[nodiscard]] int send_call(int fd, const void* data, int size, int flags, bool resume) noexcept;
[[nodiscard]] int send_to_call(int fd, const void* data, int size, int flags,
                               const thin::sockaddr* to, int to_length, bool resume) noexcept;
[[nodiscard]] int receive_from_call(int fd, void* into, int size, int flags,
                                    thin::sockaddr* from, int* from_length, bool resume) noexcept;

// Installs handler for signal number, with no flags (so that a call it interrupts reports
// EINTR) and an empty mask, unless the action there already runs a handler other than
// handler: other_handler is then true and nothing changes. 0, or -1 with errno.
using signal_handler = void (*)(int);
[[nodiscard]] int install_handler(int number, signal_handler handler,
                                  bool& other_handler) noexcept;
// Sends signal number to thread (pthread_kill); 0 or the error number.
int signal_thread(pthread_t thread, int number) noexcept;

// Starts a connect that does not block: the handle is made non-blocking, connect is called
// and the handle's flags are put back. 0 when connected at once, -1 with errno otherwise
// (EINPROGRESS: it goes on in the background, EINTR counting as that).
[[nodiscard]] int start_connect(int fd, const thin::sockaddr* name, int namelen) noexcept;
// The outcome of a connect that went on in the background, once the handle is writable:
// 0, or -1 with the connection's error number in errno.
[[nodiscard]] int connect_outcome(int fd) noexcept;

}  // namespace sockets::detail
