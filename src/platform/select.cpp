// Descriptor sets and the select-style wait over the native poll.
#include "platform/select.h"
#include "platform/waits.h"

#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include "platform/native.h"
#else
#include <poll.h>
#endif

namespace sockets::thin {

// Only the count is reset; old numbers stay in fd_array, but readers stop at fd_count.
void fd_zero(fd_set_type& set) noexcept { set.fd_count = 0; }

void fd_set(int fd, fd_set_type& set) noexcept {
  // This bound keeps the write inside fd_array. A full set stays as it is, and a handle added
  // twice takes two entries.
  if (set.fd_count == fd_set_type::capacity) {
    return;
  }
  set.fd_array[set.fd_count] = fd;
  ++set.fd_count;
}

}  // namespace sockets::thin

int sockets::platform::select_sets(thin::fd_set_type& read_set, thin::fd_set_type& write_set,
                                 thin::fd_set_type& except_set,
                                 const thin::timeval* limit) noexcept {
  using namespace thin;
  // Room for three full sets, so the loop that fills native_fds needs no bounds check of its own.
  constexpr int slots = 3 * fd_set_type::capacity;
#ifdef _WIN32
  // WSAPoll over the library's handles as SOCKETs; it reports a handle that is not a
  // socket with POLLNVAL, as poll does.
  using nfds_t = ULONG;
  ::WSAPOLLFD native_fds[slots];
  const auto native_poll = [](::WSAPOLLFD* fds, nfds_t count, int timeout) {
    const int ready = ::WSAPoll(fds, count, timeout);
    if (ready == SOCKET_ERROR) {
      platform::take_last_error();
      return -1;
    }
    return ready;
  };
  const auto handle_of = [](const ::WSAPOLLFD& entry) { return static_cast<int>(entry.fd); };
  const auto entry_of = [](int fd, short events) {
    return ::WSAPOLLFD{platform::to_socket(fd), events, 0};
  };
#else
  ::pollfd native_fds[slots];
  const auto native_poll = [](::pollfd* fds, nfds_t count, int timeout) {
    return ::poll(fds, count, timeout);
  };
  const auto handle_of = [](const ::pollfd& entry) { return entry.fd; };
  const auto entry_of = [](int fd, short events) { return ::pollfd{fd, events, 0}; };
#endif
  // The index s means the same set here, in asked and in reported; the order of all three must
  // change together.
  fd_set_type* sets[3] = {&read_set, &write_set, &except_set};
#ifdef _WIN32
  // WSAPoll refuses POLLPRI; urgent data is its POLLRDBAND.
  constexpr short asked[3] = {POLLRDNORM, POLLWRNORM, POLLRDBAND};
#else
  constexpr short asked[3] = {POLLIN, POLLOUT, POLLPRI};
#endif
  // Slots follow set order: read {5, 7} and write {5} give slots 0 and 1 for reading and slot 2
  // for writing. The loop over the results walks the same order to find each member's slot again.
  nfds_t used = 0;
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < sets[s]->fd_count; ++i) {
      if (sets[s]->fd_array[i] < 0) {
        errno = EBADF;
        return failure;
      }
      native_fds[used++] = entry_of(sets[s]->fd_array[i], asked[s]);
    }
  }

  using clock = std::chrono::steady_clock;
  const bool unlimited = limit == nullptr;
  const auto wait = unlimited ? clock::duration::zero()
                              : std::chrono::seconds(limit->tv_sec) +
                                    std::chrono::microseconds(limit->tv_usec);
  // Fixed once before the loop, so a wait resumed after EINTR gets only the time that is left, not
  // the whole limit again.
  const auto deadline = platform::later<clock>(clock::now(), wait);
  int ready = 0;
  for (;;) {
    int timeout_ms = -1;
    if (!unlimited) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
      // until the deadline. Once it has passed, 0 makes one last poll without waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    ready = native_poll(native_fds, used, timeout_ms);
    if (ready != -1 || errno != EINTR) {
      break;
    }
  }
  // With 0 or -1 from the poll the sets are still as the caller filled them and say nothing of
  // readiness; c_poll returns on such a result before it looks at them.
  if (ready <= 0) {
    return ready;
  }

  // Wider than asked, because poll reports POLLHUP and POLLERR without being asked for them.
  constexpr short reported[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};
  // Counts set members, not distinct handles: one that is ready for both reading and writing adds
  // two.
  int handles = 0;
  nfds_t slot = 0;
  for (int s = 0; s < 3; ++s) {
    fd_set_type returned;
    for (int i = 0; i < sets[s]->fd_count; ++i, ++slot) {
      if ((native_fds[slot].revents & POLLNVAL) != 0) {
        errno = EBADF;  // as select reports a handle that is not open
        return failure;
      }
      if ((native_fds[slot].revents & reported[s]) != 0) {
        // Collected apart, because the inner loop still runs over the set that is about to be
        // replaced.
        thin::fd_set(handle_of(native_fds[slot]), returned);
        ++handles;
      }
    }
    *sets[s] = returned;
  }
  return handles;
}
