// An OpenSSL BIO over a non-blocking socket handle, whose sends never raise SIGPIPE.
// Private to the TLS library.
#pragma once

#include <openssl/bio.h>

namespace sockets::tls::detail {

// A new BIO over handle (not closed by the BIO), or nullptr when OpenSSL has no memory.
// A send or receive that would block is a retry (BIO_should_retry); the peer's close is
// BIO_eof, so that OpenSSL tells a close without close_notify from the orderly one.
[[nodiscard]] BIO* new_descriptor_bio(int handle);

}  // namespace sockets::tls::detail
