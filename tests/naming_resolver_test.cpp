// The resolver: naming error texts, host entries as values, the conversion of platform
// host records, lookups answered by /etc/hosts, the FIFO lock around every lookup, and
// (in a private mount namespace with its own hosts file) aliases, several addresses and
// failing lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <unistd.h>

#include "sockets/naming.h"
#include "sockets/sockets.h"
#include "sockets/thin.h"
#include "naming/naming_lock_state.h"  // the library's private header: the lock's queue
#include "support/private_hosts.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using sockets::naming::address;
using sockets::naming::host_entry;
using sockets::naming::naming_error;
using sockets::naming::naming_lock;
using support::message_of;

// How many callers are queued behind the holder of naming_lock.
std::uint64_t waiting() {
  // Tests read this count to know that another thread has really reached the lock, which a fixed
  // sleep could only make likely.
  return sockets::detail::naming_lock_access::waiting(naming_lock);
}

constexpr address loopback{127, 0, 0, 1};

// ---- error texts ---------------------------------------------------------------------

TEST(naming_resolver, error_message_gives_the_text_of_each_condition) {
  struct text_case {
    int code;
    const char* text;
  };
  // The number carries a leading blank unless it is negative, so 0 gives "Unknown error 0" and -1
  // gives "Unknown error-1". 11000 and 11005 sit just outside the four known codes, and INT_MIN is
  // the value whose negation does not fit an int.
  constexpr text_case cases[] = {
      {11001, "Host not found"},      {11002, "Try again"},
      {11003, "No recovery"},         {11004, "No address"},
      {10093, "Unknown error 10093"}, {0, "Unknown error 0"},
      {-1, "Unknown error-1"},        {1, "Unknown error 1"},  // Linux's own codes are not texts
      {11000, "Unknown error 11000"}, {11005, "Unknown error 11005"},
      {INT_MIN, "Unknown error-2147483648"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sockets::naming::error_message(c.code), c.text);
  }
}

TEST(naming_resolver, raise_naming_error_joins_the_text_and_the_subject) {
  struct raise_case {
    int code;
    const char* subject;
    const char* message;
  };
  // The text and the subject are joined by a colon and a blank, which stay in place even when the
  // subject is empty.
  constexpr raise_case cases[] = {
      {11001, "nosuchhost", "Host not found: nosuchhost"},
      {11002, "example.test", "Try again: example.test"},
      {11003, "example.test", "No recovery: example.test"},
      {11004, "10.1.2.3", "No address: 10.1.2.3"},
      {10093, "", "Unknown error 10093: "},
      {-1, "", "Unknown error-1: "},
      {0, "", "Unknown error 0: "},
  };
  for (const raise_case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      sockets::naming::raise_naming_error(c.code, c.subject);
    } catch (const naming_error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.image(), "SOCKETS.NAMING.NAMING_ERROR");
    }
  }
  // Like every message, cut to 200 characters.
  const auto long_subject = [] {
    // "Host not found: " is 16 characters, so with 300 more the full message would be 316, well
    // past the cut.
    sockets::naming::raise_naming_error(11001, std::string(300, 'x'));
  };
  EXPECT_EQ(message_of<naming_error>(long_subject).size(), 200U);
}

// ---- host entries --------------------------------------------------------------------

host_entry sample_entry() {
  // The two lists have different lengths on purpose: position 3 is valid for addresses and refused
  // for aliases, so a range check against the wrong list shows up.
  return host_entry(std::string("example.test"), {"alias-one", "alias-two"},
                    {address{10, 0, 0, 1}, address{10, 0, 0, 2}, address{10, 0, 0, 3}});
}

