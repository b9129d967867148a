// Connected stream pairs of each kind.
#include "support/pairs.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "sockets/owned.h"
#ifdef SOCKETS_TESTS_WITH_TLS
#include "sockets/tls.h"
#include "support/tls_material.h"
#endif

namespace support {

stream_pair make_stream_pair(pair_kind kind) {
  auto accepted = std::make_unique<sockets::owned_socket>();
  auto connecting = std::make_unique<sockets::owned_socket>();
  const sockets::socket_domain domain = kind == pair_kind::unix_stream
                                            ? sockets::socket_domain::af_unix
                                            : sockets::socket_domain::af_inet;
  // A TLS pair starts as a plain TCP pair too; the handshakes below then run over it.
  accepted->socketpair(*connecting, domain, sockets::socket_type::sock_stream);
  if (kind != pair_kind::tls) {
    return {std::move(connecting), std::move(accepted)};
  }
#ifdef SOCKETS_TESTS_WITH_TLS
  using namespace sockets::tls;
  const tls_material& files = tls_files();
  // The contexts are made by the first TLS pair and shared by all later ones.
  static const client_context client_side(client_config{.ca_files = {files.ca}});
  static const server_context server_side(server_config{
      .certificate_chain_file = files.server_cert, .private_key_file = files.server_key});
  // Both handshakes at once; a bound, so that a fault ends the test instead of hanging it.
  auto server_end = std::async(std::launch::async, [&] {
    // Each handshake waits for messages of the other, so one end needs a thread of its own. If the
    // client's constructor throws, the future's destructor waits for this thread, which still uses
    // the local accepted.
    return std::make_unique<tls_socket>(server_side, std::move(*accepted), std::chrono::seconds(20));
  });
  auto client_end =
      std::make_unique<tls_socket>(client_side, std::move(*connecting), "localhost",
                                   std::chrono::seconds(20));
  // get() waits for the server's handshake and rethrows its exception here, in the test's thread.
  return {std::move(client_end), server_end.get()};
#else
  throw std::logic_error("this build has no TLS library");
#endif
}

// The caller holds only a socket_fd&, so the kind of stream is chosen by the end's dynamic type,
// not by a pair_kind.
std::unique_ptr<sockets::stream_io::socket_stream_type> stream_over(sockets::socket_fd& end) {
#ifdef SOCKETS_TESTS_WITH_TLS
  if (auto* tls = dynamic_cast<sockets::tls::tls_socket*>(&end); tls != nullptr) {
    return std::make_unique<sockets::tls::tls_stream_type>(*tls);
  }
#endif
  auto stream = std::make_unique<sockets::stream_io::socket_stream_type>();
  stream->initialize(end);
  return stream;
}

std::vector<pair_kind> stream_pair_kinds() {
#if defined(_WIN32)
  // Windows has no Unix-domain socket pair, and the TLS library is not built there.
  return {pair_kind::plain};
#elif defined(SOCKETS_TESTS_WITH_TLS)
  // Kinds listed here must be ones make_stream_pair can build in the same configuration; without
  // the TLS library it throws for tls.
  return {pair_kind::plain, pair_kind::unix_stream, pair_kind::tls};
#else
  return {pair_kind::plain, pair_kind::unix_stream};
#endif
}

// GoogleTest puts the result into the test's name, so it must be unique per kind and hold only
// letters, digits and underscores.
std::string pair_kind_name(const ::testing::TestParamInfo<pair_kind>& info) {
  switch (info.param) {
    case pair_kind::plain:
      return "plain";
    case pair_kind::unix_stream:
      return "unix_stream";
    case pair_kind::tls:
      return "tls";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return "unknown";
}

}  // namespace support
