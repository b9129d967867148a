// echoserve: listens on a TCP port and serves every connection on a thread of its own,
// printing each string it receives behind "I received: ". It sends nothing back.
#include "programs/port_argument.h"
#include "programs/standard_descriptors.h"
#include "programs/standard_options.h"
#include "sockets/stream_io.h"
#include "sockets/sockets.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int listen_queue = 5;
constexpr const char* thread_name = "dummy";  // a label for diagnostics only

// Writes text and a line end as one whole line on standard output. Written straight to
// the descriptor, so nothing waits in a buffer when standard output is a pipe or a file;
// the lock keeps the lines of different threads apart even when a long line takes
// several writes.
void console_line(std::string_view text) {
  static std::mutex console;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  const std::scoped_lock hold(console);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // standard output is gone: there is nobody to tell
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The connection threads that have not ended yet. The server keeps no list of its
// threads (they are detached, so an ended thread leaves nothing behind); it only needs to
// wait for all of them when its main function fails.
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

// One connection thread. It copies the handed-over record and binds its stream before it
// fulfils handed_over: until then the main thread waits and does not touch accepted.
void echo(const sockets::socket_fd& accepted, std::promise<void> handed_over) {
  ::pthread_setname_np(::pthread_self(), thread_name);  // a failure costs only the label
  sockets::socket_fd connection;
  sockets::stream_io::socket_stream_type stream;

  connection = accepted;
  stream.initialize(connection);
  handed_over.set_value();

  try {
    for (;;) {
      std::string line = "I received: ";
      line += sockets::stream_io::input_string(stream);
      console_line(line);
    }
  } catch (const sockets::connection_closed&) {
    console_line("Connection closed");
  } catch (...) {
    // Any other failure (a reset connection, a string over the limit, no memory) ends the
    // thread without a word; the descriptor is still released below.
  }
  connection.shutdown(sockets::shutdown_type::both);
  threads.remove();
}

// Starts the connection thread for accepted and returns once it holds its own copies.
void start_echo(const sockets::socket_fd& accepted) {
  std::promise<void> handed_over;
  std::future<void> copied = handed_over.get_future();
  threads.add();
  std::thread dummy;
  try {
    dummy = std::thread(echo, std::cref(accepted), std::move(handed_over));
  } catch (...) {
    threads.remove();
    throw;
  }
  dummy.detach();
  copied.wait();
}

// The number of simultaneous connections is bounded only by the platform, so the soft
// limit on open descriptors (often 1024) is raised to the hard limit. A failure leaves the
// limit as it was.
void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

constexpr std::string_view help =
    "Usage: echoserve port\n"
    "       echoserve --help | -h | --version\n"
    "\n"
    "Listens on a TCP port on every local address and serves each connection on a\n"
    "thread of its own: prints each string a client sends behind \"I received: \" on\n"
    "standard output, and sends nothing back. Runs until it is stopped.\n"
    "\n"
    "  port        0..65535 (0: the system chooses one)\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 1 on an error that ends the server.\n"
    "See echoserve(1).\n";

void serve(int argc, char** argv) {
  if (programs::answered_standard_option(argc, argv, "echoserve", help)) {
    return;
  }
  if (argc != 2) {
    const std::string command = argc > 0 ? argv[0] : "echoserve";
    throw sockets::constraint_error("Usage: " + command + " port");
  }
  raise_descriptor_limit();
  sockets::socket_fd listener;
  sockets::socket_fd accepted;  // overwritten by every accept
  listener.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sockets::setsockopt(listener, sockets::socket_level::sol_socket,
                      sockets::socket_option::so_reuseaddr, 1);
  const std::int32_t port = programs::port_argument(argv[1], 0);
  listener.bind(port, "");  // every local address; ports above 65535 are refused here
  listener.listen(listen_queue);
  for (;;) {
    console_line("Waiting for new connection");
    listener.accept_socket(accepted);
    console_line("New connection acknowledged");
    start_echo(accepted);
  }
}

}  // namespace

int main(int argc, char** argv) {
  programs::open_closed_standard_descriptors();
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
