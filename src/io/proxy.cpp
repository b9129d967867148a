// Connecting through a proxy: the URL, the SOCKS5 and HTTP CONNECT handshakes made with
// the socket's own transfers, and the proxy the environment names.
#include "sockets/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "core/lookups.h"
#include "core/time_limits.h"
#include "naming/lookup_answers.h"
#include "platform/waits.h"

namespace sockets {

// It is a connection_refused, so a handler for that type catches it as well; the error number is
// always EACCES, whichever handshake raised it.
proxy_authentication_refused::proxy_authentication_refused(std::string_view message)
    : connection_refused(message, constants::eacces) {}

namespace {

using clock = std::chrono::steady_clock;

[[nodiscard]] std::string lower(std::string_view text) {
  std::string out(text);
  // The character goes through unsigned char because std::tolower is undefined for a negative
  // char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host as a URL or an authority writes it: an IPv6 address in brackets.
[[nodiscard]] std::string host_in_authority(std::string_view host) {
  return naming::is_ipv6_address(host) ? "[" + std::string(host) + "]" : std::string(host);
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; 'F' is lowered to 'f' and
// gives 15.
[[nodiscard]] int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// text with its %XX escapes decoded; nothing for a bad escape.
[[nodiscard]] std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and is refused at i = 0, while "%41"
    // has size 3 and gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(high * 16 + low);
    // Passes over the two digits; the loop's own step passes over the '%'.
    i += 2;
  }
  return out;
}

// The longest part of a proxy URL that its parser's messages show.
constexpr std::size_t max_url_shown = 100;

// The port text of a URL or a NO_PROXY entry: 1..65535, digits only.
[[nodiscard]] std::optional<std::int32_t> port_number(std::string_view text) {
  // Five digits at most keep the number within 99999, so atoi cannot overflow before the range is
  // checked. Signs and blanks are refused here, which atoi alone would accept.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int port = std::atoi(std::string(text).c_str());
  if (port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

[[nodiscard]] const char* kind_name(proxy_kind kind) noexcept {
  return kind == proxy_kind::http ? "HTTP" : "SOCKS5";
}

// "SOCKS5 proxy socks5://127.0.0.1:1080", as the messages name the proxy.
[[nodiscard]] std::string named(const proxy& through) {
  return std::string(kind_name(through.kind)) + " proxy " + proxy_text(through);
}

[[nodiscard]] std::string target_text(std::string_view host, std::int32_t port) {
  return std::string(host) + " port " + std::to_string(port);
}

constexpr std::string_view base64_digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit group and writes it as four digits of six bits.
// Missing bytes count as zero and their digits become '=': "Ma" makes the group 0x4D6100, whose
// digits 19, 22 and 4 give "TWE=".
[[nodiscard]] std::string base64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += base64_digits[(group >> 18) & 63];
    out += base64_digits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? base64_digits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? base64_digits[group & 63] : '=';
  }
  return out;
}

// ---- The handshakes ------------------------------------------------------------------

// One handshake on a connected socket, every byte through the socket's own transfers.
class handshake {
public:
  // Keeps references to the socket and the proxy and a view of the host, so all three must outlive
  // the handshake.
  handshake(owned_socket& sock, const proxy& through, std::string_view host, std::int32_t port)
      : sock_(sock), through_(through), host_(host), port_(port) {}

