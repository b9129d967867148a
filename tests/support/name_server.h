// A name server of the tests' own: UDP on port 53 of an address in a private network
// namespace (see rerun_in_private_hosts with name_server_options), answering the A and
// AAAA questions of the names in its table, each after a delay the test sets, or never, or
// with NXDOMAIN. The lookups of a test that uses it never leave the namespace: its
// resolv.conf names this server alone, and its nsswitch.conf says `hosts: dns`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/private_hosts.h"

namespace support {

// The address the server listens on (port 53) and the resolv.conf that names it: one try
// of three seconds, so that a lookup the server never answers ends soon after it is given
// up on, yet never before the tests' limits and deadlines (a second at most) on a loaded
// machine, where it would be a failure of the lookup instead of a time out.
inline constexpr const char* name_server_address = "127.0.0.53";
inline constexpr std::string_view name_server_resolv_conf =
    "nameserver 127.0.0.53\noptions timeout:3 attempts:1\n";

// The private namespaces that a test of the name server is run again in.
inline constexpr private_namespace_options name_server_options{
    .network = true, .nsswitch = "hosts: dns\n", .resolv_conf = name_server_resolv_conf};

// The question types the server answers.
enum class record_type : std::uint16_t { a = 1, aaaa = 28 };

// How the server answers one question (a name and a type).
struct dns_answer {
  std::vector<std::string> addresses;  // address texts of the question's family
  std::chrono::milliseconds delay{0};  // after this long
  bool never = false;                  // no answer at all
  bool nxdomain = false;               // NXDOMAIN, no address
};

// The answers of a table: the address at once or after a delay, none ever, NXDOMAIN.
inline dns_answer answered(std::string address, std::chrono::milliseconds delay = {}) {
  return dns_answer{.addresses = {std::move(address)}, .delay = delay};
}
inline dns_answer never_answered() {
  return dns_answer{.addresses = {}, .delay = {}, .never = true};
}
inline dns_answer nxdomain_answer() {
  return dns_answer{.addresses = {}, .delay = {}, .never = false, .nxdomain = true};
}

class name_server {
public:
  // Listens on name_server_address port 53 and serves on a thread of its own; error()
  // says what failed. Only inside a private network namespace (in_private_network()).
  name_server();
  ~name_server();
  name_server(const name_server&) = delete;
  name_server& operator=(const name_server&) = delete;

  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  // Sets how the server answers the question of type for name (lower case, no final dot);
  // a question not in the table is answered NXDOMAIN at once.
  void answer(const std::string& name, record_type type, dns_answer how);
  // How many questions it has received.
  [[nodiscard]] std::size_t questions() const;

private:
  struct reply {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> peer;  // the sender's record
  };
  void serve();
  [[nodiscard]] bool make_reply(const std::uint8_t* query, std::size_t length,
                                std::vector<std::uint8_t>& out,
                                std::chrono::milliseconds& delay);

  int fd_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: its write end stops the thread
  std::string error_;
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::uint16_t>, dns_answer> table_;
  std::size_t questions_ = 0;
  std::thread thread_;
};

}  // namespace support
