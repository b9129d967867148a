// The socket core.
#include "sockets/sockets.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <typeinfo>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/owned.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "sockets/windows_link.h"
#include "ip_records.h"
#include "line_search.h"
#include "receive_call.h"
#include "socket_access.h"

namespace sockets {

namespace {

constexpr std::int32_t socket_domain_match[] = {constants::af_inet, constants::af_inet6};
constexpr std::int32_t socket_type_match[] = {constants::sock_stream, constants::sock_dgram};
constexpr std::int32_t socket_level_match[] = {constants::sol_socket, constants::ipproto_ip};
constexpr std::int32_t shutdown_type_match[] = {constants::shut_rd, constants::shut_wr,
                                                constants::shut_rdwr};
constexpr std::int32_t socket_option_match[] = {
    constants::so_reuseaddr,      constants::ip_multicast_ttl,  constants::ip_add_membership,
    constants::ip_drop_membership, constants::ip_multicast_loop, constants::so_sndbuf,
    constants::so_rcvbuf};
// Width in bytes of each option's value as the platform takes it.
constexpr int socket_option_size[] = {4, 1, 8, 8, 1, 4, 4};

template <typename Enum>
constexpr std::size_t index(Enum e) noexcept {
  return static_cast<std::size_t>(e);
}

constexpr std::string_view crlf = "\r\n";

std::atomic<bool> trace_connect{false};

void trace(std::string_view text) {
  if (trace_connect.load(std::memory_order_relaxed)) {
    std::cout << text << std::flush;
  }
}

// An endpoint record with family AF_INET, the address and the port in network order.
thin::sockaddr_in endpoint(const thin::in_addr& address, std::int32_t port) noexcept {
  thin::sockaddr_in record{};
  record.sin_family = static_cast<std::uint16_t>(constants::af_inet);
  record.sin_addr = address;
  record.sin_port = utils::port_to_network(port);
  return record;
}

// The largest request one platform call takes.
int request_size(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(size);
}

std::span<const stream_element> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const stream_element*>(text.data()), text.size()};
}

}  // namespace

// ---- stream_element_array ------------------------------------------------------------

void stream_element_array::allocate(stream_element_count length) {
  if (static_cast<std::size_t>(length) > inline_capacity) {
    heap_ = std::make_unique<stream_element[]>(static_cast<std::size_t>(length));
  }
}

stream_element_array::stream_element_array(stream_element_offset first, stream_element_offset last)
    : first_(first), last_(last) {
  const std::int64_t length = std::int64_t{last} - first + 1;
  if (length > std::numeric_limits<stream_element_count>::max()) {
    throw constraint_error("stream_element_array longer than 2147483647 bytes");
  }
  if (length > 0) {
    allocate(static_cast<stream_element_count>(length));
  }
}

stream_element_array::stream_element_array(stream_element_offset first,
                                           std::span<const stream_element> bytes)
    : first_(first) {
  const std::int64_t last = std::int64_t{first} + static_cast<std::int64_t>(bytes.size()) - 1;
  if (last > std::numeric_limits<stream_element_offset>::max()) {
    throw constraint_error("stream_element_array index out of range");
  }
  if (last < std::numeric_limits<stream_element_offset>::min()) {
    throw constraint_error("an empty stream_element_array cannot start at the lowest index");
  }
  last_ = static_cast<stream_element_offset>(last);
  allocate(length());
  if (!bytes.empty()) {
    std::memcpy(data(), bytes.data(), bytes.size());
  }
}

stream_element_array::stream_element_array(std::initializer_list<stream_element> bytes)
    : stream_element_array(1, std::span<const stream_element>(bytes.begin(), bytes.size())) {}

stream_element_array::stream_element_array(for_overwrite, stream_element_count length)
    : last_(length) {
  if (static_cast<std::size_t>(length) > inline_capacity) {
    heap_ = std::make_unique_for_overwrite<stream_element[]>(static_cast<std::size_t>(length));
  }
}

stream_element_array::stream_element_array(const stream_element_array& other)
    : stream_element_array(other.first_, other.bytes()) {}

stream_element_array::stream_element_array(stream_element_array&& other) noexcept
    : first_(other.first_), last_(other.last_), heap_(std::move(other.heap_)) {
  if (!heap_) {
    std::memcpy(inline_, other.inline_, inline_capacity);
  }
  other.first_ = 1;
  other.last_ = 0;
}

