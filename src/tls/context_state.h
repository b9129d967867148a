// What a context holds (the OpenSSL context and what its callbacks read), and the access
// of the socket's code to it. Private to the TLS library.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/appending_file.h"
#include "sockets/tls/context.h"
#include "tls/session_cache.h"

namespace sockets::tls::detail {

// A server's certificate, the rest of its chain and its private key, loaded and checked
// together and never changed after: what one handshake presents, whole.
struct certified_key {
  certified_key() = default;
  certified_key(const certified_key&) = delete;
  certified_key& operator=(const certified_key&) = delete;
  ~certified_key() {
    X509_free(certificate);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }

  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the first; null: none
  EVP_PKEY* key = nullptr;
};

// The certified key that a server's handshakes take at their start, replaced whole while
// other threads take it: each taker holds its own reference, so a replaced one lives on
// for the handshakes that took it.
class current_certificate {
public:
  [[nodiscard]] std::shared_ptr<const certified_key> get() const {
    const std::scoped_lock hold(lock_);
    return current_;
  }
  void replace(std::shared_ptr<const certified_key> next) {
    const std::scoped_lock hold(lock_);
    current_.swap(next);
  }  // the one replaced is released here, outside the lock when it is the last reference

private:
  mutable std::mutex lock_;
  std::shared_ptr<const certified_key> current_;
};

struct context_state {
  context_state() = default;
  context_state(const context_state&) = delete;
  context_state& operator=(const context_state&) = delete;
  ~context_state() { SSL_CTX_free(native); }

  SSL_CTX* native = nullptr;
  // A client's sessions by server (null: it keeps none). Its own object, so that a
  // connection's new session reaches it through a context that is const to it.
  std::unique_ptr<session_cache> sessions;
  // A server's ALPN protocols in the wire form (each name behind its length byte).
  std::string alpn_wire;
  // A server's certificate and key; replace_certificate changes it in a context that is
  // otherwise shared as const.
  mutable current_certificate certificate;
  // The key log (config.key_log_file); null: none is written.
  std::unique_ptr<sockets::detail::appending_file> key_log;
  // How a client's connections match a host name against the server's certificate
  // (X509_CHECK_FLAG_...): no partial wildcards, and the subject's CN unless the
  // configuration allows the fallback.
  unsigned int host_flags = 0;
};

struct context_access {
  static const std::shared_ptr<const context_state>& state(const client_context& context) {
    return context.state_;
  }
  static const std::shared_ptr<const context_state>& state(const server_context& context) {
    return context.state_;
  }
};

}  // namespace sockets::tls::detail
