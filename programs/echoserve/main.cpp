// echoserve: listens on a TCP port (or, with --unix, on a Unix-domain socket file) and
// serves every connection on a thread of its own, printing each string it receives behind
// "I received: ". It sends nothing back.
#include "programs/platform_program.h"
#include "programs/port_argument.h"
#include "programs/standard_options.h"
#include "programs/timeout_argument.h"
#include "programs/tls_key_log.h"
#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#include "sockets/local.h"
#include "sockets/owned.h"
#include "sockets/stream_io.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "sockets/sockets.h"
#if SOCKETS_PROGRAMS_TLS
#include "sockets/tls.h"
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* thread_name = "dummy";  // a label for diagnostics only

// ---- Settings ----------------------------------------------------------------------------

// What the command line sets; written before the first thread starts, only read after.
struct settings {
  std::string certificate;
  std::string key;
  // How long a connection may deliver no complete string, counted from its accept (and
  // then from its TLS handshake's end and from each string); zero: no limit.
  std::chrono::nanoseconds idle_timeout{0};
  // How long a client may take over its TLS handshake: one that stalls would hold its thread.
  std::chrono::nanoseconds handshake_timeout = 30s;
  // How long open connections may go on after SIGTERM or SIGINT; zero: closed at once.
  std::chrono::nanoseconds drain{0};
  std::size_t max_conns = 0;   // zero: no limit
  std::size_t max_per_ip = 0;  // zero: no limit
  int backlog = 5;             // the listen queue
  std::optional<std::uint32_t> unix_mode;
};

settings config;

// ---- Console output ------------------------------------------------------------------------

// Console output. Lines and failure reports share one lock, so that a report never lands
// inside a console line, even when standard output and standard error are one file.
std::mutex console;
bool console_failed = false;  // under console: the first failed write has been reported

// Writes text and a line end as one line of its own on standard error. The caller holds
// console. A failure is left alone: there is nowhere else to tell.
void report_line_held(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  (void)programs::platform::write_console(programs::platform::console_stream::error, line);
}

void report_line(std::string_view text) {
  const std::scoped_lock hold(console);
  report_line_held(text);
}

// Writes text and a line end as one whole line on standard output. Written straight to
// the descriptor, so nothing waits in a buffer when standard output is a pipe or a file;
// the lock keeps the lines of different threads apart even when a long line takes
// several writes. A console that fails (a pipe whose reader has gone, a full disk) ends
// neither the server nor the calling thread: the rest of the line is dropped, the first
// failure is reported once on standard error, and later lines are still tried.
void console_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  const std::scoped_lock hold(console);
  const int error =
      programs::platform::write_console(programs::platform::console_stream::output, line);
  if (error != 0 && !console_failed) {
    console_failed = true;
    report_line_held("echoserve: writing to standard output failed (errno is " +
                     std::to_string(error) + "), console lines may be lost");
  }
}

// Reports of one kind of event that clients can cause at any rate (failed handshakes,
// connections closed at a limit): at most one line a second on standard error. The first
// event after a quiet second is reported at once; those that follow within the second are
// counted, and reported together once it has passed (by the next event or by flush_due),
// with the last one's text and their number. Never destroyed, as threads: a connection
// thread may still report while the process exits.
class limited_reports {
public:
  // plural names the events in a report of several: "failed TLS handshakes".
  explicit limited_reports(std::string_view plural) : plural_(plural) {}

  void report(std::string text) {
    const std::scoped_lock hold(mutex_);
    const auto now = steady::now();
    last_text_ = std::move(text);
    ++pending_;
    if (!reported_ || now - last_ >= 1s) {
      write_pending(now);
    }
  }
  // Writes what waits to be reported once its second has passed; called every quarter
  // of a second by the signal thread.
  void flush_due() {
    const std::scoped_lock hold(mutex_);
    const auto now = steady::now();
    if (pending_ > 0 && now - last_ >= 1s) {
      write_pending(now);
    }
  }

private:
  void write_pending(steady::time_point now) {
    std::string line = "echoserve: " + last_text_;
    if (pending_ > 1) {
      line += " (" + std::to_string(pending_) + " " + plural_ + " since the last report)";
    }
    report_line(line);
    pending_ = 0;
    reported_ = true;
    last_ = now;
  }

  std::mutex mutex_;
  std::string plural_;
  std::string last_text_;
  std::size_t pending_ = 0;
  bool reported_ = false;
  steady::time_point last_{};
};

limited_reports& handshake_reports = *new limited_reports("failed TLS handshakes");
limited_reports& room_reports = *new limited_reports("connections closed to make room");
limited_reports& limit_reports = *new limited_reports("connections closed at a limit");

