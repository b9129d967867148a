// nginx of the test's own: in the foreground, one process of the test's user, with its
// configuration, pid file, temporary files and the files it serves in a scratch
// directory, its error log on its standard error, listening on 127.0.0.1 at a port that
// was free, over HTTP or (given a certificate and key) HTTPS. Missing pages are answered
// 404 with the body of not_found.html. Stopped by its PID, and its directory removed, when
// the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace support {

// Where Debian's nginx package puts the server.
inline constexpr const char* nginx_binary = "/usr/sbin/nginx";

// The certificate chain and key nginx serves HTTPS with (both empty: plain HTTP), with
// session tickets on, and the protocols it speaks (empty: nginx's default).
struct nginx_tls {
  std::string certificate;
  std::string key;
  std::string protocols{};  // as ssl_protocols takes them: "TLSv1.2"
};

class own_nginx {
public:
  explicit own_nginx(const std::vector<std::pair<std::string, std::string>>& files,
                     nginx_tls tls = {});
  ~own_nginx();
  own_nginx(const own_nginx&) = delete;
  own_nginx& operator=(const own_nginx&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string err() { return program_->err(); }

private:
  [[nodiscard]] std::filesystem::path config() const { return directory_ / "nginx.conf"; }
  [[nodiscard]] std::filesystem::path pid_file() const { return directory_ / "nginx.pid"; }
  [[nodiscard]] std::string configuration(const std::filesystem::path& www) const;

  std::filesystem::path directory_;
  nginx_tls tls_;
  int port_ = 0;
  std::unique_ptr<background_program> program_;
};

}  // namespace support
