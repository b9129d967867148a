/// Name resolution: IPv4 addresses and their text forms, host entries, and the resolver
/// with its process-wide lock. The endpoint queries of a socket are in sockets/endpoints.h.
/// @file
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/errors.h"
#include "sockets/export.h"
#include "sockets/thin.h"

// The state of a naming_lock_type; defined in the library's sources only.
namespace sockets::detail {
struct naming_lock_state;
struct naming_lock_access;
}  // namespace sockets::detail

/// Name resolution and the endpoint queries: addresses, host entries, the resolver and its
/// lock.
namespace sockets::naming {

// ---- Addresses -----------------------------------------------------------------------

using address_component = std::uint8_t;  ///< One part of an address: 0..255.

/// An IPv4 address; h1 is the first part of the dotted text and the first byte on the wire.
struct address {
  address_component h1 = 0;  ///< First part, first byte on the wire.
  address_component h2 = 0;  ///< Second part.
  address_component h3 = 0;  ///< Third part.
  address_component h4 = 0;  ///< Fourth part, last byte on the wire.
  /// All four parts equal.
  friend bool operator==(const address&, const address&) = default;
};

/// The addresses of a host entry, in the resolver's order.
using address_array = std::vector<address>;

/// Dotted text such as 10.0.0.1 (7 to 15 characters). Raises nothing of the library's
/// own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string image(const address& add);
/// Dotted text such as 10.0.0.1 (7 to 15 characters). Raises nothing of the library's
/// own (std::bad_alloc when memory is gone).
[[nodiscard]] SOCKETS_API std::string image(const thin::in_addr& add);
/// The address the platform's inet_addr makes of the text; text it rejects gives
/// 255.255.255.255, without an error. Short forms such as 127.1 are taken as inet_addr
/// takes them. Raises nothing.
[[nodiscard]] SOCKETS_API address value(std::string_view add);
/// True when the text has only digits and dots (so also for the empty text and 999).
[[nodiscard]] SOCKETS_API bool is_ip_address(std::string_view something) noexcept;
/// The platform record of addr, the same four bytes in the same order.
[[nodiscard]] SOCKETS_API thin::in_addr to_in_addr(const address& addr) noexcept;
/// The address in a platform record, the same four bytes in the same order.
[[nodiscard]] SOCKETS_API address to_address(const thin::in_addr& addr) noexcept;
/// 0.0.0.0, every local interface.
[[nodiscard]] SOCKETS_API address any_address() noexcept;

// ---- Errors --------------------------------------------------------------------------

/// A failed name-service request (lookups, host_name, the endpoint queries).
class SOCKETS_API naming_error : public error {
public:
  /// The message, usually made by raise_naming_error: the condition text, a colon and
  /// the subject.
  explicit naming_error(std::string_view message) : error(message) {}
  /// As naming_error(message), carrying a platform error number (see error::code): the
  /// endpoint queries and host_name pass theirs. Lookups carry none, as their codes
  /// (11001 to 11004) are the resolver's own.
  naming_error(std::string_view message, int error_number) : error(message, error_number) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.NAMING.NAMING_ERROR";
  }
};

/// The condition text for a lookup-failure code: "Host not found", "Try again", "No
/// recovery", "No address" for 11001 to 11004, else "Unknown error" and the code (with a
/// leading blank, or its minus sign). Raises nothing of the library's own.
[[nodiscard]] SOCKETS_API std::string error_message(int error_code);
/// Raises naming_error "`<error_message(error_code)>: <message>`", without an error number
/// (error_code may be one of the resolver's own codes, which are not platform numbers).
/// @throws naming_error always.
[[noreturn]] SOCKETS_API void raise_naming_error(int error_code, std::string_view message);

// ---- Host entries --------------------------------------------------------------------

/// The resolver's answer: an ordinary value that owns its name, aliases and addresses.
/// Copies are independent; an entry may be assigned one with other counts.
class SOCKETS_API host_entry {
public:
  /// No name, no aliases, no addresses.
  host_entry() = default;
  /// An entry holding the given name (or none), aliases and addresses, in that order.
  host_entry(std::optional<std::string> name, std::vector<std::string> aliases,
             address_array addresses);