// The connection threads that have not ended yet. The server keeps no list of its
// threads (they are detached, so an ended thread leaves nothing behind); it only needs to
// wait for all of them when its main function ends.
class running_threads {
public:
  void add() {
    const std::scoped_lock hold(mutex_);
    ++count_;
  }
  // The last thing a connection thread does. Notified under the lock, so that a main
  // thread woken by it cannot finish (and end the process) before this call has returned
  // from the condition variable.
  void remove() {
    const std::scoped_lock hold(mutex_);
    --count_;
    ended_.notify_all();
  }
  void wait_for_all() {
    std::unique_lock hold(mutex_);
    ended_.wait(hold, [this] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t count_ = 0;
};

// Never destroyed: a detached thread may still be leaving remove() while the process exits.
running_threads& threads = *new running_threads;

// One open connection, listed from its accept until its thread has closed it.
struct connection_entry {
  std::uint64_t id = 0;
  // A copy of the accepted descriptor: it shares the handle's deadline and closed flag,
  // so that setting its deadline wakes the connection's thread in any stage, and a
  // handle closed meanwhile is told by handle_closed (its number is then never used).
  sockets::socket_fd handle;
  bool local = false;         // Unix-domain: no TCP receive counts, the times below tell
  bool handshaking = false;   // a TLS connection before the end of its handshake
  bool starting = true;       // its thread is not running yet
  bool shed = false;          // told to end (to make room, or the server stops)
  bool ending = false;        // its thread has left its strings and is closing it
  bool strings = false;       // a complete string has come
  steady::time_point accepted{};
  steady::time_point last_string{};  // the last complete string, or the accept
  std::string peer;           // the peer's address, when --max-per-ip counts them
};

// Why a connection was chosen to make room.
enum class quiet_kind : std::uint8_t {
  silent,       // it has delivered no byte since its accept
  handshaking,  // its TLS handshake has not ended
  quiet         // it has received nothing for a second or more
};

// The open connections, so that the accept loop can make room at a limit as a web server
// closes idle keep-alive connections when it runs out of them, count them against
// --max-conns and --max-per-ip, and end them all when the server stops. The accept loop
// lists a connection as it accepts it; its thread takes it out once it has closed it.
//
// A connection is ended through its deadline (set to the past, from the accept loop or
// the signal thread), which wakes its thread wherever it waits, in its TLS handshake as
// in a receive: the thread sees a passed deadline, closes the connection and ends. A
// thread sets each new deadline of its own under the same lock and only while not told to
// end, so that it never undoes one.
class open_connections {
public:
  using entry = std::list<connection_entry>::iterator;

  // The reason a new connection from peer may not be served (over --max-conns or
  // --max-per-ip), or nothing.
  std::optional<std::string> refusal(const std::string& peer) {
    const std::scoped_lock hold(mutex_);
    if (config.max_conns != 0 && list_.size() >= config.max_conns) {
      return "closed a new connection: " + std::to_string(list_.size()) +
             " open, as many as --max-conns allows";
    }
    if (config.max_per_ip != 0) {
      const auto same = static_cast<std::size_t>(std::count_if(
          list_.begin(), list_.end(), [&](const connection_entry& e) { return e.peer == peer; }));
      if (same >= config.max_per_ip) {
        return "closed a new connection from " + peer + ": " + std::to_string(same) +
               " open from that address, as many as --max-per-ip allows";
      }
    }
    return std::nullopt;
  }

  entry add(const sockets::socket_fd& handle, bool local, bool tls, std::string peer) {
    const std::scoped_lock hold(mutex_);
    const auto now = steady::now();
    return list_.insert(list_.end(),
                        connection_entry{.id = ++last_id_, .handle = handle, .local = local,
                                         .handshaking = tls, .accepted = now,
                                         .last_string = now, .peer = std::move(peer)});
  }
  // The first thing its thread does: from then on the thread owns the entry (it removes
  // it when it ends, possibly before the accept loop has returned from starting it). Its
  // own copy of the accepted record, taken from the entry's: the accept loop's record may
  // be overwritten by the next accept before the thread runs.
  sockets::socket_fd started(entry e) {
    const std::scoped_lock hold(mutex_);
    e->starting = false;
    return e->handle;
  }
  // The thread's own deadline for what comes next: at from + the idle timeout, when there
  // is one. False when the connection has been told to end: the thread ends then.
  bool arm(entry e, sockets::socket_fd& connection, steady::time_point from) {
    const std::scoped_lock hold(mutex_);
    if (e->shed) {
      return false;
    }
    if (config.idle_timeout > std::chrono::nanoseconds::zero()) {
      // The stream's copy of the descriptor shares the deadline.
      sockets::set_deadline(connection,
                            std::chrono::time_point_cast<steady::duration>(from + config.idle_timeout));
    }
    return true;
  }
  steady::time_point accepted(entry e) {
    const std::scoped_lock hold(mutex_);
    return e->accepted;
  }
  void handshake_done(entry e) {
    const std::scoped_lock hold(mutex_);
    e->handshaking = false;
  }
  void string_came(entry e) {
    const std::scoped_lock hold(mutex_);
    e->strings = true;
    e->last_string = steady::now();
  }
  bool was_shed(entry e) {
    const std::scoped_lock hold(mutex_);
    return e->shed;
  }
  // Once the handle is closed.
  void remove(entry e) {
    const std::scoped_lock hold(mutex_);
    list_.erase(e);
    removed_.notify_all();
  }

  // Ends one connection to make room for a new one, and waits (at most a second) until it
  // is closed. Chosen first: those that have delivered no byte since their accept, the
  // oldest first, at any age (a client that says nothing holds a place for nothing, and
  // the newest is the likeliest to be an honest one that has not spoken yet); then those
  // still in their TLS handshake, the oldest first; then, as a web server does, the one
  // that has received nothing for longest, a second at least, so that an active connection
  // is never closed for a new one. Nothing when none qualifies. Its kind, and the seconds
  // it has been so.
  std::optional<std::pair<quiet_kind, unsigned>> close_quietest() {
    std::unique_lock hold(mutex_);
    const auto now = steady::now();
    entry chosen = list_.end();
    quiet_kind chosen_kind = quiet_kind::quiet;
    std::chrono::milliseconds chosen_age{999};  // a second at least, for the quiet kind
    for (auto e = list_.begin(); e != list_.end(); ++e) {
      if (e->starting || e->shed || e->ending || e->handle.handle_closed()) {
        continue;
      }
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->accepted);
      quiet_kind kind = quiet_kind::quiet;
      std::chrono::milliseconds quiet{0};
      if (e->local || !programs::platform::tcp_receive_counts) {
        kind = e->handshaking ? quiet_kind::handshaking
               : e->strings   ? quiet_kind::quiet
                              : quiet_kind::silent;
        quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->last_string);
      } else {
        // Only the accept loop makes new sockets, and it is the caller: a number not
        // closed yet is still this connection's (or no socket at all, and then skipped).
        programs::platform::tcp_received counts;
        if (!programs::platform::read_tcp_received(e->handle.fd, counts)) {
          continue;
        }
        kind = counts.bytes == 0 ? quiet_kind::silent
               : e->handshaking  ? quiet_kind::handshaking
                                 : quiet_kind::quiet;
        quiet = counts.quiet;
      }
      // The earlier kind wins; within the first two, the older; within the quiet kind,
      // the quieter.
      const bool better =
          kind < chosen_kind ||
          (kind == chosen_kind && (kind == quiet_kind::quiet ? quiet > chosen_age
                                   : chosen == list_.end()   ? true
                                                             : age > chosen_age));
      if (better) {
        chosen = e;
        chosen_kind = kind;
        chosen_age = kind == quiet_kind::quiet ? quiet : age;
      }
    }
    if (chosen == list_.end()) {
      return std::nullopt;
    }
    end_held(*chosen);
    const std::uint64_t id = chosen->id;
    removed_.wait_for(hold, 1s, [&] {
      return std::none_of(list_.begin(), list_.end(),
                          [id](const connection_entry& e) { return e.id == id; });
    });
    return std::pair{chosen_kind, static_cast<unsigned>(chosen_age.count() / 1000)};
  }

