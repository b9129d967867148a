// Unix-domain sockets: binding (stale files, the file's mode), connecting, the endpoint
// queries, datagrams addressed one by one and the peer's credentials, each over the core's
// and the datagram layer's one way of doing it for every family.
#include "sockets/local.h"

#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/loop.h"
#include "core/socket_access.h"
#include "core/endpoint_query.h"
#include "io/datagram_calls.h"
#include "local/unix_record.h"
#include "naming/socket_address.h"
#include "platform/error_numbers.h"
#include "platform/unix_files.h"

namespace sockets {

namespace {

// Whether the socket file at path is stale: a socket file (never another kind) that no live
// socket is bound to, as the kernel's own table of Unix sockets tells, by the file's
// device and inode. Nothing is connected to it to find out, and a socket that is bound but
// not listening yet is live. When the table cannot be read, the file is never taken for
// stale.
bool is_stale(const char* path) noexcept {
  thin::file_identity file{};
  if (thin::file_status(path, &file) == thin::failure || !file.is_socket) {
    return false;
  }
  return platform::socket_file_in_use(file) == 0;
}

}  // namespace

void bind(socket_fd& sock, const unix_address& address, const unix_bind_options& options) {
  if (options.mode && *options.mode > 07777) {
    throw constraint_error("socket file mode out of range 0..07777");
  }
  const detail::socket_address where = detail::unix_record(address);
  const bool is_path = address.kind() == unix_address::form::path;
  const std::string path(is_path ? address.name() : std::string_view{});
  const int handle = detail::platform_handle(sock);
  if (is_path && options.remove_stale_file && handle >= 0 && is_stale(path.c_str())) {
    thin::unlink(path.c_str());
  }
  // The file then starts no more permissive than the mode asked for: the bind gives it the
  // socket's mode less the umask. Its exact mode follows once it is known to be this bind's.
  if (is_path && options.mode &&
      platform::set_mode_before_bind(handle, *options.mode) == thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
  if (thin::bind_endpoint(handle, where.data(), where.size()) == thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
  if (!is_path) {
    return;
  }
  // The file this bind made: as the kernel's table tells it, which no link at the path can
  // redirect; as the path tells it where there is no table.
  thin::file_identity made{};
  const bool known = platform::bound_file_of(handle, &made) == thin::success ||
                     thin::file_status(path.c_str(), &made) == thin::success;
  if (options.mode &&
      (!known || platform::set_socket_file_mode(path.c_str(), made, *options.mode) ==
                     thin::failure)) {
    const int number = thin::errno_();
    thin::file_identity now{};
    if (known && thin::file_status(path.c_str(), &now) == thin::success &&
        now.device == made.device && now.inode == made.inode) {
      thin::unlink(path.c_str());  // the file just made, and nobody else's
    }
    utils::raise_with_error_number("Bind failed", number);
  }
  if (const auto& state = detail::socket_access::state(sock); state && known) {
    const std::lock_guard<std::mutex> hold(state->file_lock);
    state->file = detail::handle_state::bound_file{path, made};
  }
}

namespace {

// The reason a connect to a Unix-domain address failed, as its message gives it.
std::string_view connect_reason(int number) noexcept {
  switch (static_cast<std::errc>(number)) {
    case std::errc::no_such_file_or_directory:
      return "no such file";
    case std::errc::permission_denied:
      return "permission denied";
    case std::errc::connection_refused:
      return "refused, nobody listening";
    case std::errc::not_a_socket:
      return "not a socket";
    case std::errc::wrong_protocol_type:
      return "a socket of another type";
    case std::errc::resource_unavailable_try_again:
      return "the listener's queue is full";
    case std::errc::bad_file_descriptor:
      return "the handle is closed";
    default:
      return "failed";
  }
}

}  // namespace

void connect(socket_fd& sock, const unix_address& address) {
  const detail::socket_address where = detail::unix_record(address);
  int number = detail::connect_handle(sock, where, std::chrono::nanoseconds::zero());
  if (number == 0) {
    return;
  }
  // The platform refuses a file that is not a socket as it refuses a socket file nobody
  // listens on; the file at the path, read after the failure, tells them apart.
  if (thin::file_identity file{};
      number == constants::econnrefused && address.kind() == unix_address::form::path &&
      thin::file_status(std::string(address.name()).c_str(), &file) == thin::success &&
      !file.is_socket) {
    number = static_cast<int>(std::errc::not_a_socket);
  }
  const std::string named = image(address);
  throw connection_refused("Unable to connect to " +
                               (named.empty() ? std::string("the unnamed address") : named) +
                               ": " + std::string(connect_reason(number)) + " (errno is " +
                               std::to_string(platform::reported_number(number)) + ")",
                           number);
}

owned_socket connect_to(const unix_address& address, socket_type typ) {
  owned_socket sock;
  sock.socket(socket_domain::af_unix, typ);
  connect(sock, address);
  return sock;
}

// ---- Endpoint queries ----------------------------------------------------------------

namespace {

// The address of a Unix-domain end; one of another family has none.
unix_address local_end(const detail::socket_address& record) {
  if (record.family() != constants::af_unix) {
    throw naming::naming_error(std::string("Not a Unix endpoint: ") +
                               detail::family_image(record));
  }
  return detail::unix_address_of(record);
}

}  // namespace

unix_address local_unix_address(const socket_fd& sock) {
  return local_end(detail::query_endpoint(sock, thin::getsockname_endpoint));
}

unix_address peer_unix_address(const socket_fd& sock) {
  return local_end(detail::query_endpoint(sock, thin::getpeername_endpoint));
}

// ---- Datagrams -----------------------------------------------------------------------

namespace {

// The checks of the forms with a Unix-domain address, after those of every datagram form.
void check_unix_datagram_socket(const socket_fd& sock, bool shut, const char* operation) {
  detail::check_datagram_socket(sock, shut, operation);
  if (!detail::is_local(sock)) {
    throw constraint_error(std::string(operation) + " of a Unix address needs a Unix socket");
  }
}

}  // namespace

void send_to(socket_fd& sock, std::span<const stream_element> data, const unix_address& to) {
  check_unix_datagram_socket(sock, sock.shut_down.send, "send_to");
  detail::send_datagram(sock, data, detail::unix_record(to));
}

stream_element_count receive_from(socket_fd& sock, std::span<stream_element> area,
                                  unix_address& from) {
  check_unix_datagram_socket(sock, sock.shut_down.receive, "receive_from");
  detail::socket_address sender;
  int room = 0;
  const int length = detail::receive_datagram(sock, area, sender, room);
  from = detail::unix_address_of(sender);
  if (length > room) {
    throw datagram_truncated(length, room);
  }
  return length;
}

// ---- Peer credentials ----------------------------------------------------------------

credentials peer_credentials(const socket_fd& sock) {
  if (!detail::refused_as_closed(sock, detail::platform_handle(sock)) && !detail::is_local(sock)) {
    throw constraint_error("peer_credentials needs a Unix-domain socket");
  }
  thin::ucred record{};
  int length = sizeof record;
  if (thin::getsockopt(detail::platform_handle(sock), constants::sol_socket,
                       constants::so_peercred, &record, &length) == thin::failure) {
    utils::raise_with_message("Getsockopt failed", true);
  }
  return {record.pid, record.uid, record.gid};
}

}  // namespace sockets