  /// The number of aliases; positions are 1..n_aliases().
  [[nodiscard]] int n_aliases() const noexcept { return static_cast<int>(aliases_.size()); }
  /// The number of addresses; positions are 1..n_addresses().
  [[nodiscard]] int n_addresses() const noexcept { return static_cast<int>(addresses_.size()); }
  /// The official name; absent only in entries not made by the resolver.
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  /// The alias at position 1..n_aliases().
  /// @throws constraint_error another position.
  [[nodiscard]] const std::string& aliases(int position) const;
  /// The address at position 1..n_addresses().
  /// @throws constraint_error another position.
  [[nodiscard]] const address& addresses(int position) const;

  /// Same name, aliases and addresses, in the same order.
  friend bool operator==(const host_entry&, const host_entry&) = default;

private:
  std::optional<std::string> name_;
  std::vector<std::string> aliases_;
  address_array addresses_;
};

/// The lock around every platform lookup. It guarantees that no two holders overlap (the
/// lookups it guards never run at the same time) and that waiting callers are admitted
/// one at a time in the order in which they arrived: unlock hands the lock to the first
/// in line, and no later caller can overtake it. Not reentrant: a holder that locks again
/// waits for ever.
class SOCKETS_API naming_lock_type {
public:
  /// Allocates nothing (the first lock() does), so that the process-wide instance is
  /// ready before any static initialiser of the program runs.
  constexpr naming_lock_type() noexcept = default;
  /// Not copyable.
  naming_lock_type(const naming_lock_type&) = delete;
  /// Not assignable.
  naming_lock_type& operator=(const naming_lock_type&) = delete;
  /// No caller may hold or wait for the lock any more.
  ~naming_lock_type();

  /// Waits until it is this caller's turn.
  /// @throws std::bad_alloc the first call on a lock, when its state (made then) finds no
  ///   memory; the lock is not taken.
  void lock();
  /// Releases the lock, handing it to the first waiting caller if any. Only by the caller
  /// holding the lock. Raises nothing.
  void unlock();

private:
  friend struct detail::naming_lock_access;
  std::atomic<detail::naming_lock_state*> state_{nullptr};
};

/// The one process-wide instance.
extern SOCKETS_API naming_lock_type naming_lock;

/// A copy of the contents of a platform host record.
/// @throws thin::dereference_error a null h_name, h_aliases or h_addr_list.
[[nodiscard]] SOCKETS_API host_entry parse_entry(const thin::hostent& host);

/// Lookup by name, under naming_lock.
/// @throws naming_error the condition text and the name as passed ("Host not found:
///   <name>", ...).
[[nodiscard]] SOCKETS_API host_entry info_of(std::string_view name);
/// Reverse lookup, under naming_lock.
/// @throws naming_error the condition text and image(addr).
[[nodiscard]] SOCKETS_API host_entry info_of(const address& addr);
/// By address when is_ip_address(something) (through value), else by name.
/// @throws naming_error as info_of(address) or info_of(name) raises it.
[[nodiscard]] SOCKETS_API host_entry info_of_name_or_ip(std::string_view something);
/// value(something) for a dotted text (no lock, no lookup); else the first address of the
/// name's entry.
/// @throws naming_error a name that cannot be looked up, as info_of(name).
/// @throws constraint_error an entry without an address.
[[nodiscard]] SOCKETS_API address address_of(std::string_view something);
/// The official name of a host or address.
/// @throws naming_error "`No name for <something>`" when it has none; a failed lookup as
///   info_of raises it.
[[nodiscard]] SOCKETS_API std::string name_of(std::string_view something);
/// The local host's name (no lock).
/// @throws naming_error the platform's error number as code(), with an empty subject.
[[nodiscard]] SOCKETS_API std::string host_name();

}  // namespace sockets::naming
