// An OpenSSL BIO over a non-blocking socket handle. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE for a peer that has gone; this one sends with
// MSG_NOSIGNAL, as the socket core does.
#include "descriptor_bio.h"

#include <cerrno>
#include <new>

#include <openssl/crypto.h>
#include <sys/socket.h>

namespace sockets::tls::detail {
namespace {

struct descriptor {
  int handle = -1;
  bool end_seen = false;
};

descriptor& of(BIO* bio) { return *static_cast<descriptor*>(BIO_get_data(bio)); }

bool would_block(int number) {
  return number == EAGAIN || number == EWOULDBLOCK || number == EINTR;
}

int write_ex(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(of(bio).handle, data, length, MSG_NOSIGNAL);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  if (would_block(errno)) {
    BIO_set_retry_write(bio);
  }
  return 0;
}

int read_ex(BIO* bio, char* data, std::size_t length, std::size_t* taken) {
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(of(bio).handle, data, length, 0);
  if (received > 0) {
    *taken = static_cast<std::size_t>(received);
    return 1;
  }
  *taken = 0;
  if (received == 0) {
    of(bio).end_seen = true;
  } else if (would_block(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return of(bio).end_seen ? 1 : 0;
    default:
      return 0;
  }
}

// The BIO's state is OpenSSL's memory, as the BIO is: allocated and freed by OpenSSL's
// allocator, never by the program's operator new (which a program may replace).
int create(BIO* bio) {
  void* memory = OPENSSL_zalloc(sizeof(descriptor));
  if (memory == nullptr) {
    return 0;
  }
  BIO_set_data(bio, new (memory) descriptor);
  BIO_set_init(bio, 1);
  return 1;
}

int destroy(BIO* bio) {
  OPENSSL_free(BIO_get_data(bio));  // descriptor is trivially destructible
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once for the process and never freed: every BIO of every connection uses it.
BIO_METHOD* method() {
  static BIO_METHOD* const made = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "sockets descriptor");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, write_ex);
      BIO_meth_set_read_ex(m, read_ex);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      BIO_meth_set_destroy(m, destroy);
    }
    return m;
  }();
  return made;
}

}  // namespace

BIO* new_descriptor_bio(int handle) {
  BIO_METHOD* m = method();
  if (m == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(m);
  if (bio != nullptr) {
    of(bio).handle = handle;
  }
  return bio;
}

}  // namespace sockets::tls::detail
