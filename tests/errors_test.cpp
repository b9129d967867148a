// The error model: images of every error type, messages cut to 200 characters, source
// locations, and the escaped-error report, in process and through a real program.
#include "sockets/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "sockets/endpoints.h"
#include "sockets/naming.h"
#include "sockets/stream_io.h"
#include "sockets/thin.h"
#include "sockets/windows_link.h"
#include "support/support.h"

namespace {

// What a caught library error says about itself.
struct caught {
  std::string image;
  std::string message;
};

caught catch_error(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const sockets::error& e) {
    return {std::string(e.image()), e.what()};
  }
  ADD_FAILURE() << "no sockets::error raised";
  return {};
}

}  // namespace

TEST(errors, every_error_type_has_its_upper_case_image) {
  using namespace sockets;
  const struct {
    std::function<void()> raise;
    std::string_view image;
  } cases[] = {
      {[] { throw constraint_error("m"); }, "CONSTRAINT_ERROR"},
      {[] { throw socket_error("m"); }, "SOCKETS.SOCKET_ERROR"},
      {[] { throw connection_closed(); }, "SOCKETS.CONNECTION_CLOSED"},
      {[] { throw connection_refused(); }, "SOCKETS.CONNECTION_REFUSED"},
      {[] { throw naming::naming_error("m"); }, "SOCKETS.NAMING.NAMING_ERROR"},
      {[] { throw windows_link::wsavernotsupported(); }, "SOCKETS.WINDOWS_LINK.WSAVERNOTSUPPORTED"},
      {[] { throw windows_link::function_unsupported_on_win32(); },
       "SOCKETS.WINDOWS_LINK.FUNCTION_UNSUPPORTED_ON_WIN32"},
      {[] { throw stream_io::end_error(); }, "SOCKETS.STREAM_IO.END_ERROR"},
      {[] { throw stream_io::string_too_long("m"); }, "SOCKETS.STREAM_IO.STRING_TOO_LONG"},
      {[] { throw thin::pointer_error(); }, "SOCKETS.THIN.POINTER_ERROR"},
      {[] { throw thin::dereference_error(); }, "SOCKETS.THIN.DEREFERENCE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(catch_error(c.raise).image, c.image);
    // Callers that know nothing of the library can still catch its errors.
    EXPECT_THROW(c.raise(), std::runtime_error);
  }
}

TEST(errors, messages_are_cut_to_200_characters) {
  using namespace sockets;
  const std::function<void(const std::string&)> raisers[] = {
      [](const std::string& m) { throw constraint_error(m); },
      [](const std::string& m) { throw socket_error(m); },
      [](const std::string& m) { throw naming::naming_error(m); },
      [](const std::string& m) { throw stream_io::string_too_long(m); },
  };
  for (const std::size_t length : {0UL, 1UL, 199UL, 200UL, 201UL, 1000UL}) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) {
      message += static_cast<char>('a' + i % 26);
    }
    for (const auto& raise : raisers) {
      SCOPED_TRACE(length);
      const caught c = catch_error([&] { raise(message); });
      EXPECT_EQ(c.message, message.substr(0, 200));
    }
  }
}

TEST(errors, an_error_without_a_text_carries_the_base_name_and_line_of_its_raise) {
  using namespace sockets;
  const struct {
    std::exception_ptr error;
    int line;
  } cases[] = {
      {std::make_exception_ptr(connection_closed()), __LINE__},
      {std::make_exception_ptr(connection_refused()), __LINE__},
      {std::make_exception_ptr(connection_closed(EPIPE)), __LINE__},
      {std::make_exception_ptr(connection_refused(ECONNREFUSED)), __LINE__},
      {std::make_exception_ptr(windows_link::wsavernotsupported()), __LINE__},
      {std::make_exception_ptr(windows_link::function_unsupported_on_win32()), __LINE__},
      {std::make_exception_ptr(thin::pointer_error()), __LINE__},
      {std::make_exception_ptr(thin::dereference_error()), __LINE__},
  };
  for (const auto& c : cases) {
    const caught got = catch_error([&] { std::rethrow_exception(c.error); });
    SCOPED_TRACE(got.image);
    EXPECT_EQ(got.message, "errors_test.cpp:" + std::to_string(c.line));
  }
}

