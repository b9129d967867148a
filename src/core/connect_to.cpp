// Connecting by name, whatever the family: the addresses raced as Happy Eyeballs does.
#include "sockets/connect_to.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/socket_access.h"
#include "naming/socket_address.h"
#include "core/time_limits.h"
#include "platform/connects.h"
#include "platform/error_numbers.h"
#include "platform/waits.h"

namespace sockets {

std::error_code connect_failure::code() const noexcept {
  return platform::error_code_of(error_number);
}

std::error_code connect_attempt::code() const noexcept {
  return platform::error_code_of(error_number);
}

namespace {

using clock = std::chrono::steady_clock;

// One failure as the messages give it.
std::string failure_text(const connect_failure& failure) {
  std::string text = naming::image(failure.peer);
  if (!failure.tried) {
    return text + " not tried";
  }
  if (failure.error_number == constants::etimedout) {
    return text + " timed out";
  }
  const std::string number =
      " (errno is " + std::to_string(platform::reported_number(failure.error_number)) + ")";
  return text + (failure.error_number == constants::econnrefused ? " refused" : " failed") +
         number;
}

// "<host> port <port>: <failure>; <failure>...", stopping once the text is longer than
// any message is kept.
std::string failures_text(std::string_view host, std::int32_t port,
                          const std::vector<connect_failure>& failures) {
  std::string text = std::string(host) + " port " + std::to_string(port) + ": ";
  for (std::size_t i = 0; i < failures.size() && text.size() <= error::max_message_length;
       ++i) {
    if (i > 0) {
      text += "; ";
    }
    text += failure_text(failures[i]);
  }
  return text;
}

// The race of one connect_to call: the attempts under way, each on a socket of its own,
// and what became of the addresses already tried.
class attempt_race {
public:
  // observer, when not null, hears of each attempt as it ends.
  attempt_race(std::vector<naming::ip_address> order, std::int32_t port,
               std::chrono::nanoseconds attempt_delay, clock::time_point deadline,
               const connect_observer* observer)
      : order_(std::move(order)),
        port_(port),
        attempt_delay_(attempt_delay),
        deadline_(deadline),
        observer_(observer) {
    failures_.reserve(order_.size());
    for (const naming::ip_address& add : order_) {
      failures_.push_back(connect_failure{naming::endpoint{add, port_}, constants::etimedout,
                                          false});
    }
  }

  // Runs the race to its end: the socket that connected first, or nothing when every
  // address failed or the deadline passed (timed_out() says which).
  owned_socket run() {
    for (;;) {
      const bool more = next_ < order_.size();
      if (!more && under_way_.empty()) {
        return {};  // every address has failed
      }
      const clock::time_point now = clock::now();
      if (now >= deadline_) {
        timed_out_ = true;
        for (const attempt& each : under_way_) {
          report(each, connect_attempt_outcome::timed_out, constants::etimedout);
        }
        under_way_.clear();  // their sockets close here; their failures say "timed out"
        entries_.clear();
        return {};
      }
      if (more && (under_way_.empty() || now >= next_start_)) {
        if (owned_socket made = start_next(); made.fd >= 0) {
          return made;
        }
        continue;
      }
      const clock::time_point wake = more ? std::min(next_start_, deadline_) : deadline_;
      if (const int ready = wait_until(wake); ready > 0) {
        if (owned_socket made = finish_ended(); made.fd >= 0) {
          return made;
        }
      } else if (ready < 0) {
        // A wait that fails (no memory for the poll) ends the attempts under way with its
        // error number.
        const int error_number = thin::errno_();
        for (const attempt& each : under_way_) {
          fail(each.index, error_number);
          report(each, connect_attempt_outcome::failed, error_number);
        }
        under_way_.clear();
        entries_.clear();
      }
    }
  }

  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }
  [[nodiscard]] int last_error() const noexcept { return last_error_; }
  [[nodiscard]] std::vector<connect_failure> take_failures() { return std::move(failures_); }

private:
  struct attempt {
    owned_socket sock;
    std::size_t index = 0;
    clock::time_point started{};  // read only for an observer
  };

  // Tells the observer, if there is one, how the attempt ended. What it raises passes
  // through the race, whose sockets all close on the way out.
  void report(const attempt& ended, connect_attempt_outcome outcome, int error_number) const {
    if (observer_ != nullptr) {
      (*observer_)(connect_attempt{failures_[ended.index].peer, outcome, error_number,
                                   clock::now() - ended.started});
    }
  }

