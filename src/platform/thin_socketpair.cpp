// c_socketpair: a connected pair of TCP sockets over a loopback listener.
#include "sockets/thin.h"

#include <cerrno>
#include <initializer_list>

#include "sockets/constants.h"

namespace sockets::thin {

int c_socketpair(int domain, int typ, int protocol, two_int* filedes) noexcept {
  if (domain != constants::af_inet || typ != constants::sock_stream || filedes == nullptr) {
    return failure;
  }
  const int listener = socket(domain, typ, protocol);
  if (listener == failure) {
    return failure;
  }
  // Closing keeps the error number of the step that failed.
  const auto fail = [](std::initializer_list<int> opened) {
    const int saved = errno;
    for (const int fd : opened) {
      closesocket(fd);
    }
    errno = saved;
    return failure;
  };

  // On loopback only: on every local address any host that reaches the machine could
  // connect to the listener first and so make the pair fail.
  sockaddr_in name{};
  name.sin_family = static_cast<std::uint16_t>(constants::af_inet);
  name.sin_addr = in_addr{0x7F, 0, 0, 1};
  int length = sizeof name;
  if (bind(listener, &name, sizeof name) == failure || listen(listener, 1) == failure ||
      getsockname(listener, &name, &length) == failure) {
    return fail({listener});
  }

  const int connector = socket(domain, typ, protocol);
  if (connector == failure) {
    return fail({listener});
  }
  if (connect(connector, &name, sizeof name) == failure) {
    return fail({connector, listener});
  }
  length = sizeof name;
  const int accepted = accept(listener, &name, &length);
  if (accepted == failure) {
    return fail({connector, listener});
  }

  // A stranger may have connected to the listener first; pair only with our own connector.
  sockaddr_in peer{};
  sockaddr_in local{};
  int peer_length = sizeof peer;
  int local_length = sizeof local;
  if (getpeername(accepted, &peer, &peer_length) == failure ||
      getsockname(connector, &local, &local_length) == failure) {
    return fail({accepted, connector, listener});
  }
  if (peer.sin_addr != local.sin_addr || peer.sin_port != local.sin_port) {
    errno = ECONNABORTED;  // a stranger came first; say so rather than leave an old number
    return fail({accepted, connector, listener});
  }

  closesocket(listener);
  (*filedes)[0] = accepted;
  (*filedes)[1] = connector;
  return success;
}

}  // namespace sockets::thin
