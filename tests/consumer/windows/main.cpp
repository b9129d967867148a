// A user's Windows program built against the unpacked ZIP, run under Wine: a line each way
// between a dual-stack listener and clients of localhost and ::1, a deadline ending a
// get_line that a peer feeds a byte every 50 ms, and a refused connect whose code() is
// std::errc::connection_refused. It prints a line per check and "N passed, M failed" at
// the end; the exit status is 0 only when none failed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "sockets/connect_to.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#include "sockets/errors.h"
#include "sockets/naming.h"
#include "sockets/simple.h"
#include "sockets/sockets.h"
#include "sockets/version.h"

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

// Whether the error's code() is condition; says what it was when not.
bool has_code(const sockets::error& e, std::errc condition) {
  if (e.code() == condition) {
    return true;
  }
  std::printf("  raised %s \"%s\", code() %d (%s)\n", std::string(e.image()).c_str(), e.what(),
              e.code().value(), e.code().message().c_str());
  return false;
}

// A line each way between a client of host and a dual-stack listener on a free port.
bool round_trip(std::string_view host) {
  sockets::owned_socket listener = sockets::listen_on(0);
  const std::int32_t port = sockets::naming::local_endpoint(listener).port;
  sockets::owned_socket client = sockets::connect_to(host, port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
  sockets::put_line(client, "hello from a client of " + std::string(host));
  if (sockets::get_line(server) != "hello from a client of " + std::string(host)) {
    return false;
  }
  sockets::put_line(server, "and back");
  return sockets::get_line(client) == "and back";
}

// A deadline 300 ms away ends a get_line whose peer sends a byte every 50 ms and never an
// end of line: each byte comes well within the deadline, and the deadline still ends it.
bool trickle_ended_by_deadline() {
  sockets::owned_socket listener = sockets::listen_on(0, "127.0.0.1");
  sockets::owned_socket client =
      sockets::connect_to("127.0.0.1", sockets::naming::local_endpoint(listener).port, 5s);
  sockets::owned_socket server = sockets::accept(listener);
  std::atomic<bool> stop = false;
  int sent = 0;
  // At most 10 s of bytes, far past the deadline and its slack.
  std::thread trickle([&] {
    for (; !stop && sent < 200; ++sent) {
      sockets::put(client, "x");
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  try {
    sockets::set_deadline(server, 300ms);
    (void)sockets::get_line(server);
    std::printf("  get_line returned\n");
  } catch (const sockets::timeout_error& e) {
    ended = has_code(e, std::errc::timed_out);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  std::printf("  %d bytes sent\n", sent);
  return ended && sent >= 2 && took >= 250ms && took < 5s;
}

// A connect to a port that just had its listener closed.
bool refused() {
  std::int32_t port = 0;
  {
    const sockets::owned_socket gone = sockets::listen_on(0, "127.0.0.1");
    port = sockets::naming::local_endpoint(gone).port;
  }
  try {
    (void)sockets::connect_to("127.0.0.1", port, 5s);
  } catch (const sockets::connection_refused& e) {
    return has_code(e, std::errc::connection_refused);
  }
  std::printf("  connected\n");
  return false;
}

}  // namespace

int main() {
  std::printf("sockets %s\n", SOCKETS_VERSION_STRING);
  check("a line each way over localhost to a dual-stack listener",
        [] { return round_trip("localhost"); });
  check("a line each way over ::1 to a dual-stack listener", [] { return round_trip("::1"); });
  check("a deadline ends a trickled get_line with timed_out", trickle_ended_by_deadline);
  check("a refused connect has the code connection_refused", refused);
  std::printf("windows consumer: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
