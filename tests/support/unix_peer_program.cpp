// A client for the tests of peer credentials: connects to the Unix-domain stream socket at
// argv[1] (with raw calls, so it does not depend on the code under test), sends one byte
// and waits until the server closes. Exit status 0, or 2 when it could not connect.
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return 2;
  }
  const char byte = 'x';
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
    return 2;
  }
  char ignored[16];
  while (::recv(fd, ignored, sizeof ignored, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
