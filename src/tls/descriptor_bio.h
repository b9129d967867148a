// An OpenSSL BIO over a descriptor of the socket core: its reads and writes are the core's
// calls without waiting, under the handle's rules (a handle the library closed is refused
// with no platform call; sends never raise SIGPIPE). Private to the TLS library.
#pragma once

#include <openssl/bio.h>

#include "sockets/sockets.h"

namespace sockets::tls::detail {

// A new BIO over transport (which must outlive it; nothing is closed by the BIO), or
// nullptr when OpenSSL has no memory. A read or write that would block is a retry
// (BIO_should_retry); the peer's close is BIO_eof, so that OpenSSL tells a close without
// close_notify from the orderly one.
[[nodiscard]] BIO* new_descriptor_bio(const socket_fd& transport);

}  // namespace sockets::tls::detail
