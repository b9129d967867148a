// The figures written with standalone Asio's synchronous API, as its users write them.
#include "connections.h"
#include "peers.h"

#include <asio.hpp>

#include <istream>
#include <string>
#include <vector>

namespace bench::peers {
namespace {

using asio::ip::tcp;

// Port 0 lets the system choose a free port; asio_pair learns which from local_endpoint().
tcp::endpoint loopback(int port) {
  return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Both ends of a connection made with an acceptor and connect.
struct asio_pair {
  // One thread can make both ends: the listening acceptor's backlog completes the connect before
  // accept is called.
  asio_pair() : acceptor(io, loopback(0)), client(io), server(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Declared first, so that it is destroyed last: the acceptor and both sockets refer to it.
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

// The error_code form does not throw, which matters because scope_exit calls this from its
// destructor, possibly while another exception unwinds.
void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

// Both ends of a local::stream_protocol pair (socketpair).
struct asio_local_pair {
  asio_local_pair() : client(io), server(io) { asio::local::connect_pair(client, server); }
  asio::io_context io;
  asio::local::stream_protocol::socket client;
  asio::local::stream_protocol::socket server;
};

void close(asio::local::stream_protocol::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

// The bulk and round-trip loops, the same for a TCP and a local pair.
template <typename Pair>
double bulk(placement where, const budget& b, Pair& pair) {
  // Holds the sender back until the receiver has its area ready, so that setup is not timed.
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(64 * 1024, 'x');
        go.wait();
        asio::error_code error;
        // Ends only by an error, which the receiver causes by closing its end.
        while (!error) {
          asio::write(pair.client, asio::buffer(block), error);
        }
      },
      [&] {
        // Runs after the result is computed, or on an exception; without it the sender would never
        // stop and run_two could not join it.
        const scope_exit closing([&] { close(pair.server); });
        std::vector<char> area(64 * 1024);
        // Reads the clock before every receive, a small cost beside up to 64 KiB of data.
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        asio::error_code error;
        while (bytes < b.count && !end.passed() && !error) {
          // Takes whatever has arrived, so the total may pass b.count by less than one area.
          bytes += static_cast<std::int64_t>(pair.server.read_some(asio::buffer(area), error));
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

template <typename Pair>
double round_trip(placement where, const budget& b, Pair& pair) {
  return run_two(
      where,
      [&] {
        char byte = 0;
        asio::error_code error;
        // Once the client closes, read returns 0 instead of 1 and the echo ends.
        while (asio::read(pair.server, asio::buffer(&byte, 1), error) == 1 &&
               asio::write(pair.server, asio::buffer(&byte, 1), error) == 1) {
        }
      },
      [&] {
        const scope_exit closing([&] { close(pair.client); });
        char byte = 'x';
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          // These forms throw on failure; closing then releases the echoing side before run_two
          // rethrows.
          asio::write(pair.client, asio::buffer(&byte, 1));
          asio::read(pair.client, asio::buffer(&byte, 1));
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

}  // namespace

double asio_bulk(placement where, const budget& b) {
  asio_pair pair;
  return bulk(where, b, pair);
}

double asio_round_trip(placement where, const budget& b) {
  asio_pair pair;
  // Each end sends single bytes, so both turn off Nagle's algorithm, which can hold small segments
  // back.
  pair.client.set_option(tcp::no_delay(true));
  pair.server.set_option(tcp::no_delay(true));
  return round_trip(where, b, pair);
}

double asio_local_bulk(placement where, const budget& b) {
  asio_local_pair pair;
  return bulk(where, b, pair);
}

double asio_local_round_trip(placement where, const budget& b) {
  asio_local_pair pair;
  return round_trip(where, b, pair);
}

std::int64_t asio_read_until_lines(int port, const std::function<void()>& start,
                                   const budget& b) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(loopback(port));
  asio::streambuf buffer;
  std::istream in(&buffer);
  std::string line;
  deadline end(b.time, 256);
  std::int64_t n = 0;
  start();
  asio::error_code error;
  while (n < b.count && !end.passed()) {
    // May receive beyond the LF; the surplus stays in buffer for later calls. From "ab\r\ncd",
    // getline takes "ab\r", drop_cr leaves "ab", and "cd" waits for its own LF. A final line
    // without LF is not counted.
    asio::read_until(socket, buffer, '\n', error);
    if (error) {
      break;
    }
    std::getline(in, line);
    drop_cr(line);
    keep(line.size());
    ++n;
  }
  return n;
}

std::int64_t asio_iostream_lines(int port, const std::function<void()>& start,
                                 const budget& b) {
  tcp::iostream stream;
  stream.connect(loopback(port));
  return getline_lines(stream, start, b);
}

}  // namespace bench::peers
