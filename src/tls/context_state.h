// What a context holds (the OpenSSL context and what its callbacks read), and the access
// of the socket's code to it. Private to the TLS library.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "sockets/tls/context.h"

namespace sockets::tls::detail {

struct context_state {
  context_state() = default;
  context_state(const context_state&) = delete;
  context_state& operator=(const context_state&) = delete;
  ~context_state() { SSL_CTX_free(native); }

  SSL_CTX* native = nullptr;
  // A server's ALPN protocols in the wire form (each name behind its length byte).
  std::string alpn_wire;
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