TEST(naming_resolver, host_entry_reaches_aliases_and_addresses_by_positions_1_to_n) {
  const host_entry entry = sample_entry();
  EXPECT_EQ(entry.n_aliases(), 2);
  EXPECT_EQ(entry.n_addresses(), 3);
  EXPECT_EQ(entry.aliases(1), "alias-one");
  EXPECT_EQ(entry.aliases(2), "alias-two");
  EXPECT_EQ(entry.addresses(1), (address{10, 0, 0, 1}));
  EXPECT_EQ(entry.addresses(3), (address{10, 0, 0, 3}));
  // 0 and 3 are the positions just outside 1 to 2. INT_MIN is there because working out position -
  // 1 before the range check would overflow.
  for (const int position : {0, -1, 3, INT_MIN, INT_MAX}) {
    SCOPED_TRACE("alias position " + std::to_string(position));
    EXPECT_THROW((void)entry.aliases(position), sockets::constraint_error);
  }
  for (const int position : {0, -1, 4, INT_MIN, INT_MAX}) {
    SCOPED_TRACE("address position " + std::to_string(position));
    EXPECT_THROW((void)entry.addresses(position), sockets::constraint_error);
  }
  // A default entry has no name and empty lists, so even position 1 is out of range.
  const host_entry empty;
  EXPECT_EQ(empty.n_aliases(), 0);
  EXPECT_EQ(empty.n_addresses(), 0);
  EXPECT_FALSE(empty.name().has_value());
  EXPECT_THROW((void)empty.aliases(1), sockets::constraint_error);
  EXPECT_THROW((void)empty.addresses(1), sockets::constraint_error);
}

TEST(naming_resolver, a_copy_outlives_its_original) {
  // Held by pointer so that the original can be destroyed while its copies are still in use.
  auto original = std::make_unique<host_entry>(sample_entry());
  const host_entry copied(*original);
  // Built empty first, so that the next line runs the copy assignment and not the copy
  // constructor.
  host_entry assigned;
  assigned = *original;
  original.reset();  // the copies own their texts
  // The cast gives both pointers the same type, without which the element type of the braced list
  // could not be deduced.
  for (const host_entry* entry : {&copied, static_cast<const host_entry*>(&assigned)}) {
    // A fatal check, because the next line dereferences the optional and that is undefined when it
    // is empty.
    ASSERT_TRUE(entry->name().has_value());
    EXPECT_EQ(*entry->name(), "example.test");
    ASSERT_EQ(entry->n_aliases(), 2);
    EXPECT_EQ(entry->aliases(1), "alias-one");
    EXPECT_EQ(entry->aliases(2), "alias-two");
    ASSERT_EQ(entry->n_addresses(), 3);
    EXPECT_EQ(entry->addresses(2), (address{10, 0, 0, 2}));
  }
}

TEST(naming_resolver, an_entry_may_be_assigned_one_with_other_counts) {
  host_entry entry = sample_entry();
  const host_entry smaller(std::string("small.test"), {}, {address{192, 0, 2, 7}});
  // No aliases and one address: assignment must drop what the target held, so that alias 1, valid
  // before, is refused afterwards.
  entry = smaller;
  EXPECT_EQ(entry, smaller);
  EXPECT_EQ(*entry.name(), "small.test");
  EXPECT_EQ(entry.n_aliases(), 0);
  EXPECT_EQ(entry.n_addresses(), 1);
  EXPECT_THROW((void)entry.aliases(1), sockets::constraint_error);
  entry = sample_entry();  // and back to larger counts
  EXPECT_EQ(entry.n_aliases(), 2);
  EXPECT_EQ(entry.n_addresses(), 3);
  EXPECT_EQ(entry.aliases(2), "alias-two");
  // Both sides of the next assignment are one object. An assignment that cleared its target before
  // reading the source would lose the texts here.
  const host_entry& same = entry;
  entry = same;
  EXPECT_EQ(entry, sample_entry());
}

// ---- parse_entry ---------------------------------------------------------------------

// A platform host record built by hand, with storage the test owns.
struct hand_built_record {
  char name[16] = "example.test";
  char alias_one[16] = "alias-one";
  char alias_two[16] = "alias-two";
  // The null pointer ends the list; nothing else in the record tells how many aliases there are.
  char* aliases[3] = {alias_one, alias_two, nullptr};
  sockets::thin::in_addr first{10, 0, 0, 1};
  sockets::thin::in_addr second{192, 168, 1, 2};
  sockets::thin::in_addr third{127, 0, 0, 1};
  // Pointers to the three members above, again ended by a null, in the order in which the entry
  // must number them from 1.
  sockets::thin::in_addr_access addresses[4] = {&first, &second, &third, nullptr};
  sockets::thin::hostent record;

  // Points the record at this object's own arrays, so the record is valid only as long as the
  // object lives. The default member initializers have already run at this point, so the arrays
  // are filled.
  hand_built_record() {
    record.h_name = name;
    record.h_aliases = aliases;
    record.h_addrtype = 12345;  // never looked at
    // Not the size of a four-byte address: a conversion that relied on this length would go wrong
    // visibly.
    record.h_length = 99;
    record.h_addr_list = addresses;
  }
  // A copy's pointers would still lead into the original's arrays, so copying is ruled out.
  hand_built_record(const hand_built_record&) = delete;
  hand_built_record& operator=(const hand_built_record&) = delete;
};