  // The winner, made blocking for its user; a failure to do so fails the call.
  static owned_socket blocking(owned_socket sock) {
    if (thin::set_nonblocking(detail::platform_handle(sock), false) == thin::failure) {
      utils::raise_with_message("Ioctl failed", true);
    }
    return sock;
  }

  void fail(std::size_t index, int error_number) noexcept {
    failures_[index].error_number = error_number;
    failures_[index].tried = true;
    last_error_ = error_number;
  }

  // Starts the attempt of the next address: the socket if it connected at once.
  owned_socket start_next() {
    attempt started{{}, next_++, observer_ != nullptr ? clock::now() : clock::time_point{}};
    const std::size_t index = started.index;
    const naming::ip_address& add = order_[index];
    owned_socket& sock = started.sock;
    try {
      detail::open_socket(sock, add.family(), socket_type::sock_stream, true);
    } catch (const socket_error& failure) {
      // No socket of this family here (a host without IPv6, say): the next address may
      // be of the other, and starts at once.
      fail(index, failure.code().value());
      report(started, connect_attempt_outcome::failed, failure.code().value());
      return {};
    }
    failures_[index].tried = true;
    detail::trace("3");
    const detail::socket_address where(add, port_);
    if (thin::connect_start(detail::platform_handle(sock), where.data(), where.size()) == 0) {
      owned_socket made = blocking(std::move(sock));
      report(started, connect_attempt_outcome::connected, 0);
      return made;
    }
    const int error_number = thin::errno_();
    if (error_number != constants::einprogress) {
      fail(index, error_number);  // the socket closes here; the next attempt starts at once
      report(started, connect_attempt_outcome::failed, error_number);
      return {};
    }
    // With no delay, no other attempt starts while this one is under way.
    next_start_ = attempt_delay_ == std::chrono::nanoseconds::zero()
                      ? clock::time_point::max()
                      : platform::later<clock>(clock::now(), attempt_delay_);
    entries_.push_back(thin::pollfd{detail::platform_handle(sock), 0, 0});
    under_way_.push_back(std::move(started));
    return {};
  }

  // Waits until wake (never past the deadline) for an attempt under way to end: the
  // number of attempts that ended, 0 once wake has come, or -1.
  int wait_until(clock::time_point wake) {
    int wait = -1;
    if (wake != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
      wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
          left.count(), 0, std::numeric_limits<int>::max()));
    }
    return thin::await_connects(entries_.data(), static_cast<std::uint32_t>(entries_.size()),
                                wait);
  }

  // Takes in the attempts that ended, in the order they started: the first one made wins
  // (the others close as this race ends); each failed one is dropped, and the next address
  // starts at once.
  owned_socket finish_ended() {
    for (std::size_t i = 0; i < entries_.size();) {
      if (entries_[i].revents == 0) {
        ++i;
        continue;
      }
      attempt ended = std::move(under_way_[i]);
      const std::int16_t revents = entries_[i].revents;
      under_way_.erase(under_way_.begin() + static_cast<std::ptrdiff_t>(i));
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      // A connect that completed is a connection, also when the peer reset it before the
      // outcome was read: the reset is its first transfer's to report.
      int reset_after = 0;
      if (platform::connect_outcome(detail::platform_handle(ended.sock), revents, reset_after) ==
          0) {
        if (reset_after != 0) {
          detail::socket_access::state(ended.sock)
              ->reset_after_connect.store(reset_after, std::memory_order_relaxed);
        }
        owned_socket made = blocking(std::move(ended.sock));
        report(ended, connect_attempt_outcome::connected, 0);
        for (const attempt& loser : under_way_) {
          report(loser, connect_attempt_outcome::abandoned, 0);
        }
        under_way_.clear();  // the losers close at once
        entries_.clear();
        return made;
      }
      const int error_number = thin::errno_();
      fail(ended.index, error_number);
      report(ended, connect_attempt_outcome::failed, error_number);
      next_start_ = clock::now();
    }
    return {};
  }

  std::vector<naming::ip_address> order_;
  std::int32_t port_;
  std::chrono::nanoseconds attempt_delay_;
  clock::time_point deadline_;
  const connect_observer* observer_;
  std::size_t next_ = 0;  // the next address to try
  clock::time_point next_start_{};
  std::vector<attempt> under_way_;
  std::vector<thin::pollfd> entries_;  // one for each of under_way_, in the same order
  std::vector<connect_failure> failures_;  // one for each address, in order_
  int last_error_ = 0;
  bool timed_out_ = false;
};

}  // namespace

