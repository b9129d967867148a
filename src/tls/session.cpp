// TLS sessions: the value a program keeps, and the cache a client context keeps.
#include "sockets/tls/session.h"

#include <ctime>
#include <iterator>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/openssl_errors.h"
#include "tls/session_cache.h"

namespace sockets::tls {

namespace detail {

// Takes no lock: no other thread may still be using the cache when it is destroyed.
session_cache::~session_cache() {
  for (const entry& kept : entries_) {
    SSL_SESSION_free(kept.session);
  }
}

SSL_SESSION* session_cache::take(const std::string& key) {
  const std::lock_guard held(lock_);
  const auto now = static_cast<long>(std::time(nullptr));
  // Walks from the newest entry to the oldest. erase returns the position after the erased entry,
  // so the next step back lands on its older neighbour: with A1, B1, A2 kept and A2 expired, a
  // take for A drops A2, skips B1 and tries A1.
  for (auto at = entries_.end(); at != entries_.begin();) {
    --at;
    if (at->key != key) {
      continue;
    }
    SSL_SESSION* session = at->session;
    at = entries_.erase(at);
    // A server refuses a session past its lifetime: offering it would only cost bytes.
    if (SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now) {
      return session;
    }
    // A session made at 1000 with a timeout of 300 is still returned at 1299, and freed here from
    // 1300 on.
    SSL_SESSION_free(session);
  }
  return nullptr;
}

void session_cache::keep(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  {
    const std::lock_guard held(lock_);
    entries_.push_back({key, session});
    // The bound counts sessions of all servers together, so a busy server can push out another's.
    // With a bound of 2, the third keep drops the first.
    if (entries_.size() > bound_) {
      dropped = entries_.front().session;
      entries_.pop_front();
    }
  }
  // Freed after the lock is released; null, when nothing was dropped, is a no-op.
  SSL_SESSION_free(dropped);
}

int session_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

tls_session session_access::adopt(SSL_SESSION* session) {
  tls_session value;
  // Copies of the value share this one reference, and the last to go frees it.
  value.native_ = std::shared_ptr<void>(
      session, [](void* native) { SSL_SESSION_free(static_cast<SSL_SESSION*>(native)); });
  return value;
}

}  // namespace detail

tls_session::tls_session() noexcept = default;

tls_session tls_session::from_bytes(std::span<const stream_element> bytes) {
  if (bytes.empty()) {
    return {};
  }
  ERR_clear_error();
  // d2i_SSL_SESSION moves this pointer past what it parsed, which the check for leftover bytes
  // relies on.
  const unsigned char* at = bytes.data();
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &at, static_cast<long>(bytes.size()));
  if (session == nullptr) {
    detail::raise_from_queue(tls_step::context, "cannot read a session");
  }
  if (at != bytes.data() + bytes.size()) {
    SSL_SESSION_free(session);
    throw tls_error(tls_step::context, "TLS context: cannot read a session: bytes after its end");
  }
  return detail::session_access::adopt(session);
}

std::vector<stream_element> tls_session::to_bytes() const {
  if (!native_) {
    return {};
  }
  const auto* session = static_cast<const SSL_SESSION*>(native_.get());
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (size <= 0) {
    return {};
  }
  std::vector<stream_element> bytes(static_cast<std::size_t>(size));
  // The second call advances this pointer as it writes, so it must be a copy of the buffer's
  // start.
  unsigned char* at = bytes.data();
  (void)i2d_SSL_SESSION(session, &at);
  return bytes;
}

}  // namespace sockets::tls
