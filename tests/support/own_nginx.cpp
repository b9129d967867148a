// nginx of the test's own.
#include "support/own_nginx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

own_nginx::own_nginx(const std::vector<std::pair<std::string, std::string>>& files,
                     nginx_tls tls)
    : tls_(std::move(tls)) {
  std::string path = (fs::temp_directory_path() / "sockets-nginx-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed, errno " << errno;
  }
  directory_ = path;
  const fs::path www = directory_ / "www";
  fs::create_directory(www);
  for (const auto& [name, bytes] : files) {
    write_file(www / name, bytes);
  }
  // The port is found by binding port 0, so another process may take it first: then
  // nginx fails to bind and is started again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = refused_port();
    write_file(config(), configuration(www));
    std::error_code ignored;
    fs::remove(pid_file(), ignored);
    program_ = std::make_unique<background_program>(
        nginx_binary, std::vector<std::string>{"-p", directory_.string(), "-c",
                                               config().string(), "-e", "stderr", "-g",
                                               "daemon off; master_process off;"});
    // nginx writes its pid file once its listening socket is bound.
    const bool up = eventually([&] { return fs::exists(pid_file()) || program_->wait_for_exit(0ms); });
    if (up && !program_->wait_for_exit(0ms)) {
      return;
    }
    if (program_->err().find("Address already in use") == std::string::npos) {
      break;
    }
  }
  ADD_FAILURE() << "nginx did not start; its standard error:\n" << program_->err();
}

own_nginx::~own_nginx() {
  if (program_ != nullptr && !program_->wait_for_exit(0ms)) {
    program_->signal(SIGTERM);        // the fast shutdown
    (void)program_->wait_for_exit();  // else background_program kills it (SIGKILL)
  }
  program_.reset();  // before the directory goes
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::string own_nginx::configuration(const fs::path& www) const {
  const std::string dir = directory_.string();
  std::string text;
  // Run by root, nginx asks for a user to serve as; in one process it stays the one
  // that started it, which owns the directory.
  if (::geteuid() == 0) {
    text += "user root;\n";
  }
  text += "pid " + pid_file().string() + ";\n";
  text += "events { worker_connections 64; }\n";
  text += "http {\n  access_log off;\n  default_type application/octet-stream;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
  }
  text += "  server {\n    listen 127.0.0.1:" + std::to_string(port_);
  text += tls_.certificate.empty() ? ";\n" : " ssl;\n";
  if (!tls_.certificate.empty()) {
    text += "    ssl_certificate " + tls_.certificate + ";\n";
    text += "    ssl_certificate_key " + tls_.key + ";\n";
    text += "    ssl_session_tickets on;\n";
    if (!tls_.protocols.empty()) {
      text += "    ssl_protocols " + tls_.protocols + ";\n";
    }
  }
  text += "    root " + www.string() + ";\n    error_page 404 /not_found.html;\n  }\n}\n";
  return text;
}

}  // namespace support