stream_element_array& stream_element_array::operator=(const stream_element_array& other) {
  if (this != &other) {
    *this = stream_element_array(other);
  }
  return *this;
}

stream_element_array& stream_element_array::operator=(stream_element_array&& other) noexcept {
  if (this != &other) {
    first_ = other.first_;
    last_ = other.last_;
    heap_ = std::move(other.heap_);
    if (!heap_) {
      std::memcpy(inline_, other.inline_, inline_capacity);
    }
    other.first_ = 1;
    other.last_ = 0;
  }
  return *this;
}

stream_element& stream_element_array::operator[](stream_element_offset i) {
  if (i < first_ || i > last_) {
    throw constraint_error("index out of range");
  }
  return data()[i - first_];
}

const stream_element& stream_element_array::operator[](stream_element_offset i) const {
  if (i < first_ || i > last_) {
    throw constraint_error("index out of range");
  }
  return data()[i - first_];
}

void stream_element_array::truncate(stream_element_count count) {
  if (count < length()) {
    const std::int64_t last = std::int64_t{first_} + count - 1;
    if (last < std::numeric_limits<stream_element_offset>::min()) {
      throw constraint_error("an empty stream_element_array cannot start at the lowest index");
    }
    last_ = static_cast<stream_element_offset>(last);
  }
}

bool operator==(const stream_element_array& a, const stream_element_array& b) noexcept {
  return a.length() == b.length() &&
         (a.empty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.length())) == 0);
}

// ---- Enumerations --------------------------------------------------------------------

std::string_view image(socket_domain value) noexcept {
  return value == socket_domain::af_inet ? "AF_INET" : "AF_INET6";
}

std::string_view image(socket_type value) noexcept {
  return value == socket_type::sock_stream ? "SOCK_STREAM" : "SOCK_DGRAM";
}

std::string_view image(socket_level value) noexcept {
  return value == socket_level::sol_socket ? "SOL_SOCKET" : "IPPROTO_IP";
}

std::string_view image(socket_option value) noexcept {
  constexpr std::string_view images[] = {"SO_REUSEADDR",       "IP_MULTICAST_TTL",
                                         "IP_ADD_MEMBERSHIP",  "IP_DROP_MEMBERSHIP",
                                         "IP_MULTICAST_LOOP",  "SO_SNDBUF",
                                         "SO_RCVBUF"};
  return images[index(value)];
}

std::string_view image(shutdown_type value) noexcept {
  constexpr std::string_view images[] = {"RECEIVE", "SEND", "BOTH"};
  return images[index(value)];
}

bool& shutdown_array::operator[](shutdown_type direction) {
  switch (direction) {
    case shutdown_type::receive:
      return receive;
    case shutdown_type::send:
      return send;
    case shutdown_type::both:
      break;
  }
  throw constraint_error("shutdown_array has no index BOTH");
}

bool shutdown_array::operator[](shutdown_type direction) const {
  return const_cast<shutdown_array&>(*this)[direction];
}

buffer_type::buffer_type(stream_element_count capacity)
    : length(capacity),
      content(std::make_unique_for_overwrite<stream_element[]>(
          static_cast<std::size_t>(capacity) + 1)) {}

// ---- socket_fd -----------------------------------------------------------------------

std::shared_ptr<detail::handle_state> detail::socket_access::new_state(bool datagram,
                                                                       bool inet6) {
  return std::make_shared<handle_state>(datagram, inet6);
}

void detail::socket_access::adopt(socket_fd& target, int handle,
                                  std::shared_ptr<handle_state> state) noexcept {
  // Only an owner ends what it held; a plain descriptor is a value and releases nothing.
  if (auto* owner = dynamic_cast<owned_socket*>(&target); owner != nullptr) {
    end_handle(*owner);
  }
  target.fd = handle;
  target.shut_down = shutdown_array{};
  target.buffer.reset();
  target.state_ = std::move(state);
}

bool socket_fd::handle_closed() const noexcept {
  return state_ && state_->closed.load(std::memory_order_acquire);
}

