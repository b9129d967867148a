// The tests' own name server: a loop over one UDP socket, the delayed replies kept in
// order of their time. Its transfers and waits are system calls made directly, so that the
// fault-injection layer (platform_calls.h) neither records them beside the library's own
// calls nor fails them.
#include "support/name_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support {

namespace {

constexpr std::uint16_t class_in = 1;
constexpr std::uint8_t rcode_nxdomain = 3;

// High byte first, the network order of DNS fields: 0xC00C goes out as 0xC0, 0x0C.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

// On a failure the constructor returns with error_ set and no thread started; the destructor copes
// with whichever descriptors were opened by then.
name_server::name_server() {
  if (!in_private_network()) {
    error_ = "not in a private network namespace";
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(53);
  ::inet_pton(AF_INET, name_server_address, &self.sin_addr);
  // The tests run left to right and stop at the first failure, so errno below belongs to the call
  // that failed.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<::sockaddr*>(&self), sizeof self) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    error_ = std::string("cannot listen on port 53: ") + std::strerror(errno);
    return;
  }
  // Started last, because serve() reads fd_ and stop_ without the lock: they must be set before
  // the thread runs and stay unchanged until it is joined.
  thread_ = std::thread([this] { serve(); });
}

name_server::~name_server() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    // Joined before the descriptors are closed, so that serve() never polls a closed or reused
    // one. Replies still pending are dropped.
    thread_.join();
  }
  for (const int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// May be called while the server runs. It replaces an earlier answer for the same name and type,
// but a reply already waiting for its time keeps its old bytes.
void name_server::answer(const std::string& name, record_type type, dns_answer how) {
  const std::lock_guard hold(lock_);
  table_[{name, static_cast<std::uint16_t>(type)}] = std::move(how);
}

std::size_t name_server::questions() const {
  const std::lock_guard hold(lock_);
  return questions_;
}

// Builds the reply to one datagram in out and its wait in delay; false means that nothing is to be
// sent.
bool name_server::make_reply(const std::uint8_t* query, std::size_t length,
                             std::vector<std::uint8_t>& out, std::chrono::milliseconds& delay) {
  if (length < 12 || (query[2] & 0x80) != 0) {
    return false;  // not a query
  }
  // The question's name, in labels.
  std::string name;
  std::size_t at = 12;
  while (at < length && query[at] != 0) {
    const std::size_t label = query[at];
    // A label's length is at most 63, so either of the top two bits marks something else, such as
    // a compression pointer; the second test keeps the label's bytes inside the datagram.
    if ((label & 0xC0) != 0 || at + 1 + label > length) {
      return false;
    }
    if (!name.empty()) {
      name += '.';
    }
    for (std::size_t i = 0; i < label; ++i) {
      name += static_cast<char>(std::tolower(query[at + 1 + i]));
    }
    at += 1 + label;
  }
  // Five bytes must remain: the name's closing zero, the type and the class. This also rejects a
  // name that reached the end without its zero.
  if (at + 5 > length) {
    return false;
  }
  const std::size_t question_end = at + 5;
  const auto type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
  dns_answer how{.addresses = {}, .delay = {}, .never = false, .nxdomain = true};
  {
    // Held just to count and to copy the answer. Questions that are never answered count too;
    // malformed ones do not.
    const std::lock_guard hold(lock_);
    ++questions_;
    if (const auto found = table_.find({name, type}); found != table_.end()) {
      how = found->second;
    }
  }
  if (how.never) {
    return false;
  }
  delay = how.delay;
  // Copying the start of the query keeps its ID, by which the resolver matches the reply, and
  // leaves out whatever followed the question.
  out.assign(query, query + question_end);
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD as asked
  out[3] = static_cast<std::uint8_t>(0x80 | (how.nxdomain ? rcode_nxdomain : 0));  // RA
  out[4] = 0;
  out[5] = 1;  // one question
  const auto count = static_cast<std::uint16_t>(how.nxdomain ? 0 : how.addresses.size());
  out[6] = static_cast<std::uint8_t>(count >> 8);
  out[7] = static_cast<std::uint8_t>(count & 0xFF);
  // The authority and additional counts are cleared, since the query's own additional records were
  // not copied.
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t bytes[16] = {};
    const bool six = type == static_cast<std::uint16_t>(record_type::aaaa);
    if (::inet_pton(six ? AF_INET6 : AF_INET, how.addresses[i].c_str(), bytes) != 1) {
      continue;
    }
    // Two set top bits mark a pointer, and the rest is offset 12, just past the header.
    put16(out, 0xC00C);  // the question's name
    put16(out, type);
    put16(out, class_in);
    put16(out, 0);
    put16(out, 1);  // a TTL of one second
    put16(out, six ? 16 : 4);
    out.insert(out.end(), bytes, bytes + (six ? 16 : 4));
  }
  return true;
}

// One thread does it all, so pending needs no lock: each round sends what is due, sleeps until the
// next reply or an event, then takes in at most one question.
void name_server::serve() {
  std::vector<reply> pending;  // in order of their time
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      const reply& due = pending.front();
      (void)::syscall(SYS_sendto, fd_, due.bytes.data(), due.bytes.size(), 0,
                      reinterpret_cast<const ::sockaddr*>(due.peer.data()),
                      static_cast<socklen_t>(due.peer.size()));
      pending.erase(pending.begin());
    }
    ::timespec wait{};
    ::timespec* until_due = nullptr;
    // With nothing pending the null timeout waits without limit. Otherwise the loop above has left
    // only later times, so left is positive: 1.5 s becomes 1 s and 500,000,000 ns.
    if (!pending.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::nanoseconds>(pending.front().due - now).count();
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
      until_due = &wait;
    }
    ::pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // After EINTR both revents are still zero, so the round ends at the POLLIN test and the wait
    // is worked out afresh.
    if (::syscall(SYS_ppoll, entries, 2, until_due, nullptr, 0) < 0 && errno != EINTR) {
      return;
    }
    if (entries[1].revents != 0) {
      return;
    }
    if ((entries[0].revents & POLLIN) == 0) {
      continue;
    }
    std::uint8_t query[512];
    ::sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const long got = ::syscall(SYS_recvfrom, fd_, query, sizeof query, 0,
                               reinterpret_cast<::sockaddr*>(&peer), &peer_length);
    if (got <= 0) {
      continue;
    }
    reply made;
    std::chrono::milliseconds delay{0};
    if (!make_reply(query, static_cast<std::size_t>(got), made.bytes, delay)) {
      continue;
    }
    made.due = std::chrono::steady_clock::now() + delay;
    const auto* peer_bytes = reinterpret_cast<const std::uint8_t*>(&peer);
    made.peer.assign(peer_bytes, peer_bytes + peer_length);
    // upper_bound places a reply after those due at the same moment, so equal times keep their
    // order of arrival, and the front is always the next to send.
    const auto place = std::upper_bound(
        pending.begin(), pending.end(), made.due,
        [](std::chrono::steady_clock::time_point due, const reply& r) { return due < r.due; });
    pending.insert(place, std::move(made));
  }
}

}  // namespace support
