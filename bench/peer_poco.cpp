// The figures written with POCO Net, as its users write them.
#include "connections.h"
#include "peers.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <string>
#include <vector>

namespace bench::peers {
namespace {

using Poco::Net::ServerSocket;
using Poco::Net::SocketAddress;
using Poco::Net::StreamSocket;

SocketAddress loopback(int port) {
  return SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port));
}

// Both ends of a connection made with a ServerSocket and connect.
struct poco_pair {
  // Port 0 lets the system choose a free port, which listener.address() then reports. connect()
  // completes against the listen queue before acceptConnection() runs, so one thread can make both
  // ends in this order; accepting first would block.
  poco_pair() : listener(loopback(0)) {
    client.connect(loopback(listener.address().port()));
    server = listener.acceptConnection();
  }
  ServerSocket listener;
  StreamSocket client;
  StreamSocket server;
};

// Runs from scope_exit actions, where a Poco exception must not escape from clean-up, so it is
// caught here.
void close(StreamSocket& socket) {
  try {
    socket.close();
  } catch (const Poco::Exception&) {
    // already closed
  }
}

// sendBytes may send less than asked on a blocking socket, as send does.
bool send_all(StreamSocket& socket, const char* bytes, int size) {
  // Each pass moves on by what was taken: if 40,000 of 65,536 bytes go out, the next call offers
  // the remaining 25,536. A size of 0 returns true without a call; a Poco exception passes through
  // to the caller.
  while (size > 0) {
    const int sent = socket.sendBytes(bytes, size);
    if (sent <= 0) {
      return false;
    }
    bytes += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

double poco_bulk(placement where, const budget& b) {
  poco_pair pair;
  std::latch go(1);
  return run_two(
      where,
      [&] {
        const std::vector<char> block(64 * 1024, 'x');
        // Held until the reader has allocated its buffer, so that the sender gets no head start on
        // the clock.
        go.wait();
        try {
          while (send_all(pair.client, block.data(), static_cast<int>(block.size()))) {
          }
        } catch (const Poco::Exception&) {
          // the receiver has closed its end
        }
      },
      [&] {
        // The sending loop has no count or deadline of its own: it ends when closing this end
        // makes its send fail.
        const scope_exit closing([&] { close(pair.server); });
        std::vector<char> area(64 * 1024);
        deadline end(b.time, 1);
        std::int64_t bytes = 0;
        go.count_down();
        const auto start = clock_type::now();
        while (bytes < b.count && !end.passed()) {
          const int got = pair.server.receiveBytes(area.data(), static_cast<int>(area.size()));
          if (got <= 0) {
            break;
          }
          bytes += got;
        }
        return static_cast<double>(bytes) / seconds_since(start);
      });
}

double poco_round_trip(placement where, const budget& b) {
  poco_pair pair;
  pair.client.setNoDelay(true);
  pair.server.setNoDelay(true);
  return run_two(
      where,
      [&] {
        char byte = 0;
        try {
          // An orderly close by the client gives 0 from receiveBytes, which ends the loop without
          // an exception.
          while (pair.server.receiveBytes(&byte, 1) == 1 && send_all(pair.server, &byte, 1)) {
          }
        } catch (const Poco::Exception&) {
          // the client has closed its end
        }
      },
      [&] {
        const scope_exit closing([&] { close(pair.client); });
        char byte = 'x';
        deadline end(b.time, 64);
        std::int64_t trips = 0;
        const auto start = clock_type::now();
        while (trips < b.count && !end.passed()) {
          // A trip counts only once its byte is back, so at most one byte is under way at a time.
          if (!send_all(pair.client, &byte, 1) || pair.client.receiveBytes(&byte, 1) != 1) {
            break;
          }
          ++trips;
        }
        return static_cast<double>(trips) / seconds_since(start);
      });
}

std::int64_t poco_stream_lines(int port, const std::function<void()>& start, const budget& b) {
  StreamSocket socket;
  socket.connect(loopback(port));
  Poco::Net::SocketStream stream(socket);
  return getline_lines(stream, start, b);
}

}  // namespace bench::peers
