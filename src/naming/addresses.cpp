// Addresses of either family and the lookups that answer with both.
#include "sockets/addresses.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "naming/lookup_answers.h"
#include "naming/socket_address.h"
#include "platform/numbers.h"

namespace sockets::naming {

namespace {

// The longest address text, INET6_ADDRSTRLEN with its terminator: "ffff:...:255.255.255.255".
constexpr std::size_t longest_text = 46;

// Copies text with a terminator into area, for the platform's text calls; false when it
// is too long to be an address (so no allocation, and no text is cut to look like one).
bool terminated(std::string_view text, char (&area)[longest_text + 1]) noexcept {
  if (text.size() > longest_text || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(area, text.data(), text.size());
  area[text.size()] = '\0';
  return true;
}

bool parse6(std::string_view text, address6& result) noexcept {
  char area[longest_text + 1];
  return terminated(text, area) &&
         thin::inet_pton(constants::af_inet6, area, result.bytes.data()) == 1;
}

bool parse4(std::string_view text, address& result) noexcept {
  char area[longest_text + 1];
  thin::in_addr record{};
  if (!terminated(text, area) || thin::inet_pton(constants::af_inet, area, &record) != 1) {
    return false;
  }
  result = to_address(record);
  return true;
}

std::string quoted(std::string_view text) {
  std::string quote = "\"";
  quote += text;
  quote += '"';
  return quote;
}

// The library's lookup-failure code for a getaddrinfo or getnameinfo failure, so that the
// texts are those of the IPv4 lookups.
int lookup_code(int eai) noexcept {
  switch (eai) {
    case platform::eai_noname:
      return constants::host_not_found;
    case platform::eai_again:
      return constants::try_again;
    case platform::eai_fail:
      return constants::no_recovery;
    case platform::eai_nodata:
    case platform::eai_addrfamily:
      return constants::no_data;
    case platform::eai_system:
      return thin::errno_();
    default:
      return eai;
  }
}

[[noreturn]] void raise_lookup_failure(int eai, std::string_view subject) {
  if (eai == platform::eai_memory) {
    throw std::bad_alloc();
  }
  raise_naming_error(lookup_code(eai), subject);
}

// The list getaddrinfo made, released once read.
struct answers_deleter {
  void operator()(thin::addrinfo* list) const noexcept { thin::freeaddrinfo(list); }
};
using answers = std::unique_ptr<thin::addrinfo, answers_deleter>;

}  // namespace

// ---- IPv6 addresses ------------------------------------------------------------------

std::string image(const address6& add) {
  char text[longest_text] = {};
  // Cannot fail: the area has room for the longest text.
  thin::inet_ntop(constants::af_inet6, add.bytes.data(), text, sizeof text);
  return std::string(text);
}

address6 parse_address6(std::string_view text) {
  address6 result;
  if (!parse6(text, result)) {
    throw constraint_error("not an IPv6 address: " + quoted(text));
  }
  return result;
}

bool is_ipv6_address(std::string_view text) noexcept {
  address6 ignored;
  return parse6(text, ignored);
}

address6 any_address6() noexcept { return address6{}; }

address6 loopback_address6() noexcept {
  address6 add;
  add.bytes[15] = 1;
  return add;
}

address6 v4_mapped(const address& add) noexcept {
  address6 mapped;
  mapped.bytes[10] = 0xFF;
  mapped.bytes[11] = 0xFF;
  mapped.bytes[12] = add.h1;
  mapped.bytes[13] = add.h2;
  mapped.bytes[14] = add.h3;
  mapped.bytes[15] = add.h4;
  return mapped;
}

bool is_v4_mapped(const address6& add) noexcept {
  return std::all_of(add.bytes.begin(), add.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
         add.bytes[10] == 0xFF && add.bytes[11] == 0xFF;
}

// ---- Either family -------------------------------------------------------------------

const address& ip_address::v4() const {
  if (const address* add = std::get_if<address>(&value_)) {
    return *add;
  }
  throw constraint_error("not an IPv4 address: " + image(*std::get_if<address6>(&value_)));
}

const address6& ip_address::v6() const {
  if (const address6* add = std::get_if<address6>(&value_)) {
    return *add;
  }
  throw constraint_error("not an IPv6 address: " + image(*std::get_if<address>(&value_)));
}

std::string image(const ip_address& add) {
  return add.family() == socket_domain::af_inet ? image(add.v4()) : image(add.v6());
}

ip_address parse_ip_address(std::string_view text) {
  address v4;
  if (parse4(text, v4)) {
    return v4;
  }
  address6 v6;
  if (parse6(text, v6)) {
    return v6;
  }
  throw constraint_error("not an IP address: " + quoted(text));
}

// ---- Endpoints -----------------------------------------------------------------------

std::string image(const endpoint& end) {
  const std::string address = image(end.address);
  const std::string port = ":" + std::to_string(end.port);
  return end.address.family() == socket_domain::af_inet6 ? "[" + address + "]" + port
                                                         : address + port;
}

// ---- Lookups of either family --------------------------------------------------------

std::vector<ip_address> resolve(std::string_view host) {
  if (auto known = detail::addresses_without_lookup(host)) {
    return std::move(*known);
  }
  const std::string node(host);
  const thin::addrinfo hints = detail::lookup_hints(host, 0);
  thin::addrinfo* list = nullptr;
  const int status = thin::getaddrinfo(node.c_str(), nullptr, &hints, &list);
  return detail::answer_addresses(status, status == 0 ? list : nullptr, host);
}

std::string reverse_lookup(const ip_address& add) {
  const detail::socket_address record(add, 0);
  char name[platform::ni_maxhost] = {};
  const int status = thin::getnameinfo(record.data(), record.size(), name, sizeof name, nullptr,
                                       0, platform::ni_namereqd);
  if (status != 0) {
    raise_lookup_failure(status, image(add));
  }
  return std::string(name);
}

}  // namespace sockets::naming

namespace sockets::detail {

std::optional<std::vector<naming::ip_address>> addresses_without_lookup(std::string_view host) {
  if (naming::address v4; naming::parse4(host, v4)) {
    return std::vector<naming::ip_address>{v4};
  }
  if (naming::address6 v6; naming::parse6(host, v6)) {
    return std::vector<naming::ip_address>{v6};
  }
  // No name has a colon, and the platform would send such a text, or the empty one, to
  // the name service all the same: neither leaves the library.
  if (host.empty() || host.find(':') != std::string_view::npos) {
    naming::raise_naming_error(constants::host_not_found, host);
  }
  return std::nullopt;
}

thin::addrinfo lookup_hints(std::string_view host, int family) noexcept {
  thin::addrinfo hints{};
  hints.ai_family = family;  // 0, AF_UNSPEC: both families
  // One answer per address rather than one per socket type.
  hints.ai_socktype = constants::sock_stream;
  // A text of digits and dots in a short form (127.1) is an address too: never looked up.
  if (naming::is_ip_address(host)) {
    hints.ai_flags = platform::ai_numerichost;
  }
  return hints;
}

std::vector<naming::ip_address> answer_addresses(int status, thin::addrinfo* list,
                                                 std::string_view host) {
  const naming::answers owned(list);
  if (status != 0) {
    naming::raise_lookup_failure(status, host);
  }
  std::vector<naming::ip_address> result;
  for (const thin::addrinfo* answer = list; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_addr == nullptr ||
        (answer->ai_family != constants::af_inet && answer->ai_family != constants::af_inet6)) {
      continue;
    }
    const naming::ip_address add =
        socket_address(answer->ai_addr, static_cast<int>(answer->ai_addrlen)).address();
    if (std::find(result.begin(), result.end(), add) == result.end()) {
      result.push_back(add);
    }
  }
  if (result.empty()) {
    naming::raise_naming_error(constants::no_data, host);
  }
  return result;
}

}  // namespace sockets::detail
