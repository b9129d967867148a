// Connected stream pairs of each kind, for the tables that run over every kind of pair:
// plain TCP over loopback, and TLS over it when the TLS library is built. Each end is an
// owning descriptor (its end of life shuts it down), used through socket_fd&.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/sockets.h"
#include "sockets/stream_io.h"

namespace support {

enum class pair_kind { plain, tls };

struct stream_pair {
  std::unique_ptr<sockets::socket_fd> client;  // the connecting end
  std::unique_ptr<sockets::socket_fd> server;  // the accepted end
};

// A new connected pair of kind. TLS: the server end has the test server certificate,
// the client end verified it as "localhost".
stream_pair make_stream_pair(pair_kind kind);

// The stream adapter bound to end: a socket_stream_type over a plain end, the TLS
// library's tls_stream_type over a TLS one. end must outlive the stream.
std::unique_ptr<sockets::stream_io::socket_stream_type> stream_over(sockets::socket_fd& end);

// Every kind this build has: plain, and tls with the TLS library.
std::vector<pair_kind> stream_pair_kinds();

// "plain" or "tls", for the names of parameterized tests.
std::string pair_kind_name(const ::testing::TestParamInfo<pair_kind>& info);

}  // namespace support