namespace {

// Whether the platform says that option (a SOL_SOCKET int) of the handle is value: what
// the library asks of a handle assigned by hand, whose kind it did not record.
bool platform_says(const socket_fd& socket, std::int32_t option, std::int32_t value) noexcept {
  if (socket.fd < 0) {
    return false;  // no handle to ask
  }
  std::int32_t answer = 0;
  int length = sizeof answer;
  return thin::getsockopt(socket.fd, constants::sol_socket, option, &answer, &length) !=
             thin::failure &&
         answer == value;
}

}  // namespace

bool detail::is_datagram(const socket_fd& socket) noexcept {
  if (const auto& state = socket_access::state(socket)) {
    return state->datagram;
  }
  return platform_says(socket, constants::so_type, constants::sock_dgram);
}

bool detail::is_inet6(const socket_fd& socket) noexcept {
  if (const auto& state = socket_access::state(socket)) {
    return state->inet6;
  }
  return platform_says(socket, constants::so_domain, constants::af_inet6);
}

stream_element_count detail::unusual_count(const socket_fd& socket, stream_element_count count,
                                           std::size_t size) {
  if (count == 0 && is_datagram(socket)) {
    return 0;
  }
  throw constraint_error("receive reported " + std::to_string(count) +
                         " bytes for an area of " + std::to_string(size) +
                         (count == 0 ? " on a stream socket" : ""));
}

void socket_fd::socket(socket_domain domain, socket_type typ) {
  const bool inet6 = domain == socket_domain::af_inet6;
  auto state = detail::socket_access::new_state(typ == socket_type::sock_dgram, inet6);
  const int handle =
      thin::socket(socket_domain_match[index(domain)], socket_type_match[index(typ)], 0);
  if (handle == thin::failure) {
    utils::raise_with_message("Unable to create socket", true);
  }
  // Dual-stack whatever the host's default (Linux's net.ipv6.bindv6only): a bind to every
  // address then serves both families, until the caller asks for IPv6 only.
  const std::int32_t off = 0;
  if (inet6 && thin::setsockopt(handle, constants::ipproto_ipv6, constants::ipv6_v6only, &off,
                                sizeof off) == thin::failure) {
    const int number = thin::errno_();
    thin::closesocket(handle);
    utils::raise_with_error_number("Unable to create socket", number);
  }
  detail::socket_access::adopt(*this, handle, std::move(state));
}

namespace {

// The endpoint that connect(host, port) connects to, with its checks and trace in their
// order: a port below 1 is outside the parameter's range, refused at the call, before the
// trace and the lookup (host, "2"); one above 65535 is found after the address, before
// "3". lookup gives the host's address, record makes the platform record of it.
template <typename Lookup, typename Record>
auto traced_endpoint(std::string_view host, std::int32_t port, Lookup lookup, Record record) {
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  trace(host);
  const auto address = lookup(host);
  trace("2");
  if (port > 65535) {
    throw constraint_error("port out of range 1..65535");
  }
  const auto made = record(address, port);
  trace("3");
  return made;
}

}  // namespace

thin::sockaddr_in detail::connect_endpoint(std::string_view host, std::int32_t port) {
  return traced_endpoint(
      host, port, [](std::string_view h) { return naming::address_of(h); },
      [](const naming::address& a, std::int32_t p) { return endpoint(naming::to_in_addr(a), p); });
}

thin::sockaddr_in6 detail::connect_endpoint6(std::string_view host, std::int32_t port) {
  return traced_endpoint(
      host, port, [](std::string_view h) { return detail::address6_of(h); },
      [](const naming::address6& a, std::int32_t p) { return detail::endpoint6(a, p); });
}

void socket_fd::connect(std::string_view host, std::int32_t port) {
  if (detail::is_inet6(*this)) {
    const thin::sockaddr_in6 record = detail::connect_endpoint6(host, port);
    if (handle_closed()) {
      throw connection_refused(constants::ebadf);
    }
    if (thin::connect_endpoint(fd, reinterpret_cast<const thin::sockaddr*>(&record),
                               sizeof record) == thin::failure) {
      throw connection_refused(thin::errno_());
    }
    return;
  }
  const thin::sockaddr_in record = detail::connect_endpoint(host, port);
  if (handle_closed()) {
    throw connection_refused(constants::ebadf);  // as the platform fails for a closed handle
  }
  if (thin::connect(fd, &record, sizeof record) == thin::failure) {
    throw connection_refused(thin::errno_());
  }
}

