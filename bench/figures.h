// The groups of figures; each measures its figures and adds their rows to the table.
#pragma once

#include "harness.h"

namespace bench {

// Bulk transfer, 1-byte round trip, unbuffered character input, the stream adapter and
// the allocation counts of the hot paths.
void transfer_figures(const options& opts, table& results);
// Unix-domain stream pairs: bulk transfer and 1-byte round trips.
void local_figures(const options& opts, table& results);
// Buffered line input (both forms of get_line) and line input through socket_iostream,
// beside the peers: 80-character lines, and lines of 10 to 10,000 characters.
void line_figures(const options& opts, table& results);
// echoserve: strings per second with 1, 16 and 256 clients, and idle-connection capacity.
void echoserve_figures(const options& opts, table& results);
// Through TLS (when the TLS library is built): bulk transfer, handshakes per second and
// buffered lines, beside raw OpenSSL and, when built, Asio's ssl::stream.
void tls_figures(const options& opts, table& results);
// address_of and info_of, measured with Google Benchmark.
void resolver_figures(const options& opts, table& results);
// connect_to: a name whose first address is dead, with the attempt delay and without, and
// one whose addresses all listen.
void connect_figures(const options& opts, table& results);

}  // namespace bench
