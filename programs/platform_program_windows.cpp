// The programs' Windows forms: the console through the C runtime in text mode, the stop
// requests from the console's control events, thread descriptions; what Windows lacks
// (descriptor limits, TCP receive counts, socket file identities) left out.
#include "programs/platform_program.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

#include <io.h>
#include <windows.h>

namespace programs::platform {

namespace {

// The stop requests the console control handler has taken and wait_stop_request has not
// handed on yet, as signal numbers (first come, first told).
std::mutex requests_mutex;
std::condition_variable request_came;
int pending_requests[2] = {};
std::size_t pending_count = 0;

BOOL WINAPI take_control_event(DWORD event) {
  const int signo = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  {
    const std::scoped_lock hold(requests_mutex);
    if (pending_count < std::size(pending_requests)) {
      pending_requests[pending_count++] = signo;
    }
  }
  request_came.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process once this returns (and a few seconds after the event
    // whatever it does): waiting here gives the stop that time to close and report.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void open_closed_standard_descriptors() noexcept {}

void ignore_broken_pipe_signal() noexcept {}

int write_console(console_stream stream, std::string_view text) noexcept {
  const int fd = stream == console_stream::output ? 1 : 2;
  while (!text.empty()) {
    const unsigned piece = text.size() > INT_MAX / 2 ? INT_MAX / 2
                                                     : static_cast<unsigned>(text.size());
    errno = 0;
    // In text mode the count is of text's bytes, the CRs added before line ends not
    // counted.
    const int written = ::_write(fd, text.data(), piece);
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int error = written < 0 ? errno : 0;
    if (error == EINTR) {
      continue;
    }
    return error == 0 ? -1 : error;
  }
  return 0;
}

void raise_descriptor_limit() noexcept {}

void name_this_thread(const char* name) noexcept {
  // Looked up, not linked: Windows 10 before 1607 and the toolchain's headers lack it.
  using set_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription")
                                          : nullptr;
  if (found == nullptr) {
    return;
  }
  // Through void(*)(), the function pointer type that converts to any other.
  const auto set = reinterpret_cast<set_description>(reinterpret_cast<void (*)()>(found));
  try {
    const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names
    (void)set(::GetCurrentThread(), wide.c_str());
  } catch (...) {  // NOLINT(bugprone-empty-catch): no memory costs only the label
  }
}

bool read_tcp_received(int, tcp_received&) noexcept { return false; }

void hold_stop_requests() noexcept { (void)::SetConsoleCtrlHandler(take_control_event, TRUE); }

int wait_stop_request(std::chrono::milliseconds tick) noexcept {
  std::unique_lock hold(requests_mutex);
  if (!request_came.wait_for(hold, tick, [] { return pending_count > 0; })) {
    return 0;
  }
  const int signo = pending_requests[0];
  pending_requests[0] = pending_requests[1];
  --pending_count;
  return signo;
}

void hold_reload_requests() noexcept {}

void remember_socket_file(const char*) noexcept {}

void end_at_once(int) noexcept {
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  std::_Exit(3);  // not reached
}

}  // namespace programs::platform