void socket_fd::bind(std::int32_t port, std::string_view host) {
  // As in connect: below the parameter's range at once, above 65535 after the lookup.
  if (port < 0) {
    throw constraint_error("port out of range 0..65535");
  }
  if (detail::is_inet6(*this)) {
    const naming::address6 address =
        host.empty() ? naming::any_address6() : detail::address6_of(host);
    if (port > 65535) {
      throw constraint_error("port out of range 0..65535");
    }
    const thin::sockaddr_in6 record = detail::endpoint6(address, port);
    if (handle_closed()) {
      utils::raise_with_error_number("Bind failed", constants::ebadf);
    }
    if (thin::bind_endpoint(fd, reinterpret_cast<const thin::sockaddr*>(&record),
                            sizeof record) == thin::failure) {
      utils::raise_with_message("Bind failed", true);
    }
    return;
  }
  thin::in_addr address = thin::inaddr_any;
  if (!host.empty()) {
    address = naming::to_in_addr(naming::address_of(host));
  }
  if (port > 65535) {
    throw constraint_error("port out of range 0..65535");
  }
  const thin::sockaddr_in record = endpoint(address, port);
  if (handle_closed()) {
    utils::raise_with_error_number("Bind failed", constants::ebadf);
  }
  if (thin::bind(fd, &record, sizeof record) == thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
}

void socket_fd::listen(std::int32_t queue_size) {
  if (queue_size < 1) {
    throw constraint_error("queue_size out of range 1..2147483647");
  }
  if (handle_closed()) {
    utils::raise_with_error_number("Listen failed", constants::ebadf);
  }
  if (thin::listen(fd, queue_size) == thin::failure) {
    utils::raise_with_message("Listen failed", true);
  }
}

void socket_fd::accept_socket(socket_fd& new_socket) {
  if (handle_closed()) {
    utils::raise_with_error_number("Accept system call failed", constants::ebadf);
  }
  // The accepted socket is of the listener's family. Its peer's endpoint is not asked for:
  // nothing here uses it, and an IPv6 one would not fit an IPv4 record.
  auto state = detail::socket_access::new_state(false, state_ && state_->inet6);
  const int handle = thin::accept(fd, nullptr, nullptr);
  if (handle == thin::failure) {
    utils::raise_with_message("Accept system call failed", true);
  }
  detail::socket_access::adopt(new_socket, handle, std::move(state));
}

std::chrono::microseconds detail::platform_limit(const socket_fd& socket, int option) noexcept {
  thin::timeval limit{};
  int length = sizeof limit;
  if (thin::getsockopt(socket.fd, constants::sol_socket, option, &limit, &length) ==
      thin::failure) {
    return std::chrono::microseconds::zero();
  }
  return std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
}

std::string detail::limit_text(std::chrono::microseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " ms"
                           : std::to_string(count) + " us";
}

void detail::raise_timeout(std::string_view operation, std::chrono::microseconds limit) {
  std::string text(operation);
  text += " timed out after ";
  text += limit_text(limit);
  throw timeout_error(text);
}

namespace {

// A send that failed or moved nothing. EAGAIN on a handle with a send limit is that
// limit passing (the bytes sent before stay sent); anything else is the connection's end,
// as it always was. Out of line, so that the send loop stays as it was.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void send_failed(const socket_fd& socket,
                                                              int sent) {
  const int number = thin::errno_();  // before the option is read
  if (sent < 0 && number == constants::eagain) {
    if (const auto limit = detail::platform_limit(socket, constants::so_sndtimeo);
        limit.count() > 0) {
      detail::raise_timeout("Send", limit);
    }
  }
  // A failure carries its error number; a send that moved nothing has none.
  if (sent < 0) {
    throw connection_closed(number);
  }
  throw connection_closed();
}

}  // namespace

[[gnu::cold]] void detail::raise_transfer_failure(const socket_fd& socket, int option,
                                                  std::string_view operation,
                                                  std::string_view message) {
  const int number = thin::errno_();  // before the option is read
  if (number == constants::eagain) {
    if (const auto limit = platform_limit(socket, option); limit.count() > 0) {
      raise_timeout(operation, limit);
    }
  }
  utils::raise_with_error_number(message, number);
}

