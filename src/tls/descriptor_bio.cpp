// An OpenSSL BIO over a descriptor of the socket core. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE for a peer that has gone, and reads and writes a handle
// number of its own, which no rule of the core reaches; this one moves its bytes through
// the core's call without waiting (core/loop.h), the waits being the TLS socket's, outside
// OpenSSL, through the core's loop.
#include "tls/descriptor_bio.h"

#include <new>

#include <openssl/crypto.h>

#include "core/loop.h"
#include "sockets/constants.h"
#include "sockets/thin.h"

namespace sockets::tls::detail {
namespace {

struct descriptor {
  const socket_fd* transport = nullptr;
  bool end_seen = false;
};

descriptor& of(BIO* bio) { return *static_cast<descriptor*>(BIO_get_data(bio)); }

int write_ex(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const int sent = sockets::detail::call_without_waiting(
      *of(bio).transport, sockets::detail::way::send, const_cast<char*>(data), length);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  if (thin::errno_() == constants::eagain) {
    BIO_set_retry_write(bio);
  }
  return 0;
}

int read_ex(BIO* bio, char* data, std::size_t length, std::size_t* taken) {
  BIO_clear_retry_flags(bio);
  const int received = sockets::detail::call_without_waiting(
      *of(bio).transport, sockets::detail::way::receive, data, length);
  if (received > 0) {
    *taken = static_cast<std::size_t>(received);
    return 1;
  }
  *taken = 0;
  if (received == 0) {
    of(bio).end_seen = true;
  } else if (thin::errno_() == constants::eagain) {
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

BIO* new_descriptor_bio(const socket_fd& transport) {
  BIO_METHOD* m = method();
  if (m == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(m);
  if (bio != nullptr) {
    of(bio).transport = &transport;
  }
  return bio;
}

}  // namespace sockets::tls::detail