std::vector<naming::ip_address> connect_order(std::span<const naming::ip_address> addresses) {
  std::vector<naming::ip_address> ordered;
  ordered.reserve(addresses.size());
  if (addresses.empty()) {
    return ordered;
  }
  const socket_domain first = addresses.front().family();
  std::vector<naming::ip_address> same;
  std::vector<naming::ip_address> other;
  for (const naming::ip_address& add : addresses) {
    (add.family() == first ? same : other).push_back(add);
  }
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) {
      ordered.push_back(same[i]);
    }
    if (i < other.size()) {
      ordered.push_back(other[i]);
    }
  }
  return ordered;
}

namespace {

// connect_to, all of it by the deadline when (when not null) and within limit (zero: none).
owned_socket connect_by_name(std::string_view host, std::int32_t port,
                             std::chrono::nanoseconds limit,
                             std::chrono::nanoseconds attempt_delay,
                             const deadline_clock::time_point* when,
                             const connect_observer* observer) {
  detail::check_limit(limit);
  if (attempt_delay < std::chrono::nanoseconds::zero()) {
    throw constraint_error("connection attempt delay is negative");
  }
  // The lookup cannot be bounded, so a deadline that has passed stops the call before it.
  if (when != nullptr && port >= 1 && deadline_clock::now() >= *when) {
    throw timeout_error("Connect stopped at the deadline: " + std::string(host) + " port " +
                        std::to_string(port));
  }
  const std::vector<naming::ip_address> addresses =
      detail::traced_lookup(host, port, naming::resolve);
  // No limit, or one too long for the clock, is no end; the earlier of it and the
  // deadline ends the race.
  clock::time_point end = limit == std::chrono::nanoseconds::zero()
                              ? clock::time_point::max()
                              : platform::later<clock>(clock::now(), limit);
  const bool by_deadline = when != nullptr && *when < end;
  if (by_deadline) {
    end = *when;
  }
  attempt_race race(connect_order(addresses), port, attempt_delay, end, observer);
  if (owned_socket made = race.run(); made.fd >= 0) {
    if (when != nullptr) {
      set_deadline(made, *when);  // for what follows on the connection
    }
    return made;
  }
  std::vector<connect_failure> failures = race.take_failures();
  const std::string text = failures_text(host, port, failures);
  if (race.timed_out()) {
    if (by_deadline) {
      throw connect_to_timeout("Connect stopped at the deadline: " + text, std::move(failures));
    }
    throw connect_to_timeout("Connect timed out after " +
                                 detail::limit_text(detail::whole_milliseconds(limit)) + ": " +
                                 text,
                             std::move(failures));
  }
  const int last_error = race.last_error();
  throw connect_to_refused("Unable to connect to " + text, std::move(failures), last_error);
}

}  // namespace

owned_socket connect_to(std::string_view host, std::int32_t port, std::chrono::nanoseconds limit,
                        std::chrono::nanoseconds attempt_delay) {
  return connect_by_name(host, port, limit, attempt_delay, nullptr, nullptr);
}

owned_socket connect_to(std::string_view host, std::int32_t port, std::chrono::nanoseconds limit) {
  return connect_by_name(host, port, limit, connection_attempt_delay, nullptr, nullptr);
}

owned_socket connect_to(std::string_view host, std::int32_t port, deadline_clock::time_point when,
                        std::chrono::nanoseconds limit, std::chrono::nanoseconds attempt_delay) {
  return connect_by_name(host, port, limit, attempt_delay, &when, nullptr);
}

owned_socket connect_to(std::string_view host, std::int32_t port, std::chrono::nanoseconds limit,
                        std::chrono::nanoseconds attempt_delay, const connect_observer& observer) {
  return connect_by_name(host, port, limit, attempt_delay, nullptr, observer ? &observer : nullptr);
}

owned_socket connect_to(std::string_view host, std::int32_t port, deadline_clock::time_point when,
                        std::chrono::nanoseconds limit, std::chrono::nanoseconds attempt_delay,
                        const connect_observer& observer) {
  return connect_by_name(host, port, limit, attempt_delay, &when, observer ? &observer : nullptr);
}

}  // namespace sockets
