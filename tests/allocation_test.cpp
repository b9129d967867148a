// Heap allocations on the hot paths: none where the interface does not demand one (send,
// the filling receive, receive_some, get_char, the stream adapter's integer and character
// items, get_line into a used string), and only the result where it does (the function
// receive, get_line, input_string); none in a wait of the library either. This binary
// replaces the global operator new with one that counts the calling thread's allocations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sockets/deadlines.h"
#include "sockets/sockets.h"
#include "sockets/stream_io.h"
#include "support/support.h"

#include <sys/socket.h>

namespace {

thread_local std::uint64_t allocations = 0;

}  // namespace

// Out of line, so that the compiler never pairs an inlined new with a free it can see.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sockets::stream_element;
namespace io = sockets::stream_io;

constexpr std::size_t piece = 16 * 1024;  // fits in the loopback buffers: no peer thread
constexpr int calls = 8;

// A connection and what the cases work with. measured() is counted; prepare() before it
// and finish() after it are not.
struct connection {
  connection() {
    std::tie(client, server) = support::make_tcp_pair();
    io::initialize(out, client);
    io::initialize(in, server);
  }
  ~connection() {
    client.shutdown(sockets::shutdown_type::both);
    server.shutdown(sockets::shutdown_type::both);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void send_block() { client.send(block); }
  void drain(std::size_t size) {
    sockets::receive(server, std::span<stream_element>(area.data(), size));
  }

  sockets::socket_fd client;
  sockets::socket_fd server;
  io::socket_stream_type out;
  io::socket_stream_type in;
  std::vector<stream_element> block = std::vector<stream_element>(piece, 'x');
  std::vector<stream_element> area = std::vector<stream_element>(piece);
  sockets::stream_element_array some =
      sockets::stream_element_array(0, static_cast<sockets::stream_element_offset>(piece) - 1);
  std::size_t got = 0;
  std::string text;
};

struct hot_path {
  const char* name;
  std::uint64_t allowed;  // per call: 1 where the result itself is the allocation
  std::function<void(connection&)> prepare;
  std::function<void(connection&)> measured;
  std::function<void(connection&)> finish;
};

// The case's name in the test's listing, instead of its bytes.
void PrintTo(const hot_path& path, std::ostream* out) { *out << path.name; }

const auto nothing = [](connection&) {};

const hot_path hot_paths[] = {
    {"send_of_16_kib", 0, nothing, [](connection& c) { c.send_block(); },
     [](connection& c) { c.drain(piece); }},
    {"filling_receive_of_16_kib", 0, [](connection& c) { c.send_block(); },
     [](connection& c) { c.drain(piece); }, nothing},
    {"receive_some_of_16_kib", 0, [](connection& c) { c.send_block(); },
     [](connection& c) {
       sockets::stream_element_offset last = 0;
       for (c.got = 0; c.got < piece;) {
         sockets::receive_some(c.server, c.some, last);
         c.got += static_cast<std::size_t>(last - c.some.first() + 1);
       }
     },
     nothing},
    {"function_receive_of_16_kib_allocates_its_result", 1, [](connection& c) { c.send_block(); },
     [](connection& c) {
       c.got = static_cast<std::size_t>(
           sockets::receive(c.server, static_cast<sockets::stream_element_count>(piece)).length());
     },
     [](connection& c) { c.drain(piece - c.got); }},
    {"function_receive_of_16_bytes_keeps_its_result_inside", 0,
     [](connection& c) { sockets::put(c.client, std::string(16, 'y')); },
     [](connection& c) {
       c.got = static_cast<std::size_t>(sockets::receive(c.server, 16).length());
     },
     [](connection& c) { c.drain(16 - c.got); }},
    {"get_char_without_a_buffer", 0, [](connection& c) { sockets::put(c.client, "c"); },
     [](connection& c) { c.text.assign(1, sockets::get_char(c.server)); }, nothing},
    {"get_char_with_a_buffer_that_refills_each_time", 0,
     [](connection& c) {
       if (!c.server.buffer) {
         sockets::set_buffer(c.server, 4096);
       }
       sockets::put(c.client, "c");
     },
     [](connection& c) { c.text.assign(1, sockets::get_char(c.server)); }, nothing},
    {"buffered_get_line_of_80_characters_allocates_its_result", 1,
     [](connection& c) {
       if (!c.server.buffer) {
         sockets::set_buffer(c.server, 4096);
       }
       sockets::put(c.client, std::string(80, 'l') + "\r\n");
     },
     [](connection& c) { c.got = sockets::get_line(c.server).size(); }, nothing},
    // A string used for line after line: its capacity is reused, so nothing is allocated.
    {"buffered_get_line_of_80_characters_into_a_used_string", 0,
     [](connection& c) {
       if (!c.server.buffer) {
         sockets::set_buffer(c.server, 4096);
       }
       sockets::put(c.client, std::string(80, 'l') + "\r\n");
     },
     [](connection& c) { sockets::get_line(c.server, c.text); }, nothing},
    {"get_line_of_80_characters_into_a_used_string_without_a_buffer", 0,
     [](connection& c) {
       sockets::unset_buffer(c.server);
       sockets::put(c.client, std::string(80, 'l') + "\r\n");
     },
     [](connection& c) { sockets::get_line(c.server, c.text); }, nothing},
    {"stream_integer_item_both_ways", 0, nothing,
     [](connection& c) {
       io::write_integer(c.out, -7);
       c.got = static_cast<std::size_t>(io::read_integer(c.in) + 7);
     },
     nothing},
    {"stream_character_item_both_ways", 0, nothing,
     [](connection& c) {
       io::write_character(c.out, 'z');
       c.text.assign(1, io::read_character(c.in));
     },
     nothing},
    {"output_string_of_200_characters", 0, [](connection& c) { c.text.assign(200, 's'); },
     [](connection& c) { io::output_string(c.out, c.text); },
     [](connection& c) { c.got = io::input_string(c.in).size(); }},
    {"input_string_of_200_characters_allocates_its_result", 1,
     [](connection& c) { io::output_string(c.out, std::string(200, 's')); },
     [](connection& c) { c.got = io::input_string(c.in).size(); }, nothing},
    // The longest string that input_string's first step holds: still its result alone.
    {"input_string_of_64_kib_allocates_its_result", 1,
     [](connection& c) {
       // Room for the whole string in the send buffer, so it is sent without a reader.
       const int room = 256 * 1024;
       ::setsockopt(c.client.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
       sockets::put(c.client, support::string_bytes(std::string(64 * 1024, 's')));
     },
     [](connection& c) { c.got = io::input_string(c.in).size(); }, nothing},
};

class allocation : public ::testing::TestWithParam<hot_path> {};

TEST_P(allocation, on_the_hot_path_is_at_most_the_result) {
  const hot_path& path = GetParam();
  connection c;
  std::uint64_t counted = 0;
  for (int i = 0; i <= calls; ++i) {  // the first round warms up and is not counted
    path.prepare(c);
    const std::uint64_t before = allocations;
    path.measured(c);
    const std::uint64_t after = allocations;
    path.finish(c);
    if (i > 0) {
      counted += after - before;
    }
  }
  EXPECT_EQ(counted, path.allowed * calls);
}

INSTANTIATE_TEST_SUITE_P(hot_paths, allocation, ::testing::ValuesIn(hot_paths),
                         [](const ::testing::TestParamInfo<hot_path>& info) {
                           return std::string(info.param.name);
                         });

// A thread that waits in the library's wait (a wakeable handle) allocates nothing, at its
// first wait and at the handle's first: the wait is listed in a record on the thread's own
// stack. So a server's connection thread that only waits for its peer never takes a heap
// arena of its own.
TEST(allocation, a_wait_in_the_library_allocates_nothing) {
  // A pair the library opened, so that its handles have a state to list the wait in.
  sockets::socket_fd client;
  sockets::socket_fd server;
  server.socketpair(client, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sockets::set_wakeable(server, true);
  std::uint64_t counted = 1;
  char got = 0;
  std::thread waiter([&server, &counted, &got] {
    const std::uint64_t before = allocations;
    for (int i = 0; i < 3; ++i) {
      got = sockets::get_char(server);  // no buffer: each waits for its character
    }
    counted = allocations - before;
  });
  for (int i = 0; i < 3; ++i) {
    // Later than the receive's call, most likely: it waits for each.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sockets::put(client, "w");
  }
  waiter.join();
  EXPECT_EQ(got, 'w');
  EXPECT_EQ(counted, 0U);
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}

#ifdef __linux__
// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The wake handle a thread makes at its first wait in the library is closed when the thread
// ends, though nothing on the thread registers its closing.
TEST(allocation, a_waiting_threads_wake_handle_is_closed_when_it_ends) {
  sockets::socket_fd client;
  sockets::socket_fd server;
  server.socketpair(client, sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  sockets::set_wakeable(server, true);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    std::thread waiter([&server] { (void)sockets::get_char(server); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely it waits
    sockets::put(client, "w");
    waiter.join();
  }
  EXPECT_EQ(open_descriptors(), before);
  client.shutdown(sockets::shutdown_type::both);
  server.shutdown(sockets::shutdown_type::both);
}
#endif

}  // namespace