TEST(naming_resolver, parse_entry_copies_name_aliases_and_addresses_in_order) {
  hand_built_record platform;
  // The changes that follow hit the first character of two texts and the first byte of one
  // address, so an entry that kept pointers into the record would fail the comparisons below.
  const host_entry entry = sockets::naming::parse_entry(platform.record);
  // The entry holds copies: changing the platform's storage afterwards changes nothing.
  platform.name[0] = 'X';
  platform.alias_one[0] = 'X';
  platform.first.s_b1 = 99;
  ASSERT_TRUE(entry.name().has_value());
  EXPECT_EQ(*entry.name(), "example.test");
  ASSERT_EQ(entry.n_aliases(), 2);
  EXPECT_EQ(entry.aliases(1), "alias-one");
  EXPECT_EQ(entry.aliases(2), "alias-two");
  ASSERT_EQ(entry.n_addresses(), 3);
  EXPECT_EQ(entry.addresses(1), (address{10, 0, 0, 1}));
  EXPECT_EQ(entry.addresses(2), (address{192, 168, 1, 2}));
  EXPECT_EQ(entry.addresses(3), (address{127, 0, 0, 1}));
  // The platform record is only read.
  EXPECT_EQ(platform.record.h_aliases, platform.aliases);
  EXPECT_EQ(platform.aliases[2], nullptr);
  EXPECT_EQ(platform.record.h_addrtype, 12345);
}

TEST(naming_resolver, parse_entry_of_empty_lists_gives_zero_counts) {
  hand_built_record platform;
  // Only the first slot becomes null. The later slots still hold valid pointers, so a count of
  // zero also shows that the walk stops at the first null.
  platform.aliases[0] = nullptr;
  platform.addresses[0] = nullptr;
  const host_entry entry = sockets::naming::parse_entry(platform.record);
  EXPECT_EQ(*entry.name(), "example.test");
  EXPECT_EQ(entry.n_aliases(), 0);
  EXPECT_EQ(entry.n_addresses(), 0);
  // The std::string on the right makes this compare characters; two char pointers would be
  // compared as addresses.
  EXPECT_EQ(platform.name, std::string("example.test"));
}

TEST(naming_resolver, parse_entry_of_a_null_field_is_a_dereference_error) {
  const char* fields[] = {"h_name", "h_aliases", "h_addr_list"};
  // One field is null per round and the record is built afresh, so each of the three must be
  // detected while the other two are valid.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fields[i]);
    hand_built_record platform;
    if (i == 0) {
      platform.record.h_name = nullptr;
    } else if (i == 1) {
      platform.record.h_aliases = nullptr;
    } else {
      platform.record.h_addr_list = nullptr;
    }
    EXPECT_THROW((void)sockets::naming::parse_entry(platform.record),
                 sockets::thin::dereference_error);
  }
}

// ---- lookups answered by /etc/hosts --------------------------------------------------

TEST(naming_resolver, info_of_localhost_gives_its_name_and_address) {
  // Both functions must treat a text that is not dotted as a name, so their entries pass the same
  // checks. The test relies on the machine's hosts file giving localhost as the official name of
  // 127.0.0.1.
  for (const host_entry& entry :
       {sockets::naming::info_of("localhost"), sockets::naming::info_of_name_or_ip("localhost")}) {
    ASSERT_TRUE(entry.name().has_value());
    EXPECT_EQ(*entry.name(), "localhost");
    ASSERT_GE(entry.n_addresses(), 1);
    EXPECT_EQ(entry.addresses(1), loopback);
  }
  EXPECT_EQ(sockets::naming::address_of("localhost"), loopback);
  EXPECT_EQ(sockets::naming::name_of("localhost"), "localhost");
}

TEST(naming_resolver, a_reverse_lookup_of_127_0_0_1_gives_a_name) {
  const host_entry entry = sockets::naming::info_of(loopback);
  ASSERT_TRUE(entry.name().has_value());
  EXPECT_FALSE(entry.name()->empty());
  ASSERT_GE(entry.n_addresses(), 1);
  EXPECT_EQ(entry.addresses(1), loopback);
  // A dotted text is a reverse lookup, in both forms.
  EXPECT_EQ(sockets::naming::info_of_name_or_ip("127.0.0.1"), entry);
  EXPECT_EQ(sockets::naming::name_of("127.0.0.1"), *entry.name());
}

