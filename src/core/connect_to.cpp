// Connecting by name, whatever the family: the addresses raced as Happy Eyeballs does.
#include "sockets/connect_to.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sockets/addresses.h"
#include "sockets/constants.h"
#include "sockets/deadlines.h"
#include "sockets/thin.h"
#include "sockets/utils.h"
#include "core/lookups.h"
#include "core/socket_access.h"
#include "naming/lookup_answers.h"
#include "naming/socket_address.h"
#include "core/time_limits.h"
#include "platform/connects.h"
#include "platform/error_numbers.h"
#include "platform/numbers.h"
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
  if (failure.lookup) {
    return failure.peer.address.family() == socket_domain::af_inet6 ? "IPv6 lookup timed out"
                                                                    : "IPv4 lookup timed out";
  }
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

// The two lookups of a name, AAAA and A, made at once and apart (RFC 8305, section 3),
// each a request in the background whose answer the race takes in as it comes.
struct family_lookup {
  socket_domain family;
  std::unique_ptr<detail::background_lookup> request;  // null once answered
  int status = thin::lookup_pending;  // 0 once answered with addresses, or its failure
  std::vector<naming::ip_address> found{};
};

// Whether a lookup's failure says only that the name has no address of the family asked
// for.
[[nodiscard]] bool none_of_the_family(int status) noexcept {
  return status == platform::eai_nodata || status == platform::eai_noname ||
         status == platform::eai_addrfamily;
}

// Go's floor for an attempt's share of the limit when the addresses go one at a time.
constexpr std::chrono::seconds sane_share{2};

// The race of one connect_to call: the lookups still under way, the attempts under way,
// each on a socket of its own, and what became of the addresses already tried.
class attempt_race {
public:
  // host is a name when known is empty, else the addresses of an address text. observer,
  // when not null, hears of each attempt as it ends.
  attempt_race(std::string_view host, std::vector<naming::ip_address> known, std::int32_t port,
               std::chrono::nanoseconds attempt_delay, clock::time_point deadline,
               const connect_observer* observer)
      : host_(host),
        host_name_(host),
        port_(port),
        attempt_delay_(attempt_delay),
        deadline_(deadline),
        observer_(observer) {
    if (!known.empty()) {
      join(connect_order(known));
      started_ = true;
      return;
    }
    if (thin::lookup_is_local(host_name_.c_str(), 0)) {
      // The hosts file answers, with no wait: one lookup of both families, in its order.
      known_at_once_ = naming::resolve(host);
      return;
    }
    lookups_.push_back(family_lookup{
        socket_domain::af_inet6,
        std::make_unique<detail::background_lookup>(host, constants::af_inet6)});
    lookups_.push_back(family_lookup{
        socket_domain::af_inet, std::make_unique<detail::background_lookup>(host, constants::af_inet)});
  }