  // Tells every open connection to end (the server stops); their threads close them.
  void end_all() {
    const std::scoped_lock hold(mutex_);
    for (auto& e : list_) {
      end_held(e);
    }
  }
  // Before its thread says that the connection closed: from then on it no longer counts
  // as open, so that the stop's report agrees with the console lines before it.
  void ending(entry e) {
    const std::scoped_lock hold(mutex_);
    e->ending = true;
    removed_.notify_all();
  }
  // The connections open: listed and not ending.
  std::size_t count() {
    const std::scoped_lock hold(mutex_);
    return count_held();
  }
  // Waits until no connection is open or until is reached; the number still open.
  std::size_t wait_until_none(steady::time_point until) {
    std::unique_lock hold(mutex_);
    removed_.wait_until(hold, until, [this] { return count_held() == 0; });
    return count_held();
  }

private:
  // Under mutex_.
  [[nodiscard]] std::size_t count_held() const {
    return static_cast<std::size_t>(
        std::count_if(list_.begin(), list_.end(), [](const auto& e) { return !e.ending; }));
  }
  // Under mutex_.
  static void end_held(connection_entry& e) noexcept {
    e.shed = true;
    try {
      sockets::set_deadline(e.handle, steady::now());
    } catch (...) {  // NOLINT(bugprone-empty-catch): every handle here is the library's own
    }
  }

  std::mutex mutex_;
  std::condition_variable removed_;
  std::list<connection_entry> list_;
  std::uint64_t last_id_ = 0;
};

open_connections& connections = *new open_connections;  // never destroyed, as threads

// The work of a connection thread, plain or TLS: prints every string that comes on stream
// until the connection ends. Nothing is raised.
void echo_strings(sockets::socket_fd& connection, sockets::stream_io::socket_stream_type& stream,
                  open_connections::entry listed, steady::time_point from, bool tls) {
  bool said_closed = false;  // the end is told as the peer's close
  try {
    while (connections.arm(listed, connection, from)) {
      std::string line = "I received: ";
      line += sockets::stream_io::input_string(stream);
      connections.string_came(listed);
      console_line(line);
      from = steady::now();
    }
    // Told to end before its next string.
    said_closed = !tls;
  } catch (const sockets::connection_closed&) {
    said_closed = true;
  } catch (const sockets::timeout_error&) {
    // Idle for too long, or trickling: ended as a connection that the peer closed. So is
    // a plain connection ended to make room or because the server stops, whose end the
    // client sees as such; a TLS one, whose client sees no close_notify, ends silently.
    said_closed = !tls || !connections.was_shed(listed);
  } catch (...) {
    // Any other failure (a reset connection, a string over the limit, no memory) ends the
    // thread without a word; the descriptor is still released by the caller.
  }
  connections.ending(listed);
  if (said_closed) {
    console_line("Connection closed");
  }
}

// One connection thread: it binds its stream to its own copy of the record. It is given
// only its entry, so that what its start allocates, and it keeps while it runs, is small.
void echo(open_connections::entry listed) {
  programs::platform::name_this_thread(thread_name);
  sockets::socket_fd connection = connections.started(listed);
  sockets::stream_io::socket_stream_type stream;
  stream.initialize(connection);

  echo_strings(connection, stream, listed, connections.accepted(listed), false);
  connection.shutdown(sockets::shutdown_type::both);
  connections.remove(listed);
  threads.remove();
}

#if SOCKETS_PROGRAMS_TLS
// The server's TLS context when it serves TLS (--tls-cert, --tls-key), made before the
// first accept; never destroyed, as threads. Its certificate is replaced on SIGHUP.
sockets::tls::server_context* tls_context = nullptr;
// The files of --tls-cert and --tls-key, read again on SIGHUP.
std::string tls_certificate_file;
std::string tls_key_file;

