// Fuzz target: the IPv6 and family-neutral text forms. parse_address6 agrees with the
// platform parser and raises for every text it rejects, is_ipv6_address agrees with it,
// image is the platform's compressed text, and parse_address6(image(a)) == a;
// parse_ip_address takes exactly the four-part dotted texts and the IPv6 ones.
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "fuzzed_socket.h"
#include "sockets/addresses.h"

namespace {

namespace naming = sockets::naming;

// The platform's answer for a text, as a terminated copy would be parsed: an inner NUL
// makes it no address (the library never cuts a text there).
bool platform_parse(int family, const std::string& text, void* result) {
  return text.find('\0') == std::string::npos && ::inet_pton(family, text.c_str(), result) == 1;
}

void check_round_trip(const naming::address6& a) {
  const std::string text = naming::image(a);
  char reference[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.bytes.data(), reference, sizeof reference);
  fuzz::check(text == reference, "image is the platform's compressed text");
  fuzz::check(naming::is_ipv6_address(text), "an image is an IPv6 address text");
  fuzz::check(naming::parse_address6(text) == a, "parse_address6(image(a)) == a");
  fuzz::check(naming::image(naming::ip_address(a)) == text, "the neutral image is the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  naming::address6 given;
  for (auto& byte : given.bytes) {
    byte = input.ConsumeIntegral<std::uint8_t>();
  }
  check_round_trip(given);

  const std::string text = input.ConsumeRemainingBytesAsString();
  std::uint8_t bytes[16] = {};
  const bool is_v6 = platform_parse(AF_INET6, text, bytes);
  fuzz::check(naming::is_ipv6_address(text) == is_v6, "is_ipv6_address agrees with the platform");
  bool raised = false;
  try {
    const naming::address6 parsed = naming::parse_address6(text);
    fuzz::check(std::memcmp(parsed.bytes.data(), bytes, 16) == 0,
                "parse_address6 agrees with the platform parser");
    check_round_trip(parsed);
  } catch (const sockets::constraint_error&) {
    raised = true;
  }
  fuzz::check(raised == !is_v6, "parse_address6 raises exactly for the texts it rejects");

  std::uint8_t four[4] = {};
  const bool is_v4 = platform_parse(AF_INET, text, four);
  try {
    const naming::ip_address parsed = naming::parse_ip_address(text);
    fuzz::check(is_v4 || is_v6, "parse_ip_address takes only address texts");
    fuzz::check(parsed.family() == (is_v4 ? sockets::socket_domain::af_inet
                                          : sockets::socket_domain::af_inet6),
                "parse_ip_address gives the text's family");
  } catch (const sockets::constraint_error&) {
    fuzz::check(!is_v4 && !is_v6, "parse_ip_address takes every address text");
  }
  return 0;
}
