// Unix-domain stream figures: bulk transfer and 1-byte round trips over a Unix-domain pair,
// the library's calls beside raw send/recv on the same kind of pair (and Asio's
// local::stream_protocol when asked for); the TCP loopback rows of transfer_figures stand
// beside them in the table.
#include "connections.h"
#include "figures.h"
#include "peers.h"

#include "sockets/owned.h"
#include "sockets/sockets.h"

#include <array>
#include <vector>

#include <sys/socket.h>

namespace bench {
namespace {

// A Unix-domain stream pair made by the library: the platform's own socketpair.
struct library_unix_pair {
  library_unix_pair() {
    server.socketpair(client, sockets::socket_domain::af_unix, sockets::socket_type::sock_stream);
  }
  sockets::owned_socket client;
  sockets::owned_socket server;
};

std::pair<int, int> raw_unix_pair() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {ends[0], ends[1]};
}

double unix_bulk_library(placement where, const budget& b) {
  library_unix_pair pair;
  return library_bulk(where, b, pair);
}

double unix_bulk_raw(placement where, const budget& b) {
  auto [client_fd, server_fd] = raw_unix_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  return raw_bulk(where, b, client, server);
}

double unix_round_trip_library(placement where, const budget& b) {
  library_unix_pair pair;
  return library_round_trip(where, b, pair);
}

double unix_round_trip_raw(placement where, const budget& b) {
  auto [client_fd, server_fd] = raw_unix_pair();
  raw_fd client(client_fd);
  raw_fd server(server_fd);
  return raw_round_trip(where, b, client, server);
}

}  // namespace

void local_figures(const options& opts, table& results) {
  if (opts.wants("unix bulk")) {
    std::vector<variant> variants = {{role::library, "library", unix_bulk_library},
                                     {role::raw, "raw", unix_bulk_raw}};
#ifdef SOCKETS_BENCH_ASIO
    variants.push_back({role::asio, "asio", peers::asio_local_bulk});
#endif
    ratio_rows(opts, results, "unix bulk: send 64 KiB / receive 64 KiB", "MiB/s", 1 << 20,
               variants, opts.pick(std::int64_t{16} << 30, 4 << 20), 0.98);
  }

  if (opts.wants("unix round trip")) {
    std::vector<variant> variants = {{role::library, "library", unix_round_trip_library},
                                     {role::raw, "raw", unix_round_trip_raw}};
#ifdef SOCKETS_BENCH_ASIO
    variants.push_back({role::asio, "asio", peers::asio_local_round_trip});
#endif
    ratio_rows(opts, results, "unix round trip: 1 byte each way", "k trips/s", 1e3, variants,
               opts.pick(1'000'000, 200), 0.98);
  }
}

}  // namespace bench