// SIGHUP with TLS: the certificate chain and key read again from their files, for the
// handshakes that start afterwards; open connections keep theirs, and files that do not
// load leave the ones in use.
void reload_certificate() {
  try {
    tls_context->replace_certificate(tls_certificate_file, tls_key_file);
    report_line("echoserve: reloaded the TLS certificate from " + tls_certificate_file);
  } catch (const std::exception& failure) {
    report_line(std::string("echoserve: TLS reload failed: ") + failure.what() +
                "; keeping the certificate in use");
  }
}

// The connection thread of a TLS server: as echo, over TLS. It takes over its copy of the
// record as the owner of its handle, so the handshake runs here and not in the accept
// loop. A failed handshake is reported on standard error (at most a line a second) and
// ends the thread; so does a passed idle timeout, which counts from the accept.
void echo_tls(open_connections::entry listed) {
  programs::platform::name_this_thread(thread_name);
  sockets::owned_socket taken;
  static_cast<sockets::socket_fd&>(taken) = connections.started(listed);

  std::optional<sockets::tls::tls_socket> connection;
  try {
    if (connections.arm(listed, taken, connections.accepted(listed))) {
      connection.emplace(*tls_context, std::move(taken), config.handshake_timeout);
    }
  } catch (const std::exception& failure) {
    // A connection ended to make room or at the stop is reported as that, not here.
    if (!connections.was_shed(listed)) {
      handshake_reports.report(failure.what());
    }
  }
  if (!connection) {
    taken.shutdown(sockets::shutdown_type::both);  // nothing when the handshake closed it
    connections.remove(listed);
    threads.remove();
    return;
  }
  connections.handshake_done(listed);
  sockets::tls::tls_stream_type stream(*connection);
  echo_strings(*connection, stream, listed, steady::now(), true);
  connection->shutdown(sockets::shutdown_type::both);
  connection.reset();
  connections.remove(listed);
  threads.remove();
}
#endif

// Whether the server serves TLS.
bool tls_serving() noexcept {
#if SOCKETS_PROGRAMS_TLS
  return tls_context != nullptr;
#else
  return false;
#endif
}

// Starts the connection thread of the listed connection, which takes its own copy of the
// record from the entry. Raises std::system_error when the platform refuses a thread,
// std::bad_alloc when there is no memory for one; either before the thread exists, so the
// accepted record and its entry are then still the caller's alone.
void start_echo(open_connections::entry listed) {
  threads.add();
  std::thread dummy;
  try {
#if SOCKETS_PROGRAMS_TLS
    if (tls_context != nullptr) {
      dummy = std::thread(echo_tls, listed);
    } else {
      dummy = std::thread(echo, listed);
    }
#else
    dummy = std::thread(echo, listed);
#endif
  } catch (...) {
    threads.remove();
    throw;
  }
  dummy.detach();
}

