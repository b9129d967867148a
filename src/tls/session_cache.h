// The sessions a client context keeps for its next connections, keyed by the server's name
// and port, and the access of the socket's code to a tls_session's OpenSSL session.
// Private to the TLS library.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "sockets/tls/session.h"

namespace sockets::tls::detail {

// Sessions by server, shared by every connection of one client context on any thread. A
// session taken is taken out (a TLS 1.3 ticket is for one resumption; the connection that
// uses it keeps the fresh ones its server sends); beyond the bound, the oldest goes.
class session_cache {
public:
  explicit session_cache(std::size_t bound) : bound_(bound) {}
  session_cache(const session_cache&) = delete;
  session_cache& operator=(const session_cache&) = delete;
  ~session_cache();

  // The newest session kept for key that has not expired, taken out (its reference is the
  // caller's), or nullptr.
  [[nodiscard]] SSL_SESSION* take(const std::string& key);
  // Keeps session for key, taking over the caller's reference.
  void keep(const std::string& key, SSL_SESSION* session);

private:
  struct entry {
    std::string key;
    SSL_SESSION* session;
  };
  std::mutex lock_;
  std::deque<entry> entries_;  // under lock_, the oldest first
  std::size_t bound_;
};

// Where an SSL keeps the key of its server, for the context's new session callback.
[[nodiscard]] int session_key_index();

struct session_access {
  static SSL_SESSION* native(const tls_session& session) {
    return static_cast<SSL_SESSION*>(session.native_.get());
  }
  // A tls_session over session, whose reference it takes over.
  static tls_session adopt(SSL_SESSION* session);
};

}  // namespace sockets::tls::detail
