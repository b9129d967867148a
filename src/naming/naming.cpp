// Addresses and the resolver.
#include "sockets/naming.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "sockets/constants.h"
#include "naming/naming_lock_state.h"
#include "platform/numbers.h"
#include "platform/processor.h"

namespace sockets::detail {

naming_lock_state& naming_lock_access::state(naming::naming_lock_type& lock) {
  naming_lock_state* state = lock.state_.load(std::memory_order_acquire);
  if (state == nullptr) {
    auto made = std::make_unique<naming_lock_state>();
    // Of several first callers at once, one installs its state; the others take it.
    if (lock.state_.compare_exchange_strong(state, made.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      state = made.release();
    }
  }
  return *state;
}

}  // namespace sockets::detail

namespace sockets::naming {

// ---- Addresses -----------------------------------------------------------------------

std::string image(const address& add) {
  std::string text;
  text.reserve(15);
  for (const address_component part : {add.h1, add.h2, add.h3, add.h4}) {
    if (!text.empty()) {
      text += '.';
    }
    text += std::to_string(part);
  }
  return text;
}

std::string image(const thin::in_addr& add) { return image(to_address(add)); }

address value(std::string_view add) {
  const std::string terminated(add);
  const std::uint32_t word = thin::inet_addr(terminated.c_str());
  // The word lies in memory in network order: its first byte is h1.
  return to_address(std::bit_cast<thin::in_addr>(word));
}

bool is_ip_address(std::string_view something) noexcept {
  for (const char c : something) {
    if ((c < '0' || c > '9') && c != '.') {
      return false;
    }
  }
  return true;
}

thin::in_addr to_in_addr(const address& addr) noexcept {
  return thin::in_addr{addr.h1, addr.h2, addr.h3, addr.h4};
}

address to_address(const thin::in_addr& addr) noexcept {
  return address{addr.s_b1, addr.s_b2, addr.s_b3, addr.s_b4};
}

address any_address() noexcept { return to_address(thin::inaddr_any); }

// ---- Errors --------------------------------------------------------------------------

std::string error_message(int error_code) {
  switch (error_code) {
    case constants::host_not_found:
      return "Host not found";
    case constants::try_again:
      return "Try again";
    case constants::no_recovery:
      return "No recovery";
    case constants::no_data:
      return "No address";
    default:
      return (error_code >= 0 ? "Unknown error " : "Unknown error") + std::to_string(error_code);
  }
}

void raise_naming_error(int error_code, std::string_view message) {
  std::string text = error_message(error_code);
  text += ": ";
  text += message;
  throw naming_error(text);
}

// ---- Host entries --------------------------------------------------------------------

host_entry::host_entry(std::optional<std::string> name, std::vector<std::string> aliases,
                       address_array addresses)
    : name_(std::move(name)), aliases_(std::move(aliases)), addresses_(std::move(addresses)) {}

const std::string& host_entry::aliases(int position) const {
  if (position < 1 || position > n_aliases()) {
    throw constraint_error("alias position out of range");
  }
  return aliases_[static_cast<std::size_t>(position - 1)];
}

const address& host_entry::addresses(int position) const {
  if (position < 1 || position > n_addresses()) {
    throw constraint_error("address position out of range");
  }
  return addresses_[static_cast<std::size_t>(position - 1)];
}

naming_lock_type::~naming_lock_type() { delete state_.load(std::memory_order_acquire); }

namespace {

// How long a queued caller spins for its turn before it sleeps. A hand-over to a caller
// that is still spinning costs nothing, while waking a sleeping one costs a thread switch,
// tens of microseconds on a loaded or virtual machine, more than a lookup from /etc/hosts;
// the bound covers a queue of several such lookups and caps the processor time given away.
// One of the first two in line spins up to near_turn_limit, so that a queue that has once
// fallen asleep does not stay asleep.
constexpr auto spin_limit = std::chrono::microseconds(200);
constexpr auto near_turn_limit = std::chrono::milliseconds(2);
// How far from its turn a caller is near it: the first two in line behind the holder.
constexpr std::uint64_t near_turn = 2;

// A spin-wait hint to the processor (a no-op where there is none).
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ticket is served or its bound has passed (spin_limit, or near_turn_limit
// while the ticket is near its turn); true when served. After the first rounds it yields
// instead of pausing, so that a holder sharing this processor with the spinner still runs
// (a yield that finds no other thread ready costs no switch).
bool spin_for_turn(const detail::naming_lock_state& state, std::uint64_t ticket) noexcept {
  constexpr unsigned pausing_rounds = 256;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 1;; ++round) {
    const std::uint64_t serving = state.serving.load(std::memory_order_acquire);
    if (serving == ticket) {
      return true;
    }
    if (round % 32 == 0) {
      const auto spun = std::chrono::steady_clock::now() - start;
      if (spun >= near_turn_limit || (spun >= spin_limit && ticket - serving > near_turn)) {
        return false;
      }
    }
    if (round < pausing_rounds) {
      relax();
    } else {
      platform::yield_processor();
    }
  }
}

}  // namespace

void naming_lock_type::lock() {
  detail::naming_lock_state& state = detail::naming_lock_access::state(*this);
  const std::uint64_t ticket = state.next_ticket.fetch_add(1, std::memory_order_relaxed);
  if (state.serving.load(std::memory_order_acquire) == ticket) {
    return;
  }
  for (;;) {
    if (spin_for_turn(state, ticket)) {
      return;
    }
    detail::naming_lock_state::sleeper self;
    self.ticket = ticket;
    std::unique_lock<std::mutex> guard(state.mutex);
    self.next = state.sleepers;
    state.sleepers = &self;
    // Counted before serving is read again, as unlock() stores serving before it reads the
    // count: either this caller sees its turn, or unlock() sees it asleep and wakes it.
    state.sleeping.fetch_add(1, std::memory_order_seq_cst);
    self.turn.wait(guard, [&] {
      return self.nudged || state.serving.load(std::memory_order_seq_cst) == ticket;
    });
    state.sleeping.fetch_sub(1, std::memory_order_relaxed);
    detail::naming_lock_state::sleeper** link = &state.sleepers;
    while (*link != &self) {
      link = &(*link)->next;
    }
    *link = self.next;
    if (state.serving.load(std::memory_order_acquire) == ticket) {
      return;
    }
    // Woken ahead of its turn, which comes after the current holder's: spin for it.
  }
}

void naming_lock_type::unlock() {
  detail::naming_lock_state& state = *state_.load(std::memory_order_acquire);
  // The lock passes to the next ticket without being released, so no later arrival can
  // overtake it.
  const std::uint64_t next = state.serving.load(std::memory_order_relaxed) + 1;
  state.serving.store(next, std::memory_order_seq_cst);
  if (state.sleeping.load(std::memory_order_seq_cst) == 0) {
    return;  // every waiter spins, and sees its turn by itself
  }
  // Notified under the mutex: a sleeper (and its condition) may be gone as soon as the
  // mutex is released. The two callers whose turns come after the new holder's are woken
  // now too, during its turn, so that they spin for the hand-over instead of waking up
  // after it.
  const std::lock_guard<std::mutex> guard(state.mutex);
  for (detail::naming_lock_state::sleeper* s = state.sleepers; s != nullptr; s = s->next) {
    if (s->ticket == next) {
      s->turn.notify_one();
    } else if (s->ticket - next <= near_turn && !s->nudged) {
      s->nudged = true;
      s->turn.notify_one();
    }
  }
}

// Constant-initialised: ready for a lookup made by any other unit's static initialiser.
constinit naming_lock_type naming_lock;

host_entry parse_entry(const thin::hostent& host) {
  const thin::chars_ptr_array alias_pointers =
      thin::chars_ptr_pointers::value(host.h_aliases, nullptr);
  const thin::in_addr_access_array address_pointers =
      thin::in_addr_access_pointers::value(host.h_addr_list, nullptr);
  if (host.h_name == nullptr) {
    throw thin::dereference_error();
  }

  std::vector<std::string> aliases;
  aliases.reserve(alias_pointers.length() - 1);
  for (std::ptrdiff_t i = alias_pointers.first(); i < alias_pointers.last(); ++i) {
    aliases.emplace_back(alias_pointers[i]);
  }
  address_array addresses;
  addresses.reserve(address_pointers.length() - 1);
  for (std::ptrdiff_t i = address_pointers.first(); i < address_pointers.last(); ++i) {
    addresses.push_back(to_address(*address_pointers[i]));
  }
  return host_entry(std::string(host.h_name), std::move(aliases), std::move(addresses));
}

namespace {

// Linux maps its lookup conditions onto the library's codes 11001 to 11004.
int lookup_code(int h_errno_value) noexcept {
  switch (h_errno_value) {
    case platform::host_not_found:
      return constants::host_not_found;
    case platform::try_again:
      return constants::try_again;
    case platform::no_recovery:
      return constants::no_recovery;
    case platform::no_data:
      return constants::no_data;
    default:
      return h_errno_value;
  }
}

// The area of a thread's lookups: kept from one lookup to the next, so that a lookup
// allocates only its result, and grown (never shrunk) when the platform finds it too small.
struct lookup_area {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Runs one reentrant lookup under naming_lock, growing the result area while the platform
// says it is too small. Each try holds the lock around exactly one platform call. The
// record points into the area, so the entry is made before the area is used again.
template <typename Lookup>
host_entry look_up(Lookup lookup, std::string_view subject) {
  constexpr std::size_t first_size = 8192;
  constexpr std::size_t largest_size = std::size_t{1} << 24;
  thread_local lookup_area area;
  if (area.size == 0) {
    area.bytes = std::make_unique_for_overwrite<char[]>(first_size);
    area.size = first_size;
  }
  for (;;) {
    thin::hostent record{};
    thin::hostent* result = nullptr;
    int condition = 0;
    naming_lock.lock();
    const int status = lookup(&record, area.bytes.get(), area.size, &result, &condition);
    naming_lock.unlock();
    if (status == platform::erange && area.size < largest_size) {
      // Made before the old one goes: without memory, the thread keeps the area it had.
      auto grown = std::make_unique_for_overwrite<char[]>(2 * area.size);
      area.bytes = std::move(grown);
      area.size *= 2;
      continue;
    }
    if (result == nullptr) {
      raise_naming_error(lookup_code(condition), subject);
    }
    return parse_entry(*result);
  }
}

}  // namespace

host_entry info_of(std::string_view name) {
  const std::string terminated(name);
  return look_up(
      [&](thin::hostent* record, char* area, std::size_t size, thin::hostent** result,
          int* condition) {
        return thin::gethostbyname_r(terminated.c_str(), record, area, size, result, condition);
      },
      name);
}

host_entry info_of(const address& addr) {
  const thin::in_addr record = to_in_addr(addr);
  return look_up(
      [&](thin::hostent* entry, char* area, std::size_t size, thin::hostent** result,
          int* condition) {
        return thin::gethostbyaddr_r(&record, sizeof record, constants::af_inet, entry, area,
                                     size, result, condition);
      },
      image(addr));
}

host_entry info_of_name_or_ip(std::string_view something) {
  if (is_ip_address(something)) {
    return info_of(value(something));
  }
  return info_of(something);
}

address address_of(std::string_view something) {
  if (is_ip_address(something)) {
    return value(something);
  }
  return info_of(something).addresses(1);
}

std::string name_of(std::string_view something) {
  const host_entry entry = info_of_name_or_ip(something);
  if (!entry.name()) {
    throw naming_error("No name for " + std::string(something));
  }
  return *entry.name();
}

std::string host_name() {
  constexpr int size = 16384;
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  if (thin::gethostname(buffer.get(), size) == thin::failure) {
    const int code = thin::errno_();
    buffer.reset();
    throw naming_error(error_message(code) + ": ", code);  // a platform number: the code
  }
  return std::string(buffer.get());
}

}  // namespace sockets::naming