// Waits for the next connection and makes accepted hold it. Returns no error, or the
// code() of the failed accept, which the loop needs to tell a limit it can wait out from
// a failure; no memory for the handle's shared state counts as ENOMEM.
// accepted is a copy that owns nothing: the connection thread's copy is the one shut
// down, and the accept loop's is only ever overwritten.
std::error_code accept_next(sockets::socket_fd& listener, sockets::socket_fd& accepted) {
  try {
    listener.accept_socket(accepted);
  } catch (const sockets::socket_error& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

// Takes the connections that wait in listener's queue now (at most a few hundred) into
// taken, in their order, so that a burst of connects finds room in the listen queue
// while the accept loop starts their threads one by one: a SYN that finds the queue full
// is dropped, and its client sends it again only a second later. Stops at the first
// failure, which the next accept of the loop meets again and reports.
void take_waiting(sockets::socket_fd& listener, std::deque<sockets::socket_fd>& taken) {
  constexpr std::size_t most = 512;
  while (taken.size() < most) {
    sockets::thin::pollfd waiting{listener.fd, sockets::constants::pollin, 0};
    if (sockets::thin::c_poll(&waiting, 1, 0) != 1) {
      return;
    }
    sockets::socket_fd next;
    if (accept_next(listener, next)) {
      return;
    }
    taken.push_back(next);
  }
}

// Accept failures that come from a limit the server is at for the moment (descriptors of
// the process or of the system, socket buffers, memory) and go away as connections end.
// Compared as conditions, which the platform's numbers (Linux's or Winsock's) each match.
bool is_transient(const std::error_code& failure) {
  return failure == std::errc::too_many_files_open ||
         failure == std::errc::too_many_files_open_in_system ||
         failure == std::errc::no_buffer_space || failure == std::errc::not_enough_memory;
}

// How long the accept loop pauses after a transient failure, so that a limit held by
// clients does not turn the loop into a busy one.
constexpr auto retry_pause = std::chrono::milliseconds(100);

// Reports the failures that the accept loop survives, at most one line per second, so
// that clients holding the server at a limit cannot flood standard error. Used by the
// accept loop only.
class failure_reports {
public:
  void report(std::string_view text) {
    const auto now = steady::now();
    if (reported_ && now - last_ < std::chrono::seconds(1)) {
      return;
    }
    reported_ = true;
    last_ = now;
    report_line(text);
  }

private:
  bool reported_ = false;
  steady::time_point last_{};
};

// Reports that a connection was closed to make room at a limit: one quiet for a second or
// more on a line of its own each time, the silent and the handshaking ones (which clients
// can make at any rate) at most a line a second.
void report_room_made(const std::pair<quiet_kind, unsigned>& closed) {
  const std::string seconds = std::to_string(closed.second);
  switch (closed.first) {
    case quiet_kind::quiet:
      report_line("echoserve: closed the connection quiet longest (" + seconds +
                  " s without a byte) to make room");
      break;
    case quiet_kind::silent:
      room_reports.report("closed the connection silent longest (" + seconds +
                          " s since its accept, not a byte) to make room");
      break;
    case quiet_kind::handshaking:
      room_reports.report("closed the connection longest in its TLS handshake (" + seconds +
                          " s) to make room");
      break;
  }
}

// ---- Stopping ----------------------------------------------------------------------------

// SIGTERM and SIGINT (on Windows the console's Ctrl-C, Ctrl-Break and close) stop the
// server: held from before the first thread starts (programs/platform_program.h) and taken
// by a thread of their own, which ends the accept loop's wait through the listener's
// deadline.

// The stop, between the signal thread and the accept loop.
class stop_control {
public:
  // The listener whose accept a stop ends (a copy that shares its deadline).
  void watch(const sockets::socket_fd& listener) {
    const std::scoped_lock hold(mutex_);
    listener_ = listener;
    watching_ = true;
    if (signal_ != 0) {
      wake_held();
    }
  }
  // The first stop signal: the accept loop's wait ends at once. Returns false for a
  // later one.
  bool request(int signo) {
    const std::scoped_lock hold(mutex_);
    if (signal_ != 0) {
      return false;
    }
    signal_ = signo;
    requested_.store(true);
    wake_held();
    return true;
  }
  [[nodiscard]] bool requested() const noexcept { return requested_.load(); }
  int signal() {
    const std::scoped_lock hold(mutex_);
    return signal_;
  }

private:
  void wake_held() noexcept {
    if (watching_) {
      try {
        sockets::set_deadline(listener_, steady::now());
      } catch (...) {  // NOLINT(bugprone-empty-catch): the listener is the library's own
      }
    }
  }

  std::mutex mutex_;
  std::atomic<bool> requested_{false};
  int signal_ = 0;
  bool watching_ = false;
  sockets::socket_fd listener_;
};

stop_control& stopping = *new stop_control;  // never destroyed, as threads

// The signal thread: the first SIGTERM or SIGINT starts the stop, a second one ends the
// server at once, as that signal would (the socket file removed first). A TLS server also
// takes SIGHUP here, to reload its certificate. It also writes the reports that wait for
// their second to pass.
void take_signals() {
  for (;;) {
    const int signo = programs::platform::wait_stop_request(250ms);
    handshake_reports.flush_due();
    room_reports.flush_due();
    limit_reports.flush_due();
#if SOCKETS_PROGRAMS_TLS
    if (signo > 0 && signo == programs::platform::reload_request) {
      reload_certificate();
      continue;
    }
#endif
    if (signo > 0 && !stopping.request(signo)) {
      programs::platform::end_at_once(signo);
    }
  }
}

// ---- The command line ----------------------------------------------------------------------

constexpr std::string_view help =
    "Usage: echoserve [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--idle-timeout SECONDS] [OPTION...] port\n"
    "       echoserve [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--idle-timeout SECONDS] [OPTION...] --unix PATH\n"
    "       echoserve --help | -h | --version\n"
    "\n"
    "Listens on a TCP port on every local address, IPv4 and IPv6 alike, and serves\n"
    "each connection on a thread of its own: prints each string a client sends behind\n"
    "\"I received: \" on standard output, and sends nothing back. Runs until it is\n"
    "stopped. The options may come in any order before the port or --unix PATH.\n"
    "\n"
    "  port        0..65535 (0: the system chooses one)\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "              serve over TLS (1.2 or later) with the certificate chain in FILE\n"
    "              and its private key (PEM), on the port or on --unix PATH alike\n"
    "  --tls-client-ca FILE\n"
    "              with --tls-cert: require a client certificate of every client,\n"
    "              verified against the CAs in FILE (PEM); a client without one, or\n"
    "              with one that does not verify, fails its handshake (reported on\n"
    "              standard error)\n"
    "  --handshake-timeout SECONDS\n"
    "              close a TLS connection whose handshake takes longer; default: 30\n"
    "  --tls-keylog FILE\n"
    "              with TLS: append the secrets of every connection to FILE (NSS\n"
    "              key log format, a new file of mode 600), so that a capture can\n"
    "              be decrypted; whoever reads FILE can read the traffic\n"
    "  --tls-keylog-from-env\n"
    "              with TLS: the same, to the file SSLKEYLOGFILE names (none when\n"
    "              it is unset or empty); without it SSLKEYLOGFILE is not read\n"
    "  --unix PATH listen on a Unix-domain stream socket at PATH instead (at most 107\n"
    "              bytes); a socket file left there by a server that died is\n"
    "              replaced, any other file is not; the file is removed when the\n"
    "              server ends (also on SIGINT, SIGTERM and SIGHUP)\n"
    "  --unix-mode MODE\n"
    "              the permission bits of the socket file, in octal (0 to 7777; 600:\n"
    "              its owner's only); default: 777 less the umask\n"
    "  --idle-timeout SECONDS\n"
    "              close a connection that delivers no complete string for SECONDS\n"
    "              (a positive number, fractions allowed), counted from its accept on,\n"
    "              idle or trickling, as a connection that its client closed; default:\n"
    "              no limit\n"
    "  --max-conns N\n"
    "              serve at most N connections at a time: one more is closed at once;\n"
    "              default: no limit\n"
    "  --max-per-ip N\n"
    "              at most N connections at a time from one address (TCP only);\n"
    "              default: no limit\n"
    "  --backlog N the listen queue of connections not accepted yet, 1 to 65535 (the\n"
    "              system may hold fewer); default: 5\n"
    "  --drain SECONDS\n"
    "              on SIGTERM or SIGINT, let open connections go on for SECONDS\n"
    "              before they are closed; default: 0 (closed at once)\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "At the limit of threads or descriptors, a connection is closed to make room for\n"
    "the new one, and reported on standard error: the one silent longest (not a byte\n"
    "since its accept), else the one longest in its TLS handshake, else the one that\n"
    "has received nothing for longest (a second at least).\n"
    "\n"
    "SIGTERM or SIGINT stops the server: it stops accepting, closes the listening\n"
    "socket, lets open connections go on for the --drain time, closes the rest,\n"
    "reports on standard error what it closed and exits with status 0; a second\n"
    "signal ends it at once.\n"
    "\n"
    "SIGHUP with TLS reads the certificate chain and key again from their files:\n"
    "new handshakes present them, open connections keep theirs, and the outcome is\n"
    "reported on standard error; files that do not load leave the ones in use.\n"
    "Without TLS, SIGHUP ends the server at once.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT; 1 on an error that ends the server.\n"
    "See echoserve(1).\n";

// The options that take a value, in the order a usage line names them.
struct option_spec {
  std::string_view name;
  std::string_view value;  // what the usage calls its value
  // Named in the message of an unknown option. The key log options are not: with them the
  // message would pass an error message's 200 characters and be cut.
  bool listed = true;
};
constexpr option_spec options[] = {
    {"--tls-cert", "FILE"},         {"--tls-key", "FILE"},         {"--tls-client-ca", "FILE"},
    {"--idle-timeout", "SECONDS"},
    {"--handshake-timeout", "SECONDS"}, {"--drain", "SECONDS"},    {"--max-conns", "N"},
    {"--max-per-ip", "N"},          {"--backlog", "N"},            {"--unix-mode", "MODE"},
    {"--tls-keylog", "FILE", false},
};
constexpr std::size_t option_count = std::size(options);
constexpr std::string_view unix_option = "--unix";
using programs::keylog_from_env_option;

// The command line, read in one loop: options in any order, then the port or --unix PATH.
struct command_line {
  std::string command;
  const char* values[option_count] = {};  // each option's value, when given
  bool unix_form = false;                  // --unix was given (with or without its path)
  bool keylog_from_env = false;            // --tls-keylog-from-env was given
  const char* operand = nullptr;           // the port, or the path of --unix
};

[[nodiscard]] const char* value_of(const command_line& line, std::string_view name) {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (options[i].name == name) {
      return line.values[i];
    }
  }
  return nullptr;
}

// The usage error of a command line that is not one: the options it holds and its form.
// TLS is named without brackets, since it is what is wrong when it is given, and the
// other options as optional; without any, the plain forms.
[[noreturn]] void usage_error(const command_line& line) {
  std::string usage = "Usage: " + line.command;
  const bool tls = value_of(line, "--tls-cert") != nullptr || value_of(line, "--tls-key") != nullptr ||
                   value_of(line, "--tls-client-ca") != nullptr ||
                   value_of(line, "--tls-keylog") != nullptr || line.keylog_from_env;
  if (tls) {
    usage += " --tls-cert FILE --tls-key FILE";
  }
  for (std::size_t i = 2; i < option_count; ++i) {
    if (line.values[i] != nullptr) {
      usage.append(" [").append(options[i].name).append(" ").append(options[i].value).append("]");
    }
  }
  if (line.keylog_from_env) {
    usage.append(" [").append(keylog_from_env_option).append("]");
  }
  usage += line.unix_form ? " --unix PATH" : " port";
  throw sockets::constraint_error(usage);
}

// Whether text could be meant as an option (--x): a word of the standard options among
// other arguments is taken as an ordinary argument, as it always is.
[[nodiscard]] bool looks_like_option(std::string_view text) {
  return text.size() > 2 && text.starts_with("--") && text != "--help" && text != "--version";
}

[[nodiscard]] command_line read_command_line(int argc, char** argv) {
  command_line line;
  line.command = argc > 0 ? argv[0] : "echoserve";
  int i = 1;
  while (i < argc) {
    const std::string_view word = argv[i];
    if (word == unix_option) {
      line.unix_form = true;
      if (i + 2 != argc) {
        usage_error(line);  // no path, or something after it
      }
      line.operand = argv[i + 1];
      return line;
    }
    if (i + 1 == argc) {
      line.operand = argv[i];  // the last word is the port, whatever it looks like
      return line;
    }
    if (word == keylog_from_env_option) {
      line.keylog_from_env = true;
      ++i;
      continue;
    }
    const auto known = std::find_if(std::begin(options), std::end(options),
                                    [&](const option_spec& o) { return o.name == word; });
    if (known != std::end(options)) {
      line.values[known - std::begin(options)] = argv[i + 1];
      i += 2;
      continue;
    }
    if (looks_like_option(word)) {
      std::string names;
      for (const auto& o : options) {
        if (o.listed) {
          names.append(o.name).append(", ");
        }
      }
      throw sockets::constraint_error("unknown option \"" + std::string(word) +
                                      "\" (the options: " + names + "--unix)");
    }
    usage_error(line);  // a word before the port that is no option
  }
  usage_error(line);  // no port
}

// A positive count N of an option (1 to most).
[[nodiscard]] std::size_t count_argument(std::string_view option, std::string_view text,
                                         std::size_t most) {
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc{} || end != text.data() + text.size() || value == 0 || value > most) {
    throw sockets::constraint_error(std::string(option) + " \"" + std::string(text) +
                                    "\" is not a whole number from 1 to " + std::to_string(most));
  }
  return value;
}

