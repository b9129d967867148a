// Deadlines per handle, wakeable handles, and the wait for a derived socket's own
// transfers; the waits themselves are the loop's (loop.cpp).
#include "sockets/deadlines.h"

#include <memory>
#include <string>

#include "core/loop.h"
#include "core/socket_access.h"
#include "platform/waits.h"
#include "sockets/constants.h"
#include "sockets/utils.h"

namespace sockets {

namespace {

// The state of socket's handle, for a setter; a handle assigned by hand has none.
detail::handle_state& state_to_set(const socket_fd& socket) {
  const auto& state = detail::socket_access::state(socket);
  if (!state) {
    throw socket_error("Deadline needs a handle the library opened", constants::einval);
  }
  return *state;
}

// The store must come first: waits_changed works out library_wait from the stored value and wakes
// the waiters, which then read the deadline again. Woken before the store, a waiter could take up
// the old deadline and sleep on.
void change_deadline(detail::handle_state& state, std::int64_t ticks) noexcept {
  state.deadline.store(ticks, std::memory_order_seq_cst);
  detail::waits_changed(state);
}

}  // namespace

void set_deadline(socket_fd& socket, deadline_clock::time_point when) {
  detail::handle_state& state = state_to_set(socket);
  auto ticks = static_cast<std::int64_t>(when.time_since_epoch().count());
  if (ticks == detail::handle_state::no_deadline) {
    ++ticks;  // the earliest deadline there is, passed long ago
  }
  change_deadline(state, ticks);
}

void set_deadline(socket_fd& socket, std::chrono::nanoseconds from_now) {
  const auto now = deadline_clock::now();
  // A span reaching back to the clock's epoch or beyond is pinned to the epoch: with the clock at
  // 5 s, -7 s gives 0 s, not -2 s.
  if (from_now <= -now.time_since_epoch()) {
    set_deadline(socket, deadline_clock::time_point{});  // long passed
  } else if (from_now <= std::chrono::nanoseconds::zero()) {
    // Rounding up a span that is zero or negative never gets past now, so this deadline has passed
    // by the first check.
    set_deadline(socket, now + std::chrono::ceil<deadline_clock::duration>(from_now));
  } else {
    set_deadline(socket, platform::later<deadline_clock>(now, from_now));
  }
}

// A handle without state is left alone here, where the setters throw: it can hold no deadline to
// clear.
void clear_deadline(socket_fd& socket) noexcept {
  if (const auto& state = detail::socket_access::state(socket)) {
    change_deadline(*state, detail::handle_state::no_deadline);
  }
}

std::optional<deadline_clock::time_point> deadline(const socket_fd& socket) noexcept {
  if (const auto& state = detail::socket_access::state(socket)) {
    const std::int64_t ticks = state->deadline.load(std::memory_order_acquire);
    if (ticks != detail::handle_state::no_deadline) {
      return deadline_clock::time_point(deadline_clock::duration(ticks));
    }
  }
  return std::nullopt;
}

void set_wakeable(socket_fd& socket, bool on) {
  detail::handle_state& state = state_to_set(socket);
  // Stored before waits_changed for the same reason as a deadline. Switching this off leaves
  // library_wait on while a deadline is still set, since either one is enough for it.
  state.wakeable.store(on, std::memory_order_seq_cst);
  detail::waits_changed(state);
}

bool wakeable(const socket_fd& socket) noexcept {
  const auto& state = detail::socket_access::state(socket);
  return state && state->wakeable.load(std::memory_order_relaxed);
}

void await_ready(const socket_fd& socket, readiness what, std::string_view operation) {
  if (socket.fd < 0) {
    throw connection_closed();
  }
  detail::check_open(socket);
  detail::check_deadline(socket, operation);  // before the limit is asked for
  const detail::way direction =
      what == readiness::readable ? detail::way::receive : detail::way::send;
  const detail::wait_bounds bounds{.operation = operation,
                                   .limit = detail::known_limit(socket, direction),
                                   .limit_name = operation};
  // A non-empty limit_name makes wait_for raise the timeout itself once the limit passes, and a
  // passed deadline is raised there too, so a failed poll is what is left to report.
  if (detail::wait_for(socket, detail::wait_policy::library, detail::events_of(direction),
                       bounds) == detail::waited::failed) {
    std::string failure(operation);
    failure += " wait failed";
    utils::raise_with_message(failure, true);
  }
}

}  // namespace sockets