  // Runs the SOCKS5 exchange in its fixed order: methods offered, method chosen, credentials if
  // asked for, request, reply. With an address the proxy is sent its bytes; with none it is sent
  // the host name and resolves it itself.
  void socks5(const std::optional<naming::ip_address>& address) {
    const bool credentials = !through_.user.empty();
    // The methods offered: no authentication, and the user name and password one.
    send_bytes(credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    const std::string chosen = receive_bytes(2);
    if (chosen[0] != '\x05') {
      invalid("version " + std::to_string(static_cast<unsigned char>(chosen[0])) + ", not 5");
    }
    const auto method = static_cast<unsigned char>(chosen[1]);
    // 0xFF means that the proxy accepts none of the offered methods. Method 2 without credentials
    // was not offered, and is reported in the same way because there is nothing to answer it with.
    if (method == 0xFF || (method == 2 && !credentials)) {
      throw proxy_authentication_refused(named(through_) + " asks for authentication, none given");
    }
    if (method == 2) {
      authenticate();
    } else if (method != 0) {
      invalid("method " + std::to_string(method) + ", not one offered");
    }
    // The length is given because the text holds a zero byte, at which a string built from the
    // pointer alone would end.
    std::string request("\x05\x01\x00", 3);
    if (address) {
      if (address->family() == socket_domain::af_inet) {
        const naming::address& four = address->v4();
        request += '\x01';
        for (const std::uint8_t byte : {four.h1, four.h2, four.h3, four.h4}) {
          request += static_cast<char>(byte);
        }
      } else {
        request += '\x04';
        for (const std::uint8_t byte : address->v6().bytes) {
          request += static_cast<char>(byte);
        }
      }
    } else {
      request += '\x03';
      // The name follows a single length byte, so 255 bytes is the most it can have;
      // connect_through checks that before it connects.
      request += static_cast<char>(host_.size());
      request += host_;
    }
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F 90.
    request += static_cast<char>((port_ >> 8) & 0xFF);
    request += static_cast<char>(port_ & 0xFF);
    send_bytes(request);
    // Only the first four bytes have a fixed place: version, reply code, a reserved byte and the
    // address type, which tells how much is still to be read.
    const std::string reply = receive_bytes(4);
    if (reply[0] != '\x05') {
      invalid("version " + std::to_string(static_cast<unsigned char>(reply[0])) + ", not 5");
    }
    // A refusal is raised before the address is read, since the connection is given up anyway.
    if (const auto code = static_cast<unsigned char>(reply[1]); code != 0) {
      refused_by_reply(code);
    }
    // The bound address and port, read to their end so that what follows is the target's.
    switch (reply[3]) {
      case '\x01':
        (void)receive_bytes(4 + 2);
        break;
      case '\x04':
        (void)receive_bytes(16 + 2);
        break;
      // A name comes after its own length byte: for a length of 11, the second receive takes 13
      // bytes, the name and the two of the port.
      case '\x03':
        (void)receive_bytes(static_cast<unsigned char>(receive_bytes(1)[0]) + 2U);
        break;
      default:
        invalid("address type " + std::to_string(static_cast<unsigned char>(reply[3])));
    }
  }

  // Asks for a tunnel with CONNECT and reads the answer up to its blank line. For host ::1 and
  // port 443 the request starts with "CONNECT [::1]:443 HTTP/1.1".
  void http() {
    const std::string authority = host_in_authority(host_) + ":" + std::to_string(port_);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // The user name alone decides whether credentials are sent; they go with the first request,
    // without waiting for the proxy to ask.
    if (!through_.user.empty()) {
      request += "Proxy-Authorization: Basic " + base64(through_.user + ":" + through_.password) +
                 "\r\n";
    }
    request += "\r\n";
    try {
      put(sock_, request);
    } catch (const connection_closed&) {
      closed();
    }
    const std::string status = header_line();
    // "HTTP/1.1 200 Connection established": the version, a blank, three digits.
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 ||
        status.find(' ') == std::string::npos) {
      invalid("status line " + status);
    }
    // The three characters after the first blank: in "HTTP/1.1 200 Connection established" the
    // blank is at 8, so the code is read from 9. A blank near the end of the line leaves fewer
    // than three, which the next test refuses.
    const std::string code = status.substr(status.find(' ') + 1, 3);
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      invalid("status line " + status);
    }
    const int number = std::atoi(code.c_str());
    // 407 asks for the proxy's credentials; some proxies (tinyproxy) refuse wrong ones
    // with 401.
    if (number == 407 || number == 401) {
      throw proxy_authentication_refused(
          through_.user.empty()
              ? named(through_) + " asks for authentication, none given: " + status
              : named(through_) + " refused the authentication of user " + through_.user + ": " +
                    status);
    }
    // Any 2xx status opens the tunnel. Other numbers are kept in the exception beside the error
    // number.
    if (number < 200 || number > 299) {
      throw proxy_refused(named(through_) + " refused the connection to " +
                              target_text(host_, port_) + ": " + status,
                          constants::econnrefused, number);
    }
    // The condition does the reading: the remaining header lines are dropped up to the empty one
    // that ends them. If any were left, the caller would receive them as the target's first bytes.
    while (!header_line().empty()) {
    }
  }

private:
  [[noreturn]] void invalid(const std::string& what) const {
    throw proxy_protocol_error(named(through_) + " sent no valid reply: " + what,
                               constants::eproto);
  }

