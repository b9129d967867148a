// Connected stream pairs of each kind, for the tables that run over every kind of pair:
// plain TCP over loopback, a Unix-domain stream pair, and TLS over TCP when the TLS library
// is built. Each end is an owning descriptor (its end of life shuts it down), used through
// socket_fd&. A further kind joins by an enumerator here and a branch in each function of
// pairs.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/sockets.h"
#include "sockets/stream_io.h"

namespace support {

enum class pair_kind { plain, unix_stream, tls };

struct stream_pair {
  std::unique_ptr<sockets::socket_fd> client;  // the connecting end
  std::unique_ptr<sockets::socket_fd> server;  // the accepted end
};

// A new connected pair of kind. unix_stream: the platform's own pair (socketpair), so the
// tables see the same bytes over a Unix-domain stream as over TCP. TLS: the server end has
// the test server certificate, the client end verified it as "localhost".
stream_pair make_stream_pair(pair_kind kind);

// The stream adapter bound to end: a socket_stream_type over a plain or Unix-domain end,
// the TLS library's tls_stream_type over a TLS one. end must outlive the stream.
std::unique_ptr<sockets::stream_io::socket_stream_type> stream_over(sockets::socket_fd& end);

// Every kind this build has: plain and unix_stream, and tls with the TLS library; on
// Windows plain only.
std::vector<pair_kind> stream_pair_kinds();

// "plain", "unix_stream" or "tls", for the names of parameterized tests.
std::string pair_kind_name(const ::testing::TestParamInfo<pair_kind>& info);

}  // namespace support
