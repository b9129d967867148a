// The platform calls that are the same on every platform: the IPv4 forms, which pass their
// records on to the endpoint forms, the connects that wait (over the platform's poll of
// connects under way, platform/waits.h), and the transfers, which are the platform layer's
// own (platform/transfers.h). Each platform's thin file has the calls that differ.
#include "sockets/thin.h"

#include <cerrno>
#include <chrono>

#include "sockets/constants.h"
#include "platform/connects.h"
#include "platform/transfers.h"
#include "platform/waits.h"

namespace sockets::thin {

namespace {

// Only the pointer's type changes, not the bytes behind it, and a null pointer stays null. The
// caller's length goes along unchanged, so it must describe the IPv4 record.
const sockaddr* general(const sockaddr_in* p) noexcept {
  return reinterpret_cast<const sockaddr*>(p);
}
// The writable form, for the calls that fill in an address: recvfrom, getsockname and getpeername.
sockaddr* general(sockaddr_in* p) noexcept { return reinterpret_cast<sockaddr*>(p); }

}  // namespace

int bind(int fd, const sockaddr_in* name, int namelen) noexcept {
  return bind_endpoint(fd, general(name), namelen);
}

int connect(int fd, const sockaddr_in* name, int namelen) noexcept {
  return connect_endpoint(fd, general(name), namelen);
}

int connect_within(int fd, const sockaddr_in* name, int namelen, const timeval& limit) noexcept {
  return connect_endpoint_within(fd, general(name), namelen, limit);
}

// Starts the connection, polls it until the limit has passed, then has connect_outcome turn the
// reported events into the result.
int connect_endpoint_within(int fd, const sockaddr* name, int namelen,
                            const timeval& limit) noexcept {
  using clock = std::chrono::steady_clock;
  // Taken before the start, so the time spent in starting counts against the limit too. A limit of
  // 1 s and 250000 us ends 1.25 s from now.
  const auto end = platform::later<clock>(
      clock::now(), std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec));
  bool was_nonblocking = false;
  if (platform::start_connect(fd, name, namelen, true, was_nonblocking) == 0) {
    return success;
  }
  // Under way is the one error that leads on to the wait; any other is final, and its errno goes
  // to the caller.
  if (errno != constants::einprogress) {
    return failure;
  }
  pollfd entry{fd, 0, 0};
  // wait_in_turns hands each turn its own wait, and entry keeps the events that the poll reported
  // for connect_outcome below.
  const int ready = platform::wait_in_turns(
      end, [&](int wait) { return platform::poll_connects(&entry, 1, wait); });
  if (ready == -1) {
    return failure;
  }
  if (ready == 0) {
    errno = constants::etimedout;  // the whole limit has passed
    return failure;
  }
  // connect_outcome needs a place for this number; nothing here uses it.
  int reset_after = 0;
  return platform::connect_outcome(fd, entry.revents, reset_after);
}

// The first of three steps that let one thread run many connects: started here, awaited together
// in await_connects, and each settled by connect_finish. It does not wait for the outcome.
int connect_start(int fd, const sockaddr* name, int namelen) noexcept {
  bool was_nonblocking = true;
  return platform::start_connect(fd, name, namelen, false, was_nonblocking);
}

int await_connects(pollfd* fds, std::uint32_t nfds, int timeout) noexcept {
  using clock = std::chrono::steady_clock;
  // A negative timeout has no end, 0 ends at once, and 250 ends 250 ms from now. The end is fixed
  // before the first turn, so the turns together keep to one timeout.
  const auto end = timeout < 0 ? clock::time_point::max()
                               : platform::later<clock>(clock::now(),
                                                        std::chrono::milliseconds(timeout));
  return platform::wait_in_turns(
      end, [&](int wait) { return platform::poll_connects(fds, nfds, wait); });
}

// Takes the revents that await_connects left in the entry of this same fd; events of another
// descriptor would settle the wrong connection.
int connect_finish(int fd, std::int16_t revents) noexcept {
  int reset_after = 0;
  return platform::connect_outcome(fd, revents, reset_after);
}

// The platform:: qualifier matters in these transfers: a plain send here would name this very
// function and call itself without end.
int send(int fd, const void* buf, int len, int flags) noexcept {
  return platform::send(fd, buf, len, flags);
}

int sendto(int fd, const void* buf, int len, int flags, const sockaddr_in* to,
           int tolen) noexcept {
  return platform::send_to(fd, buf, len, flags, general(to), tolen);
}

int sendto_endpoint(int fd, const void* buf, int len, int flags, const sockaddr* to,
                    int tolen) noexcept {
  return platform::send_to(fd, buf, len, flags, to, tolen);
}

int recv(int fd, void* buf, int len, int flags) noexcept {
  return platform::receive(fd, buf, len, flags);
}

int recvfrom(int fd, void* buf, int len, int flags, sockaddr_in* from, int* fromlen) noexcept {
  return platform::receive_from(fd, buf, len, flags, general(from), fromlen);
}

int recvfrom_endpoint(int fd, void* buf, int len, int flags, sockaddr* from,
                      int* fromlen) noexcept {
  return platform::receive_from(fd, buf, len, flags, from, fromlen);
}

// namelen goes in as the room in name and comes back as the address's size. On Linux an address
// longer than the room is cut short while the full size is reported: an IPv6 socket asked with 16
// bytes of room gives 28.
int getsockname(int fd, sockaddr_in* name, int* namelen) noexcept {
  return getsockname_endpoint(fd, general(name), namelen);
}

int getpeername(int fd, sockaddr_in* name, int* namelen) noexcept {
  return getpeername_endpoint(fd, general(name), namelen);
}

}  // namespace sockets::thin