  // A close by the proxy at this stage is a failed handshake, not the normal end of a stream, so
  // connection_closed from the transfers is turned into this error.
  [[noreturn]] void closed() const {
    throw proxy_protocol_error(named(through_) + " closed the connection in the handshake",
                               constants::econnreset);
  }

  void send_bytes(const std::string& bytes) {
    try {
      put(sock_, bytes);
    } catch (const connection_closed&) {
      closed();
    }
  }

  // Exactly count bytes, in as many receives as it takes: none past them.
  std::string receive_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    try {
      receive(sock_, std::span<stream_element>(reinterpret_cast<stream_element*>(bytes.data()),
                                               bytes.size()));
    } catch (const connection_closed&) {
      closed();
    }
    return bytes;
  }

  // The next line of the proxy's answer, through get_line on a socket without an input
  // buffer, which takes one byte at a time: the tunnel's first bytes stay unread.
  std::string header_line() {
    std::string line;
    try {
      // The limit is what the earlier lines have left of max_proxy_header, so it bounds the whole
      // answer: many short lines run into it just as one long line does.
      get_line(sock_, line, max_proxy_header - header_taken_);
    } catch (const line_too_long&) {
      throw line_too_long(named(through_) + " sent a header longer than " +
                          std::to_string(max_proxy_header) + " characters");
    } catch (const connection_closed&) {
      closed();
    }
    header_taken_ += static_cast<stream_element_count>(line.size());
    return line;
  }

  void authenticate() {
    // RFC 1929: version 1, the user name and the password, each after its length.
    std::string request(1, '\x01');
    // Both lengths are single bytes, which is why parse_proxy holds the user and the password to
    // 255 bytes for the SOCKS kinds.
    request += static_cast<char>(through_.user.size());
    request += through_.user;
    request += static_cast<char>(through_.password.size());
    request += through_.password;
    send_bytes(request);
    // The second byte is the status, and any value but zero is a refusal.
    if (receive_bytes(2)[1] != '\0') {
      throw proxy_authentication_refused(named(through_) +
                                         " refused the authentication of user " + through_.user);
    }
  }

  [[noreturn]] void refused_by_reply(unsigned char code) const {
    struct reason {
      const char* text;
      int error_number;
    };
    // Indexed by the reply code: 5 gives "connection refused" and ECONNREFUSED. socks5 never
    // passes 0 here, so the first entry is free to serve the codes above 8.
    static constexpr std::array<reason, 9> reasons{{
        {"unknown reply", constants::eproto},
        {"general failure", constants::econnaborted},
        {"not allowed by its rules", constants::eacces},
        {"network unreachable", constants::enetunreach},
        {"host unreachable", constants::ehostunreach},
        {"connection refused", constants::econnrefused},
        {"TTL expired", constants::etimedout},
        {"command not supported", constants::eopnotsupp},
        {"address type not supported", constants::eafnosupport},
    }};
    const reason& why = code < reasons.size() ? reasons[code] : reasons[0];
    throw proxy_refused(named(through_) + " could not connect to " + target_text(host_, port_) +
                            ": " + why.text + " (reply " + std::to_string(code) + ")",
                        why.error_number, code);
  }

  owned_socket& sock_;
  const proxy& through_;
  std::string_view host_;
  std::int32_t port_;
  stream_element_count header_taken_ = 0;
};