TEST(errors, a_source_location_keeps_only_the_file_base_name) {
  using sockets::detail::source_location;
  const struct {
    const char* file;
    unsigned line;
    std::string_view message;
  } cases[] = {
      {"/a/b/sockets.cpp", 12, "sockets.cpp:12"},
      {"relative/dir/x.cpp", 1, "x.cpp:1"},
      {"plain.cpp", 7, "plain.cpp:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(sockets::connection_closed(source_location::current(c.file, c.line)).what(),
              c.message);
  }
}

TEST(errors, platform_failures_offer_their_error_number_as_a_code_and_keep_their_message) {
  using namespace sockets;
  using std::errc;
  // A stream socket whose peer has reset the connection.
  const auto reset_peer = [] {
    const auto [client, server] = support::make_raw_tcp_pair();
    support::reset_close(server);
    return support::adopt(client);
  };
  const auto opened = [] {
    socket_fd s;
    sockets::socket(s, socket_domain::af_inet, socket_type::sock_stream);
    return s;
  };
  const auto closed = [&] {
    socket_fd s = opened();
    s.shutdown(shutdown_type::both);
    return s;
  };
  const support::raw_listener used;
  const struct {
    const char* failure;
    std::function<void()> raise;
    std::vector<errc> codes;  // the code is one of them; none: an empty code
    const char* message;                 // a regular expression
  } cases[] = {
      {"receive from a reset peer",
       [&] {
         socket_fd s = reset_peer();
         (void)receive(s, 1);
       },
       {errc::connection_reset}, R"(Receive error \(errno is 104\))"},
      {"send to a reset peer",
       [&] {
         socket_fd s = reset_peer();
         put(s, "x");
       },
       {errc::connection_reset, errc::broken_pipe},
       R"([a-z_]+\.cpp:[0-9]+)"},
      {"refused connect",
       [&] {
         socket_fd s = opened();
         s.connect("127.0.0.1", support::refused_port());
       },
       {errc::connection_refused}, R"([a-z_]+\.cpp:[0-9]+)"},
      {"connect on a closed handle",
       [&] {
         socket_fd s = closed();
         s.connect("127.0.0.1", used.port);
       },
       {errc::bad_file_descriptor}, R"([a-z_]+\.cpp:[0-9]+)"},
      {"bind to a port in use",
       [&] {
         socket_fd s = opened();
         s.bind(used.port, "127.0.0.1");
       },
       {errc::address_in_use}, R"(Bind failed \(errno is 98\))"},
      {"listen on a closed handle",
       [&] {
         socket_fd s = closed();
         s.listen(1);
       },
       {errc::bad_file_descriptor}, R"(Listen failed \(errno is 9\))"},
      {"peer of an unconnected socket",
       [&] { (void)naming::get_peer(opened()); },
       {errc::not_connected}, R"(Unknown error 107: )"},
      {"endpoint of a closed handle",
       [&] { (void)naming::get_sock(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )"},
      {"peer endpoint of an unconnected socket",
       [&] { (void)naming::peer_endpoint(opened()); },
       {errc::not_connected}, R"(Unknown error 107: )"},
      {"local endpoint of a closed handle",
       [&] { (void)naming::local_endpoint(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )"},
      {"peer endpoint of a closed handle",
       [&] { (void)naming::peer_endpoint(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )"},
      // Errors without a platform number.
      {"send on a shut direction",
       [&] {
         socket_fd s = opened();
         s.shutdown(shutdown_type::send);
         put(s, "x");
       },
       {}, R"([a-z_]+\.cpp:[0-9]+)"},
      {"the resolver's own code", [] { naming::raise_naming_error(11001, "x"); }, {},
       "Host not found: x"},
      {"setsockopt's wrong arguments",
       [&] {
         socket_fd s = opened();
         setsockopt(s, socket_level::ipproto_ip, socket_option::ip_add_membership, 1);
       },
       {}, "Setsockopt called with wrong arguments"},
      {"a range check",
       [] {
         socket_fd s;
         (void)get_line(s, -1);
       },
       {}, "max_length out of range 0..2147483647"},
      {"a null pointer", [] { throw thin::pointer_error(); }, {}, R"(errors_test\.cpp:[0-9]+)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const error& e) {
      const std::error_code code = e.code();
      if (c.codes.empty()) {
        EXPECT_FALSE(code) << code;
      } else {
        EXPECT_TRUE(std::any_of(c.codes.begin(), c.codes.end(),
                                [&](errc expected) { return code == expected; }))
            << code << " " << code.message();
        EXPECT_EQ(code.category(), std::system_category());
      }
      EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.message))) << e.what();
    }
  }
}

TEST(errors, windows_link_socketpair_raises_every_time_without_replacing_the_c_call) {
  for (int i = 0; i < 2; ++i) {
    const caught c = catch_error([] { sockets::windows_link::socketpair(); });
    EXPECT_EQ(c.image, "SOCKETS.WINDOWS_LINK.FUNCTION_UNSUPPORTED_ON_WIN32");
    EXPECT_TRUE(std::regex_match(c.message, std::regex(R"(windows_link\.cpp:[0-9]+)")))
        << c.message;
  }
  // The C library's socketpair is still the one a program linked with the library gets.
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

// The start-up runs in the program itself, once, before its first platform call.
TEST(errors, a_real_program_runs_the_start_up_before_its_first_platform_call) {
  const support::run_result got = support::run_program(STARTUP_PROGRAM_PATH, {});
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_EQ(got.out, "before: 0, after the first socket: 1, version 0x101\n");
}

TEST(errors, escaped_error_report_has_the_line_ends_image_and_message) {
  const std::string long_text(300, 'x');
  const struct {
    std::exception_ptr error;
    std::string report;
  } cases[] = {
      {std::make_exception_ptr(sockets::constraint_error("bad port")),
       "\nraised CONSTRAINT_ERROR : bad port\n"},
      {std::make_exception_ptr(sockets::constraint_error()), "\nraised CONSTRAINT_ERROR\n"},
      {std::make_exception_ptr(sockets::socket_error("Bind failed (errno is 98)")),
       "\nraised SOCKETS.SOCKET_ERROR : Bind failed (errno is 98)\n"},
      {std::make_exception_ptr(std::bad_alloc()), "\nraised STORAGE_ERROR : std::bad_alloc\n"},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")),
       "\nraised SYSTEM_ERROR : open: No such file or directory\n"},
      {std::make_exception_ptr(std::runtime_error("boom")), "\nraised PROGRAM_ERROR : boom\n"},
      {std::make_exception_ptr(std::runtime_error("")), "\nraised PROGRAM_ERROR\n"},
      {std::make_exception_ptr(std::runtime_error(long_text)),
       "\nraised PROGRAM_ERROR : " + long_text.substr(0, 200) + "\n"},
      {std::make_exception_ptr(42), "\nraised PROGRAM_ERROR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(sockets::escaped_error_report(c.error), c.report);
  }
}

// ---- run_main through a real process ---------------------------------------------------

TEST(errors, run_main_reports_an_escaped_error_on_standard_error_and_exits_with_1) {
  const std::string long_text(250, 'y');
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string err;
  } cases[] = {
      {{"return"}, 0, ""},
      {{"constraint_error", "msg"}, 1, "\nraised CONSTRAINT_ERROR : msg\n"},
      {{"constraint_error"}, 1, "\nraised CONSTRAINT_ERROR\n"},
      {{"constraint_error", long_text}, 1,
       "\nraised CONSTRAINT_ERROR : " + long_text.substr(0, 200) + "\n"},
      {{"socket_error", "Bind failed"}, 1,
       "\nraised SOCKETS.SOCKET_ERROR : Bind failed (errno is 98)\n"},
      {{"bad_alloc"}, 1, "\nraised STORAGE_ERROR : std::bad_alloc\n"},
      {{"system_error", "open"}, 1, "\nraised SYSTEM_ERROR : open: No such file or directory\n"},
      {{"runtime_error", "boom"}, 1, "\nraised PROGRAM_ERROR : boom\n"},
      {{"int"}, 1, "\nraised PROGRAM_ERROR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const support::run_result r = support::run_program(RAISE_PROGRAM_PATH, c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.err);
    // Standard output is flushed before the report.
    EXPECT_EQ(r.out, "started");
  }
}

TEST(errors, run_main_reports_an_error_without_text_with_its_raise_location) {
  const support::run_result r = support::run_program(RAISE_PROGRAM_PATH, {"connection_closed"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\nraised SOCKETS\\.CONNECTION_CLOSED : raise_program\\.cpp:[0-9]+\n")))
      << r.err;
}