void socket_fd::send(std::span<const stream_element> data) {
  if (shut_down.send || handle_closed()) {
    throw connection_closed();
  }
  if (data.empty()) {
    // An empty datagram is a datagram; on a stream there is nothing to send.
    if (detail::is_datagram(*this) && thin::send(fd, data.data(), 0, 0) == thin::failure) {
      send_failed(*this, thin::failure);
    }
    return;
  }
  const stream_element* next = data.data();
  std::size_t rest = data.size();
  while (rest > 0) {
    const int sent = thin::send(fd, next, request_size(rest), 0);
    if (sent <= 0) {
      send_failed(*this, sent);
    }
    next += sent;
    rest -= static_cast<std::size_t>(sent);
  }
}

namespace {

// The body of socket_fd::receive, also called directly where the descriptor is known to be
// exactly a socket_fd.
inline stream_element_count platform_receive(socket_fd& socket, std::span<stream_element> into) {
  if (socket.shut_down.receive || socket.handle_closed()) {
    throw connection_closed();
  }
  // The sender's endpoint is never used, so none is asked for: the platform then skips
  // copying it out, which is a measurable part of a 1-byte receive. The call is made
  // inline (thin::recvfrom's work without its call layer).
  windows_link::start_up();
  const int received = detail::receive_call(socket.fd, into.data(), request_size(into.size()));
  if (received < 0) {
    detail::raise_transfer_failure(socket, constants::so_rcvtimeo, "Receive", "Receive error");
  }
  if (received == 0 && !detail::is_datagram(socket)) {
    throw connection_closed();  // the peer's orderly close
  }
  return received;
}

}  // namespace

stream_element_count socket_fd::receive(std::span<stream_element> into) {
  return platform_receive(*this, into);
}

void socket_fd::shutdown(shutdown_type how) {
  shutdown_array next = shut_down;
  if (how == shutdown_type::both) {
    next = shutdown_array{true, true};
  } else {
    next[how] = true;
  }
  const bool closing = next.receive && next.send;
  // Of several copies closing at once, only the one that sets the shared flag goes on.
  if ((shut_down.receive && shut_down.send) || handle_closed() ||
      (closing && state_ && state_->closed.exchange(true, std::memory_order_acq_rel))) {
    // Already closed: the number may belong to another socket by now.
    shut_down = shutdown_array{true, true};
    unset_buffer(*this);
    return;
  }
  shut_down = next;
  thin::shutdown(fd, shutdown_type_match[index(how)]);
  if (closing) {
    thin::closesocket(fd);
    unset_buffer(*this);
  }
}

void socket_fd::socketpair(socket_fd& write_end, socket_domain domain, socket_type typ) {
  auto read_state = detail::socket_access::new_state(false);
  auto write_state = detail::socket_access::new_state(false);
  thin::two_int pair{};
  if (thin::c_socketpair(socket_domain_match[index(domain)], socket_type_match[index(typ)], 0,
                         &pair) == thin::failure) {
    utils::raise_with_message("Unable to create socket", true);
  }
  detail::socket_access::adopt(*this, pair[0], std::move(read_state));
  detail::socket_access::adopt(write_end, pair[1], std::move(write_state));
}

int socket_fd::get_fd() const { return fd; }

bool operator==(const socket_fd& a, const socket_fd& b) noexcept {
  return a.fd == b.fd && a.shut_down == b.shut_down && a.buffer == b.buffer;
}

void set_connect_trace(bool on) noexcept { trace_connect.store(on, std::memory_order_relaxed); }

bool connect_trace() noexcept { return trace_connect.load(std::memory_order_relaxed); }

// ---- Options -------------------------------------------------------------------------

void setsockopt(socket_fd& socket, socket_level level, socket_option optname,
                std::int32_t optval) {
  const int width = socket_option_size[index(optname)];
  const int platform_level = socket_level_match[index(level)];
  const int platform_option = socket_option_match[index(optname)];
  if (width == 1 && (optval < 0 || optval > 255)) {
    throw constraint_error("option value out of range 0..255");
  }
  if (width != 1 && width != 4) {
    utils::raise_with_message("Setsockopt called with wrong arguments", false);
  }
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Setsockopt failed", constants::ebadf);
  }
  int result = thin::failure;
  if (width == 1) {
    const auto byte = static_cast<std::uint8_t>(optval);
    result = thin::setsockopt(socket.fd, platform_level, platform_option, &byte, 1);
  } else {
    result = thin::setsockopt(socket.fd, platform_level, platform_option, &optval, 4);
  }
  if (result == thin::failure) {
    utils::raise_with_message("Setsockopt failed", true);
  }
}