// connect_via, all of it by the deadline when (when not null) and within limit.
owned_socket connect_through(const proxy& through, std::string_view host, std::int32_t port,
                             std::chrono::nanoseconds limit,
                             std::chrono::nanoseconds attempt_delay,
                             const deadline_clock::time_point* when,
                             const connect_observer& observer) {
  // All arguments are checked before the first connection, so a bad one costs no traffic.
  detail::check_limit(limit);
  if (attempt_delay < std::chrono::nanoseconds::zero()) {
    throw constraint_error("connection attempt delay is negative");
  }
  if (port < 1 || port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  std::optional<std::vector<naming::ip_address>> known = detail::addresses_without_lookup(host);
  // The socks5 kind is left out because it resolves the name here and sends an address; the other
  // two send the name to the proxy.
  if (!known && through.kind != proxy_kind::socks5 && host.size() > 255) {
    throw constraint_error("host name longer than 255 bytes for the proxy");
  }
  const clock::time_point start = clock::now();
  // A limit of zero means no limit, and time_point::max() stands for that from here on. The end is
  // counted from before the connection: with a limit of 5 s, a connection that takes 2 s leaves 3
  // s for the handshake.
  clock::time_point end = limit == std::chrono::nanoseconds::zero()
                              ? clock::time_point::max()
                              : platform::later<clock>(start, limit);
  // Remembers which bound comes first, since the message of a timeout differs: a 5 s limit with a
  // deadline 2 s away ends at the deadline.
  const bool by_deadline = when != nullptr && *when < end;
  if (by_deadline) {
    end = *when;
  }
  // Connects to the proxy, not to the target. This stands outside the try, so a timeout here keeps
  // the message of connect_to.
  owned_socket sock =
      when != nullptr
          ? connect_to(through.host, through.port, *when, limit, attempt_delay, observer)
          : connect_to(through.host, through.port, limit, attempt_delay, observer);
  try {
    if (end != clock::time_point::max()) {
      // One deadline on the socket bounds all transfers of the handshake together, so a proxy that
      // sends a byte now and then cannot stretch it.
      set_deadline(sock, end);
    }
    handshake steps(sock, through, host, port);
    if (through.kind == proxy_kind::http) {
      steps.http();
    } else {
      std::optional<naming::ip_address> address;
      // An address known without a lookup is sent as it is for both SOCKS kinds. Otherwise socks5
      // resolves here, within the same end, and socks5h leaves address empty so that the proxy
      // resolves. Only the first address is tried.
      if (known && !known->empty()) {
        address = known->front();
      } else if (through.kind == proxy_kind::socks5) {
        std::optional<std::vector<naming::ip_address>> found =
            detail::bounded_resolve(sock, "Connect", host, end);
        if (!found) {
          throw timeout_error("");  // the end came: raised again below as the call's own
        }
        address = found->front();
      }
      steps.socks5(address);
    }
  } catch (const timeout_error&) {
    // The timeouts of the transfers know nothing of the proxy or the target, so a new one that
    // names both replaces them.
    const std::string text = "Connect through " + named(through);
    if (by_deadline) {
      throw timeout_error(text + " stopped at the deadline: " + target_text(host, port));
    }
    throw timeout_error(text + " timed out after " +
                        detail::limit_text(detail::whole_milliseconds(limit)) + ": " +
                        target_text(host, port));
  }
  // The handshake's end must not stay on the socket that the caller gets, or later transfers would
  // time out by it. The caller's own deadline is put in its place, even where the limit came
  // first; without one the socket has none.
  if (when != nullptr) {
    set_deadline(sock, *when);
  } else {
    clear_deadline(sock);
  }
  return sock;
}

// ---- The environment -----------------------------------------------------------------

[[nodiscard]] std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing counts as unset, so an empty no_proxy still lets NO_PROXY be read.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

[[nodiscard]] std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Whether one NO_PROXY entry exempts host (lower case, without brackets or a final dot)
// and port.
[[nodiscard]] bool exempts(std::string_view entry, const std::string& host, std::int32_t port) {
  std::string name = lower(entry);
  // An optional port: "[::1]:8080", "example.com:80"; a bare IPv6 address has none.
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) {
      return false;
    }
    // Only a port may follow the bracket. A port that is malformed or differs makes the whole
    // entry fail to match.
    const std::string rest = name.substr(close + 1);
    if (!rest.empty()) {
      const auto wanted = rest.starts_with(':') ? port_number(rest.substr(1)) : std::nullopt;
      if (!wanted || *wanted != port) {
        return false;
      }
    }
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // Exactly one colon means a name and a port; two or more are left whole, as an IPv6 address.
    const std::size_t colon = name.find(':');
    const auto wanted = port_number(std::string_view(name).substr(colon + 1));
    if (!wanted || *wanted != port) {
      return false;
    }
    name.resize(colon);
  }
  // An address matches the same address only (127.0.0.1 is not 127.1).
  try {
    // An entry that is an address is settled here by comparing addresses, and never reaches the
    // comparison of name endings below.
    if (const auto address = detail::addresses_without_lookup(name)) {
      const auto host_address = detail::addresses_without_lookup(host);
      return host_address && *host_address == *address;
    }
  } catch (const naming::naming_error&) {
    return false;  // an entry or a host with a colon that is no IPv6 address
  }
  // With the dot dropped, ".example.com" and "example.com" mean the same: the domain itself and
  // all names under it.
  if (name.starts_with('.')) {
    name.erase(0, 1);
  }
  if (name.ends_with('.')) {
    name.pop_back();
  }
  if (name.empty()) {
    return false;
  }
  // The ending must start at a dot: for the entry example.com, the host api.example.com has one at
  // 15 - 11 - 1 = 3 and matches, while badexample.com has a 'd' at 2 and does not.
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) &&
          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