// The octal MODE of --unix-mode.
[[nodiscard]] std::uint32_t mode_argument(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || failure != std::errc{} || end != text.data() + text.size() ||
      value > 07777) {
    throw sockets::constraint_error("--unix-mode \"" + std::string(text) +
                                    "\" is not an octal mode from 0 to 7777");
  }
  return value;
}

// The SECONDS of --drain: as a timeout, or 0.
[[nodiscard]] std::chrono::nanoseconds drain_argument(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin != std::string_view::npos &&
      text.substr(begin, text.find_last_not_of(" \t") - begin + 1) == "0") {
    return std::chrono::nanoseconds::zero();
  }
  return programs::timeout_argument(text);
}

// Checks the command line's form, then reads its values into config (the TLS files
// loaded first, as before the values were read).
void apply(const command_line& line) {
  const char* certificate = value_of(line, "--tls-cert");
  const char* key = value_of(line, "--tls-key");
  const char* client_ca = value_of(line, "--tls-client-ca");
  const char* keylog = value_of(line, "--tls-keylog");
  if ((certificate == nullptr) != (key == nullptr) || (client_ca != nullptr && key == nullptr) ||
      ((keylog != nullptr || line.keylog_from_env) && certificate == nullptr) ||
      (keylog != nullptr && line.keylog_from_env) ||
      (line.unix_form && value_of(line, "--max-per-ip") != nullptr) ||
      (!line.unix_form && value_of(line, "--unix-mode") != nullptr)) {
    usage_error(line);
  }
  if (certificate != nullptr) {
#if SOCKETS_PROGRAMS_TLS
    tls_certificate_file = certificate;
    tls_key_file = key;
    sockets::tls::server_config tls{.certificate_chain_file = certificate,
                                    .private_key_file = key};
    if (client_ca != nullptr) {
      tls.require_client_certificate = true;
      tls.ca_files = {client_ca};
    }
    tls.key_log_file = programs::key_log_file(keylog, line.keylog_from_env);
    tls_context = new sockets::tls::server_context(tls);
    // Before the signal thread starts, as every thread must inherit the mask.
    programs::platform::hold_reload_requests();
#else
    throw sockets::constraint_error("this build has no TLS (the TLS library was not built)");
#endif
  }
  if (const char* text = value_of(line, "--idle-timeout")) {
    config.idle_timeout = programs::timeout_argument(text);
  }
  if (const char* text = value_of(line, "--handshake-timeout")) {
    config.handshake_timeout = programs::timeout_argument(text);
  }
  if (const char* text = value_of(line, "--drain")) {
    config.drain = drain_argument(text);
  }
  if (const char* text = value_of(line, "--max-conns")) {
    config.max_conns = count_argument("--max-conns", text, 1'000'000'000);
  }
  if (const char* text = value_of(line, "--max-per-ip")) {
    config.max_per_ip = count_argument("--max-per-ip", text, 1'000'000'000);
  }
  if (const char* text = value_of(line, "--backlog")) {
    config.backlog = static_cast<int>(count_argument("--backlog", text, 65535));
  }
  if (const char* text = value_of(line, "--unix-mode")) {
    if (!programs::platform::socket_file_modes) {
      throw sockets::constraint_error(
          "--unix-mode is not available on this platform (its socket files have no "
          "permission bits)");
    }
    config.unix_mode = mode_argument(text);
  }
}

// ---- Serving -------------------------------------------------------------------------------

// The peer's address, for --max-per-ip; empty when it is not counted (or cannot be told).
std::string peer_of(const sockets::socket_fd& accepted, bool local) {
  if (config.max_per_ip == 0 || local) {
    return {};
  }
  try {
    return sockets::naming::image(sockets::naming::peer_endpoint(accepted).address);
  } catch (const std::exception&) {
    return {};  // a peer already gone: counted with none
  }
}

// Gives the listed connection its thread. At the limit of threads, room is made by
// closing a connection, and the start tried again while its thread ends (for at most
// half a second). Returns why the connection got no thread, or nothing.
std::optional<std::string> serve_accepted(open_connections::entry listed) {
  std::optional<std::string> refused;
  std::optional<std::pair<quiet_kind, unsigned>> room;
  const auto until = steady::now() + 500ms;
  do {
    try {
      start_echo(listed);  // listed is the thread's from here on
      return std::nullopt;
    } catch (const std::system_error& failure) {
      refused = "errno is " + std::to_string(failure.code().value());
    } catch (const std::bad_alloc&) {
      refused = "out of memory";
    }
    if (!room) {
      room = connections.close_quietest();
      if (!room) {
        break;
      }
      report_room_made(*room);
    }
    std::this_thread::sleep_for(2ms);
  } while (steady::now() < until);
  return refused;
}

// The accept loop: serves every connection on listener until a stop signal ends it (then
// it returns) or a failure ends the server.
void serve_connections(sockets::socket_fd& listener, bool local) {
  sockets::socket_fd accepted;  // overwritten by every accept
  // A sanitizer build checks an object's type at the first use of each type by writing
  // the type's record to a pipe, and reports a failure to make the pipe as an object of
  // no valid type. accept_next's first use of a caught socket_error would come when accept
  // has just failed for want of descriptors; this use, while descriptors are free, makes
  // that check beforehand. In any other build it only reads a number. The same goes for
  // the errors that end a connection closed to make room (a passed deadline; over TLS, a
  // failed handshake), whose first use would come when no descriptor is left, and for the
  // comparison of a failure's code with the conditions of is_transient.
  (void)is_transient(sockets::socket_error("", sockets::constants::emfile).code());
  (void)sockets::timeout_error("").code();
#if SOCKETS_PROGRAMS_TLS
  (void)sockets::tls::tls_error(sockets::tls::tls_step::handshake, "").code();
#endif
  stopping.watch(listener);
  failure_reports reports;
  std::deque<sockets::socket_fd> taken;  // accepted ahead, their turn to come
  bool retrying = false;  // the last accept failed: the same wait goes on, unannounced
  while (!stopping.requested()) {
    if (!retrying) {
      console_line("Waiting for new connection");
    }
    if (!taken.empty()) {
      accepted = taken.front();
      taken.pop_front();
    } else if (const std::error_code failure = accept_next(listener, accepted); failure) {
      if (stopping.requested()) {
        break;
      }
      if (!is_transient(failure)) {
        sockets::utils::raise_with_error_number("Accept system call failed", failure.value());
      }
      reports.report("echoserve: accept failed (errno is " + std::to_string(failure.value()) +
                     "), retrying");
      retrying = true;
      if (const auto quiet = connections.close_quietest()) {
        report_room_made(*quiet);  // and accept again at once
      } else {
        std::this_thread::sleep_for(retry_pause);
      }
      continue;
    }
    take_waiting(listener, taken);  // before each start of a thread, which takes longer
    retrying = false;
    console_line("New connection acknowledged");
    std::optional<std::string> refused;
    try {
      const std::string peer = peer_of(accepted, local);
      if (auto over = connections.refusal(peer)) {
        accepted.shutdown(sockets::shutdown_type::both);
        limit_reports.report(std::move(*over));
        continue;
      }
      // Wakeable, so that a deadline set from the accept loop or the signal thread ends
      // a receive of the connection's thread; the listing from here on, so that it is
      // counted, and may be closed, in every stage.
      sockets::set_wakeable(accepted, true);
      const auto listed = connections.add(accepted, local, tls_serving(), peer);
      refused = serve_accepted(listed);
      if (refused) {
        connections.remove(listed);
      }
    } catch (const std::bad_alloc&) {
      refused = "out of memory";
    }
    if (refused) {
      accepted.shutdown(sockets::shutdown_type::both);
      reports.report("echoserve: no thread for a new connection (" + *refused + "), closed it");
      std::this_thread::sleep_for(retry_pause);
    }
  }
  for (auto& left : taken) {
    left.shutdown(sockets::shutdown_type::both);  // taken ahead, never served
  }
}

// After a stop signal, with the listener closed: lets the open connections go on for the
// drain time, closes the rest, waits for every connection thread and reports.
void finish(int signo) {
  const std::size_t open = connections.count();
  const std::size_t left = connections.wait_until_none(
      std::chrono::time_point_cast<steady::duration>(steady::now() + config.drain));
  connections.end_all();
  threads.wait_for_all();
  const auto counted = [](std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
  };
  std::string line = std::string("echoserve: stopped on ") +
                     (signo == SIGINT ? "SIGINT" : "SIGTERM") + "; ";
  if (open > left) {
    line += counted(open - left, "connection") + " ended during the drain; ";
  }
  line += "closed " + counted(left, "open connection");
  report_line(line);
}

// --unix PATH: the same server on a Unix-domain stream socket. A stale socket file at the
// path (a server that died) is replaced; the owned listener removes the file when the
// server ends (a failure, or a stop signal), and the SIGHUP handler when that signal does.
void serve_unix(const char* path) {
  const sockets::unix_address address = sockets::unix_address::from_path(path);
  {
    sockets::owned_socket listener;
    listener.socket(sockets::socket_domain::af_unix, sockets::socket_type::sock_stream);
    sockets::bind(listener, address, {.remove_stale_file = true, .mode = config.unix_mode});
    programs::platform::remember_socket_file(path);
    listener.listen(config.backlog);
    serve_connections(listener, true);
  }  // the listener closed, and its file removed
  finish(stopping.signal());
}

void serve(int argc, char** argv) {
  if (programs::answered_standard_option(argc, argv, "echoserve", help)) {
    return;
  }
  const command_line line = read_command_line(argc, argv);
  apply(line);
  std::thread(take_signals).detach();
  if (line.unix_form) {
    serve_unix(line.operand);
    return;
  }
  programs::platform::raise_descriptor_limit();
  sockets::socket_fd listener;
  // Dual-stack: one IPv6 listener on every address serves IPv4 clients too. On a host
  // without IPv6 the socket cannot be made, and an IPv4 one serves the IPv4 clients.
  try {
    listener.socket(sockets::socket_domain::af_inet6, sockets::socket_type::sock_stream);
  } catch (const sockets::socket_error&) {
    listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  }
  sockets::setsockopt(listener, sockets::socket_level::sol_socket,
                      sockets::socket_option::so_reuseaddr, 1);
  const std::int32_t port = programs::port_argument(line.operand, 0);
  listener.bind(port, "");  // every local address; ports above 65535 are refused here
  listener.listen(config.backlog);
  serve_connections(listener, false);
  listener.shutdown(sockets::shutdown_type::both);
  finish(stopping.signal());
}

}  // namespace

int main(int argc, char** argv) {
  programs::platform::open_closed_standard_descriptors();
  // A console write to a pipe whose reader has gone must fail with EPIPE like any other
  // failed write, not kill the server with every connection.
  programs::platform::ignore_broken_pipe_signal();
  // Before any thread starts, so that every thread inherits the mask and the signal
  // thread alone takes the stop signals.
  programs::platform::hold_stop_requests();
  return sockets::run_main([&] {
    try {
      serve(argc, argv);
    } catch (...) {
      // The failure is reported only once every connection thread has ended.
      threads.wait_for_all();
      throw;
    }
  });
}