void set_ipv6_only(socket_fd& socket, bool on) {
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Setsockopt failed", constants::ebadf);
  }
  const std::int32_t value = on ? 1 : 0;
  if (thin::setsockopt(socket.fd, constants::ipproto_ipv6, constants::ipv6_v6only, &value,
                       sizeof value) == thin::failure) {
    const int number = thin::errno_();
    // Linux refuses the switch on a bound socket with EINVAL, which alone does not say
    // why: the family of a bound port cannot change.
    thin::sockaddr_in6 local{};
    int length = sizeof local;
    if (number == constants::einval &&
        thin::getsockname_endpoint(socket.fd, reinterpret_cast<thin::sockaddr*>(&local),
                                   &length) != thin::failure &&
        local.sin6_port != 0) {
      utils::raise_with_error_number(
          "Setsockopt failed: the IPv6-only switch takes effect only before bind", number);
    }
    utils::raise_with_error_number("Setsockopt failed", number);
  }
}

bool ipv6_only(const socket_fd& socket) {
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Getsockopt failed", constants::ebadf);
  }
  std::int32_t value = 0;
  int length = sizeof value;
  if (thin::getsockopt(socket.fd, constants::ipproto_ipv6, constants::ipv6_v6only, &value,
                       &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return value != 0;
}

std::int32_t getsockopt(const socket_fd& socket, socket_level level, socket_option optname) {
  const int width = socket_option_size[index(optname)];
  const int platform_level = socket_level_match[index(level)];
  const int platform_option = socket_option_match[index(optname)];
  if (width != 1 && width != 4) {
    utils::raise_with_message("Getsockopt called with wrong arguments", false);
  }
  if (socket.handle_closed()) {
    utils::raise_with_error_number("Getsockopt failed", constants::ebadf);
  }
  if (width == 1) {
    std::uint8_t byte = 0;
    int length = 1;
    if (thin::getsockopt(socket.fd, platform_level, platform_option, &byte, &length) ==
        thin::failure) {
      utils::raise_with_message("Getsockopt failed", true);
    }
    return byte;
  }
  std::int32_t value = 0;
  int length = 4;
  if (thin::getsockopt(socket.fd, platform_level, platform_option, &value, &length) ==
      thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return value;
}

// ---- Data transfer -------------------------------------------------------------------

stream_element_array receive(socket_fd& socket, stream_element_count max) {
  if (max < 0) {
    throw constraint_error("max out of range 0..2147483647");
  }
  stream_element_array area(stream_element_array::for_overwrite{}, max);
  area.truncate(detail::checked_count(socket, socket.receive(area), area.bytes().size()));
  return area;
}

void receive(socket_fd& socket, std::span<stream_element> data) {
  while (!data.empty()) {
    const stream_element_count n = detail::checked_count(socket, socket.receive(data), data.size());
    data = data.subspan(static_cast<std::size_t>(n));  // an empty datagram moves nothing
  }
}

void receive_some(socket_fd& socket, stream_element_array& data, stream_element_offset& last) {
  const stream_element_count n =
      detail::checked_count(socket, socket.receive(data), data.bytes().size());
  const std::int64_t end = std::int64_t{data.first()} + n - 1;
  if (end < std::numeric_limits<stream_element_offset>::min()) {
    throw constraint_error("an empty datagram has no last index before the lowest index");
  }
  last = static_cast<stream_element_offset>(end);
}

void put(socket_fd& socket, std::string_view str) { socket.send(as_bytes(str)); }

void put_line(socket_fd& socket, std::string_view str) {
  std::string line;
  line.reserve(str.size() + crlf.size());
  line.append(str).append(crlf);
  put(socket, line);
}

void new_line(socket_fd& socket, std::int32_t count) {
  if (count < 0) {
    throw constraint_error("count out of range 0..2147483647");
  }
  std::string lines;
  lines.reserve(static_cast<std::size_t>(count) * crlf.size());
  for (std::int32_t i = 0; i < count; ++i) {
    lines.append(crlf);
  }
  put(socket, lines);
}

// ---- Buffered text input -------------------------------------------------------------

namespace {

// Receives into the whole of the (empty) buffer, at most length + 1 bytes, until at
// least one byte came (empty datagrams are passed over). On an error the buffer stays
// empty.
void refill(socket_fd& socket, buffer_type& buffer) {
  const std::span<stream_element> area{buffer.content.get(),
                                       static_cast<std::size_t>(buffer.length) + 1};
  stream_element_count n = 0;
  while (n == 0) {
    n = detail::checked_count(socket, socket.receive(area), area.size());
  }
  buffer.last = n - 1;
  buffer.first = 0;
}

}  // namespace

void set_buffer(socket_fd& socket, stream_element_count length) {
  // The range check comes first: a rejected length leaves the old buffer in place.
  if (length < 1) {
    throw constraint_error("buffer length out of range 1..2147483647");
  }
  unset_buffer(socket);
  socket.buffer = std::make_shared<buffer_type>(length);
}

void unset_buffer(socket_fd& socket) { socket.buffer.reset(); }

std::string get(socket_fd& socket) {
  if (buffer_type* buffer = socket.buffer.get(); buffer != nullptr && !buffer->empty()) {
    const auto* start = reinterpret_cast<const char*>(buffer->content.get() + buffer->first);
    std::string text(start, static_cast<std::size_t>(buffer->last - buffer->first + 1));
    buffer->first = buffer->last + 1;
    return text;
  }
  std::string text(4096, '\0');
  const std::span<stream_element> area{reinterpret_cast<stream_element*>(text.data()),
                                       text.size()};
  stream_element_count n = 0;
  while (n == 0) {
    n = detail::checked_count(socket, socket.receive(area), area.size());
  }
  text.resize(static_cast<std::size_t>(n));
  return text;
}

namespace {

// One character without a buffer: one receive of 1 byte (empty datagrams are passed over).
// plain says that the descriptor is exactly a socket_fd, whose virtual receive is then
// socket_fd's own: made here without the call layer. One system call per character, and
// after a system call every return through a further layer costs a mispredicted branch.
// Its count is 0 or 1 by construction.
char unbuffered_char(socket_fd& socket, bool plain) {
  stream_element byte = 0;
  const std::span<stream_element> area(&byte, 1);
  if (plain) {
    while (platform_receive(socket, area) == 0) {
    }
  } else {
    while (detail::checked_count(socket, socket.receive(area), 1) == 0) {
    }
  }
  return static_cast<char>(byte);
}

bool is_plain(const socket_fd& socket) noexcept { return typeid(socket) == typeid(socket_fd); }

}  // namespace

char get_char(socket_fd& socket) {
  if (buffer_type* buffer = socket.buffer.get(); buffer != nullptr) {
    if (buffer->empty()) {
      refill(socket, *buffer);
    }
    return static_cast<char>(buffer->content[static_cast<std::size_t>(buffer->first++)]);
  }
  return unbuffered_char(socket, is_plain(socket));
}

namespace {

[[noreturn]] void raise_line_too_long(std::size_t limit) {
  throw line_too_long("line longer than " + std::to_string(limit) + " characters");
}

// After a refill of the (empty) buffer timed out: the characters of the unfinished line
// go back into the buffer, when they fit, and line is emptied, so that the next get_line
// returns the whole line once. A timeout is the one error after which reading on makes
// sense. When they do not fit, they stay in line only.
void keep_unfinished(buffer_type& buffer, std::string& line) noexcept {
  if (!line.empty() && line.size() <= static_cast<std::size_t>(buffer.length) + 1) {
    std::memcpy(buffer.content.get(), line.data(), line.size());
    buffer.first = 0;
    buffer.last = static_cast<stream_element_offset>(line.size()) - 1;
    line.clear();
  }
}

// get_line for lines of at most limit characters, the line's characters taken so far
// already in line: reads on to its end. What was taken of an unfinished line when an
// error ends it stays in line.
// Out of line, so that the usual case's caller stays small.
[[gnu::noinline]] void read_rest_of_line(socket_fd& socket, std::string& line,
                                         std::size_t limit) {
  // With a buffer, the runs between CRs and LFs are taken whole; the results are those of
  // reading character by character.
  while (buffer_type* buffer = socket.buffer.get()) {
    if (buffer->empty()) {
      try {
        refill(socket, *buffer);
      } catch (const timeout_error&) {
        keep_unfinished(*buffer, line);
        throw;
      }
    }
    const auto* const area = reinterpret_cast<const char*>(buffer->content.get());
    const char* const start = area + buffer->first;
    const char* const stop = area + buffer->last + 1;
    const char* const end =
        detail::find_cr_or_lf(start, static_cast<std::size_t>(stop - start),
                      {area, area + static_cast<std::size_t>(buffer->length) + 1});
    const std::size_t run = static_cast<std::size_t>((end != nullptr ? end : stop) - start);
    if (run > limit - line.size()) {
      // The run holds the first character beyond the bound: taken with those before it.
      const std::size_t room = limit - line.size();
      line.append(start, room);
      buffer->first += static_cast<stream_element_offset>(room) + 1;
      raise_line_too_long(limit);
    }
    line.append(start, run);
    if (end == nullptr) {
      buffer->first += static_cast<stream_element_offset>(run);
      continue;
    }
    // The CR or LF is taken too; so is the LF of a CR LF, the usual line end.
    const bool cr_lf = *end == '\r' && end + 1 < stop && end[1] == '\n';
    buffer->first += static_cast<stream_element_offset>(run) + (cr_lf ? 2 : 1);
    if (cr_lf || *end == '\n') {
      return;  // the LF is consumed, not returned
    }
  }
  // Without a buffer: asked once per line whether the descriptor is exactly a socket_fd,
  // so that each character costs its system call and little else.
  const bool plain = is_plain(socket);
  for (;;) {
    const char c = unbuffered_char(socket, plain);
    if (c == '\n') {
      return;
    }
    if (c != '\r') {
      if (line.size() == limit) {
        raise_line_too_long(limit);
      }
      line.push_back(c);
    }
  }
}

// get_line for lines of at most limit characters, into line (emptied first, its capacity
// kept).
void read_line(socket_fd& socket, std::string& line, std::size_t limit) {
  line.clear();
  read_rest_of_line(socket, line, limit);
}

std::size_t checked_max_length(stream_element_count max_length) {
  if (max_length < 0) {
    throw constraint_error("max_length out of range 0..2147483647");
  }
  return static_cast<std::size_t>(max_length);
}

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

std::string get_line(socket_fd& socket) {
  std::string line;  // made at its final length by the usual case's assign
  get_line(socket, line);
  return line;
}

std::string get_line(socket_fd& socket, stream_element_count max_length) {
  const std::size_t limit = checked_max_length(max_length);
  std::string line;
  read_line(socket, line, limit);
  return line;
}

namespace {

// get_line(socket, line) once the first run of the buffer's waiting bytes, from start to
// end (its CR or LF, or null: none before stop), has not ended the line: the run is the
// line's start, and the rest is read the general way without looking at the run again.
[[gnu::noinline]] void line_after_first_run(socket_fd& socket, std::string& line,
                                            buffer_type& buffer, const char* start,
                                            const char* stop, const char* end) {
  line.assign(start, end != nullptr ? end : stop);
  // The CR alone is taken too (and dropped).
  buffer.first += static_cast<stream_element_offset>((end != nullptr ? end + 1 : stop) - start);
  read_rest_of_line(socket, line, unbounded);
}

}  // namespace

void get_line(socket_fd& socket, std::string& line) {
  // The usual case in few steps: a whole line, ended by CR LF or LF, waiting in the buffer
  // with no CR before its end.
  buffer_type* const buffer = socket.buffer.get();
  if (buffer == nullptr || buffer->empty()) {
    read_line(socket, line, unbounded);
    return;
  }
  const auto* const area = reinterpret_cast<const char*>(buffer->content.get());
  const char* const start = area + buffer->first;
  const char* const stop = area + buffer->last + 1;
  const char* const end =
      detail::find_cr_or_lf(start, static_cast<std::size_t>(stop - start),
                    {area, area + static_cast<std::size_t>(buffer->length) + 1});
  if (end != nullptr && (*end == '\n' || (end + 1 < stop && end[1] == '\n'))) {
    line.assign(start, end);
    buffer->first += static_cast<stream_element_offset>(end - start) + (*end == '\n' ? 1 : 2);
    return;
  }
  line_after_first_run(socket, line, *buffer, start, stop, end);
}

void get_line(socket_fd& socket, std::string& line, stream_element_count max_length) {
  read_line(socket, line, checked_max_length(max_length));
}

}  // namespace sockets
