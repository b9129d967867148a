// The error model: images of every error type, messages cut to 200 characters, source
// locations, the table of every raising function of the public headers (image, message,
// code()), and the escaped-error report, in process and through a real program.
#include "sockets/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "sockets/addresses.h"
#include "sockets/connect_to.h"
#include "sockets/proxy.h"
#include "sockets/datagrams.h"
#include "sockets/endpoints.h"
#include "sockets/iostream.h"
#include "sockets/naming.h"
#include "sockets/stream_io.h"
#include "sockets/thin.h"
#include "sockets/deadlines.h"
#include "sockets/timeouts.h"
#include "sockets/utils.h"
#include "sockets/windows_link.h"
#include "support/raw.h"
#include "support/support.h"
#ifndef _WIN32
#include "support/own_proxies.h"
#endif

#ifdef _WIN32
// After the library's headers, whose records the Windows headers' macros would rename: the
// lookups' numbers (HOST_NOT_FOUND, EAI_NONAME) of the rows that fail a lookup on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace {

// What a caught library error says about itself.
struct caught {
  // Both members are owned copies, because what() points into the exception object, which may be
  // gone once the handler has ended.
  std::string image;
  std::string message;
};

// Runs the callable and brings back what its sockets::error says, so that a test can compare
// values outside a handler. An exception of another type is not caught here and goes on to the
// test framework, which fails the test. When nothing is raised, the result holds two empty
// strings.
caught catch_error(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const sockets::error& e) {
    return {std::string(e.image()), e.what()};
  }
  // This failure is not fatal, as the function still has to return a value. The caller goes on
  // with empty strings, so its own comparison with an expected image fails as well.
  ADD_FAILURE() << "no sockets::error raised";
  return {};
}

// A stream that has run out: every read fills nothing.
class spent_stream : public sockets::stream_io::root_stream_type {
public:
  // Reports the last filled index, which for an empty read is the one before the first: an item
  // that starts at 1 gives 0. The item itself is left untouched. The stream rows of the big table
  // use this to reach end_error without a socket.
  sockets::stream_element_offset read(sockets::stream_element_array& item) override {
    return item.first() - 1;
  }
  // Drops what it is given; the rows that use this stream only read from it.
  void write(const sockets::stream_element_array&) override {}
};

}  // namespace

// Pairs a thrower of each listed type with its image. The rows hold callables and not error
// objects, because each one is raised twice: once through catch_error for the image, once for the
// check of the base class. A new error type needs a row of its own here, as nothing derives the
// list.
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
      {[] { throw timeout_error("m"); }, "SOCKETS.TIMEOUT_ERROR"},
      {[] { throw line_too_long("m"); }, "SOCKETS.LINE_TOO_LONG"},
      {[] { throw datagram_truncated(2, 1); }, "SOCKETS.DATAGRAM_TRUNCATED"},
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
    // Goes through a handler for the base type sockets::error, so it also proves that the image
    // belongs to the object thrown and does not depend on the type named in the catch.
    EXPECT_EQ(catch_error(c.raise).image, c.image);
    // Callers that know nothing of the library can still catch its errors.
    EXPECT_THROW(c.raise(), std::runtime_error);
  }
}

// Runs each raiser that takes a text with lengths on both sides of the limit. The raisers share
// one signature, so a further type with a text joins the check by one more lambda.
TEST(errors, messages_are_cut_to_200_characters) {
  using namespace sockets;
  const std::function<void(const std::string&)> raisers[] = {
      [](const std::string& m) { throw constraint_error(m); },
      [](const std::string& m) { throw socket_error(m); },
      [](const std::string& m) { throw naming::naming_error(m); },
      [](const std::string& m) { throw stream_io::string_too_long(m); },
  };
  // 199, 200 and 201 lie around the cut, and 1000 is far past it. Length 0 shows that an empty
  // text given on purpose stays empty and is not replaced by a source location.
  for (const std::size_t length : {0UL, 1UL, 199UL, 200UL, 201UL, 1000UL}) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) {
      // The letters run in a cycle of 26, which tells a cut at the end from one at the front. Of
      // 1000 characters the first 200 start with 'a' and end with 'r' (199 % 26 is 17), while the
      // last 200 would start with 'u' (800 % 26 is 20).
      message += static_cast<char>('a' + i % 26);
    }
    for (const auto& raise : raisers) {
      SCOPED_TRACE(length);
      const caught c = catch_error([&] { raise(message); });
      // substr takes at most 200 characters and accepts a shorter string, so one expression serves
      // all the lengths: 199 and 200 come back whole, 201 loses its last character.
      EXPECT_EQ(c.message, message.substr(0, 200));
    }
  }
}

// The constructors note the place where they are called. Each row therefore has to keep the
// construction and its __LINE__ on one source line: a formatter that breaks a row in two can make
// the numbers differ and fail the test. The rows with EPIPE and ECONNREFUSED show that an error
// number does not change the text.
TEST(errors, an_error_without_a_text_carries_the_base_name_and_line_of_its_raise) {
  using namespace sockets;
  const struct {
    // An exception_ptr lets errors of unrelated types stand in one column. The error is built
    // here, in the table, and thrown again later.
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
    // Rethrowing does not build the error anew, so the message still names the row's line and not
    // this one.
    const caught got = catch_error([&] { std::rethrow_exception(c.error); });
    SCOPED_TRACE(got.image);
    // The base name of this source file is written out here and in one row of the table below, so
    // renaming the file means changing both.
    EXPECT_EQ(got.message, "errors_test.cpp:" + std::to_string(c.line));
  }
}

// Feeds made-up paths to the location instead of relying on how the build spells the file's own
// path: an absolute path, a relative one, and a name without a directory, which has to come
// through unchanged.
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
    // The location is passed explicitly in place of the one the constructor would take by default,
    // and what() then shows it as base name, colon and line.
    EXPECT_EQ(sockets::connection_closed(source_location::current(c.file, c.line)).what(),
              c.message);
  }
}

