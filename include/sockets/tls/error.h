/// The TLS library's error: what a failed handshake, verification, record or context
/// set-up raises.
/// @file
#pragma once

#include <cstdint>
#include <string_view>

#include "sockets/errors.h"
#include "sockets/tls/export.h"

/// TLS over the library's descriptors (OpenSSL 3 underneath; none of its headers here).
namespace sockets::tls {

/// The step of a TLS connection's life that failed.
enum class tls_step : std::uint8_t {
  context,    ///< Making a context: loading trust, the certificate chain or the key.
  handshake,  ///< The handshake, verification of the peer's certificate included.
  receive,    ///< Reading records after the handshake.
  send,       ///< Writing records after the handshake.
};

/// "TLS context", "TLS handshake", "TLS receive" or "TLS send".
[[nodiscard]] SOCKETS_TLS_API std::string_view image(tls_step step) noexcept;

/// A TLS step failed: the peer's certificate did not verify, the peer spoke something
/// that is not TLS or broke the protocol, an alert came, the connection ended without the
/// peer's close_notify (a truncation), or a context could not be made. A socket_error, so
/// that a handler of socket_error catches it too.
///
/// what() is the step's image, ": " and the reason as OpenSSL gives it; for a failed
/// verification the verifier's reason and the name checked follow, as in
/// `TLS handshake: certificate verify failed: self-signed certificate (checking
/// "localhost")`. code() carries the platform error number when a platform call failed
/// underneath (a reset: ECONNRESET), and is empty otherwise.
class SOCKETS_TLS_API tls_error : public socket_error {
public:
  /// An error of step with the given message (the caller writes the whole text).
  /// openssl_error is OpenSSL's packed error code (ERR_get_error; 0: none), verify_result
  /// the verifier's result (X509_V_OK, 0, unless verification failed), error_number the
  /// platform error number (0: none).
  tls_error(tls_step step, std::string_view message, unsigned long openssl_error = 0,
            long verify_result = 0, int error_number = 0);
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.TLS.TLS_ERROR";
  }

  /// The step that failed.
  [[nodiscard]] tls_step step() const noexcept { return step_; }
  /// OpenSSL's packed error code of the failure (as ERR_get_error returns it), 0 when
  /// OpenSSL recorded none (a truncation detected by this library, a platform failure).
  [[nodiscard]] unsigned long openssl_error() const noexcept { return openssl_error_; }
  /// The certificate verifier's result (X509_V_ERR_..., as SSL_get_verify_result returns
  /// it): 0 (X509_V_OK) unless the failure is a failed verification.
  [[nodiscard]] long verify_result() const noexcept { return verify_result_; }

private:
  tls_step step_;
  unsigned long openssl_error_;
  long verify_result_;
};

}  // namespace sockets::tls
