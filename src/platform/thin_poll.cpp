// c_poll: poll over the select-style wait.
#include "sockets/thin.h"

#include "sockets/constants.h"
#include "sockets/windows_link.h"
#include "platform/select.h"

namespace sockets::thin {

namespace {

bool is_member(int fd, const fd_set_type& set) noexcept {
  for (int i = 0; i < set.fd_count; ++i) {
    if (set.fd_array[i] == fd) {
      return true;
    }
  }
  return false;
}

// The select-style wait on three descriptor sets, built on the native poll (select cannot

}  // namespace

// Sorts the entries into three sets, waits on them with select_sets, which cuts them down to the
// ready handles, and reads each entry's revents back from them.
int c_poll(pollfd* fds, std::uint32_t nfds, int timeout) noexcept {
  windows_link::start_up();
  if (fds == nullptr) {
    return failure;
  }
  // A timeout of 2500 becomes 2 s and 500000 us. For a negative one this value goes unused: the
  // wait gets a null limit and has no end.
  const timeval limit{timeout / 1000, (timeout % 1000) * 1000};

  fd_set_type read_set;
  fd_set_type write_set;
  fd_set_type except_set;
  fd_zero(read_set);
  fd_zero(write_set);
  fd_zero(except_set);
  for (std::uint32_t i = 0; i < nfds; ++i) {
    const int events = fds[i].events;
    // An entry joins at most one set: reading is tested first, then writing, then urgent data.
    if ((events & constants::pollin) != 0) {
      fd_set(fds[i].fd, read_set);
    } else if ((events & constants::pollout) != 0) {
      fd_set(fds[i].fd, write_set);
    } else if ((events & constants::pollpri) != 0) {
      fd_set(fds[i].fd, except_set);
    }
  }

  const int result = platform::select_sets(read_set, write_set, except_set, timeout < 0 ? nullptr : &limit);
  if (result <= 0) {
    return result;
  }

  // Counted afresh, as select_sets counts set members. Results are looked up by descriptor: if 5
  // stands in two entries, one for reading and one for writing, and is only readable, select_sets
  // gives 1 but both entries get pollin and count.
  int entries = 0;
  for (std::uint32_t i = 0; i < nfds; ++i) {
    int revents = 0;
    if (is_member(fds[i].fd, read_set)) {
      revents |= constants::pollin;
    }
    if (is_member(fds[i].fd, write_set)) {
      revents |= constants::pollout;
    }
    if (is_member(fds[i].fd, except_set)) {
      revents |= constants::pollpri;
    }
    fds[i].revents = static_cast<std::int16_t>(revents);
    if (revents != 0) {
      ++entries;
    }
  }
  return entries;
}

}  // namespace sockets::thin
