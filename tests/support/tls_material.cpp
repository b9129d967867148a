// Test certificates made with the openssl command.
#include "support/tls_material.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace support {
namespace {

// Builds a set of keys and certificates by running openssl through the shell, one command at a
// time, and hands out their paths. The constructor of made does all the work: small lambdas put
// together the command lines, run executes them, and the paths are stored in m. Order matters,
// since a CA's key and certificate must be on disk before a leaf names it as signer. tls_files
// owns the single instance, whose destructor deletes the directory.
void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {  // NOLINT(cert-env33-c): the test's own command
    throw std::runtime_error("openssl failed: " + command);
  }
}

void write(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(path) << text;
}

struct made {
  made() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/sockets-tls-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m.directory = name;
    const std::string d = m.directory + "/";
    const auto key = [&](const std::string& file) {
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + file);
    };
    const auto ca = [&](const std::string& base, const std::string& subject) {
      key(base + ".key");
      // The single quotes keep a subject with spaces, such as "sockets test CA", one shell
      // argument.
      run("openssl req -x509 -new -key " + d + base + ".key -subj '/CN=" + subject +
          "' -days 2 -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign -out " + d + base + ".pem");
    };
    // A certificate for base signed by the CA (ca.pem, or the one named), with the
    // extensions given, valid for days.
    const auto leaf = [&](const std::string& base, const std::string& subject,
                          const std::string& extensions, int days,
                          const std::string& signer = "ca") {
      key(base + ".key");
      write(d + base + ".ext", extensions);
      // The request carries only the public key and the subject; the extensions are added at
      // signing, from the .ext file.
      run("openssl req -new -key " + d + base + ".key -subj '/CN=" + subject + "' -out " + d +
          base + ".csr");
      run("openssl x509 -req -in " + d + base + ".csr -CA " + d + signer + ".pem -CAkey " + d +
          signer + ".key -CAcreateserial -days " + std::to_string(days) + " -extfile " + d + base +
          ".ext -out " + d + base + ".pem");
    };
    // Each extension ends with a newline, so that a subjectAltName line can simply be appended.
    const std::string server_use = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    ca("ca", "sockets test CA");
    ca("other-ca", "sockets other CA");
    leaf("server", "localhost",
         server_use + "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n", 2);
    leaf("other", "other.example", server_use + "subjectAltName=DNS:other.example\n", 2);
    leaf("expired", "localhost", server_use + "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
         -1);
    leaf("client", "sockets test client",
         "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", 2);
    leaf("renewed", "localhost",
         server_use + "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n", 2);
    // Both inputs must already exist here. The server's own certificate goes first, as TLS expects
    // of a chain.
    std::ofstream(d + "renewed-chain.pem")
        << std::ifstream(d + "renewed.pem").rdbuf() << std::ifstream(d + "ca.pem").rdbuf();
    leaf("other-client", "sockets other client",
         "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", 2, "other-ca");
    // Names in the subject's common name only, or a CN that the alternative names do not
    // repeat.
    leaf("cn-only", "localhost", server_use, 2);
    leaf("cn-address", "127.0.0.1", server_use, 2);
    leaf("cn-beside", "localhost", server_use + "subjectAltName=DNS:other.example\n", 2);
    key("self.key");
    run("openssl req -x509 -new -key " + d + "self.key -subj /CN=localhost -days 2"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out " + d + "self.pem");
    m.ca = d + "ca.pem";
    m.other_ca = d + "other-ca.pem";
    m.server_cert = d + "server.pem";
    m.server_key = d + "server.key";
    m.other_cert = d + "other.pem";
    m.other_key = d + "other.key";
    m.expired_cert = d + "expired.pem";
    m.expired_key = d + "expired.key";
    m.self_signed_cert = d + "self.pem";
    m.self_signed_key = d + "self.key";
    m.client_cert = d + "client.pem";
    m.client_key = d + "client.key";
    m.renewed_chain = d + "renewed-chain.pem";
    m.renewed_key = d + "renewed.key";
    m.other_client_cert = d + "other-client.pem";
    m.other_client_key = d + "other-client.key";
    m.cn_only_cert = d + "cn-only.pem";
    m.cn_only_key = d + "cn-only.key";
    m.cn_address_cert = d + "cn-address.pem";
    m.cn_address_key = d + "cn-address.key";
    m.cn_beside_cert = d + "cn-beside.pem";
    m.cn_beside_key = d + "cn-beside.key";
  }
  // A copy's destructor would delete the directory that the other object still points into.
  made(const made&) = delete;
  made& operator=(const made&) = delete;
  ~made() {
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m.directory, ignored);
  }
  tls_material m;
};

}  // namespace

const tls_material& tls_files() {
  // Initialised on the first call, with concurrent callers waiting for it. If the constructor
  // throws, the static stays uninitialised and the next call runs it again.
  static const made material;
  return material.m;
}

}  // namespace support