TEST(naming_resolver, host_name_is_what_the_platform_reports) {
  // One more than the longest host name, for the terminating null.
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
  EXPECT_EQ(sockets::naming::host_name(), expected);
}

// ---- naming_lock ---------------------------------------------------------------------

// Holds naming_lock from construction until release() or destruction.
class holding_naming_lock {
public:
  // Blocks until the lock is free, so once the object exists the calling thread is the holder.
  holding_naming_lock() { naming_lock.lock(); }
  ~holding_naming_lock() { release(); }
  holding_naming_lock(const holding_naming_lock&) = delete;
  holding_naming_lock& operator=(const holding_naming_lock&) = delete;
  // May be called more than once: the flag lets the first call unlock and turns later ones,
  // including the destructor's, into no-ops. The flag is a plain bool, so calls belong on the
  // thread that owns the object.
  void release() {
    if (held_) {
      held_ = false;
      naming_lock.unlock();
    }
  }

private:
  bool held_ = true;
};

// Waits (bounded) until count callers are queued behind the holder of naming_lock.
bool wait_until_queued(std::uint64_t count, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The queue is looked at before the clock, so a count already reached succeeds whatever the
  // timeout.
  while (waiting() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Runs call on a thread while this thread holds naming_lock; true when it returned
// without the lock. Either way the lock is released and the thread joined.
bool returns_while_the_lock_is_held(const std::function<void()>& call) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  // Taken before the thread starts, so the call cannot slip through while the lock is still free.
  holding_naming_lock held;
  std::jthread caller([&] {
    // An exception leaving a thread's function would end the whole process. Caught here it becomes
    // a test failure, and the promise is still fulfilled, so the wait below ends at once.
    try {
      call();
    } catch (...) {
      ADD_FAILURE() << "the call raised an error";
    }
    finished.set_value();
  });
  // Running into the 10 s limit is the sign that the call is stuck behind the lock.
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  // Locals are destroyed in reverse order, so the thread would be joined before held gives up the
  // lock, and a call waiting for that lock would never finish.
  held.release();  // before caller is joined
  return returned;
}

TEST(naming_resolver, a_dotted_text_is_never_looked_up_and_takes_no_lock) {
  struct dotted_case {
    const char* text;
    address expected;
  };
  // In "127.1" the last part fills the remaining three bytes, which gives 127.0.0.1.
  constexpr dotted_case cases[] = {
      {"10.0.0.1", {10, 0, 0, 1}},
      {"", {255, 255, 255, 255}},      // rejected text: inet_addr's INADDR_NONE
      {"1..2", {255, 255, 255, 255}},
      {"127.1", {127, 0, 0, 1}},
  };
  for (const dotted_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Written by the helper's thread and read here. The helper joins that thread before it
    // returns, so the write is complete and visible.
    address got{};
    EXPECT_TRUE(returns_while_the_lock_is_held([&] { got = sockets::naming::address_of(c.text); }));
    EXPECT_EQ(got, c.expected);
  }
  // Nor do bind with a dotted text and host_name.
  sockets::socket_fd sock;
  sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
  // Port 0 lets the platform choose a free port, so the test does not depend on which ports are in
  // use.
  EXPECT_TRUE(returns_while_the_lock_is_held([&] { sock.bind(0, "127.0.0.1"); }));
  sock.shutdown(sockets::shutdown_type::both);
  EXPECT_TRUE(returns_while_the_lock_is_held([] { (void)sockets::naming::host_name(); }));
}

TEST(naming_resolver, every_lookup_waits_for_the_lock) {
  struct lookup_case {
    const char* what;
    std::function<void()> call;
  };
  // The dotted text given to info_of_name_or_ip queues here, while address_of with a dotted text
  // takes no lock: the first needs a reverse lookup, the second just converts the text.
  const lookup_case cases[] = {
      {"info_of name", [] { (void)sockets::naming::info_of("localhost"); }},
      {"info_of address", [] { (void)sockets::naming::info_of(loopback); }},
      {"info_of_name_or_ip", [] { (void)sockets::naming::info_of_name_or_ip("127.0.0.1"); }},
      {"address_of name", [] { (void)sockets::naming::address_of("localhost"); }},
      {"name_of", [] { (void)sockets::naming::name_of("localhost"); }},
      {"bind by name",
       [] {
         sockets::socket_fd sock;
         sock.socket(sockets::socket_domain::af_inet, sockets::socket_type::sock_stream);
         sock.bind(0, "localhost");
         sock.shutdown(sockets::shutdown_type::both);
       }},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the thread that writes it, so it is still alive when that thread is joined,
    // even on an early exit.
    std::atomic<bool> done{false};
    holding_naming_lock held;
    std::jthread caller([&] {
      try {
        c.call();
      } catch (...) {
        ADD_FAILURE() << "the lookup raised an error";
      }
      done = true;
    });
    // A queued caller proves that the thread has started and is blocked on the lock. Without this,
    // done could be false merely because the thread had not run yet.
    EXPECT_TRUE(wait_until_queued(1));
    EXPECT_FALSE(done.load());
    // Must come before the join: the caller needs the lock to finish.
    held.release();
    caller.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(waiting(), 0U);
  }
}

TEST(naming_resolver, naming_lock_admits_waiting_callers_in_their_order_of_arrival) {
  constexpr int callers = 8;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> holders{0};
    std::atomic<int> most_holders{0};
    std::vector<std::jthread> threads;
    threads.reserve(callers);
    // When the fatal check in the loop below ends the test early, this order hands the lock to the
    // threads already started so that they can finish; joining them first would wait forever.
    holding_naming_lock held;  // destroyed before the threads are joined
    for (int i = 0; i < callers; ++i) {
      // The index is captured by value because the loop variable changes while the threads are
      // still running.
      threads.emplace_back([&, i] {
        naming_lock.lock();
        // The count includes this thread, so with a working lock it is 1 here; a 2 would mean that
        // two threads hold the lock together.
        const int now = ++holders;
        int most = most_holders.load();
        // Raises the recorded maximum without a lock. With now 2 and most 1 it tries to store 2; a
        // failed exchange reloads most, and the loop ends when the store succeeds or most is
        // already 2 or more.
        while (now > most && !most_holders.compare_exchange_weak(most, now)) {
        }
        {
          // The vector has a mutex of its own, so a naming_lock that let two threads in would show
          // as wrong results and not as a data race on the vector.
          const std::lock_guard<std::mutex> guard(order_mutex);
          order.push_back(i);
        }
        // Comes before the unlock, or the next holder could count itself while this one is still
        // counted and report a false overlap.
        --holders;
        naming_lock.unlock();
      });
      // The next caller starts only once this one holds its place in the queue.
      ASSERT_TRUE(wait_until_queued(static_cast<std::uint64_t>(i) + 1)) << "caller " << i;
    }
    held.release();
    for (std::jthread& t : threads) {
      t.join();
    }
    // The expected order is 0 to 7, since caller i was started only after callers 0 to i - 1 were
    // seen in the queue.
    std::vector<int> arrival(callers);
    for (int i = 0; i < callers; ++i) {
      arrival[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(order, arrival);
    EXPECT_EQ(most_holders.load(), 1);
  }
}

// Callers that have waited past their spin sleep; the hand-over wakes each in its turn, and
// the two after it ahead of theirs, still in the order of arrival. The holders here hold
// the lock for a while, so that every turn is a hand-over to a sleeping caller or to one
// woken ahead of its turn.
TEST(naming_resolver, sleeping_callers_are_admitted_in_their_order_of_arrival) {
  constexpr int callers = 6;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  std::vector<std::jthread> threads;
  threads.reserve(callers);
  holding_naming_lock held;  // destroyed before the threads are joined
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      naming_lock.lock();
      const int now = ++holders;
      int most = most_holders.load();
      while (now > most && !most_holders.compare_exchange_weak(most, now)) {
      }
      {
        const std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(i);
      }
      std::this_thread::sleep_for(5ms);  // past the spin of those behind
      --holders;
      naming_lock.unlock();
    });
    ASSERT_TRUE(wait_until_queued(static_cast<std::uint64_t>(i) + 1)) << "caller " << i;
  }
  std::this_thread::sleep_for(20ms);  // every caller asleep by now, most likely
  held.release();
  for (std::jthread& t : threads) {
    t.join();
  }
  std::vector<int> arrival(callers);
  for (int i = 0; i < callers; ++i) {
    arrival[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(order, arrival);
  EXPECT_EQ(most_holders.load(), 1);
  // The last holder has gone and nobody is left in the queue, so the next test starts with a free
  // lock.
  EXPECT_EQ(waiting(), 0U);
}

TEST(naming_resolver, concurrent_lookups_give_whole_answers_and_holders_never_overlap) {
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  std::atomic<int> wrong_answers{0};
  {
    // The vector lives in an inner block whose end joins the threads, so the counters below are
    // read after the last of them has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          try {
            // Adding t puts neighbouring threads out of step: at i = 0 threads 0 and 2 look up the
            // name while 1 and 3 look up the address, so both kinds of lookup compete.
            const host_entry entry = (i + t) % 2 == 0 ? sockets::naming::info_of("localhost")
                                                      : sockets::naming::info_of(loopback);
            // The count is tested before the address, because position 1 of an empty list would
            // raise an error instead of giving a value to compare.
            if (!entry.name() || entry.n_addresses() < 1 || entry.addresses(1) != loopback) {
              ++wrong_answers;
            }
          } catch (...) {
            ++wrong_answers;
          }
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      // These two threads take the lock directly and compete with the lookups for it. The holder
      // count covers just them, since the lookups take the lock inside the library.
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          naming_lock.lock();
          const int now = ++holders;
          int most = most_holders.load();
          while (now > most && !most_holders.compare_exchange_weak(most, now)) {
          }
          --holders;
          naming_lock.unlock();
        }
      });
    }
  }
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(most_holders.load(), 1);
  EXPECT_EQ(waiting(), 0U);
}

