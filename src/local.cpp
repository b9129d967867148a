// Unix-domain sockets: binding (stale files, the file's mode), connecting, the endpoint
// queries, datagrams and the peer's credentials.
#include "sockets/local.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "local_record.h"
#include "socket_access.h"

namespace sockets {

namespace {

// The platform's socket type of a handle (SO_TYPE), or 0 when it cannot be read.
int platform_type(const socket_fd& sock) noexcept {
  std::int32_t type = 0;
  int length = sizeof type;
  // The handle is asked rather than the caller, so bind can probe with a socket of the same type
  // as the one being bound.
  if (thin::getsockopt(sock.fd, constants::sol_socket, constants::so_type, &type, &length) ==
      thin::failure) {
    return 0;
  }
  return type;
}

// Whether the socket file at path is stale: a socket file (never another kind) that a
// connect of a socket of type refuses, so nobody serves it. A live socket of another type
// gives EPROTOTYPE, not a refusal, so it is never taken for stale.
bool is_stale(const detail::unix_record& where, const char* path, int type) noexcept {
  thin::file_identity file{};
  if (thin::file_status(path, &file) == thin::failure || !file.is_socket) {
    return false;
  }
  // The probe is a socket of its own, so testing the path leaves the caller's socket unconnected.
  // If none can be made, the file counts as live and stays.
  const int probe = thin::socket(constants::af_unix, type, 0);
  if (probe == thin::failure) {
    return false;
  }
  // The error number is read only after a failed connect and before closesocket, which could
  // overwrite it. A connect that succeeds, or fails for another reason, gives false.
  const bool refused =
      thin::connect_endpoint(probe, reinterpret_cast<const thin::sockaddr*>(&where.record),
                             where.size) == thin::failure &&
      thin::errno_() == constants::econnrefused;
  thin::closesocket(probe);
  return refused;
}

// The checks that the Unix-domain datagram operations make before their platform call, in
// the order of their IP counterparts.
void check_unix_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  // Callers pass the shut flag of their own direction. This test comes first, so a closed handle
  // is reported as closed and not as the wrong kind of socket.
  if (shut || sock.handle_closed()) {
    throw connection_closed();
  }
  if (!detail::is_datagram(sock)) {
    throw constraint_error(std::string(operation) + " needs a datagram socket");
  }
  if (!detail::is_local(sock)) {
    throw constraint_error(std::string(operation) + " of a Unix address needs a Unix socket");
  }
}

// The endpoint of a Unix-domain socket that query (getsockname or getpeername) gives.
template <typename Query>
unix_address query_unix_address(const socket_fd& sock, Query query) {
  // Room for an endpoint of any family: an IP socket's record has to arrive intact for its family
  // to be tested below.
  thin::sockaddr_storage record{};
  int length = sizeof record;
  if (sock.handle_closed()) {
    naming::raise_naming_error(constants::ebadf, "");  // as the platform fails for a closed handle
  }
  if (query(sock.fd, reinterpret_cast<thin::sockaddr*>(&record), &length) == thin::failure) {
    naming::raise_naming_error(thin::errno_(), "");
  }
  if (record.ss_family != constants::af_unix) {
    throw naming::naming_error(std::string("Not a Unix endpoint: ") +
                       (record.ss_family == constants::af_inet6 ? "AF_INET6" : "AF_INET"));
  }
  thin::sockaddr_un unix_record{};
  // Copied rather than read through a cast pointer, which would break the aliasing rules. The
  // platform's length goes along, since it tells how much of the record was filled.
  std::memcpy(static_cast<void*>(&unix_record), &record, sizeof unix_record);
  return detail::read_unix_record(unix_record, length);
}

}  // namespace

