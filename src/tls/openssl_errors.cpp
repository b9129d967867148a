// OpenSSL's error queue turned into tls_error.
#include "tls/openssl_errors.h"

#include <cstring>

#include <openssl/err.h>

namespace sockets::tls::detail {

std::string reason_text(unsigned long code) {
  // A platform call that failed inside OpenSSL (opening a file): the system's reason.
  if (ERR_SYSTEM_ERROR(code)) {
    return std::strerror(ERR_GET_REASON(code));
  }
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
    return reason;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void raise_from_queue(tls_step step, std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message(image(step));
  message += ": ";
  message += what;
  if (code != 0) {
    message += ": ";
    message += reason_text(code);
  }
  throw tls_error(step, message, code);
}

}  // namespace sockets::tls::detail
