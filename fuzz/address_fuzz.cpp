// Fuzz target: the address text forms. value agrees with the platform parser, image is
// canonical dotted text, and value(image(a)) == a, to_address(to_in_addr(a)) == a.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <arpa/inet.h>

#include "fuzzed_socket.h"
#include "sockets/naming.h"

namespace {

namespace naming = sockets::naming;

// The reference image: four decimal components joined by dots.
std::string reference_image(const naming::address& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{a.h1}, unsigned{a.h2},
                unsigned{a.h3}, unsigned{a.h4});
  return text;
}

void check_round_trips(const naming::address& a) {
  const std::string text = naming::image(a);
  fuzz::check(text == reference_image(a), "image writes four plain decimal components");
  fuzz::check(text.size() >= 7 && text.size() <= 15, "image is 7 to 15 characters long");
  fuzz::check(naming::is_ip_address(text), "an image is an IP address text");
  fuzz::check(naming::value(text) == a, "value(image(a)) == a");
  const sockets::thin::in_addr record = naming::to_in_addr(a);
  fuzz::check(record.s_b1 == a.h1 && record.s_b2 == a.h2 && record.s_b3 == a.h3 &&
                  record.s_b4 == a.h4,
              "to_in_addr keeps the byte order");
  fuzz::check(naming::to_address(record) == a, "to_address(to_in_addr(a)) == a");
  fuzz::check(naming::image(record) == text, "image of the record is the address's image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Four bytes as an address (taken from the back), the rest as text.
  const naming::address given{input.ConsumeIntegral<std::uint8_t>(),
                              input.ConsumeIntegral<std::uint8_t>(),
                              input.ConsumeIntegral<std::uint8_t>(),
                              input.ConsumeIntegral<std::uint8_t>()};
  check_round_trips(given);

  const std::string text = input.ConsumeRemainingBytesAsString();
  const bool digits_and_dots = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  fuzz::check(naming::is_ip_address(text) == digits_and_dots,
              "is_ip_address is true exactly for digits and dots");

  // value hands a terminated copy to inet_addr: an inner NUL ends the text there.
  const naming::address parsed = naming::value(text);
  const std::uint32_t platform = ::inet_addr(text.c_str());
  std::uint8_t bytes[4];
  static_assert(sizeof platform == sizeof bytes);
  std::memcpy(bytes, &platform, sizeof bytes);
  fuzz::check(parsed == naming::address{bytes[0], bytes[1], bytes[2], bytes[3]},
              "value agrees with the platform parser, rejected text included");
  check_round_trips(parsed);
  // A text that is already canonical comes back unchanged.
  if (text == reference_image(parsed)) {
    fuzz::check(naming::image(naming::value(text)) == text, "image(value(t)) == t for canonical t");
  }
  return 0;
}