// ---- lookups in a private namespace --------------------------------------------------

// The whole name service of the child runs: this file and nothing else.
constexpr std::string_view test_hosts =
    "127.0.0.1 localhost\n"
    "10.9.8.1 multi.test\n"
    "10.9.8.2 multi.test\n"
    "10.9.8.3 multi.test\n"
    "10.9.7.1 canonical.test alias-one.test alias-two.test\n"
    "10.9.6.1 plain.test\n";

TEST(naming_private_hosts, a_name_with_three_addresses_gives_them_in_order) {
  // The first run finds no private hosts file, starts this test again where there is one, and
  // returns. The checks below belong to that second run.
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const host_entry entry = sockets::naming::info_of("multi.test");
  EXPECT_EQ(*entry.name(), "multi.test");
  ASSERT_EQ(entry.n_addresses(), 3);
  EXPECT_EQ(entry.addresses(1), (address{10, 9, 8, 1}));
  EXPECT_EQ(entry.addresses(2), (address{10, 9, 8, 2}));
  EXPECT_EQ(entry.addresses(3), (address{10, 9, 8, 3}));
  EXPECT_THROW((void)entry.addresses(4), sockets::constraint_error);
  // The short form gives the first of the three addresses.
  EXPECT_EQ(sockets::naming::address_of("multi.test"), (address{10, 9, 8, 1}));
}

