// Client and server contexts over OpenSSL's SSL_CTX.
#include "sockets/tls/context.h"

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/context_state.h"
#include "tls/openssl_errors.h"
#include "tls/session_cache.h"

namespace sockets::tls {
namespace {

using detail::certified_key;
using detail::context_state;
using detail::raise_from_queue;

// Mode of a key log file that the context makes: its owner's alone, as it unlocks the
// traffic.
constexpr std::uint32_t key_log_mode = 0600;

// Where a context's state is found from OpenSSL's callbacks that take no argument of
// their own (the key log's, the new session's): the context's extra data at this index.
int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::shared_ptr<context_state> new_context(const SSL_METHOD* method, tls_version minimum,
                                           bool allow_truncation) {
  ERR_clear_error();
  auto state = std::make_shared<context_state>();
  state->native = SSL_CTX_new(method);
  if (state->native == nullptr ||
      SSL_CTX_set_ex_data(state->native, state_index(), state.get()) != 1) {
    raise_from_queue(tls_step::context, "cannot make a context");
  }
  SSL_CTX* native = state->native;
  SSL_CTX_set_min_proto_version(native,
                                minimum == tls_version::tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Renegotiation would let a write need the peer's bytes, and a reader on another thread
  // wait for bytes that the writer took: refused, as TLS 1.3 has none anyway.
  std::uint64_t options = SSL_OP_NO_RENEGOTIATION;
  if (allow_truncation) {
    options |= SSL_OP_IGNORE_UNEXPECTED_EOF;
  }
  SSL_CTX_set_options(native, options);
  // A send that stops at a limit has handed over whole records: their bytes stay sent.
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return state;
}

void load_trust(SSL_CTX* native, const std::vector<std::string>& files,
                const std::vector<std::string>& directories) {
  if (files.empty() && directories.empty()) {
    if (SSL_CTX_set_default_verify_paths(native) != 1) {
      raise_from_queue(tls_step::context, "cannot load the system's trusted certificates");
    }
    return;
  }
  for (const std::string& file : files) {
    if (SSL_CTX_load_verify_file(native, file.c_str()) != 1) {
      raise_from_queue(tls_step::context, "cannot load the CA file \"" + file + "\"");
    }
  }
  for (const std::string& directory : directories) {
    if (SSL_CTX_load_verify_dir(native, directory.c_str()) != 1) {
      raise_from_queue(tls_step::context, "cannot load the CA directory \"" + directory + "\"");
    }
  }
}

void load_identity(SSL_CTX* native, const std::string& chain, const std::string& key) {
  if (chain.empty() != key.empty()) {
    throw tls_error(tls_step::context,
                    "TLS context: a certificate chain and its private key go together");
  }
  if (chain.empty()) {
    return;
  }
  if (SSL_CTX_use_certificate_chain_file(native, chain.c_str()) != 1) {
    raise_from_queue(tls_step::context, "cannot load the certificate chain \"" + chain + "\"");
  }
  if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    raise_from_queue(tls_step::context, "cannot load the private key \"" + key + "\"");
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    raise_from_queue(tls_step::context,
                     "the private key \"" + key + "\" does not match its certificate");
  }
}

std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) {
      throw tls_error(tls_step::context, "TLS context: an ALPN protocol name is 1..255 bytes");
    }
    wire += static_cast<char>(protocol.size());
    wire += protocol;
  }
  return wire;
}

