// The TLS library's error.
#include "sockets/tls/error.h"

namespace sockets::tls {

std::string_view image(tls_step step) noexcept {
  switch (step) {
    case tls_step::context:
      return "TLS context";
    case tls_step::handshake:
      return "TLS handshake";
    case tls_step::receive:
      return "TLS receive";
    case tls_step::send:
      return "TLS send";
  }
  return "TLS";
}

// The base's constructor with an error number is not marked for the sanitizer's vptr
// check here: see errors.cpp for why that constructor skips it.
tls_error::tls_error(tls_step step, std::string_view message, unsigned long openssl_error,
                     long verify_result, int error_number)
    : socket_error(message, error_number),
      step_(step),
      openssl_error_(openssl_error),
      verify_result_(verify_result) {}

}  // namespace sockets::tls