TEST(naming_private_hosts, a_name_with_aliases_gives_them_in_order) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const host_entry by_name = sockets::naming::info_of("canonical.test");
  const host_entry by_alias = sockets::naming::info_of("alias-two.test");
  const host_entry by_address = sockets::naming::info_of(address{10, 9, 7, 1});
  // The answer must not depend on the way in: the official name, an alias and the address all lead
  // to one hosts line, with the same name and the same order of aliases.
  for (const host_entry* entry : {&by_name, &by_alias, &by_address}) {
    ASSERT_TRUE(entry->name().has_value());
    EXPECT_EQ(*entry->name(), "canonical.test");
    ASSERT_EQ(entry->n_aliases(), 2);
    EXPECT_EQ(entry->aliases(1), "alias-one.test");
    EXPECT_EQ(entry->aliases(2), "alias-two.test");
    EXPECT_THROW((void)entry->aliases(3), sockets::constraint_error);
    ASSERT_EQ(entry->n_addresses(), 1);
    EXPECT_EQ(entry->addresses(1), (address{10, 9, 7, 1}));
  }
  // The official name, from an alias and from the dotted text.
  EXPECT_EQ(sockets::naming::name_of("alias-one.test"), "canonical.test");
  EXPECT_EQ(sockets::naming::name_of("10.9.7.1"), "canonical.test");
  EXPECT_EQ(sockets::naming::info_of_name_or_ip("10.9.7.1"), by_address);
}

