// OpenSSL's error queue turned into tls_error. Private to the TLS library.
#pragma once

#include <string>
#include <string_view>

#include <openssl/err.h>

#include "sockets/tls/error.h"

namespace sockets::tls::detail {

// OpenSSL's reason text of a packed error code ("wrong version number").
[[nodiscard]] std::string reason_text(unsigned long code);

// A tls_error of step: what, then ": " and the reason of the earliest error in this
// thread's OpenSSL queue (which is emptied), or what alone when the queue is empty.
[[noreturn]] void raise_from_queue(tls_step step, std::string_view what);

// Empties this thread's OpenSSL queue, around each call whose outcome SSL_get_error reads:
// looked at first, as it is empty as a rule and emptying it costs several times as much
// (every slot is cleared).
inline void clear_queue() noexcept {
  if (ERR_peek_error() != 0) {
    ERR_clear_error();
  }
}

}  // namespace sockets::tls::detail