// Both the mode and the address are dealt with before anything on disk changes. The steps after
// that depend on their order: clear a stale file, bind, which creates the new file, then set its
// mode and record it.
void bind(socket_fd& sock, const unix_address& address, const unix_bind_options& options) {
  // The limit is octal, twelve permission bits: 07777 is 4095, so 010000 (4096) is the first value
  // refused. No mode leaves the file as the bind made it.
  if (options.mode && *options.mode > 07777) {
    throw constraint_error("socket file mode out of range 0..07777");
  }
  const detail::unix_record where = detail::make_unix_record(address);
  const bool is_path = address.kind() == unix_address::form::path;
  const std::string path(is_path ? address.name() : std::string_view{});
  if (sock.handle_closed()) {
    utils::raise_with_error_number("Bind failed", constants::ebadf);
  }
  // A bind fails while a file exists at the path, even one nobody serves. The conditions run left
  // to right, so the probe happens only for a path whose caller asked for removal. The result of
  // unlink is not tested: a file that remains makes the bind below fail and report it.
  if (is_path && options.remove_stale_file && is_stale(where, path.c_str(), platform_type(sock))) {
    thin::unlink(path.c_str());
  }
  if (thin::bind_endpoint(sock.fd, reinterpret_cast<const thin::sockaddr*>(&where.record),
                          where.size) == thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
  if (!is_path) {
    return;
  }
  thin::file_identity made{};
  const bool known = thin::file_status(path.c_str(), &made) == thin::success;
  if (options.mode && thin::chmod(path.c_str(), *options.mode) == thin::failure) {
    // Saved before unlink, which may set an error number of its own; the caller should see why
    // chmod failed.
    const int number = thin::errno_();
    if (known) {
      thin::unlink(path.c_str());
    }
    utils::raise_with_error_number("Bind failed", number);
  }
  // The path and the file's identity are stored together under file_lock, and only when the
  // identity could be read. A socket without shared state records nothing.
  if (const auto& state = detail::socket_access::state(sock); state && known) {
    const std::lock_guard<std::mutex> hold(state->file_lock);
    state->file = detail::handle_state::bound_file{path, made};
  }
}

void connect(socket_fd& sock, const unix_address& address) {
  const detail::unix_record where = detail::make_unix_record(address);
  if (sock.handle_closed()) {
    throw connection_refused(constants::ebadf);  // as the platform fails for a closed handle
  }
  // Any failure becomes connection_refused, not just a refusal; the error number it carries tells
  // a missing file from a listener that is gone.
  if (thin::connect_endpoint(sock.fd, reinterpret_cast<const thin::sockaddr*>(&where.record),
                             where.size) == thin::failure) {
    throw connection_refused(thin::errno_());
  }
}

owned_socket connect_to(const unix_address& address, socket_type typ) {
  // The socket is a local, so if connect throws it is destroyed on the way out and the caller
  // receives nothing.
  owned_socket sock;
  sock.socket(socket_domain::af_unix, typ);
  connect(sock, address);
  return sock;
}

unix_address local_unix_address(const socket_fd& sock) {
  return query_unix_address(sock, thin::getsockname_endpoint);
}

unix_address peer_unix_address(const socket_fd& sock) {
  return query_unix_address(sock, thin::getpeername_endpoint);
}

void send_to(socket_fd& sock, std::span<const stream_element> data, const unix_address& address) {
  check_unix_datagram_socket(sock, sock.shut_down.send, "send_to");
  // The platform call takes an int length. A larger size is reported as too long a message instead
  // of being narrowed to a wrong count.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    utils::raise_with_error_number("Send error", constants::emsgsize);
  }
  const detail::unix_record where = detail::make_unix_record(address);
  // One call sends the whole datagram, so there is no loop over a remainder. The cast only
  // satisfies the parameter's type; the record's family and size say what it really holds.
  if (thin::sendto(sock.fd, data.data(), static_cast<int>(data.size()), 0,
                   reinterpret_cast<const thin::sockaddr_in*>(&where.record),
                   where.size) == thin::failure) {
    detail::raise_transfer_failure(sock, constants::so_sndtimeo, "Send", "Send error");
  }
}

stream_element_count receive_from(socket_fd& sock, std::span<stream_element> area,
                                  unix_address& from) {
  check_unix_datagram_socket(sock, sock.shut_down.receive, "receive_from");
  const int room = area.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                       ? std::numeric_limits<int>::max()
                       : static_cast<int>(area.size());
  thin::sockaddr_un sender{};
  int sender_length = sizeof sender;
  // With MSG_TRUNC the result is the datagram's full length, even beyond what was stored. For a
  // 4-byte area and a 10-byte datagram, length is 10 and room 4, so the check below throws
  // datagram_truncated(10, 4). A result of 0 is an empty datagram, not an end.
  const int length =
      thin::recvfrom(sock.fd, area.data(), room, constants::msg_trunc,
                     reinterpret_cast<thin::sockaddr_in*>(&sender), &sender_length);
  if (length < 0) {
    detail::raise_transfer_failure(sock, constants::so_rcvtimeo, "Receive", "Receive error");
  }
  // Set before the truncation check, so the caller learns the sender even when the datagram did
  // not fit.
  from = detail::read_unix_record(sender, sender_length);
  if (length > room) {
    throw datagram_truncated(length, room);
  }
  return length;
}

credentials peer_credentials(const socket_fd& sock) {
  if (sock.handle_closed()) {
    utils::raise_with_error_number("Getsockopt failed", constants::ebadf);
  }
  if (!detail::is_local(sock)) {
    throw constraint_error("peer_credentials needs a Unix-domain socket");
  }
  thin::ucred record{};
  int length = sizeof record;
  if (thin::getsockopt(sock.fd, constants::sol_socket, constants::so_peercred, &record,
                       &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return {record.pid, record.uid, record.gid};
}

}  // namespace sockets
