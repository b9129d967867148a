// Proxies of the test's own on free loopback ports: microsocks (SOCKS5) and tinyproxy
// (HTTP CONNECT) from Debian's packages, each one process of the test's user with a private
// configuration, with or without credentials, stopped by its PID when the object goes;
// and a scripted proxy that answers one connection with the bytes a test gives it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/support.h"

namespace support {

// Where Debian's packages put the servers.
inline constexpr const char* microsocks_binary = "/usr/bin/microsocks";
inline constexpr const char* tinyproxy_binary = "/usr/bin/tinyproxy";

// The credentials a proxy asks for; an empty user: none.
struct proxy_credentials {
  std::string user{};
  std::string password{};
};

// microsocks on 127.0.0.1. With proxy_hosts not empty it runs in a mount namespace of its
// own (root only) whose /etc/hosts is proxy_hosts and whose name service is files only,
// so that it resolves names that the test process cannot.
class own_microsocks {
public:
  explicit own_microsocks(proxy_credentials credentials = {}, std::string proxy_hosts = {});
  ~own_microsocks();
  own_microsocks(const own_microsocks&) = delete;
  own_microsocks& operator=(const own_microsocks&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string err() { return program_->err(); }

private:
  std::filesystem::path directory_;
  int port_ = 0;
  std::unique_ptr<background_program> program_;
};

// tinyproxy on 127.0.0.1, in the foreground, with its configuration in a scratch
// directory; with credentials it asks for Basic authentication.
class own_tinyproxy {
public:
  explicit own_tinyproxy(proxy_credentials credentials = {});
  ~own_tinyproxy();
  own_tinyproxy(const own_tinyproxy&) = delete;
  own_tinyproxy& operator=(const own_tinyproxy&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string err() { return program_->err(); }

private:
  std::filesystem::path directory_;
  int port_ = 0;
  std::unique_ptr<background_program> program_;
};

// A proxy of the test's own for what real ones do not do on demand: it accepts one
// connection on 127.0.0.1 and runs script on its raw handle (reads with read_exactly, answers
// with send_all), then closes it. script must end by itself; the thread is joined when the
// object goes. What the script read is kept for the test to check.
class scripted_proxy {
public:
  explicit scripted_proxy(std::function<void(int fd)> script);
  ~scripted_proxy();
  scripted_proxy(const scripted_proxy&) = delete;
  scripted_proxy& operator=(const scripted_proxy&) = delete;

  [[nodiscard]] int port() const noexcept { return listener_.port; }

private:
  raw_listener listener_;
  std::unique_ptr<peer_thread> thread_;
};

}  // namespace support
