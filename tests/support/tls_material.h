// Test certificates, made once per test process with the openssl command into a temporary
// directory that is removed at exit: a CA, and signed by it a server certificate for
// localhost, 127.0.0.1 and ::1, one for another name only (other.example, no address),
// an expired one for localhost, ones that name their host in the subject's common name
// only, and a client certificate; beside them a self-signed one for localhost, a client
// certificate of another CA, and a renewal of the server's: another certificate for
// localhost with a key of its own, in a chain file with the CA's certificate after it.
// Keys are P-256, so that making them is quick.
#pragma once

#include <string>

namespace support {

struct tls_material {
  std::string directory;
  std::string ca;                             // the CA's certificate (PEM)
  std::string server_cert, server_key;        // localhost, 127.0.0.1, ::1
  std::string other_cert, other_key;          // other.example only
  std::string expired_cert, expired_key;      // localhost, expired yesterday
  std::string self_signed_cert, self_signed_key;  // localhost, signed by itself
  std::string client_cert, client_key;        // a client of the CA
  std::string other_ca;                       // a CA that signed none of the above
  std::string other_client_cert, other_client_key;  // a client of other_ca
  std::string cn_only_cert, cn_only_key;      // CN localhost, no alternative name
  std::string cn_address_cert, cn_address_key;  // CN 127.0.0.1, no alternative name
  std::string cn_beside_cert, cn_beside_key;  // CN localhost, DNS:other.example
  std::string renewed_chain, renewed_key;     // localhost, then the CA's certificate
};

// The material; the first call makes it (a failure fails the test that called it, and
// every later call returns the same failed, empty material).
const tls_material& tls_files();

}  // namespace support