// Every raising function of the public headers has rows here: its platform failure (made
// by the platform over loopback where it makes it on demand, else by a failing_call of
// support/platform_calls.h), its closed handle, and the errors without a platform number
// (checks of the arguments, lookups, the library's own conditions), each with its image,
// its message and its code(). A raise that forgets the rule of its kind fails its row.
TEST(errors, platform_failures_offer_their_error_number_as_a_code_and_keep_their_message) {
  using namespace sockets;
  using std::errc;
  using namespace std::chrono_literals;
  using support::failing_call;
  // A stream socket whose peer has reset the connection.
  const auto reset_peer = [] {
    // The raw pair is connected by the test support, not by the library, so a row that uses it
    // tests one library call on a connection that already exists.
    const auto [client, server] = support::make_raw_tcp_pair();
    // The server end is reset before the client is handed out. The row's first library call
    // therefore meets the reset, and nothing has to be timed.
    support::reset_close(server);
    // The library did not open this handle, which matters to one row below: set_deadline refuses a
    // handle that came in this way.
    return support::adopt(client);
  };
  const auto opened = [] {
    socket_fd s;
    // Qualified because the platform's headers declare a C function of the same name, which is
    // visible here too.
    sockets::socket(s, socket_domain::af_inet, socket_type::sock_stream);
    return s;
  };
  const auto closed = [&] {
    socket_fd s = opened();
    // Shutting both directions gives up the handle, and the rows below rest on that. Calls that go
    // to the platform then fail with EBADF (errno 9), while sends and receives raise
    // connection_closed with an empty code.
    s.shutdown(shutdown_type::both);
    return s;
  };
  const auto opened_udp = [] {
    socket_fd s;
    sockets::socket(s, socket_domain::af_inet, socket_type::sock_dgram);
    return s;
  };
  const auto closed_udp = [&] {
    // The same state as closed(), on a datagram socket. The datagram calls need it because they
    // reject a stream socket with a constraint error, which would hide the answer for a closed
    // handle.
    socket_fd s = opened_udp();
    s.shutdown(shutdown_type::both);
    return s;
  };
  const auto opened6 = [] {
    // The family decides which lookup a name goes through. On this socket connect and bind reach
    // getaddrinfo, on an IPv4 socket gethostbyname_r, so a row has to put its fault into the call
    // that fits its socket.
    socket_fd s;
    sockets::socket(s, socket_domain::af_inet6, socket_type::sock_stream);
    return s;
  };
  // The client end of a connection whose server end has closed.
  const auto closed_peer = [] {
    // An orderly close with nothing sent, in contrast to reset_peer: the client's first receive
    // finds the end of the stream and no platform error, so the error raised carries no code.
    const auto [client, server] = support::make_raw_tcp_pair();
    support::close_fd(server);
    return support::adopt(client);
  };
  // The client end of a connection whose server end stays silent (and is closed when the
  // row ends, by the pair's owner below).
  std::vector<int> silent_ends;
  const auto silent_peer = [&] {
    const auto [client, server] = support::make_raw_tcp_pair();
    // The server end has to stay open while the row runs. If it were closed here, a receive would
    // find the end of the stream at once instead of waiting for its limit. The loop at the end of
    // the test closes the ends collected.
    silent_ends.push_back(server);
    return support::adopt(client);
  };
  // A client end of a connection whose peer has sent text.
  const auto peer_sent = [](std::string_view text) {
    const auto [client, server] = support::make_raw_tcp_pair();
    // The text is sent before the close, and TCP delivers it ahead of the end of the stream. The
    // client can read it all even though its peer is already gone, so no thread is needed.
    support::send_all(server, text);
    support::close_fd(server);
    return support::adopt(client);
  };
  const auto listening = [&] {
    // Starts from opened() because rows that set a deadline need a handle the library opened
    // itself.
    socket_fd s = opened();
    // Port 0 lets the platform pick a free port, so the rows cannot collide with other programs.
    // The rows that use this socket wait for a client that does not come, and need no port number.
    s.bind(0, "127.0.0.1");
    s.listen(1);
    return s;
  };
  // Shared by the rows as the source of sends and the target of receives. Its contents are not
  // checked, so it does not matter what an earlier row left in it. A row that needs a shorter area
  // takes a span of its first elements.
  stream_element area[8] = {};
  const naming::address loopback{127, 0, 0, 1};
  const naming::address group{239, 1, 2, 3};
  // Listens for as long as the table is run. Its port is the one in use for the bind row, and a
  // valid port number for the rows that fail before they would connect.
  const support::raw_listener used;
  // Where an error without a text is raised; the library's sources are split by unit, so
  // the row names no file.
  const char* const a_location = R"([a-z_]+\.cpp:[0-9]+)";
  // The rows are run in order by the loop at the end of the test. A callable makes its own sockets
  // and fault, so rows do not depend on each other, but it captures the helpers above by reference
  // and must not outlive this test.
  const struct {
    // Printed with a failing check. It is also the key by which the loop passes over two rows on
    // Windows or Wine, so the texts of those two have to change in both places.
    const char* failure;
    std::function<void()> raise;
    std::vector<errc> codes;  // the code is one of them; none: an empty code
    // Has to match the whole message, not a part of it, so a pattern needs the text's trailing
    // blank where there is one. Parentheses and other special characters are escaped; an unescaped
    // dot in a host name still matches itself.
    const char* message;                 // a regular expression
    // The default lets a row end after its message. Such a row checks the code and the text but
    // not which type was raised.
    std::string_view image = {};         // the error's image; empty: not checked
  } cases[] = {
      {"receive from a reset peer",
       [&] {
         socket_fd s = reset_peer();
         (void)receive(s, 1);
       },
       {errc::connection_reset}, R"(Receive error \(errno is 104\))", "SOCKETS.SOCKET_ERROR"},
      {"send to a reset peer",
       [&] {
         // The platform may report the reset itself or a broken pipe for this send, so the row
         // accepts both. The receive above accepts just the reset.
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
         // The port is valid and the address is a literal, so neither a range check nor a lookup
         // can fail first and the closed handle is what remains. The number shows in code() alone,
         // as the message is a source location.
         socket_fd s = closed();
         s.connect("127.0.0.1", used.port);
       },
       {errc::bad_file_descriptor}, R"([a-z_]+\.cpp:[0-9]+)"},
      {"bind to a port in use",
       [&] {
         // The raw listener holds this address and port, so the platform refuses the bind by
         // itself and no fault is needed.
         socket_fd s = opened();
         s.bind(used.port, "127.0.0.1");
       },
       {errc::address_in_use}, R"(Bind failed \(errno is 98\))", "SOCKETS.SOCKET_ERROR"},
      {"listen on a closed handle",
       [&] {
         socket_fd s = closed();
         s.listen(1);
       },
       {errc::bad_file_descriptor}, R"(Listen failed \(errno is 9\))", "SOCKETS.SOCKET_ERROR"},
      {"peer of an unconnected socket",
       [&] { (void)naming::get_peer(opened()); },
       {errc::not_connected}, R"(Unknown error 107: )", "SOCKETS.NAMING.NAMING_ERROR"},
      {"endpoint of a closed handle",
       [&] { (void)naming::get_sock(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )", "SOCKETS.NAMING.NAMING_ERROR"},
      {"peer endpoint of an unconnected socket",
       [&] { (void)naming::peer_endpoint(opened()); },
       {errc::not_connected}, R"(Unknown error 107: )", "SOCKETS.NAMING.NAMING_ERROR"},
      {"local endpoint of a closed handle",
       [&] { (void)naming::local_endpoint(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )", "SOCKETS.NAMING.NAMING_ERROR"},
      {"peer endpoint of a closed handle",
       [&] { (void)naming::peer_endpoint(closed()); },
       {errc::bad_file_descriptor}, R"(Unknown error 9: )", "SOCKETS.NAMING.NAMING_ERROR"},
      // Errors without a platform number.
      {"send on a shut direction",
       [&] {
         socket_fd s = opened();
         // Only one direction is shut, so the handle stays open. The put is refused all the same,
         // without a platform number, which the empty code shows.
         s.shutdown(shutdown_type::send);
         put(s, "x");
       },
       {}, R"([a-z_]+\.cpp:[0-9]+)"},
      {"the resolver's own code", [] { naming::raise_naming_error(11001, "x"); }, {},
       "Host not found: x", "SOCKETS.NAMING.NAMING_ERROR"},
      {"setsockopt's wrong arguments",
       [&] {
         socket_fd s = opened();
         // Joining a group takes addresses and not a single number, so the library rejects this
         // form itself. The socket is open, which rules out EBADF as the cause.
         setsockopt(s, socket_level::ipproto_ip, socket_option::ip_add_membership, 1);
       },
       {}, "Setsockopt called with wrong arguments", "SOCKETS.SOCKET_ERROR"},
      {"a range check",
       [] {
         // The socket was not opened, yet the row expects the range error and not
         // connection_closed: the bound has to be checked before the handle is looked at.
         socket_fd s;
         (void)get_line(s, -1);
       },
       {}, "max_length out of range 0..2147483647", "CONSTRAINT_ERROR"},
      {"a null pointer", [] { throw thin::pointer_error(); }, {}, R"(errors_test\.cpp:[0-9]+)",
       "SOCKETS.THIN.POINTER_ERROR"},

      // ---- sockets.h: the descriptor -------------------------------------------------
      {"socket refused by the platform",
       [] {
         // The fault lasts as long as this object, so it needs a name: an unnamed temporary would
         // end at its semicolon, before the call under test. Where faults cannot be made, the row
         // ends in no_fault_injection and the loop passes over it.
         const failing_call fails("socket", EMFILE);
         socket_fd s;
         s.socket(socket_domain::af_inet, socket_type::sock_stream);
       },
       {errc::too_many_files_open}, R"(Unable to create socket \(errno is 24\))",
       "SOCKETS.SOCKET_ERROR"},
      {"socketpair refused by the platform",
       [] {
         // The fault goes into socket and not socketpair, because the library makes this pair out
         // of sockets of its own. The message is therefore the same as in the row above.
         const failing_call fails("socket", EMFILE);
         socket_fd read_end;
         socket_fd write_end;
         sockets::socketpair(read_end, write_end, socket_domain::af_inet,
                             socket_type::sock_stream);
       },
       {errc::too_many_files_open}, R"(Unable to create socket \(errno is 24\))",
       "SOCKETS.SOCKET_ERROR"},
      {"connect to an unknown name",
       [&] {
         socket_fd s = opened();
         // Set after the socket is open, close to the call it is meant for. HOST_NOT_FOUND is a
         // number of the lookup and not an errno, which is why the row expects an empty code
         // beside a naming error.
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         s.connect("nosuch.test", used.port);
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"connect with a port above the range",
       [&] {
         socket_fd s = opened();
         // One above the highest port, 65535. The check precedes the platform call, so the code is
         // empty.
         s.connect("127.0.0.1", 65536);
       },
       {}, R"(port out of range 1\.\.65535)", "CONSTRAINT_ERROR"},
      {"bind on a closed handle",
       [&] {
         socket_fd s = closed();
         s.bind(0, "127.0.0.1");
       },
       {errc::bad_file_descriptor}, R"(Bind failed \(errno is 9\))", "SOCKETS.SOCKET_ERROR"},
      {"bind to an unknown name",
       [&] {
         socket_fd s = opened();
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         s.bind(0, "nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"listen refused by the platform",
       [&] {
         // A datagram socket cannot listen, so the platform itself answers EOPNOTSUPP (95) and the
         // row works without a fault.
         socket_fd s = opened_udp();
         s.listen(1);
       },
       {errc::operation_not_supported}, R"(Listen failed \(errno is 95\))",
       "SOCKETS.SOCKET_ERROR"},
      {"listen with a queue below 1",
       [&] {
         socket_fd s = opened();
         s.listen(0);
       },
       {}, R"(queue_size out of range 1\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"accept on a closed handle",
       [&] {
         socket_fd s = closed();
         socket_fd accepted;
         s.accept_socket(accepted);
       },
       {errc::bad_file_descriptor}, R"(Accept system call failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"accept on a socket that does not listen",
       [&] {
         // Open but not listening: the platform answers EINVAL (22), which tells this row from the
         // one for a closed handle with its 9.
         socket_fd s = opened();
         socket_fd accepted;
         s.accept_socket(accepted);
       },
       {errc::invalid_argument}, R"(Accept system call failed \(errno is 22\))",
       "SOCKETS.SOCKET_ERROR"},
      {"send on a closed handle",
       [&] {
         socket_fd s = closed();
         s.send(std::span(area, 1));
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"receive on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)s.receive(area);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"receive after the peer closed",
       [&] {
         socket_fd s = closed_peer();
         (void)s.receive(area);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"receive failing on the platform",
       [&] {
         socket_fd s = silent_peer();
         set_receive_timeout(s, 5s);  // should the fault miss the call the library makes
         // The descriptor confines the fault to this socket, so other uses of the same call are
         // left alone. The limit set above has to come first, and it keeps the row from hanging on
         // a peer that sends nothing.
         const failing_call fails("recvfrom", EIO, s.fd);
         (void)s.receive(area);
       },
       {errc::io_error}, R"(Receive error \(errno is 5\))", "SOCKETS.SOCKET_ERROR"},
      {"send failing on the platform",
       [&] {
         socket_fd s = silent_peer();
         // A failed send is reported in another way than a failed receive. It becomes
         // connection_closed with a location as its text, and the platform's number, here ENOBUFS,
         // can be read from code() alone.
         const failing_call fails("send", ENOBUFS, s.fd);
         s.send(std::span(area, 1));
       },
       {errc::no_buffer_space}, a_location, "SOCKETS.CONNECTION_CLOSED"},

      // ---- sockets.h: options --------------------------------------------------------
      {"setsockopt on a closed handle",
       [&] {
         socket_fd s = closed();
         setsockopt(s, socket_level::sol_socket, socket_option::so_reuseaddr, 1);
       },
       {errc::bad_file_descriptor}, R"(Setsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"setsockopt refused by the platform",
       [&] {
         socket_fd s = opened();
         const failing_call fails("setsockopt", ENOPROTOOPT);
         setsockopt(s, socket_level::sol_socket, socket_option::so_reuseaddr, 1);
       },
       {errc::no_protocol_option}, R"(Setsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},
      {"a one-byte option out of range",
       [&] {
         socket_fd s = opened_udp();
         // The option is passed as one byte, so 255 is the highest value and 256 the first one
         // refused. Without the check it would be cut to 0.
         setsockopt(s, socket_level::ipproto_ip, socket_option::ip_multicast_ttl, 256);
       },
       {}, R"(option value out of range 0\.\.255)", "CONSTRAINT_ERROR"},
      {"getsockopt on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)getsockopt(s, socket_level::sol_socket, socket_option::so_reuseaddr);
       },
       {errc::bad_file_descriptor}, R"(Getsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"getsockopt refused by the platform",
       [&] {
         socket_fd s = opened();
         const failing_call fails("getsockopt", ENOPROTOOPT);
         (void)getsockopt(s, socket_level::sol_socket, socket_option::so_reuseaddr);
       },
       {errc::no_protocol_option}, R"(Getsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},
      {"getsockopt's wrong arguments",
       [&] {
         socket_fd s = opened();
         (void)getsockopt(s, socket_level::ipproto_ip, socket_option::ip_add_membership);
       },
       {}, "Getsockopt called with wrong arguments", "SOCKETS.SOCKET_ERROR"},
      {"the IPv6-only switch on an IPv4 socket",
       [&] {
         // The option belongs to IPv6, so the platform itself refuses it here with ENOPROTOOPT
         // (92). No fault is needed.
         socket_fd s = opened();
         set_ipv6_only(s, true);
       },
       {errc::no_protocol_option}, R"(Setsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},
      {"the IPv6-only switch on a closed handle",
       [&] {
         socket_fd s = closed();
         set_ipv6_only(s, true);
       },
       {errc::bad_file_descriptor}, R"(Setsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"the IPv6-only question on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)ipv6_only(s);
       },
       {errc::bad_file_descriptor}, R"(Getsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"the IPv6-only question refused by the platform",
       [&] {
         socket_fd s = opened6();
         const failing_call fails("getsockopt", ENOPROTOOPT);
         (void)ipv6_only(s);
       },
       {errc::no_protocol_option}, R"(Getsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},

      // ---- sockets.h: transfer and text, on a closed handle ----------------------------
      {"receive of a count on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)receive(s, 1);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"filling receive on a closed handle",
       [&] {
         socket_fd s = closed();
         receive(s, std::span(area));
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"receive_some on a closed handle",
       [&] {
         socket_fd s = closed();
         // The bounds are 1 and 4, so there is room for four elements and the closed handle is the
         // one thing that can fail. The call reports the last filled index through its third
         // argument.
         stream_element_array data(1, 4);
         stream_element_offset last = 0;
         receive_some(s, data, last);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"put_line on a closed handle",
       [&] {
         socket_fd s = closed();
         put_line(s, "x");
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"new_line on a closed handle",
       [&] {
         socket_fd s = closed();
         new_line(s, 1);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"get on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)get(s);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"get_char on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)get_char(s);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"get_line on a closed handle",
       [&] {
         socket_fd s = closed();
         (void)get_line(s);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"a bounded get_line into a string on a closed handle",
       [&] {
         socket_fd s = closed();
         std::string line;
         get_line(s, line, 10);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"get_line into a string on a closed handle",
       [&] {
         socket_fd s = closed();
         std::string line;
         get_line(s, line);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"put on a closed handle",
       [&] {
         socket_fd s = closed();
         put(s, "x");
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"a send that passes its limit",
       [&] {
         socket_fd s = silent_peer();
         // The limit goes in before the fault. The send then sees EAGAIN, which the library turns
         // into a timeout error whose code is timed_out, not the number the platform gave.
         set_send_timeout(s, 10ms);
         // The platform's answer for a send buffer that stays full within the limit.
         const failing_call fails("send", EAGAIN, s.fd);
         put(s, "x");
       },
       {errc::timed_out}, R"(Send timed out after [0-9]+ ms)", "SOCKETS.TIMEOUT_ERROR"},
      {"a line longer than its bound",
       [&] {
         // Six characters stand before the line end and the bound is 2, so the line is known to be
         // too long from what has already arrived. The message gives the bound, not the length of
         // the line.
         socket_fd s = peer_sent("abcdef\n");
         (void)get_line(s, 2);
       },
       {}, R"(line longer than 2 characters)", "SOCKETS.LINE_TOO_LONG"},
      {"a receive of a negative count",
       [&] {
         socket_fd s = opened();
         (void)receive(s, -1);
       },
       {}, R"(max out of range 0\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"a buffer of no length",
       [&] {
         socket_fd s = opened();
         set_buffer(s, 0);
       },
       {}, R"(buffer length out of range 1\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"a byte array longer than 2147483647", [] { (void)stream_element_array(0, 2147483647); },
       {}, R"(stream_element_array longer than 2147483647 bytes)", "CONSTRAINT_ERROR"},
      {"a shutdown flag of both directions",
       [] { (void)shutdown_array{}[shutdown_type::both]; }, {},
       R"(shutdown_array has no index BOTH)", "CONSTRAINT_ERROR"},
      {"a byte array with no index before its lowest",
       [] { (void)stream_element_array(-2147483647 - 1, std::span<const stream_element>{}); },
       {}, R"(an empty stream_element_array cannot start at the lowest index)", "CONSTRAINT_ERROR"},
      {"a byte array emptied at its lowest index",
       [] {
         // Two elements at the lowest indexes. The bound is written as a subtraction because
         // 2147483648 does not fit an int. An empty array ends one before its first index, and
         // here no such index exists, so truncating to 0 has to fail.
         stream_element_array data(-2147483647 - 1, -2147483647);
         data.truncate(0);
       },
       {}, R"(an empty stream_element_array cannot start at the lowest index)", "CONSTRAINT_ERROR"},
      {"new_line of a negative count",
       [&] {
         socket_fd s = opened();
         new_line(s, -1);
       },
       {}, R"(count out of range 0\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"an index outside a byte array", [] { (void)stream_element_array(1, 2)[3]; }, {},
       R"(index out of range)",
       "CONSTRAINT_ERROR"},

      // ---- timeouts.h ----------------------------------------------------------------
      {"a receive limit on a closed handle",
       [&] {
         socket_fd s = closed();
         set_receive_timeout(s, 10ms);
       },
       {errc::bad_file_descriptor}, R"(Setsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"a send limit on a closed handle",
       [&] {
         socket_fd s = closed();
         set_send_timeout(s, 10ms);
       },
       {errc::bad_file_descriptor}, R"(Setsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"a send limit refused by the platform",
       [&] {
         socket_fd s = opened();
         const failing_call fails("setsockopt", ENOPROTOOPT);
         set_send_timeout(s, 10ms);
       },
       {errc::no_protocol_option}, R"(Setsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},
      {"a negative limit",
       [&] {
         socket_fd s = opened();
         // An IPv4 stream socket would accept a limit, so the negative value alone causes the
         // error. It is refused before the platform is asked, and the code stays empty.
         set_receive_timeout(s, -1ms);
       },
       {}, R"(timeout limit is negative)", "CONSTRAINT_ERROR"},
      {"the receive limit of a closed handle",
       [&] {
         socket_fd s = closed();
         (void)receive_timeout(s);
       },
       {errc::bad_file_descriptor}, R"(Getsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"the send limit of a closed handle",
       [&] {
         socket_fd s = closed();
         (void)send_timeout(s);
       },
       {errc::bad_file_descriptor}, R"(Getsockopt failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"the receive limit refused by the platform",
       [&] {
         socket_fd s = opened();
         const failing_call fails("getsockopt", ENOPROTOOPT);
         (void)receive_timeout(s);
       },
       {errc::no_protocol_option}, R"(Getsockopt failed \(errno is 92\))",
       "SOCKETS.SOCKET_ERROR"},
      // The platform counts a receive limit in its clock ticks: the message gives the limit
      // as it reads back, rounded up.
      {"a receive that passes its limit",
       [&] {
         socket_fd s = silent_peer();
         // A real wait on a peer that stays silent, with no fault involved.
         set_receive_timeout(s, 10ms);
         (void)receive(s, 1);
       },
       {errc::timed_out}, R"(Receive timed out after [0-9]+ ms)", "SOCKETS.TIMEOUT_ERROR"},
      {"a timed connect on a closed handle",
       [&] {
         socket_fd s = closed();
         // Qualified so that the library's overload with a limit is named and not the platform's
         // connect.
         sockets::connect(s, "127.0.0.1", used.port, 1s);
       },
       {errc::bad_file_descriptor}, a_location, "SOCKETS.CONNECTION_REFUSED"},
      {"a refused timed connect",
       [&] {
         socket_fd s = opened();
         sockets::connect(s, "127.0.0.1", support::refused_port(), 1s);
       },
       {errc::connection_refused}, a_location, "SOCKETS.CONNECTION_REFUSED"},
      {"a timed accept on a closed handle",
       [&] {
         socket_fd s = closed();
         socket_fd accepted;
         accept_socket(s, accepted, 10ms);
       },
       {errc::bad_file_descriptor}, R"(Accept system call failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      // ---- deadlines.h ---------------------------------------------------------------
      {"a deadline on a handle assigned by hand",
       [&] {
         socket_fd s = silent_peer();
         // The handle was adopted from a raw pair, so the library has no record of opening it. It
         // answers with EINVAL but adds no number to the text.
         set_deadline(s, 1s);
       },
       {errc::invalid_argument}, R"(Deadline needs a handle the library opened)",
       "SOCKETS.SOCKET_ERROR"},
      {"an accept past its deadline",
       [&] {
         socket_fd s = listening();
         socket_fd accepted;
         // A deadline belongs to the socket, so the plain accept below stops at it although it is
         // given no limit of its own. Its message also differs from that of an accept that passes
         // its limit.
         set_deadline(s, 10ms);
         s.accept_socket(accepted);
       },
       {errc::timed_out}, R"(Accept stopped at the deadline)", "SOCKETS.TIMEOUT_ERROR"},
      {"a wait for readiness on a closed handle",
       [&] { await_ready(closed(), readiness::readable, "Read"); }, {}, a_location,
       "SOCKETS.CONNECTION_CLOSED"},
      {"a wait for readiness whose poll fails",
       [&] {
         socket_fd s = listening();
         // Lets the wait itself fail, which is neither readiness nor a timeout. The name given to
         // await_ready opens the message: "Read" becomes "Read wait failed".
         const failing_call fails("poll", ENOMEM);
         await_ready(s, readiness::readable, "Read");
       },
       {errc::not_enough_memory}, R"(Read wait failed \(errno is 12\))", "SOCKETS.SOCKET_ERROR"},
      {"a timed accept whose wait fails",
       [&] {
         socket_fd s = listening();
         socket_fd accepted;
         // The same failing poll as in the row above, but reached through accept_socket, which
         // reports it in the words of a failed accept. The two rows keep these texts apart.
         const failing_call fails("poll", ENOMEM);
         accept_socket(s, accepted, 10ms);
       },
       {errc::not_enough_memory}, R"(Accept system call failed \(errno is 12\))",
       "SOCKETS.SOCKET_ERROR"},
      {"an accept that passes its limit",
       [&] {
         socket_fd s = listening();
         socket_fd accepted;
         // The limit is an argument of this call and is not read back from a socket option, so the
         // message can be checked for exactly 10 ms.
         accept_socket(s, accepted, 10ms);
       },
       {errc::timed_out}, "Accept timed out after 10 ms", "SOCKETS.TIMEOUT_ERROR"},

      // ---- datagrams.h ---------------------------------------------------------------
      {"send_to on a closed handle",
       [&] {
         socket_fd s = closed_udp();
         send_to(s, std::span(area, 1), loopback, used.port);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"send_to of a datagram too large for the platform",
       [&] {
         socket_fd s = opened_udp();
         // One byte more than IPv4 can carry in a UDP datagram: 65535 less 20 for the IP header
         // and 8 for the UDP header leaves 65507. The platform refuses the send with EMSGSIZE
         // (90).
         const std::vector<stream_element> large(65508);
         send_to(s, large, loopback, used.port);
       },
       {errc::message_size}, R"(Send error \(errno is 90\))", "SOCKETS.SOCKET_ERROR"},
      {"send_to on a stream socket",
       [&] {
         socket_fd s = opened();
         send_to(s, std::span(area, 1), loopback, used.port);
       },
       {}, R"(send_to needs a datagram socket)", "CONSTRAINT_ERROR"},
      {"receive_from on a stream socket",
       [&] {
         socket_fd s = opened();
         naming::address from;
         std::int32_t port = 0;
         (void)receive_from(s, area, from, port);
       },
       {}, R"(receive_from needs a datagram socket)", "CONSTRAINT_ERROR"},
      {"send_to to port 0",
       [&] {
         socket_fd s = opened_udp();
         // Port 0 is refused here, while bind accepts it as a request for a free port.
         send_to(s, std::span(area, 1), loopback, 0);
       },
       {}, R"(port out of range 1\.\.65535)", "CONSTRAINT_ERROR"},
      {"receive_from on a closed handle",
       [&] {
         socket_fd s = closed_udp();
         naming::address from;
         std::int32_t port = 0;
         (void)receive_from(s, area, from, port);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"receive_from failing on the platform",
       [&] {
         socket_fd s = opened_udp();
         naming::address from;
         std::int32_t port = 0;
         set_receive_timeout(s, 5s);  // should the fault miss the call the library makes
         const failing_call fails("recvfrom", EIO);
         (void)receive_from(s, area, from, port);
       },
       {errc::io_error}, R"(Receive error \(errno is 5\))", "SOCKETS.SOCKET_ERROR"},
      {"receive_from of a datagram longer than the area",
       [&] {
         socket_fd s = opened_udp();
         // Bound before the send, because the sender asks this socket for the port the platform
         // chose. The datagram then waits in the queue until receive_from takes it.
         s.bind(0, "127.0.0.1");
         socket_fd sender = opened_udp();
         const std::array<stream_element, 5> datagram{};
         send_to(sender, datagram, loopback, naming::get_sock_port(s));
         // Closes the sender before the call that raises. The datagram has already been handed
         // over, so closing does not take it back.
         sender.shutdown(shutdown_type::both);
         naming::address from;
         std::int32_t port = 0;
         (void)receive_from(s, std::span(area, 2), from, port);
       },
       {errc::message_size}, "datagram of 5 bytes longer than the area of 2 bytes",
       "SOCKETS.DATAGRAM_TRUNCATED"},
      {"join_group on a closed handle",
       [&] {
         socket_fd s = closed_udp();
         join_group(s, group);
       },
       {errc::bad_file_descriptor}, R"(Join group failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"join_group refused by the platform",
       [&] {
         socket_fd s = opened_udp();
         // Whether a real join succeeds depends on the interfaces of the host. The fault fixes the
         // answer at ENODEV (19), whatever machine runs the test.
         const failing_call fails("setsockopt", ENODEV);
         join_group(s, group);
       },
       {errc::no_such_device}, R"(Join group failed \(errno is 19\))",
       "SOCKETS.SOCKET_ERROR"},
      {"leave_group on a closed handle",
       [&] {
         socket_fd s = closed_udp();
         leave_group(s, group);
       },
       {errc::bad_file_descriptor}, R"(Leave group failed \(errno is 9\))",
       "SOCKETS.SOCKET_ERROR"},
      {"leave_group refused by the platform",
       [&] {
         socket_fd s = opened_udp();
         const failing_call fails("setsockopt", EADDRNOTAVAIL);
         leave_group(s, group);
       },
       {errc::address_not_available}, R"(Leave group failed \(errno is 99\))",
       "SOCKETS.SOCKET_ERROR"},
      {"join_group of an address that is not a group",
       [&] {
         socket_fd s = opened_udp();
         // An ordinary address on an open socket: the library checks the range itself and names
         // the address in the message, without asking the platform.
         join_group(s, loopback);
       },
       {},
       R"(group 127\.0\.0\.1 is not a multicast address \(224\.0\.0\.0 to 239\.255\.255\.255\))",
       "CONSTRAINT_ERROR"},

      // ---- endpoints.h: the IPv4 queries (those of either family are below the table) --
      {"peer of a closed handle",
       [&] { (void)naming::get_peer(closed()); },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"peer address of a closed handle",
       [&] { (void)naming::get_peer_addr(closed()); },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"peer address record of a closed handle",
       [&] {
         // The form that fills a record given by the caller. It has to raise in the same way as
         // the form that returns the address.
         thin::in_addr record{};
         naming::get_peer_addr(closed(), record);
       },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"peer port of an unconnected socket",
       [&] { (void)naming::get_peer_port(opened()); },
       {errc::not_connected}, "Unknown error 107: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"local address of a closed handle",
       [&] { (void)naming::get_sock_addr(closed()); },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"local address record of a closed handle",
       [&] {
         thin::in_addr record{};
         naming::get_sock_addr(closed(), record);
       },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"local port of a closed handle",
       [&] { (void)naming::get_sock_port(closed()); },
       {errc::bad_file_descriptor}, "Unknown error 9: ", "SOCKETS.NAMING.NAMING_ERROR"},
      {"local port of an unbound socket",
       [&] { (void)naming::get_sock_port(opened()); },
       {}, R"(port 0 is not a positive port)", "CONSTRAINT_ERROR"},
      {"an IPv4 query of an IPv6 socket",
       [&] { (void)naming::get_sock(opened6()); },
       {}, "Not an IPv4 endpoint: AF_INET6", "SOCKETS.NAMING.NAMING_ERROR"},

      // ---- addresses.h and connect_to.h ----------------------------------------------
      {"a text that is not an IPv6 address", [] { (void)naming::parse_address6("1::2::3"); },
       {}, R"(not an IPv6 address: "1::2::3")", "CONSTRAINT_ERROR"},
      {"a text that is not an IP address", [] { (void)naming::parse_ip_address("x"); }, {},
       R"(not an IP address: "x")", "CONSTRAINT_ERROR"},
      {"the other family's address",
       [] { (void)naming::ip_address(naming::address{1, 2, 3, 4}).v6(); }, {},
       R"(not an IPv6 address: 1\.2\.3\.4)",
       "CONSTRAINT_ERROR"},
      {"resolve of a name that finds nothing",
       [] {
         // getaddrinfo answers with numbers of its own kind and not with an errno, so the code
         // stays empty. EAI_NONAME gives the same text as HOST_NOT_FOUND does in the IPv4 rows, so
         // callers see one wording for both lookups.
         const failing_call fails("getaddrinfo", EAI_NONAME);
         (void)naming::resolve("nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"resolve of a name that may pass later",
       [] {
         // A failure that may pass gets a text of its own, so a caller can tell it from a name
         // that does not exist.
         const failing_call fails("getaddrinfo", EAI_AGAIN);
         (void)naming::resolve("nosuch.test");
       },
       {}, "Try again: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"a reverse lookup that finds nothing",
       [] {
         // The message names what was looked up, here the loopback address in its short text form.
         const failing_call fails("getnameinfo", EAI_NONAME);
         (void)naming::reverse_lookup(naming::loopback_address6());
       },
       {}, "Host not found: ::1", "SOCKETS.NAMING.NAMING_ERROR"},
      {"an IPv6 connect to a name that finds nothing",
       [&] {
         socket_fd s = opened6();
         const failing_call fails("getaddrinfo", EAI_NONAME);
         s.connect("nosuch.test", used.port);
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"an IPv6 bind to a name that finds nothing",
       [&] {
         socket_fd s = opened6();
         const failing_call fails("getaddrinfo", EAI_NONAME);
         s.bind(0, "nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"connect_to a name that finds nothing",
       [] {
         const failing_call fails("getaddrinfo", EAI_NONAME);
         (void)connect_to("nosuch.test", 80);
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"resolve of a text no name can be", [] { (void)naming::resolve("1::2::3"); }, {},
       "Host not found: 1::2::3", "SOCKETS.NAMING.NAMING_ERROR"},
      {"connect_to a refused literal",
       [&] {
         // Kept in a variable because the exact text below needs the same port that was refused.
         const int port = support::refused_port();
         try {
           (void)connect_to("127.0.0.1", port);
         } catch (const connection_refused& e) {
           const std::string p = std::to_string(port);
           // The platform's number: Linux's ECONNREFUSED, or the one code() carries.
           const std::string number =
               support::raw::under_windows() ? std::to_string(e.code().value()) : "111";
           // The port appears twice in the text. The row's pattern accepts any digits in either
           // place, so only this comparison shows that both are the port asked for.
           EXPECT_EQ(e.what(), "Unable to connect to 127.0.0.1 port " + p + ": 127.0.0.1:" + p +
                                   " refused (errno is " + number + ")");
           // Hands the error on to the loop, which checks its code, image and pattern. Without it
           // the row would count as one that raised nothing.
           throw;
         }
       },
       {errc::connection_refused},
       R"(Unable to connect to 127\.0\.0\.1 port [0-9]+: )"
       R"(127\.0\.0\.1:[0-9]+ refused \(errno is 111\))",
       "SOCKETS.CONNECTION_REFUSED"},
      {"connect_to a text no name can be", [] { (void)connect_to("1::2::3", 80); }, {},
       "Host not found: 1::2::3", "SOCKETS.NAMING.NAMING_ERROR"},
      {"connect_to with a negative limit", [] { (void)connect_to("127.0.0.1", 80, -1ms); },
       {}, R"(timeout limit is negative)", "CONSTRAINT_ERROR"},

      // ---- proxy.h -------------------------------------------------------------------
      {"a proxy URL of an unknown scheme", [] { (void)sockets::parse_proxy("ftp://h:1"); }, {},
       R"(proxy URL ftp://h:1: unknown scheme \(socks5, socks5h or http\))", "CONSTRAINT_ERROR"},
      {"connect_via a proxy that refuses its connect",
       [] {
         (void)sockets::connect_via(sockets::parse_proxy("socks5://127.0.0.1:" +
                                                         std::to_string(support::refused_port())),
                                    "127.0.0.1", 80);
       },
       {errc::connection_refused},
       R"(Unable to connect to 127\.0\.0\.1 port [0-9]+: )"
       R"(127\.0\.0\.1:[0-9]+ refused \(errno is 111\))",
       "SOCKETS.CONNECTION_REFUSED"},
#ifndef _WIN32  // the scripted proxy is of the Linux test support
      {"connect_via a SOCKS5 proxy that refuses the target",
       [] {
         // Plays the proxy's side in a fixed order: read the greeting, accept it, read the
         // request, refuse it. The request has 10 bytes for an IPv4 target: 4 of header, 4 of
         // address, 2 of port. The replies contain zero bytes, so each string is built with its
         // length; as plain C strings they would end at the first zero.
         const support::scripted_proxy proxy([](int fd) {
           (void)support::read_exactly(fd, 3);
           (void)support::send_all(fd, std::string("\x05\x00", 2));
           (void)support::read_exactly(fd, 10);
           (void)support::send_all(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
         });
         (void)sockets::connect_via(
             sockets::parse_proxy("socks5://127.0.0.1:" + std::to_string(proxy.port())),
             "127.0.0.1", 80, 10s);
       },
       {errc::connection_refused},
       R"(SOCKS5 proxy socks5://127\.0\.0\.1:[0-9]+ could not connect to 127\.0\.0\.1 port 80: )"
       R"(connection refused \(reply 5\))",
       "SOCKETS.CONNECTION_REFUSED"},
      {"connect_via a SOCKS5 proxy that asks for credentials",
       [] {
         // The proxy turns down the way of logging in that the client offered. The library reports
         // this as a refused connection with the code permission_denied, and says in the text that
         // no credentials were given.
         const support::scripted_proxy proxy([](int fd) {
           (void)support::read_exactly(fd, 3);
           (void)support::send_all(fd, std::string("\x05\xff", 2));
         });
         (void)sockets::connect_via(
             sockets::parse_proxy("socks5://127.0.0.1:" + std::to_string(proxy.port())),
             "127.0.0.1", 80, 10s);
       },
       {errc::permission_denied},
       R"(SOCKS5 proxy socks5://127\.0\.0\.1:[0-9]+ asks for authentication, none given)",
       "SOCKETS.CONNECTION_REFUSED"},
      {"connect_via a proxy that answers no protocol",
       [] {
         // Two bytes are as long as a reply to the greeting, so the library reads them as one. The
         // first is 'n', whose value is 110, and the message gives that number as the version.
         // This is a socket_error, not a refusal, because the proxy's answer made no sense.
         const support::scripted_proxy proxy([](int fd) {
           (void)support::read_exactly(fd, 3);
           (void)support::send_all(fd, "no");
         });
         (void)sockets::connect_via(
             sockets::parse_proxy("socks5://127.0.0.1:" + std::to_string(proxy.port())),
             "127.0.0.1", 80, 10s);
       },
       {errc::protocol_error},
       R"(SOCKS5 proxy socks5://127\.0\.0\.1:[0-9]+ sent no valid reply: version 110, not 5)",
       "SOCKETS.SOCKET_ERROR"},
#endif

      // ---- naming.h ------------------------------------------------------------------
      {"a lookup by name that finds nothing",
       [] {
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         (void)naming::info_of("nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"a lookup that may pass later",
       [] {
         // As with the resolver for both families, a lookup that may succeed later has its own
         // text and still no code.
         const failing_call fails("gethostbyname_r", TRY_AGAIN);
         (void)naming::info_of("nosuch.test");
       },
       {}, "Try again: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"the address of a name that finds nothing",
       [] {
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         (void)naming::address_of("nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"the name of a name that finds nothing",
       [] {
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         (void)naming::name_of("nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"a lookup of either kind by a name that finds nothing",
       [] {
         // The text is not an IP address, so the call that takes either kind has to choose the
         // lookup by name, which is where the fault waits.
         const failing_call fails("gethostbyname_r", HOST_NOT_FOUND);
         (void)naming::info_of_name_or_ip("nosuch.test");
       },
       {}, "Host not found: nosuch.test", "SOCKETS.NAMING.NAMING_ERROR"},
      {"a reverse lookup of an IPv4 address that finds nothing",
       [] {
         // An address goes through the reverse call, so the fault has to name that one. The
         // message shows the address in dotted form.
         const failing_call fails("gethostbyaddr_r", HOST_NOT_FOUND);
         (void)naming::info_of(naming::address{10, 1, 2, 3});
       },
       {}, "Host not found: 10.1.2.3", "SOCKETS.NAMING.NAMING_ERROR"},
      {"an address position outside the entry",
       [] { (void)naming::info_of("localhost").addresses(1000); }, {},
       R"(address position out of range)", "CONSTRAINT_ERROR"},
      {"an alias position outside the entry",
       [] { (void)naming::info_of("localhost").aliases(1000); }, {},
       R"(alias position out of range)", "CONSTRAINT_ERROR"},
      {"arithmetic on a null pointer",
       [] { (void)thin::chars_ptr_pointers::add(nullptr, 1); }, {}, R"([a-z_]+\.h:[0-9]+)",
       "SOCKETS.THIN.POINTER_ERROR"},
      {"the length of a null array",
       [] { (void)thin::chars_ptr_pointers::virtual_length(nullptr, nullptr); }, {},
       R"([a-z_]+\.h:[0-9]+)", "SOCKETS.THIN.DEREFERENCE_ERROR"},
      {"a position outside a copied array",
       [] {
         char text[] = "a";
         // One string and the null pointer that ends the list. At most two entries can be copied,
         // so position 5 is outside either way.
         char* texts[] = {text, nullptr};
         (void)thin::chars_ptr_pointers::value(texts, nullptr)[5];
       },
       {}, R"(index out of range)", "CONSTRAINT_ERROR"},
      {"a host record without a name",
       [] { (void)naming::parse_entry(thin::hostent{}); }, {}, R"([a-z_]+\.h:[0-9]+)",
       "SOCKETS.THIN.DEREFERENCE_ERROR"},

      // ---- stream_io.h, iostream.h, utils.h ----------------------------------------------
      {"a negative string limit",
       [&] {
         socket_fd s = opened();
         stream_io::socket_stream_type stream;
         stream_io::initialize(stream, s);
         // Zero is a valid limit, so -1 is the first value refused. The stream is connected to an
         // open socket first, which leaves the limit as the only thing wrong.
         stream_io::set_string_limit(stream, -1);
       },
       {}, R"(string limit out of range 0\.\.9223372036854775807)", "CONSTRAINT_ERROR"},
      {"an integer read from a stream that has run out",
       [] {
         // The read fills nothing, and the library must take that as the end of the data instead
         // of making an integer out of bytes that did not arrive.
         spent_stream stream;
         (void)stream_io::read_integer(stream);
       },
       {}, "end of stream", "SOCKETS.STREAM_IO.END_ERROR"},
      {"a character read from a stream that has run out",
       [] {
         spent_stream stream;
         (void)stream_io::read_character(stream);
       },
       {}, "end of stream", "SOCKETS.STREAM_IO.END_ERROR"},
      {"a string whose bounds announce more than the limit",
       [&] {
         // The two numbers are the bounds of the string, 1 and 11, and 11 - 1 + 1 gives 11
         // characters. The text itself is not sent, so the error has to come from the bounds
         // alone, before any characters are read.
         socket_fd s = peer_sent(support::le32(1) + support::le32(11));
         stream_io::socket_stream_type stream;
         stream_io::initialize(stream, s);
         // Set before the read, as the bounds are compared with the limit in force at that time.
         // With 10 the string is over by one.
         stream_io::set_string_limit(stream, 10);
         (void)stream_io::input_string(stream);
       },
       {}, R"(string of 11 characters is over the limit of 10)",
       "SOCKETS.STREAM_IO.STRING_TOO_LONG"},
      {"a stream read on a closed handle",
       [&] {
         socket_fd s = closed();
         stream_io::socket_stream_type stream;
         // Connecting the stream to a closed handle raises nothing by itself; the error comes with
         // the first read.
         stream_io::initialize(stream, s);
         (void)stream_io::read_integer(stream);
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"a stream write on a closed handle",
       [&] {
         socket_fd s = closed();
         stream_io::socket_stream_type stream;
         stream_io::initialize(stream, s);
         stream_io::output_string(stream, "x");
       },
       {}, a_location, "SOCKETS.CONNECTION_CLOSED"},
      {"a stream buffer of no size",
       [&] {
         socket_fd s = opened();
         // The constructor checks the size, so the row needs no read or write.
         const socket_streambuf buffer(s, 0);
       },
       {}, R"(socket_streambuf buffer size outside 1\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"a socket iostream of no buffer",
       [&] {
         socket_fd s = opened();
         // The size goes on to the stream's buffer, whose check raises; that is why the text
         // speaks of socket_streambuf in this row too.
         const socket_iostream stream(s, 0);
       },
       {}, R"(socket_streambuf buffer size outside 1\.\.2147483647)", "CONSTRAINT_ERROR"},
      {"a raise with the error number read",
       [] {
         // Set directly before the raise, because the number is read from errno at that moment and
         // a call in between could change it.
         errno = ENOENT;
         utils::raise_with_message("Open failed", true);
       },
       {errc::no_such_file_or_directory}, R"(Open failed \(errno is 2\))",
       "SOCKETS.SOCKET_ERROR"},
      {"a raise without the error number",
       [] {
         // errno is set here as well, to show that the flag false keeps it out of both the message
         // and the code.
         errno = ENOENT;
         utils::raise_with_message("Open failed", false);
       },
       {}, "Open failed", "SOCKETS.SOCKET_ERROR"},
      {"a raise with a given error number",
       [] { utils::raise_with_error_number("Send error", 90); },
       {errc::message_size}, R"(Send error \(errno is 90\))", "SOCKETS.SOCKET_ERROR"},
  };
  // On Windows code() and the messages carry Winsock's numbers, in a category of their own
  // whose conditions are std::errc's: the rows' numbers are Linux's, so there a message is
  // checked with the number code() carries.
#ifdef _WIN32
  const std::string_view platform_category = "winsock";
#else
  const std::string_view platform_category = std::system_category().name();
#endif
  // Adapts a row's pattern to the platform. It works on a copy, so the table stays as written.
  const auto expected_message = [](std::string message, const std::error_code& code) {
#ifdef _WIN32
    if (code) {
      // Only the number is replaced; the escaped parentheses around it stay. With a code of 10048,
      // the pattern for "errno is 98" asks for "errno is 10048". A row with an empty code is left
      // alone, as it has no number to put in.
      message = std::regex_replace(message, std::regex("errno is [0-9]+"),
                                   "errno is " + std::to_string(code.value()));
    }
#else
    // The parameter has no use on this platform; the cast keeps the compiler from warning about
    // it.
    static_cast<void>(code);
#endif
    return message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Wine (8) reads a reset connection as one the peer ended (recv returns 0); Windows
    // itself answers WSAECONNRESET.
    if (support::raw::under_wine() && std::string_view(c.failure) == "receive from a reset peer") {
      // Passed over before anything is raised, so the row has made no sockets that would need
      // closing.
      continue;
    }
    // Winsock cuts a datagram longer than the area with WSAEMSGSIZE and does not say how
    // long it was, which datagram_truncated reports.
    if (support::raw::under_windows() &&
        std::string_view(c.failure) == "receive_from of a datagram longer than the area") {
      continue;
    }
    try {
      c.raise();
      // Not fatal, so the peer ends are still closed and the remaining rows still run.
      ADD_FAILURE() << "nothing raised";
    } catch (const support::no_fault_injection&) {
      // A row made by a fault (Linux only) is passed over where there is no fault injection.
      continue;
    } catch (const error& e) {
      const std::error_code code = e.code();
      if (c.codes.empty()) {
        // The errors without a platform number must not show a leftover one, such as an errno from
        // an earlier call.
        EXPECT_FALSE(code) << code;
      } else {
        // Comparing with std::errc asks for an equivalent condition, not for equal numbers. That
        // lets one column of codes serve both Linux and Winsock numbers.
        EXPECT_TRUE(std::any_of(c.codes.begin(), c.codes.end(),
                                [&](errc expected) { return code == expected; }))
            << code << " " << code.message();
        // The comparison above would also accept a code of the generic category, so the category
        // is checked by itself: the number has to be the platform's own.
        EXPECT_EQ(std::string_view(code.category().name()), platform_category);
      }
      EXPECT_TRUE(std::regex_match(e.what(), std::regex(expected_message(c.message, code))))
          << e.what();
      if (!c.image.empty()) {
        EXPECT_EQ(e.image(), c.image);
      }
    }
    // Runs after the checks, whether they passed or not. A row passed over for lack of fault
    // injection does not get here; its ends stay in the list and are closed with those of the next
    // row that does.
    for (const int fd : silent_ends) {
      support::close_fd(fd);
    }
    // Needed so that a descriptor is not closed twice. The platform gives numbers out again, and a
    // second close could hit a socket of a later row.
    silent_ends.clear();
  }
}

TEST(errors, windows_link_socketpair_raises_every_time_without_replacing_the_c_call) {
  // The second round shows that the first call left nothing behind that would turn the error off.
  for (int i = 0; i < 2; ++i) {
    const caught c = catch_error([] { sockets::windows_link::socketpair(); });
    EXPECT_EQ(c.image, "SOCKETS.WINDOWS_LINK.FUNCTION_UNSUPPORTED_ON_WIN32");
    // The place named lies in the library's source and not in this test, unlike for the errors
    // that the tests construct themselves.
    EXPECT_TRUE(std::regex_match(c.message, std::regex(R"(windows_link\.cpp:[0-9]+)")))
        << c.message;
  }
#ifndef _WIN32
  // The C library's socketpair is still the one a program linked with the library gets
  // (Windows has none).
  int pair[2] = {-1, -1};
  // Fatal on failure, so that the two closes below do not run on descriptors that were not opened.
  // The leading colons choose the C function.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  ::close(pair[1]);
#endif
}

// The tests through a real program need the program runner, which is fork and exec:
// Linux only (here and below).
#ifndef _WIN32

// The start-up runs in the program itself, once, before its first platform call.
TEST(errors, a_real_program_runs_the_start_up_before_its_first_platform_call) {
  const support::run_result got = support::run_program(STARTUP_PROGRAM_PATH, {});
  EXPECT_EQ(got.exit_status, 0) << got.err;
  // The program prints a count on both sides of its first socket: 0 before it and 1 after it. The
  // start-up therefore happens on demand and not when the program is loaded.
  EXPECT_EQ(got.out, "before: 0, after the first socket: 1, version 0x101\n");
}

#endif  // _WIN32

// Compares whole reports. With a text the form is image, " : " and message; without one the
// separator goes too. An error outside the library gets a general image by its type, and even a
// thrown int has one.
TEST(errors, escaped_error_report_has_the_line_ends_image_and_message) {
  const std::string long_text(300, 'x');
  const struct {
    // std::system_error derives from std::runtime_error, as the library's errors do. If the report
    // tested for the general type first, the rows for the special ones would come out as
    // PROGRAM_ERROR.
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
    // The 200-character cut applies to foreign errors as well: the runtime_error of 300 characters
    // is cut by the report, as that type does not cut its own text.
    EXPECT_EQ(sockets::escaped_error_report(c.error), c.report);
  }
}

// ---- run_main through a real process ---------------------------------------------------

#ifndef _WIN32

TEST(errors, run_main_reports_an_escaped_error_on_standard_error_and_exits_with_1) {
  // Longer than the limit of 200, so the row shows the cut in the output of a real process too.
  const std::string long_text(250, 'y');
  const struct {
    // The first argument chooses what the program raises and the second, where given, is the text.
    // The list must not be empty, because its front names the row in the trace.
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
    // Fatal, because the exit status and output of a program that had to be stopped say nothing
    // about the report. It ends the test, so later rows do not run.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.err);
    // Standard output is flushed before the report.
    EXPECT_EQ(r.out, "started");
  }
}

// Uses an error that takes its own location as text, so the place reported has to lie in the
// program's source. The line number is left open, so editing that program does not break the test.
TEST(errors, run_main_reports_an_error_without_text_with_its_raise_location) {
  const support::run_result r = support::run_program(RAISE_PROGRAM_PATH, {"connection_closed"});
  EXPECT_EQ(r.exit_status, 1);
  // An ordinary string and not a raw one, because the pattern needs real line ends at both sides.
  // The backslashes before the dots are doubled for that reason.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\nraised SOCKETS\\.CONNECTION_CLOSED : raise_program\\.cpp:[0-9]+\n")))
      << r.err;
}

#endif  // _WIN32
