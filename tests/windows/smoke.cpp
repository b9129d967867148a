// The library's first program on Windows, run under Wine: a dual-stack listener and
// connects over 127.0.0.1 and ::1 carrying lines, a deadline and a receive limit ending a
// receive, a deadline set from another thread waking a blocked receive, a refused connect,
// and what Windows lacks refused with operation_not_supported. It prints a line per check
// and "N passed, M failed" at the end; the exit status is 0 only when none failed.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "sockets/all.h"

namespace {

using namespace std::chrono_literals;

int passed = 0;
int failed = 0;

void check(std::string_view name, const std::function<bool()>& body) {
  bool ok = false;
  std::string why;
  try {
    ok = body();
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::printf("%s %.*s%s%s\n", ok ? "ok    " : "FAILED", static_cast<int>(name.size()),
              name.data(), why.empty() ? "" : ": ", why.c_str());
  ++(ok ? passed : failed);
}

// A raised error of type Error whose code() is condition.
template <typename Error>
bool raises(const std::function<void()>& body, std::errc condition) {
  try {
    body();
  } catch (const Error& e) {
    if (e.code() == condition) {
      return true;
    }
    std::printf("  raised \"%s\", code() %d (%s)\n", e.what(), e.code().value(),
                e.code().message().c_str());
    return false;
  }
  std::printf("  nothing raised\n");
  return false;
}

// A line each way between a client of host and the dual-stack listener.
bool round_trip(std::string_view host) {
  sockets::owned_socket listener = sockets::listen_on(0);
  const std::int32_t port = sockets::naming::local_endpoint(listener).port;
  sockets::owned_socket client = sockets::connect_to(host, port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
  // The handles are ints that name the sockets whole: non-negative, and each its own.
  std::printf("  handles %d, %d, %d\n", listener.fd, client.fd, server.fd);
  if (listener.fd < 0 || client.fd < 0 || server.fd < 0 || client.fd == server.fd) {
    return false;
  }
  sockets::put_line(client, "hello over " + std::string(host));
  if (sockets::get_line(server) != "hello over " + std::string(host)) {
    return false;
  }
  sockets::put_line(server, "and back");
  return sockets::get_line(client) == "and back";
}

struct connected {
  sockets::owned_socket listener = sockets::listen_on(0, "127.0.0.1");
  sockets::owned_socket client =
      sockets::connect_to("127.0.0.1", sockets::naming::local_endpoint(listener).port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
};

}  // namespace

int main() {
  check("a line each way over 127.0.0.1 to a dual-stack listener",
        [] { return round_trip("127.0.0.1"); });
  check("a line each way over ::1 to a dual-stack listener", [] { return round_trip("::1"); });
  check("a line each way over localhost", [] { return round_trip("localhost"); });

  check("a deadline ends a receive with timed_out", [] {
    connected pair;
    const auto start = std::chrono::steady_clock::now();
    sockets::set_deadline(pair.server, 200ms);
    const bool ended = raises<sockets::timeout_error>(
        [&] { (void)sockets::get_line(pair.server); }, std::errc::timed_out);
    const auto took = std::chrono::steady_clock::now() - start;
    return ended && took >= 150ms && took < 5s;
  });

  check("a receive limit ends a receive with timed_out", [] {
    connected pair;
    sockets::set_receive_timeout(pair.server, 200ms);
    return raises<sockets::timeout_error>([&] { (void)sockets::get_line(pair.server); },
                                          std::errc::timed_out);
  });

  check("a deadline set from another thread wakes a blocked receive", [] {
    connected pair;
    sockets::set_wakeable(pair.server, true);
    std::thread setter([&] {
      std::this_thread::sleep_for(200ms);
      sockets::set_deadline(pair.server, 0ns);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ended = raises<sockets::timeout_error>(
        [&] { (void)sockets::get_line(pair.server); }, std::errc::timed_out);
    setter.join();
    return ended && std::chrono::steady_clock::now() - start < 5s;
  });

  check("a connect to a port without a listener is refused with connection_refused", [] {
    std::int32_t port = 0;
    {
      const sockets::owned_socket gone = sockets::listen_on(0, "127.0.0.1");
      port = sockets::naming::local_endpoint(gone).port;
    }
    return raises<sockets::connection_refused>(
        [&] { (void)sockets::connect_to("127.0.0.1", port, 5s); },
        std::errc::connection_refused);
  });

  check("an option Windows lacks is refused with operation_not_supported", [] {
    connected pair;
    return raises<sockets::socket_error>(
        [&] { sockets::set_user_timeout(pair.client, 1000ms); },
        std::errc::operation_not_supported);
  });

  check("a Unix-domain socket pair is refused with operation_not_supported", [] {
    sockets::socket_fd pair[2];
    return raises<sockets::socket_error>(
        [&] {
          sockets::socketpair(pair[0], pair[1], sockets::socket_domain::af_unix,
                              sockets::socket_type::sock_stream);
        },
        std::errc::operation_not_supported);
  });

  check("the library started Winsock, and the service's start-up asks for 1.1", [] {
    if (!sockets::windows_link::started()) {
      return false;
    }
    sockets::windows_link::start_service();
    std::printf("  %s\n", sockets::windows_link::wsainfo.szdescription);
    return sockets::windows_link::wsainfo.wversion == 0x0101;
  });

  std::printf("smoke: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
