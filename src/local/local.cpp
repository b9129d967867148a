// Unix-domain sockets: binding (stale files, the file's mode), connecting, and the peer's
// credentials. Their endpoint queries are in endpoints.cpp and their datagrams in
// datagrams.cpp, beside those of the other families.
#include "sockets/local.h"

#include <mutex>
#include <string>

#include "sockets/constants.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/deadline_wait.h"
#include "core/socket_access.h"
#include "core/socket_address.h"

namespace sockets {

namespace {

// The platform's socket type of a handle (SO_TYPE), or 0 when it cannot be read.
int platform_type(const socket_fd& sock) noexcept {
  std::int32_t type = 0;
  int length = sizeof type;
  if (thin::getsockopt(detail::platform_handle(sock), constants::sol_socket, constants::so_type,
                       &type, &length) == thin::failure) {
    return 0;
  }
  return type;
}

// Whether the socket file at path is stale: a socket file (never another kind) that a
// connect of a socket of type refuses, so nobody serves it. A live socket of another type
// gives EPROTOTYPE, not a refusal, so it is never taken for stale.
bool is_stale(const detail::socket_address& where, const char* path, int type) noexcept {
  thin::file_identity file{};
  if (thin::file_status(path, &file) == thin::failure || !file.is_socket) {
    return false;
  }
  const int probe = thin::socket(constants::af_unix, type, 0);
  if (probe == thin::failure) {
    return false;
  }
  const bool refused = thin::connect_endpoint(probe, where.data(), where.size()) ==
                           thin::failure &&
                       thin::errno_() == constants::econnrefused;
  thin::closesocket(probe);
  return refused;
}

}  // namespace

void bind(socket_fd& sock, const unix_address& address, const unix_bind_options& options) {
  if (options.mode && *options.mode > 07777) {
    throw constraint_error("socket file mode out of range 0..07777");
  }
  const detail::socket_address where(address);
  const bool is_path = address.kind() == unix_address::form::path;
  const std::string path(is_path ? address.name() : std::string_view{});
  if (is_path && options.remove_stale_file && !sock.handle_closed() &&
      is_stale(where, path.c_str(), platform_type(sock))) {
    thin::unlink(path.c_str());
  }
  if (thin::bind_endpoint(detail::platform_handle(sock), where.data(), where.size()) ==
      thin::failure) {
    utils::raise_with_message("Bind failed", true);
  }
  if (!is_path) {
    return;
  }
  thin::file_identity made{};
  const bool known = thin::file_status(path.c_str(), &made) == thin::success;
  if (options.mode && thin::chmod(path.c_str(), *options.mode) == thin::failure) {
    const int number = thin::errno_();
    if (known) {
      thin::unlink(path.c_str());
    }
    utils::raise_with_error_number("Bind failed", number);
  }
  if (const auto& state = detail::socket_access::state(sock); state && known) {
    const std::lock_guard<std::mutex> hold(state->file_lock);
    state->file = detail::handle_state::bound_file{path, made};
  }
}

void connect(socket_fd& sock, const unix_address& address) {
  const detail::socket_address where(address);
  if (const int number =
          detail::connect_within_limits(sock, where, std::chrono::nanoseconds::zero());
      number != 0) {
    throw connection_refused(number);
  }
}

owned_socket connect_to(const unix_address& address, socket_type typ) {
  owned_socket sock;
  sock.socket(socket_domain::af_unix, typ);
  connect(sock, address);
  return sock;
}

credentials peer_credentials(const socket_fd& sock) {
  if (!sock.handle_closed() && !detail::is_local(sock)) {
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
