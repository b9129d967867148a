// Shared by the fuzz targets: a descriptor whose receive serves the fuzz input in arrivals
// whose sizes also come from the input, and a property check that stops the run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "sockets/sockets.h"

namespace fuzz {

// A property that must hold; a violation is reported and ends the run as a crash, so
// libFuzzer keeps the input that caused it.
inline void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
  }
}

// Integers come from the back of the input and bytes from the front (FuzzedDataProvider),
// so each arrival takes its size from the back and its bytes from the front. The end of
// the input is the peer's orderly close. Every byte served is kept, in order, in served;
// the room each call offered in requests and the bytes it got in arrivals (0 when it
// raised), for the targets' reference models.
class fuzzed_socket : public sockets::socket_fd {
public:
  explicit fuzzed_socket(FuzzedDataProvider& input) : input_(input) {}

  sockets::stream_element_count receive(std::span<sockets::stream_element> into) override {
    requests.push_back(into.size());
    arrivals.push_back(0);
    if (shut_down.receive || into.empty() || input_.remaining_bytes() == 0) {
      throw sockets::connection_closed();
    }
    const std::size_t wanted = input_.ConsumeIntegralInRange<std::size_t>(1, into.size());
    const std::vector<std::uint8_t> piece = input_.ConsumeBytes<std::uint8_t>(wanted);
    if (piece.empty()) {
      throw sockets::connection_closed();
    }
    arrivals.back() = piece.size();
    // The whole piece goes into the room the caller made, no further: a caller that
    // claimed more room than it has is caught by AddressSanitizer here.
    std::memcpy(into.data(), piece.data(), piece.size());
    served.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return static_cast<sockets::stream_element_count>(piece.size());
  }

  // Nothing in the targets sends; a send would be a fault of the code under test.
  void send(std::span<const sockets::stream_element>) override {
    check(false, "nothing is sent while reading");
  }

  std::string served;
  std::vector<std::size_t> requests;
  std::vector<std::size_t> arrivals;

private:
  FuzzedDataProvider& input_;
};

}  // namespace fuzz
