// What the programs do differently on Linux and on Windows, in one place: their console
// descriptors and writes, the stop requests (signals; Windows' console control events),
// the process's limits, thread labels, a TCP connection's receive counts and the socket
// file of a Unix-domain server. platform_program_posix.cpp and platform_program_windows.cpp
// hold the two forms; the programs above them have no platform branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace programs::platform {

// ---- The console ---------------------------------------------------------------------------

// Linux: opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the
// first socket would take the free number, and the program would read its own connection
// as console input or write console text onto the wire. Call it before anything else
// opens a descriptor; a failure leaves the number closed, as it was. Windows: nothing, as
// a socket is never one of the C runtime's descriptors.
void open_closed_standard_descriptors() noexcept;

// Linux: SIGPIPE ignored for the whole process, so that a console or file write to a
// pipe whose reader has gone fails with EPIPE instead of killing the program (sends never
// raise it: the library passes MSG_NOSIGNAL). The programs start no other program, so no
// child inherits it. Windows has no such signal: nothing.
void ignore_broken_pipe_signal() noexcept;

enum class console_stream : std::uint8_t { output, error };

// Writes all of text on standard output or standard error, straight to the descriptor
// (nothing waits in a buffer): Linux resumes after a signal and waits, as a blocking
// descriptor would, when a parent left it non-blocking and it is full; Windows writes
// through the C runtime in text mode, each line end as CR LF, as a console program does.
// Returns 0, or the error number of the write that failed (-1 for one that moved nothing
// without an error); what was not written by then is dropped.
int write_console(console_stream stream, std::string_view text) noexcept;

// ---- The process -------------------------------------------------------------------------

// Linux: the soft limit on open descriptors (often 1024) raised to the hard limit, so
// that the connections a server holds are bounded by the platform only; a failure leaves
// it as it was. Windows has no such limit on sockets: nothing.
void raise_descriptor_limit() noexcept;

// Gives the calling thread a label for debuggers and process lists (Linux: at most 15
// characters; Windows: SetThreadDescription). A failure costs only the label.
void name_this_thread(const char* name) noexcept;

// ---- A TCP connection's receive counts ---------------------------------------------------

// What the platform counts of what a TCP connection has received.
struct tcp_received {
  std::uint64_t bytes = 0;             // since the connection began
  std::chrono::milliseconds quiet{0};  // since the last data came
};

// Whether the platform tells them (Linux: TCP_INFO); without them a caller measures with
// times of its own.
#ifdef _WIN32
inline constexpr bool tcp_receive_counts = false;
#else
inline constexpr bool tcp_receive_counts = true;
#endif

// The counts of the TCP socket fd into counts; false when the platform cannot tell (no
// such socket, or no counts at all).
[[nodiscard]] bool read_tcp_received(int fd, tcp_received& counts) noexcept;

// ---- Stopping ----------------------------------------------------------------------------
// A request to stop is told as the signal number of its kind, SIGINT or SIGTERM of
// <csignal>, the same on either platform. Linux: those signals. Windows: the console's
// Ctrl-C is SIGINT; Ctrl-Break, the console window closed, the user's logoff and the
// system's shutdown are SIGTERM.

// Takes the stop requests away from their default end (which would end the process at
// once): Linux blocks SIGTERM and SIGINT, which every thread started afterwards inherits,
// so call it before the first thread starts; Windows installs a console control handler.
// Afterwards wait_stop_request alone takes them.
void hold_stop_requests() noexcept;

// Waits up to tick for a stop request, or a reload request once those are held; its
// signal number, or 0 when none came.
[[nodiscard]] int wait_stop_request(std::chrono::milliseconds tick) noexcept;

// ---- Reloading ---------------------------------------------------------------------------
// A request to reload the program's files (its TLS certificate), told by wait_stop_request
// as reload_request. Linux: SIGHUP. Windows has no such request: reload_request is 0,
// which no wait returns, and holding them does nothing.

#ifdef _WIN32
inline constexpr int reload_request = 0;
#else
inline constexpr int reload_request = 1;  // SIGHUP, the same number on every Linux
#endif

// Takes the reload requests away from their default end (which ends the process, the
// remembered socket file removed first) and hands them to wait_stop_request: Linux blocks
// SIGHUP as hold_stop_requests blocks the stop signals, so call it before the first
// thread starts too. Without it a reload request ends the process.
void hold_reload_requests() noexcept;

// The socket file a Unix-domain server has bound at path, removed when the process ends
// at once (end_at_once, and on Linux also SIGHUP unless reload requests are held): the
// file is remembered by its identity,
// so that one put at the path by another is left alone. Windows tells no identity of a
// socket file, and has no SIGHUP: nothing is remembered, and the file stays after an end
// at once, as after a crash.
void remember_socket_file(const char* path) noexcept;

// Ends the process at once, as the request signo would with its default action (the
// remembered socket file removed first). Linux: the signal's own death; Windows: the end
// of a process that Ctrl-C ends (STATUS_CONTROL_C_EXIT).
[[noreturn]] void end_at_once(int signo) noexcept;

// ---- Unix-domain socket files -----------------------------------------------------------

// Whether a socket file has permission bits to set (echoserve --unix-mode): Linux yes;
// Windows has none.
#ifdef _WIN32
inline constexpr bool socket_file_modes = false;
#else
inline constexpr bool socket_file_modes = true;
#endif

}  // namespace programs::platform
