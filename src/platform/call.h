// The one call wrapper of the platform layer: the platform start-up, the resumption after
// a signal, and the refusal of a closed handle, shared by every platform call the library
// makes. On Windows the wrapper also reads the error Winsock left (WSAGetLastError) into
// errno as the library's number, so that everything above it reads one error number.
#pragma once

#include <cerrno>
#include <type_traits>

#include "sockets/windows_link.h"
#ifdef _WIN32
#include "platform/native.h"
#endif

namespace sockets::platform {

// What a call does when a signal handler interrupts it.
enum class interrupted {
  resume,  // the call is made again: the usual case
  report   // the platform's -1 with EINTR is returned (close, connect)
};

// The one way into the platform: the platform start-up first, then the call, made again
// while a signal interrupts it (unless When says otherwise). The result is the
// platform's; on failure the error number is left where errno_() reads it.
template <interrupted When = interrupted::resume, typename Call>
auto platform_call(Call call) noexcept {
  windows_link::start_up();
#ifdef _WIN32
  // A call here leaves its error with WSASetLastError (a Winsock call does so itself), and
  // Winsock's blocking calls are not interrupted by signals: one call.
  using result_type = decltype(call());
  if constexpr (std::is_void_v<result_type>) {
    call();
  } else if constexpr (std::is_integral_v<result_type> && std::is_signed_v<result_type>) {
    const auto result = call();
    if (result == -1) {
      take_last_error();
    }
    return result;
  } else {
    return call();
  }
#else
  if constexpr (When == interrupted::report) {
    return call();
  } else {
    for (;;) {
      const auto result = call();
      if (result != -1 || errno != EINTR) {
        return result;
      }
    }
  }
#endif
}

// platform_call for a call on a handle. A negative handle is refused with EBADF and no
// platform call: the socket core passes one for every handle the library has closed, whose
// number may belong to another socket by now. This is where the rule of a closed handle
// meets the platform.
template <interrupted When = interrupted::resume, typename Call>
auto handle_call(int fd, Call call) noexcept -> decltype(call()) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return platform_call<When>(call);
}

// The calling thread's last platform error number, set: for a caller that must report a
// failure after other calls have run.
inline void set_last_error(int number) noexcept { errno = number; }

}  // namespace sockets::platform