  // Runs the race to its end: the socket that connected first, or nothing when every
  // address failed or the deadline passed (timed_out() says which).
  // @throws naming_error both lookups failed; constraint_error a port above 65535, once
  //   connecting would start.
  owned_socket run() {
    if (!known_at_once_.empty()) {
      detail::trace("2");
      if (port_ > 65535) {
        throw constraint_error("port out of range 1..65535");
      }
      started_ = true;
      join(connect_order(known_at_once_));
    }
    for (;;) {
      take_answers();
      clock::time_point now = clock::now();
      if (!started_) {
        start_when_ready(now);
      }
      const bool more = next_ < order_.size();
      if (started_ && !more && under_way_.empty() && !looking_up()) {
        return {};  // every address has failed
      }
      now = clock::now();
      if (now >= deadline_) {
        return end_at_deadline();
      }
      if (started_ && more && (under_way_.empty() || now >= next_start_)) {
        if (owned_socket made = start_next(); made.fd >= 0) {
          return made;
        }
        continue;
      }
      if (end_overdue(now)) {
        continue;
      }
      clock::time_point wake = deadline_;
      if (started_ && more) {
        wake = std::min(wake, next_start_);
      }
      if (!started_ && resolution_end_ != clock::time_point::max()) {
        wake = std::min(wake, resolution_end_);
      }
      if (!under_way_.empty()) {
        wake = std::min(wake, share_end_);
      }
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
        if (looking_up()) {
          utils::raise_with_error_number("Lookup wait failed", error_number);
        }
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

  [[nodiscard]] bool looking_up() const noexcept {
    return std::any_of(lookups_.begin(), lookups_.end(),
                       [](const family_lookup& each) { return each.request != nullptr; });
  }

  // Takes in the answers that are in: a lookup's addresses join the race in their place
  // once it has started.
  void take_answers() {
    for (family_lookup& each : lookups_) {
      if (each.request == nullptr || !each.request->answered()) {
        continue;
      }
      each.status = each.request->status();
      if (each.status == 0) {
        try {
          each.found = each.request->addresses();
        } catch (const naming::naming_error&) {
          each.status = platform::eai_nodata;  // an answer without an address
        }
      }
      each.request.reset();
      if (each.family == socket_domain::af_inet && each.status == 0 && looking_up()) {
        // The A answer first: the AAAA one has the Resolution Delay to come.
        resolution_end_ = platform::later<clock>(clock::now(), resolution_delay);
      }
      if (started_ && each.status == 0) {
        join(each.found);
      }
    }
  }

  // Starts connecting once the AAAA answer is in with addresses, or the A answer with
  // addresses and the AAAA one has failed or the Resolution Delay has passed.
  // @throws naming_error both failed; constraint_error a port above 65535.
  void start_when_ready(clock::time_point now) {
    const family_lookup& six = lookups_[0];
    const family_lookup& four = lookups_[1];
    const bool six_done = six.request == nullptr;
    const bool four_done = four.request == nullptr;
    const bool ready = (six_done && six.status == 0) ||
                       (four_done && four.status == 0 && (six_done || now >= resolution_end_));
    if (!ready) {
      if (six_done && four_done) {
        // Both failed: the A lookup's failure, unless it only says the name has no IPv4
        // address and the AAAA one says more.
        const bool four_says_less = none_of_the_family(four.status) &&
                                    !none_of_the_family(six.status);
        (void)detail::answer_addresses(four_says_less ? six.status : four.status, nullptr,
                                       host_);
      }
      return;
    }
    detail::trace("2");
    if (port_ > 65535) {
      throw constraint_error("port out of range 1..65535");
    }
    started_ = true;
    // IPv6 first, unless the A answer alone is in (section 4).
    const family_lookup& first = six_done && six.status == 0 ? six : four;
    const family_lookup& other = &first == &six ? four : six;
    std::vector<naming::ip_address> known = first.found;
    if (other.request == nullptr && other.status == 0) {
      known.insert(known.end(), other.found.begin(), other.found.end());
    }
    join(connect_order(known));
  }

  // Adds addresses to the ones still to try: those of both families not yet tried,
  // interleaved again, the family after the last one tried first (section 4's order
  // kept for what is left).
  void join(const std::vector<naming::ip_address>& addresses) {
    std::vector<naming::ip_address> rest(order_.begin() + static_cast<std::ptrdiff_t>(next_),
                                         order_.end());
    std::vector<naming::ip_address> added;
    for (const naming::ip_address& add : addresses) {
      if (std::find(order_.begin(), order_.end(), add) == order_.end() &&
          std::find(added.begin(), added.end(), add) == added.end()) {
        added.push_back(add);
      }
    }
    if (added.empty()) {
      return;
    }
    rest.insert(rest.end(), added.begin(), added.end());
    if (next_ > 0) {
      // The other family than the last one tried leads what is left.
      const socket_domain last = order_[next_ - 1].family();
      std::stable_partition(rest.begin(), rest.end(),
                            [last](const naming::ip_address& add) { return add.family() != last; });
    }
    const std::vector<naming::ip_address> ordered = connect_order(rest);
    order_.resize(next_);
    order_.insert(order_.end(), ordered.begin(), ordered.end());
    failures_.resize(next_);
    for (std::size_t i = next_; i < order_.size(); ++i) {
      failures_.push_back(connect_failure{naming::endpoint{order_[i], port_}, constants::etimedout,
                                          false});
    }
  }

  // The end at the deadline (or the limit): the attempts under way closed, their failures
  // "timed out", and a lookup still under way "lookup timed out".
  owned_socket end_at_deadline() {
    timed_out_ = true;
    if (!started_) {
      // What is known already is listed, not tried.
      std::vector<naming::ip_address> known;
      for (const family_lookup& each : lookups_) {
        known.insert(known.end(), each.found.begin(), each.found.end());
      }
      join(connect_order(known));
    }
    for (const attempt& each : under_way_) {
      report(each, connect_attempt_outcome::timed_out, constants::etimedout);
    }
    under_way_.clear();  // their sockets close here; their failures say "timed out"
    entries_.clear();
    for (const family_lookup& each : lookups_) {
      if (each.request != nullptr) {
        const naming::ip_address none = each.family == socket_domain::af_inet6
                                            ? naming::ip_address(naming::any_address6())
                                            : naming::ip_address(naming::any_address());
        connect_failure failure{naming::endpoint{none, port_}, constants::etimedout, false};
        failure.lookup = true;
        failures_.push_back(failure);
      }
    }
    return {};
  }

  // With no delay, the attempt under way whose share of the limit has passed ends as
  // timed out, and the next one starts. Whether one did.
  bool end_overdue(clock::time_point now) {
    if (under_way_.empty() || now < share_end_ || attempt_delay_ != std::chrono::nanoseconds::zero()) {
      return false;
    }
    for (const attempt& each : under_way_) {
      fail(each.index, constants::etimedout);
      report(each, connect_attempt_outcome::timed_out, constants::etimedout);
    }
    under_way_.clear();
    entries_.clear();
    next_start_ = now;
    return true;
  }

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

  // The end of the attempt that starts now when the addresses go one at a time: the time
  // left shared among the addresses still to try, as Go shares it (at least sane_share, or
  // all that is left when less is); the deadline otherwise.
  [[nodiscard]] clock::time_point share_end(clock::time_point now) const noexcept {
    if (attempt_delay_ != std::chrono::nanoseconds::zero() || deadline_ == clock::time_point::max()) {
      return deadline_;
    }
    const auto left = deadline_ - now;
    const auto still_to_try = static_cast<clock::rep>(order_.size() - next_ + 1);
    auto share = left / still_to_try;
    if (share < sane_share) {
      share = std::min<clock::duration>(left, sane_share);
    }
    return now + share;
  }

  // Starts the attempt of the next address: the socket if it connected at once.
  owned_socket start_next() {
    const clock::time_point now = clock::now();
    attempt started{{}, next_++, observer_ != nullptr ? now : clock::time_point{}};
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
    share_end_ = share_end(now);
    entries_.push_back(thin::pollfd{detail::platform_handle(sock), 0, 0});
    under_way_.push_back(std::move(started));
    return {};
  }

  // Waits until wake (never past the deadline) for an attempt under way to end or a lookup
  // to answer: the number of entries reported, 0 once wake has come, or -1.
  int wait_until(clock::time_point wake) {
    int wait = -1;
    if (wake != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
      wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
          left.count(), 0, std::numeric_limits<int>::max()));
    }
    const std::size_t attempts = entries_.size();
    for (const family_lookup& each : lookups_) {
      if (each.request != nullptr) {
        entries_.push_back(thin::pollfd{each.request->handle(),
                                        static_cast<std::int16_t>(constants::pollin), 0});
      }
    }
    const int ready = thin::await_connects(entries_.data(),
                                           static_cast<std::uint32_t>(entries_.size()), wait);
    entries_.resize(attempts);  // the lookups' answers are taken in by take_answers
    return ready;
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

  std::string_view host_;
  std::string host_name_;  // host with its terminator, for the platform
  std::vector<naming::ip_address> known_at_once_;  // a name the hosts file answered
  std::vector<naming::ip_address> order_;  // the addresses known so far, in the order tried
  std::int32_t port_;
  std::chrono::nanoseconds attempt_delay_;
  clock::time_point deadline_;
  const connect_observer* observer_;
  std::vector<family_lookup> lookups_;  // AAAA, then A; none for an address text
  bool started_ = false;  // connecting has started (section 3's moment has come)
  clock::time_point resolution_end_ = clock::time_point::max();
  std::size_t next_ = 0;  // the next address to try
  clock::time_point next_start_{};
  clock::time_point share_end_ = clock::time_point::max();  // of the attempt under way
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
  if (attempt_delay > std::chrono::nanoseconds::zero() && attempt_delay < minimum_attempt_delay) {
    attempt_delay = minimum_attempt_delay;
  }
  // A deadline that has passed stops the call before the lookup.
  if (when != nullptr && port >= 1 && deadline_clock::now() >= *when) {
    throw timeout_error("Connect stopped at the deadline: " + std::string(host) + " port " +
                        std::to_string(port));
  }
  // No limit, or one too long for the clock, is no end; the earlier of it and the
  // deadline ends the lookups and the race.
  clock::time_point end = limit == std::chrono::nanoseconds::zero()
                              ? clock::time_point::max()
                              : platform::later<clock>(clock::now(), limit);
  const bool by_deadline = when != nullptr && *when < end;
  if (by_deadline) {
    end = *when;
  }
  if (port < 1) {
    throw constraint_error("port out of range 1..65535");
  }
  detail::trace(host);
  std::vector<naming::ip_address> known;
  if (auto text = detail::addresses_without_lookup(host)) {
    known = std::move(*text);
    detail::trace("2");
    if (port > 65535) {
      throw constraint_error("port out of range 1..65535");
    }
  }
  attempt_race race(host, std::move(known), port, attempt_delay, end, observer);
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
