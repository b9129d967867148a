/// Connecting by name, whatever the family: one call that resolves a host, races its
/// addresses as Happy Eyeballs (RFC 8305) does, and hands back a connected socket that owns
/// its handle. This is what a client program should use.
/// @file
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/deadlines.h"
#include "sockets/endpoints.h"
#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/owned.h"

namespace sockets {

/// The connection attempt delay of RFC 8305: how long connect_to waits for an attempt to
/// answer before it starts the next one beside it.
inline constexpr std::chrono::milliseconds connection_attempt_delay{250};

/// The Resolution Delay of RFC 8305: how long connect_to waits for the AAAA answer once
/// the A answer is in, before it connects over IPv4.
inline constexpr std::chrono::milliseconds resolution_delay{50};

/// The least connection attempt delay (RFC 8305, section 5): a smaller one (but zero) given
/// to connect_to is raised to it.
inline constexpr std::chrono::milliseconds minimum_attempt_delay{10};

/// One address connect_to could not connect to, and why.
struct connect_failure {
  naming::endpoint peer;  ///< The address and the port asked for.
  /// The error number, as sockets::constants names it on every platform (econnrefused,
  /// enetunreach, eafnosupport for no socket of that family here, ...); etimedout for an
  /// attempt that had not answered when the limit ended the call, or that the platform
  /// gave up. On Linux it is errno's number.
  int error_number = 0;
  /// False for an address whose turn never came: the limit ended the call first
  /// (error_number is then ETIMEDOUT).
  bool tried = true;
  /// True for a family whose lookup had not answered when the limit or the deadline ended
  /// the call: peer is then that family's unspecified address (`::` or 0.0.0.0) and the
  /// port, error_number ETIMEDOUT, tried false; the messages say "IPv6 lookup timed out"
  /// or "IPv4 lookup timed out".
  bool lookup = false;
  /// error_number as the platform reports it (Linux: in std::system_category(); Windows:
  /// Winsock's number), to compare with std::errc values as error::code() is.
  [[nodiscard]] SOCKETS_API std::error_code code() const noexcept;
  /// Same peer, number and flags.
  friend bool operator==(const connect_failure&, const connect_failure&) = default;
};

/// What the errors connect_to raises after every address failed have beside their own
/// type: the list of the addresses and their failures. Catch it by this type to read the
/// list (`catch (const sockets::connect_error& e) { for (auto& f : e.failures()) ... }`),
/// or catch connection_refused or timeout_error as for any connect; a caller holding a
/// sockets::error finds it with dynamic_cast. Copies share the list.
class SOCKETS_API connect_error {
public:
  /// Every address of the host, in the order connect_to tries them (connect_order), each
  /// with its failure.
  [[nodiscard]] const std::vector<connect_failure>& failures() const noexcept {
    return *failures_;
  }
  /// Polymorphic, so that dynamic_cast finds it from the error it is part of.
  virtual ~connect_error() = default;

protected:
  /// Holds failures, which must not be empty.
  explicit connect_error(std::vector<connect_failure> failures)
      : failures_(std::make_shared<const std::vector<connect_failure>>(std::move(failures))) {}
  connect_error(const connect_error&) = default;             ///< Shares the list.
  connect_error& operator=(const connect_error&) = default;  ///< Shares the list.

private:
  std::shared_ptr<const std::vector<connect_failure>> failures_;
};

/// connect_to's connection_refused: every address failed before the limit passed. code()
/// is the error number of the failure that came last.
class SOCKETS_API connect_to_refused final : public connection_refused, public connect_error {
public:
  /// The message and the list, with the error number of the last failure.
  connect_to_refused(std::string_view message, std::vector<connect_failure> failures,
                     int error_number)
      : connection_refused(message, error_number), connect_error(std::move(failures)) {}
};

/// connect_to's timeout_error: the limit passed before any address connected. code() is
/// std::errc::timed_out.
class SOCKETS_API connect_to_timeout final : public timeout_error, public connect_error {
public:
  /// The message and the list.
  connect_to_timeout(std::string_view message, std::vector<connect_failure> failures)
      : timeout_error(message), connect_error(std::move(failures)) {}
};

/// What became of one attempt of connect_to.
enum class connect_attempt_outcome : std::uint8_t {
  connected,  ///< It made the connection that connect_to hands back.
  failed,     ///< The platform ended it without a connection: error_number says why.
  timed_out,  ///< It was still under way when the limit or the deadline ended the call.
  abandoned   ///< It was still under way when another attempt connected; closed unanswered.
};

/// One attempt of connect_to as its observer hears of it, once the attempt has ended.
struct connect_attempt {
  naming::endpoint peer;  ///< The address tried and the port.
  connect_attempt_outcome outcome = connect_attempt_outcome::connected;  ///< How it ended.
  /// failed: the error number, as in connect_failure (econnrefused, enetunreach,
  /// eafnosupport when no socket of the family could be made, etimedout when the platform
  /// gave up, ...); timed_out: etimedout; connected and abandoned: 0.
  int error_number = 0;
  /// From the start of the attempt (before its socket is made) to its end.
  std::chrono::nanoseconds elapsed{0};
  /// error_number as the platform reports it, as connect_failure::code() gives it.
  [[nodiscard]] SOCKETS_API std::error_code code() const noexcept;
};

/// Hears of each attempt of a connect_to call as it ends, on the thread that called
/// connect_to (the attempts are non-blocking connects driven by that thread alone), in
/// the order they end; an attempt whose turn never came is not reported. Connected: it
/// is reported before the attempts abandoned for it. What the observer raises ends the
/// call at once, with every socket of the call closed, and passes through connect_to.
using connect_observer = std::function<void(const connect_attempt&)>;

/// The order in which connect_to tries addresses (RFC 8305, section 4): the order given,
/// interleaved by family, one address of the first address's family, then one of the
/// other, and so on; what one family has left over comes last in its own order. So an
/// IPv6 address goes first when the platform puts one first. Allocates; no platform call.
[[nodiscard]] SOCKETS_API std::vector<naming::ip_address> connect_order(
    std::span<const naming::ip_address> addresses);

/// A stream socket connected to port on host, of the family of the address that took the
/// connection. host is an address text of either family (no lookup) or a name. Blocks
/// until one address has connected or every one has failed, or limit has passed.
///
/// A name is looked up as Happy Eyeballs (RFC 8305, section 3) asks: its AAAA and A
/// records at once and apart (two getaddrinfo requests in the background, for AF_INET6 and
/// AF_INET: no lock), each answer taken in as it comes. Connecting starts as soon as the
/// AAAA answer is in with an address, or resolution_delay (50 ms) after the A answer if
/// that comes first (at once once the AAAA lookup has failed); the addresses that arrive
/// later join the race in their place. IPv6 goes first, unless connecting started on the
/// A answer alone. A name that the platform answers from its hosts file, with no name
/// server asked (thin::lookup_is_local), is looked up once for both families, at once, in
/// the platform's order (naming::resolve).
///
/// The addresses are raced in connect_order (section 4): the first attempt starts at once;
/// the next one starts when the last one started fails, or when attempt_delay passes
/// without its answer, whichever comes first, so that several may be under way together,
/// each on a socket of its own family. An attempt_delay below minimum_attempt_delay
/// (10 ms, section 5) is raised to it, but zero, which tries the addresses one after
/// another: each attempt runs to its end before the next starts; with a limit, each
/// attempt then has its share of the time left, divided among the addresses still to try
/// as Go divides it (at least 2 s, or all that is left when less is), after which it
/// counts as timed out and the next one starts. The first connection made wins; every
/// other attempt's socket is closed at once, and no socket of the call is left open but
/// the one returned, which is blocking.
///
/// A nonzero limit bounds the whole call, the lookups included: a lookup under way when it
/// passes is given up on, and finishes in the background (no thread,
/// descriptor or memory of it is left once it has); zero: no limit, and an address that
/// does not answer costs the platform's own connect time-out unless another one connects
/// meanwhile, a name server that does not answer the resolver's own time-out.
///
/// With the connect trace on (set_connect_trace) it writes what connect writes: the host
/// text before the lookup, "2" once connecting starts, "3" before each attempt's platform
/// connect.
///
/// The messages of the last two errors list every address in connect_order, parted by
/// "; ", each as "<endpoint> refused (errno is 111)", "<endpoint> timed out" (no answer
/// before the limit, or the platform gave up), "<endpoint> failed (errno is <n>)", or,
/// for an address whose turn never came, "<endpoint> not tried"; then, for a family whose
/// lookup had not answered, "IPv6 lookup timed out" or "IPv4 lookup timed out"; each
/// message is cut to error::max_message_length characters, and the whole list is
/// failures() of the connect_error that both errors are. No socket is left open after any
/// of them.
/// @throws constraint_error a negative limit or attempt_delay, before anything else; port
///   below 1, before the lookup; above 65535, once connecting would start.
/// @throws naming_error both lookups failed, as naming::resolve raises it (the A lookup's
///   failure, or the AAAA one's when the A one only says the name has no IPv4 address);
///   one that fails while the other answers is passed over.
/// @throws socket_error "Lookup failed" with the error number when no lookup can start.
/// @throws connect_to_refused (a connection_refused) every address failed: "Unable to
///   connect to <host> port <port>: <failures>"; code() is the error number of the
///   failure that came last.
/// @throws connect_to_timeout (a timeout_error) the limit passed first: "Connect timed out
///   after <n> ms: <host> port <port>: <failures>"; code() is std::errc::timed_out.
[[nodiscard]] SOCKETS_API owned_socket connect_to(std::string_view host, std::int32_t port,
                                                  std::chrono::nanoseconds limit,
                                                  std::chrono::nanoseconds attempt_delay);

/// connect_to(host, port, limit, connection_attempt_delay): the RFC's delay of 250 ms.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    std::string_view host, std::int32_t port,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

/// connect_to(host, port, limit, attempt_delay), each attempt reported to observer as it
/// ends (an empty observer: none, and the call is the one without it).
/// @throws as connect_to(host, port, limit, attempt_delay), and whatever observer raises.
[[nodiscard]] SOCKETS_API owned_socket connect_to(std::string_view host, std::int32_t port,
                                                  std::chrono::nanoseconds limit,
                                                  std::chrono::nanoseconds attempt_delay,
                                                  const connect_observer& observer);

/// As connect_to(host, port, limit, attempt_delay), all of it by the deadline when
/// (sockets/deadlines.h): the race ends at the earlier of when and the limit, and the
/// socket handed back keeps the deadline for what follows (clear_deadline lifts it). The
/// deadline bounds the host's lookups too, as the limit does.
/// @throws timeout_error a deadline that has passed before the call: "Connect stopped at
///   the deadline: <host> port <port>", code() std::errc::timed_out; no lookup, no socket.
/// @throws connect_to_timeout (a timeout_error) the deadline passed before any address
///   connected: "Connect stopped at the deadline: <host> port <port>: <failures>", the
///   failures as connect_to lists them (a lookup still under way among them); or the limit
///   passed first, as connect_to raises it.
/// @throws constraint_error, naming_error, connect_to_refused as connect_to.
[[nodiscard]] SOCKETS_API owned_socket connect_to(
    std::string_view host, std::int32_t port, deadline_clock::time_point when,
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero(),
    std::chrono::nanoseconds attempt_delay = connection_attempt_delay);

/// connect_to(host, port, when, limit, attempt_delay), each attempt reported to observer
/// as it ends (an empty observer: none).
/// @throws as connect_to(host, port, when, limit, attempt_delay), and whatever observer
///   raises.
[[nodiscard]] SOCKETS_API owned_socket connect_to(std::string_view host, std::int32_t port,
                                                  deadline_clock::time_point when,
                                                  std::chrono::nanoseconds limit,
                                                  std::chrono::nanoseconds attempt_delay,
                                                  const connect_observer& observer);

}  // namespace sockets