proxy parse_proxy(std::string_view url) {
  const std::string shown = [&] {
    // The URL without its password, for the messages.
    std::string text(url);
    const std::size_t at = text.rfind('@');
    const std::size_t scheme_end = text.find("://");
    const std::size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    if (at != std::string::npos && at > from) {
      const std::size_t colon = text.find(':', from);
      if (colon != std::string::npos && colon < at) {
        text.replace(colon, at - colon, ":***");
      }
    }
    // A long URL is cut, so that the reason stays within the message's bound.
    if (text.size() > max_url_shown) {
      text = text.substr(0, max_url_shown) + "...";
    }
    return "proxy URL " + text + ": ";
  }();
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    throw constraint_error(shown + "unknown scheme (socks5, socks5h or http)");
  }
  proxy made;
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "socks5") {
    made.kind = proxy_kind::socks5;
  } else if (scheme == "socks5h") {
    made.kind = proxy_kind::socks5h;
  } else if (scheme == "http") {
    made.kind = proxy_kind::http;
  } else {
    throw constraint_error(shown + "unknown scheme (socks5, socks5h or http)");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  // This looks at the credentials too, so a '/', '?' or '#' in a password has to be written as an
  // escape, such as %2F.
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    throw constraint_error(shown + "a path, query or fragment");
  }
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    // The split at the first colon comes before the decoding, so a %3A in the user name stays part
    // of the name.
    const std::size_t colon = credentials.find(':');
    const auto user = percent_decoded(credentials.substr(0, colon));
    const auto password = colon == std::string_view::npos
                              ? std::optional<std::string>(std::string())
                              : percent_decoded(credentials.substr(colon + 1));
    if (!user || !password) {
      throw constraint_error(shown + "a bad %-escape");
    }
    // "@host" passes as no credentials at all, but ":secret@host" and ":@host" are refused.
    if (user->empty() && (colon != std::string_view::npos || !password->empty())) {
      throw constraint_error(shown + "a password without a user");
    }
    // Measured after decoding, as the bytes are sent. HTTP has no length byte for them, so it has
    // no such bound.
    if (made.kind != proxy_kind::http && (user->size() > 255 || password->size() > 255)) {
      throw constraint_error(shown + "a user or password longer than 255 bytes");
    }
    made.user = *user;
    made.password = *password;
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !naming::is_ipv6_address(rest.substr(1, close - 1))) {
      throw constraint_error(shown + "no host");
    }
    // The host is kept without its brackets; host_in_authority puts them back where they are
    // needed.
    made.host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        throw constraint_error(shown + "no host");
      }
      port_text = after.substr(1);
      if (port_text.empty()) {
        throw constraint_error(shown + "port out of range 1..65535");
      }
    }
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: "2001:db8::1" would be
    // host 2001 with the port text "db8::1", which is refused below.
    const std::size_t colon = rest.find(':');
    made.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      // A colon with nothing after it is an error, not a request for the default port.
      if (port_text.empty()) {
        throw constraint_error(shown + "port out of range 1..65535");
      }
    }
  }
  if (made.host.empty()) {
    throw constraint_error(shown + "no host");
  }
  made.port = default_proxy_port;
  if (!port_text.empty()) {
    const auto port = port_number(port_text);
    if (!port) {
      throw constraint_error(shown + "port out of range 1..65535");
    }
    made.port = *port;
  }
  return made;
}

