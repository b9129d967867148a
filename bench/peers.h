// The peer libraries' versions of the figures: standalone Asio (its synchronous API) and
// POCO Net. Each is compiled only when the peer is installed (SOCKETS_BENCH_ASIO,
// SOCKETS_BENCH_POCO); the figures list a peer's variants only then.
#pragma once

#include <cstdint>
#include <functional>

#include "harness.h"

namespace bench::peers {

// Connects to 127.0.0.1:port, calls start() once connected, then reads lines sent by the
// line source until it has b.count of them or b.time has passed; returns the lines read.
using line_reader = std::int64_t (*)(int port, const std::function<void()>& start,
                                     const budget& b);

#ifdef SOCKETS_BENCH_ASIO
// 64 KiB writes against 64 KiB read_some calls, bytes per second at the reader.
double asio_bulk(placement where, const budget& b);
// 1-byte write and read each way with no_delay; round trips per second.
double asio_round_trip(placement where, const budget& b);
// The same two over a local::stream_protocol pair (local::connect_pair).
double asio_local_bulk(placement where, const budget& b);
double asio_local_round_trip(placement where, const budget& b);
// read_until '\n' into an asio::streambuf, then std::getline from it.
std::int64_t asio_read_until_lines(int port, const std::function<void()>& start,
                                   const budget& b);
// std::getline on an asio::ip::tcp::iostream.
std::int64_t asio_iostream_lines(int port, const std::function<void()>& start,
                                 const budget& b);
#endif

#ifdef SOCKETS_BENCH_POCO
// sendBytes of 64 KiB against receiveBytes of 64 KiB.
double poco_bulk(placement where, const budget& b);
// 1-byte sendBytes and receiveBytes each way with setNoDelay.
double poco_round_trip(placement where, const budget& b);
// std::getline on a Poco::Net::SocketStream.
std::int64_t poco_stream_lines(int port, const std::function<void()>& start, const budget& b);
#endif

}  // namespace bench::peers
