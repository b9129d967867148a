// What a context holds (the OpenSSL context and what its callbacks read), and the access
// of the socket's code to it. Private to the TLS library.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "sockets/tls/context.h"
#include "tls/session_cache.h"

namespace sockets::tls::detail {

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