// The server's choice: its first protocol that the client offers; none in common, no ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* argument) {
  const auto& ours = static_cast<const context_state*>(argument)->alpn_wire;
  for (std::size_t at = 0; at < ours.size(); at += 1 + static_cast<unsigned char>(ours[at])) {
    const auto length = static_cast<unsigned char>(ours[at]);
    for (unsigned int theirs = 0; theirs < offered_length; theirs += 1u + offered[theirs]) {
      if (offered[theirs] == length && theirs + 1u + length <= offered_length &&
          ours.compare(at + 1, length, reinterpret_cast<const char*>(offered + theirs + 1),
                       length) == 0) {
        *out = offered + theirs + 1;
        *out_length = length;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL hands each secret over as one line of the NSS key log format, without its end.
void write_key_log(const SSL* ssl, const char* line) {
  const auto* state =
      static_cast<const context_state*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
  if (state != nullptr && state->key_log) {
    (void)state->key_log->append_line(line);  // a failed write loses a line, not the connection
  }
}

// A client's new session (SSL_CTX_sess_set_new_cb): a copy kept in the context's cache
// under the connection's key. The copy is the cache's own: the connection goes on with
// session as its current one, while another connection that takes it from the cache
// writes into what it offers. 0: OpenSSL keeps its reference.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* state =
      static_cast<const context_state*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
  const auto* key =
      static_cast<const std::string*>(SSL_get_ex_data(ssl, detail::session_key_index()));
  if (state == nullptr || !state->sessions || key == nullptr ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  if (SSL_SESSION* own = SSL_SESSION_dup(session); own != nullptr) {
    state->sessions->keep(*key, own);
  }
  return 0;
}

// The key log named in a configuration: opened now, so that a file that cannot be written
// fails the context and not a connection later.
void open_key_log(context_state& state, const std::string& file) {
  if (file.empty()) {
    return;
  }
  auto log = std::make_unique<sockets::detail::appending_file>();
  if (const int number = log->open(file.c_str(), key_log_mode); number != 0) {
    throw tls_error(tls_step::context, std::string(image(tls_step::context)) +
                                           ": cannot open the key log file \"" + file +
                                           "\": " + std::strerror(number),
                    0, 0, number);
  }
  state.key_log = std::move(log);
  SSL_CTX_set_keylog_callback(state.native, write_key_log);
}

// OpenSSL 3.0 works out a certificate's extensions the first time a verification needs
// them, writing them into the certificate object, which every connection of a context
// shares; two first handshakes on two threads would do that at once. Done here, while the
// context is still the maker's alone, it is never done again.
void settle_certificates(SSL_CTX* native) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        certificate != nullptr) {
      (void)X509_check_purpose(certificate, -1, 0);
    }
  }
  if (X509* own = SSL_CTX_get0_certificate(native); own != nullptr) {
    (void)X509_check_purpose(own, -1, 0);
  }
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(native, &chain) == 1 && chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      (void)X509_check_purpose(sk_X509_value(chain, i), -1, 0);
    }
  }
}

// A server's chain and key from their files, with the checks and the messages of a
// context's own (load_identity), read into a context of their own that is dropped after:
// the objects loaded are the certified key's, settled before any handshake shares them.
std::shared_ptr<const certified_key> load_certified_key(const std::string& chain,
                                                        const std::string& key) {
  if (chain.empty() || key.empty()) {
    throw tls_error(tls_step::context,
                    "TLS context: a server needs a certificate chain and its private key");
  }
  ERR_clear_error();
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> loader(SSL_CTX_new(TLS_server_method()),
                                                                 SSL_CTX_free);
  if (loader == nullptr) {
    raise_from_queue(tls_step::context, "cannot make a context");
  }
  load_identity(loader.get(), chain, key);
  auto loaded = std::make_shared<certified_key>();
  STACK_OF(X509)* rest = nullptr;
  loaded->certificate = SSL_CTX_get0_certificate(loader.get());
  loaded->key = SSL_CTX_get0_privatekey(loader.get());
  if (loaded->certificate == nullptr || loaded->key == nullptr ||
      SSL_CTX_get0_chain_certs(loader.get(), &rest) != 1) {
    loaded->certificate = nullptr;
    loaded->key = nullptr;
    raise_from_queue(tls_step::context, "cannot load the certificate chain \"" + chain + "\"");
  }
  X509_up_ref(loaded->certificate);
  EVP_PKEY_up_ref(loaded->key);
  if (rest != nullptr && sk_X509_num(rest) > 0) {
    loaded->chain = X509_chain_up_ref(rest);
    if (loaded->chain == nullptr) {
      raise_from_queue(tls_step::context, "cannot load the certificate chain \"" + chain + "\"");
    }
  }
  // As settle_certificates does for a context's own certificates (see there).
  (void)X509_check_purpose(loaded->certificate, -1, 0);
  for (int i = 0; i < sk_X509_num(loaded->chain); ++i) {
    (void)X509_check_purpose(sk_X509_value(loaded->chain, i), -1, 0);
  }
  ERR_clear_error();
  return loaded;
}