TEST(naming_private_hosts, a_host_without_aliases_has_none) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  const host_entry entry = sockets::naming::info_of("plain.test");
  EXPECT_EQ(*entry.name(), "plain.test");
  EXPECT_EQ(entry.n_aliases(), 0);
  EXPECT_THROW((void)entry.aliases(1), sockets::constraint_error);
  ASSERT_EQ(entry.n_addresses(), 1);
  EXPECT_EQ(entry.addresses(1), (address{10, 9, 6, 1}));
}

// A hosts line whose entry needs more room than a lookup's first area of 8 KiB: 400
// aliases of 31 characters.
std::string hosts_with_a_long_line() {
  std::string text = "127.0.0.1 localhost\n10.9.5.1 long.test";
  for (int i = 0; i < 400; ++i) {
    // Counting from 1000 keeps the suffix at four digits, so each alias has 6 + 20 + 1 + 4 = 31
    // characters. With the blank before it that is 32, and 400 of them make 12800 bytes, more than
    // 8192.
    text += " alias-" + std::string(20, 'a') + "-" + std::to_string(1000 + i);
  }
  text += "\n10.9.6.1 plain.test\n";
  return text;
}

TEST(naming_private_hosts, an_entry_larger_than_the_first_area_is_read_whole_again_and_again) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(hosts_with_a_long_line());
  }
  // Twice on each thread, a small entry between: the area a thread keeps has grown for the
  // long entry and still serves the short one.
  const auto look_up_both = [] {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const host_entry entry = sockets::naming::info_of("long.test");
      // Fatal, since position 400 is read next. Inside a lambda it ends just the lambda, not the
      // test.
      ASSERT_EQ(entry.n_aliases(), 400);
      // Alias 400 comes from i = 399, hence the suffix 1399. Reading the last one shows that the
      // list was not cut short.
      EXPECT_EQ(entry.aliases(400), "alias-" + std::string(20, 'a') + "-1399");
      EXPECT_EQ(entry.addresses(1), (address{10, 9, 5, 1}));
      EXPECT_EQ(sockets::naming::address_of("plain.test"), (address{10, 9, 6, 1}));
    }
  };
  // Runs first on the test's own thread, then on a new one that starts with no area grown by
  // earlier lookups. That thread is joined when the test ends.
  look_up_both();
  std::jthread other(look_up_both);
}

TEST(naming_private_hosts, failed_lookups_name_what_was_asked_for) {
  if (!support::in_private_hosts()) {
    return support::rerun_in_private_hosts(test_hosts);
  }
  namespace naming = sockets::naming;
  struct failure_case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // Lookups by name report the text as it was passed, and lookups by address report the dotted
  // form of the address that was looked up.
  const failure_case cases[] = {
      {"info_of name", [] { (void)naming::info_of("nosuchhost"); }, "Host not found: nosuchhost"},
      {"the name exactly as passed", [] { (void)naming::info_of("No-Such-Host.Test"); },
       "Host not found: No-Such-Host.Test"},
      {"address_of", [] { (void)naming::address_of("nosuchhost"); }, "Host not found: nosuchhost"},
      {"name_of name", [] { (void)naming::name_of("nosuchhost"); }, "Host not found: nosuchhost"},
      {"info_of_name_or_ip name", [] { (void)naming::info_of_name_or_ip("nosuchhost"); },
       "Host not found: nosuchhost"},
      // A rejected dotted text is 255.255.255.255, looked up by address.
      {"info_of_name_or_ip 1..2", [] { (void)naming::info_of_name_or_ip("1..2"); },
       "Host not found: 255.255.255.255"},
      {"name_of 1..2", [] { (void)naming::name_of("1..2"); }, "Host not found: 255.255.255.255"},
      {"info_of address", [] { (void)naming::info_of(address{10, 1, 2, 3}); },
       "Host not found: 10.1.2.3"},
      {"name_of address", [] { (void)naming::name_of("10.9.9.9"); }, "Host not found: 10.9.9.9"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of<naming_error>(c.call), c.message);
    // A failing lookup must leave the queue empty, or the cases after it would wait behind it.
    EXPECT_EQ(waiting(), 0U);
  }
  // Nothing was left locked: a lookup goes through.
  EXPECT_EQ(naming::address_of("plain.test"), (address{10, 9, 6, 1}));
}

}  // namespace
