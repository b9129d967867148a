// Connected stream pairs of each kind, for the tables that run over every kind of pair:
// plain TCP over loopback, and a Unix-domain stream pair. Each end is an owning descriptor
// (its end of life shuts it down), used through socket_fd&. A further kind joins by an
// enumerator here and a branch in each function of pairs.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/sockets.h"
#include "sockets/stream_io.h"

namespace support {

enum class pair_kind { plain, unix_stream };

struct stream_pair {
  std::unique_ptr<sockets::socket_fd> client;  // the connecting end
  std::unique_ptr<sockets::socket_fd> server;  // the accepted end
};

// A new connected pair of kind. unix_stream: the platform's own pair (socketpair), so the
// tables see the same bytes over a Unix-domain stream as over TCP.
stream_pair make_stream_pair(pair_kind kind);

// The stream adapter bound to end. end must outlive the stream.
std::unique_ptr<sockets::stream_io::socket_stream_type> stream_over(sockets::socket_fd& end);

// Every kind this build has.
std::vector<pair_kind> stream_pair_kinds();

// "plain" or "unix_stream", for the names of parameterized tests.
std::string pair_kind_name(const ::testing::TestParamInfo<pair_kind>& info);

}  // namespace support
