// Connected stream pairs of each kind.
#include "support/pairs.h"

#include "sockets/owned.h"

namespace support {

stream_pair make_stream_pair(pair_kind kind) {
  auto accepted = std::make_unique<sockets::owned_socket>();
  auto connecting = std::make_unique<sockets::owned_socket>();
  const sockets::socket_domain domain = kind == pair_kind::unix_stream
                                            ? sockets::socket_domain::af_unix
                                            : sockets::socket_domain::af_inet;
  accepted->socketpair(*connecting, domain, sockets::socket_type::sock_stream);
  return {std::move(connecting), std::move(accepted)};
}

std::unique_ptr<sockets::stream_io::socket_stream_type> stream_over(sockets::socket_fd& end) {
  auto stream = std::make_unique<sockets::stream_io::socket_stream_type>();
  stream->initialize(end);
  return stream;
}

std::vector<pair_kind> stream_pair_kinds() { return {pair_kind::plain, pair_kind::unix_stream}; }

std::string pair_kind_name(const ::testing::TestParamInfo<pair_kind>& info) {
  return info.param == pair_kind::plain ? "plain" : "unix_stream";
}

}  // namespace support