// Writes the user but never the password, since this text goes into messages.
std::string proxy_text(const proxy& through) {
  const char* scheme = through.kind == proxy_kind::http      ? "http://"
                       : through.kind == proxy_kind::socks5h ? "socks5h://"
                                                              : "socks5://";
  return scheme + (through.user.empty() ? std::string() : through.user + "@") +
         host_in_authority(through.host) + ":" + std::to_string(through.port);
}

owned_socket connect_via(const proxy& through, std::string_view host, std::int32_t port,
                         std::chrono::nanoseconds limit, std::chrono::nanoseconds attempt_delay) {
  // The null pointer means no deadline, so the returned socket has none; the empty braces stand
  // for no observer.
  return connect_through(through, host, port, limit, attempt_delay, nullptr, {});
}

owned_socket connect_via(const proxy& through, std::string_view host, std::int32_t port,
                         std::chrono::nanoseconds limit) {
  return connect_through(through, host, port, limit, connection_attempt_delay, nullptr, {});
}

owned_socket connect_via(const proxy& through, std::string_view host, std::int32_t port,
                         std::chrono::nanoseconds limit, std::chrono::nanoseconds attempt_delay,
                         const connect_observer& observer) {
  return connect_through(through, host, port, limit, attempt_delay, nullptr, observer);
}

owned_socket connect_via(const proxy& through, std::string_view host, std::int32_t port,
                         deadline_clock::time_point when, std::chrono::nanoseconds limit,
                         std::chrono::nanoseconds attempt_delay) {
  // The pointer to the parameter is good for the whole call, which is as long as connect_through
  // uses it.
  return connect_through(through, host, port, limit, attempt_delay, &when, {});
}

owned_socket connect_via(const proxy& through, std::string_view host, std::int32_t port,
                         deadline_clock::time_point when, std::chrono::nanoseconds limit,
                         std::chrono::nanoseconds attempt_delay,
                         const connect_observer& observer) {
  return connect_through(through, host, port, limit, attempt_delay, &when, observer);
}

// Looks at the exemptions first, then at the scheme's own variable, then at all_proxy. No value
// means that the connection is to be made directly.
std::optional<proxy> proxy_from_environment(std::string_view scheme, std::string_view host,
                                            std::int32_t port) {
  std::string name = lower(host);
  if (name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.ends_with('.')) {
    name.pop_back();
  }
  std::optional<std::string> exempt = variable("no_proxy");
  if (!exempt) {
    exempt = variable("NO_PROXY");
  }
  if (exempt) {
    std::size_t from = 0;
    while (from < exempt->size()) {
      // Commas, blanks and tabs all separate. In "a, b" the comma and the blank enclose an empty
      // entry, which is skipped; the last entry ends at the end of the text.
      const std::size_t to = std::min(exempt->find_first_of(", \t", from), exempt->size());
      const std::string_view entry = std::string_view(*exempt).substr(from, to - from);
      if (entry == "*" || (!entry.empty() && exempts(entry, name, port))) {
        return std::nullopt;
      }
      from = to + 1;
    }
  }
  std::vector<std::string> names;
  if (!scheme.empty()) {
    const std::string own = lower(scheme) + "_proxy";
    names.push_back(own);
    // The upper-case HTTP_PROXY is not read: in a CGI program a variable of that name holds the
    // Proxy header of the request, not a setting of the system.
    if (own != "http_proxy") {
      names.push_back(upper(own));
    }
  }
  names.emplace_back("all_proxy");
  names.emplace_back("ALL_PROXY");
  for (const std::string& each : names) {
    // The first variable that is set decides. If its value is malformed the call throws and does
    // not go on to the next name.
    if (std::optional<std::string> value = variable(each)) {
      if (value->find("://") == std::string::npos) {
        *value = "http://" + *value;
      }
      try {
        return parse_proxy(*value);
      } catch (const constraint_error& refused) {
        // Puts the variable's name before the reason, so that the reader knows which setting to
        // correct.
        throw constraint_error(each + ": " + refused.what());
      }
    }
  }
  return std::nullopt;
}

}  // namespace sockets