// Where a server's connection is marked as having taken its certificate: its extra data at
// this index, not null once the certificate callback has run.
int certificate_taken_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The server's certificate callback, which OpenSSL calls when a client's hello has come and
// before it chooses what to present: the handshake takes the context's current certified
// key, all three parts from one load, and keeps its own references to them. A handshake
// that has one already (the second hello after a HelloRetryRequest calls again) keeps it.
// Each connection starts with the context's own certified key, the first one loaded (see
// server_context), which it keeps while that is the current one: setting a key on a
// connection checks it against its certificate, a cost in each handshake.
int present_current_certificate(SSL* ssl, void* argument) {
  if (SSL_get_ex_data(ssl, certificate_taken_index()) != nullptr) {
    return 1;
  }
  const std::shared_ptr<const certified_key> current =
      static_cast<const context_state*>(argument)->certificate.get();
  if (current == nullptr || SSL_set_ex_data(ssl, certificate_taken_index(), ssl) != 1) {
    return 0;
  }
  if (SSL_get_certificate(ssl) == current->certificate) {
    return 1;
  }
  // The context's own key is not the current one: the connection presents the current
  // one alone.
  SSL_certs_clear(ssl);
  return SSL_use_cert_and_key(ssl, current->certificate, current->key, current->chain, 1) == 1
             ? 1
             : 0;
}

}  // namespace

client_context::client_context(const client_config& config) {
  auto state = new_context(TLS_client_method(), config.minimum_version, config.allow_truncation);
  SSL_CTX_set_verify(state->native, SSL_VERIFY_PEER, nullptr);
  state->host_flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (!config.common_name_fallback) {
    state->host_flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  }
  load_trust(state->native, config.ca_files, config.ca_directories);
  load_identity(state->native, config.certificate_chain_file, config.private_key_file);
  if (config.keep_sessions && config.session_cache_size > 0) {
    // The sessions are kept by this library's cache alone, under the server's name and
    // port: OpenSSL's own store of a client's sessions would key them by session id.
    state->sessions = std::make_unique<detail::session_cache>(config.session_cache_size);
    SSL_CTX_set_session_cache_mode(state->native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(state->native, keep_new_session);
  } else {
    SSL_CTX_set_session_cache_mode(state->native, SSL_SESS_CACHE_OFF);
  }
  if (!config.alpn_protocols.empty()) {
    const std::string wire = alpn_wire(config.alpn_protocols);
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(state->native, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      raise_from_queue(tls_step::context, "cannot set the ALPN protocols");
    }
  }
  open_key_log(*state, config.key_log_file);
  settle_certificates(state->native);
  ERR_clear_error();
  state_ = std::move(state);
}

server_context::server_context(const server_config& config) {
  auto identity = load_certified_key(config.certificate_chain_file, config.private_key_file);
  auto state = new_context(TLS_server_method(), config.minimum_version, config.allow_truncation);
  SSL_CTX* native = state->native;
  // Each handshake takes the current certified key from the callback, so that
  // replace_certificate changes it for the handshakes to come; the context itself holds the
  // first one, which its connections start with and keep while it is the current one (a
  // context that cannot hold it has its connections take it from the callback, as they
  // take a later one).
  if (SSL_CTX_use_cert_and_key(native, identity->certificate, identity->key, identity->chain,
                               1) != 1) {
    ERR_clear_error();
  }
  state->certificate.replace(std::move(identity));
  SSL_CTX_set_cert_cb(native, present_current_certificate, state.get());
  if (config.require_client_certificate) {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    load_trust(native, config.ca_files, config.ca_directories);
    // The names of the CAs go to the clients, so that each picks a certificate they sign.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const std::string& file : config.ca_files) {
      SSL_add_file_cert_subjects_to_stack(names, file.c_str());
    }
    SSL_CTX_set_client_CA_list(native, names);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  static constexpr unsigned char session_context[] = "sockets";
  SSL_CTX_set_session_id_context(native, session_context, sizeof session_context - 1);
  // No TLS 1.3 ticket right after the handshake: a client that sends and closes without
  // reading would leave it unread, and its close would be a reset. The connection sends
  // one later instead (tls_socket's send and receive).
  SSL_CTX_set_num_tickets(native, 0);
  if (!config.alpn_protocols.empty()) {
    state->alpn_wire = alpn_wire(config.alpn_protocols);
    SSL_CTX_set_alpn_select_cb(native, select_alpn, state.get());
  }
  open_key_log(*state, config.key_log_file);
  settle_certificates(native);
  ERR_clear_error();
  state_ = std::move(state);
}

void server_context::replace_certificate(const std::string& certificate_chain_file,
                                         const std::string& private_key_file) {
  state_->certificate.replace(load_certified_key(certificate_chain_file, private_key_file));
}

}  // namespace sockets::tls
