// The walkers over null-terminated pointer arrays of the platform layer, on arrays built
// by hand as the resolver meets them in a host record; and connects under way, over
// loopback.
#include "sockets/thin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sockets/constants.h"
#include "sockets/naming.h"
#include "sockets/utils.h"
#include "support/support.h"

namespace {

using sockets::thin::chars_ptr_pointers;
using sockets::thin::in_addr;
using sockets::thin::in_addr_access;
using sockets::thin::in_addr_access_pointers;

// Three names, the terminator, and one more element that no walk may reach.
class alias_list : public ::testing::Test {
protected:
  // The names are writable arrays inside the fixture because the list holds char*, which a string
  // literal cannot initialise. Each size leaves one place for the closing zero, so "alpha" takes
  // 6.
  char first_[6] = "alpha";
  char second_[5] = "beta";
  char third_[6] = "gamma";
  char beyond_[7] = "beyond";
  // The terminator sits at index 3. The tests therefore use list_ + 3 for a walk that begins on
  // it, and beyond_ at index 4 shows whether a walk went too far.
  char* list_[5] = {first_, second_, third_, nullptr, beyond_};
};

}  // namespace

TEST_F(alias_list, value_up_to_the_terminator_includes_it_and_counts_from_0) {
  const auto names = chars_ptr_pointers::value(list_, nullptr);
  EXPECT_EQ(names.first(), 0);
  // Three names and the terminator take the indexes 0 to 3, so the length is 4, one more than
  // virtual_length gives for the same list.
  EXPECT_EQ(names.last(), 3);
  EXPECT_EQ(names.length(), 4U);
  EXPECT_EQ(std::string(names[0]), "alpha");
  EXPECT_EQ(std::string(names[2]), "gamma");
  EXPECT_EQ(names[3], nullptr);
  // Index 4 does exist in list_, as beyond_. The throw shows that the index is checked against the
  // bounds of the result and not against the memory it was taken from.
  EXPECT_THROW((void)names[4], sockets::constraint_error);
  EXPECT_THROW((void)names[-1], sockets::constraint_error);
}

TEST_F(alias_list, an_array_that_starts_with_the_terminator_holds_only_the_terminator) {
  const auto names = chars_ptr_pointers::value(list_ + 3, nullptr);
  EXPECT_EQ(names.length(), 1U);
  EXPECT_EQ(names[0], nullptr);
  EXPECT_EQ(chars_ptr_pointers::virtual_length(list_ + 3, nullptr), 0);
}

TEST_F(alias_list, value_of_a_length_takes_that_many_elements) {
  // The explicit type chooses the form that takes a length. A bare 0, as in the empty case further
  // down, could just as well convert to a null terminator.
  const auto two = chars_ptr_pointers::value(list_, std::ptrdiff_t{2});
  EXPECT_EQ(two.first(), 0);
  EXPECT_EQ(two.last(), 1);
  // Comparing char* compares addresses, so this shows that the result holds the same pointer as
  // the list and not a copy of the text.
  EXPECT_EQ(two[1], second_);
  // A length may run past the terminator: it is not looked for.
  EXPECT_EQ(chars_ptr_pointers::value(list_, std::ptrdiff_t{5})[4], beyond_);
  const auto none = chars_ptr_pointers::value(list_, std::ptrdiff_t{0});
  EXPECT_EQ(none.length(), 0U);
  // An empty result keeps its lower bound of 0 and has its last index one below it, so a loop from
  // first to last runs zero times.
  EXPECT_EQ(none.last(), -1);
}

TEST_F(alias_list, virtual_length_counts_the_elements_before_the_terminator) {
  EXPECT_EQ(chars_ptr_pointers::virtual_length(list_, nullptr), 3);
  EXPECT_EQ(chars_ptr_pointers::virtual_length(list_ + 1, nullptr), 2);
  // Another terminator value ends the walk where it first appears.
  EXPECT_EQ(chars_ptr_pointers::virtual_length(list_, third_), 2);
}

TEST_F(alias_list, copy_array_copies_exactly_the_length) {
  char marker[2] = "m";
  char* target[5] = {marker, marker, marker, marker, marker};
  // Four elements are the indexes 0 to 3, with the null pointer copied like any other element. The
  // marker left at index 4 proves that nothing was written past the length.
  chars_ptr_pointers::copy_array(list_, target, 4);
  EXPECT_EQ(target[0], first_);
  EXPECT_EQ(target[3], nullptr);
  EXPECT_EQ(target[4], marker);
}

TEST_F(alias_list, copy_terminated_array_stops_after_the_terminator_or_at_the_limit) {
  char marker[2] = "m";
  {
    SCOPED_TRACE("limit beyond the terminator");
    char* target[5] = {marker, marker, marker, marker, marker};
    // Three names and the terminator make four writes although the limit allows five, so the last
    // marker stays.
    chars_ptr_pointers::copy_terminated_array(list_, target, 5, nullptr);
    EXPECT_EQ(target[2], third_);
    EXPECT_EQ(target[3], nullptr);
    EXPECT_EQ(target[4], marker);
  }
  {
    SCOPED_TRACE("limit before the terminator");
    char* target[5] = {marker, marker, marker, marker, marker};
    // When the limit ends the copy, no terminator is added. The target then holds two names
    // followed by its old content, and a reader of it has to know the length.
    chars_ptr_pointers::copy_terminated_array(list_, target, 2, nullptr);
    EXPECT_EQ(target[0], first_);
    EXPECT_EQ(target[1], second_);
    EXPECT_EQ(target[2], marker);
  }
  {
    SCOPED_TRACE("limit 0");
    char* target[1] = {marker};
    chars_ptr_pointers::copy_terminated_array(list_, target, 0, nullptr);
    EXPECT_EQ(target[0], marker);
  }
}

TEST_F(alias_list, arithmetic_moves_by_whole_elements) {
  EXPECT_EQ(chars_ptr_pointers::add(list_, 2), list_ + 2);
  EXPECT_EQ(chars_ptr_pointers::add(list_ + 2, -2), list_);
  EXPECT_EQ(chars_ptr_pointers::subtract(list_ + 3, 1), list_ + 2);
  // The result is left minus right, counted in elements and not in bytes, and it is negative when
  // the left pointer comes first.
  EXPECT_EQ(chars_ptr_pointers::difference(list_ + 4, list_), 4);
  EXPECT_EQ(chars_ptr_pointers::difference(list_, list_ + 4), -4);
  // increment and decrement change the pointer they are given, and an array name cannot be
  // changed, so a separate variable does the walking.
  char** walker = list_;
  chars_ptr_pointers::increment(walker);
  chars_ptr_pointers::increment(walker);
  EXPECT_EQ(walker, list_ + 2);
  chars_ptr_pointers::decrement(walker);
  EXPECT_EQ(walker, list_ + 1);
}

TEST_F(alias_list, null_pointers_raise_pointer_error_in_arithmetic_and_dereference_error_in_reads) {
  char** null = nullptr;
  char* target[1] = {};
  // Each call is wrapped so that it runs only inside the EXPECT_THROW below. A row makes one
  // pointer null and keeps the others valid, so the error can only come from that one; the flag
  // says which of the two error types is due.
  const struct {
    const char* what;
    std::function<void()> call;
    bool arithmetic;
  } cases[] = {
      {"add", [&] { (void)chars_ptr_pointers::add(null, 1); }, true},
      {"subtract", [&] { (void)chars_ptr_pointers::subtract(null, 1); }, true},
      {"difference, left", [&] { (void)chars_ptr_pointers::difference(null, list_); }, true},
      {"difference, right", [&] { (void)chars_ptr_pointers::difference(list_, null); }, true},
      {"increment", [&] { chars_ptr_pointers::increment(null); }, true},
      {"decrement", [&] { chars_ptr_pointers::decrement(null); }, true},
      {"value to terminator", [&] { (void)chars_ptr_pointers::value(null, nullptr); }, false},
      {"value of length", [&] { (void)chars_ptr_pointers::value(null, std::ptrdiff_t{1}); }, false},
      {"virtual_length", [&] { (void)chars_ptr_pointers::virtual_length(null, nullptr); }, false},
      {"copy_array source", [&] { chars_ptr_pointers::copy_array(null, target, 1); }, false},
      {"copy_array target", [&] { chars_ptr_pointers::copy_array(list_, null, 1); }, false},
      {"copy_terminated_array source",
       [&] { chars_ptr_pointers::copy_terminated_array(null, target, 1, nullptr); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arithmetic) {
      EXPECT_THROW(c.call(), sockets::thin::pointer_error);
    } else {
      EXPECT_THROW(c.call(), sockets::thin::dereference_error);
    }
  }
  EXPECT_EQ(null, nullptr);  // a failed increment leaves the pointer as it was
}

TEST(in_addr_access_pointers, value_up_to_the_terminator_counts_from_1) {
  in_addr loopback{127, 0, 0, 1};
  in_addr other{10, 1, 2, 3};
  // The array holds pointers to the records, so a walk yields the addresses of loopback and other
  // themselves, and the third element is the terminator.
  in_addr_access list[] = {&loopback, &other, nullptr};
  const auto addresses = in_addr_access_pointers::value(list, nullptr);
  EXPECT_EQ(addresses.first(), 1);
  EXPECT_EQ(addresses.last(), 3);
  EXPECT_EQ(addresses[1], &loopback);
  EXPECT_EQ(addresses[2]->s_b1, 10);
  EXPECT_EQ(addresses[3], nullptr);
  // With a lower bound of 1, list[0] is found at index 1. Index 0, valid in the plain array, is
  // outside the result.
  EXPECT_THROW((void)addresses[0], sockets::constraint_error);
  EXPECT_EQ(in_addr_access_pointers::virtual_length(list, nullptr), 2);
  EXPECT_EQ(in_addr_access_pointers::value(list, std::ptrdiff_t{1}).last(), 1);
  EXPECT_EQ(in_addr_access_pointers::difference(list + 2, list), 2);
  in_addr_access* null = nullptr;
  EXPECT_THROW(in_addr_access_pointers::increment(null), sockets::thin::pointer_error);
  EXPECT_THROW((void)in_addr_access_pointers::value(null, nullptr), sockets::thin::dereference_error);
}

// Connects under way: one made, one refused, awaited together; a handle made blocking
// again.
TEST(connects_under_way, end_made_or_refused_and_the_handle_can_block_again) {
  namespace thin = sockets::thin;
  const support::raw_listener listening;
  const int ports[] = {listening.port, support::refused_port()};
  thin::pollfd entries[2];
  for (int i = 0; i < 2; ++i) {
    // The handle is opened non-blocking so that starting the first connect does not hold up the
    // second.
    const int fd = thin::socket(sockets::constants::af_inet,
                                sockets::constants::sock_stream | sockets::constants::sock_nonblock, 0);
    ASSERT_GE(fd, 0);
    thin::sockaddr_in record{};
    record.sin_family = static_cast<std::uint16_t>(sockets::constants::af_inet);
    record.sin_port = sockets::utils::port_to_network(ports[i]);
    record.sin_addr = sockets::naming::to_in_addr(sockets::naming::address{127, 0, 0, 1});
    const int started =
        thin::connect_start(fd, reinterpret_cast<const thin::sockaddr*>(&record), sizeof record);
    // Over loopback a non-blocking connect may be complete at once or still be under way, so both
    // outcomes are accepted here. The refusal is looked for only after the wait.
    EXPECT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
    entries[i] = thin::pollfd{fd, 0, 0};
  }
  int ended = 0;
  // One wait may return when only one of the two connects has ended, so it is repeated, at most
  // ten times. The count is made afresh from both entries each turn, so an entry reported twice
  // still counts once.
  for (int turn = 0; turn < 10 && ended < 2; ++turn) {
    ASSERT_GE(thin::await_connects(entries, 2, 10000), 1);
    ended = (entries[0].revents != 0 ? 1 : 0) + (entries[1].revents != 0 ? 1 : 0);
  }
  ASSERT_EQ(ended, 2);
  EXPECT_EQ(thin::connect_finish(entries[0].fd, entries[0].revents), 0);
  EXPECT_EQ(thin::connect_finish(entries[1].fd, entries[1].revents), -1);
  // errno belongs to the call just before it, so it is read before anything else is asked of the
  // platform.
  EXPECT_EQ(errno, ECONNREFUSED);
  for (const thin::pollfd& entry : entries) {
    // Finishing a connect leaves the handle non-blocking; only the set_nonblocking call that
    // follows changes that. connect_within, tested below, restores the mode by itself.
    EXPECT_NE(::fcntl(entry.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(thin::set_nonblocking(entry.fd, false), 0);
    EXPECT_EQ(::fcntl(entry.fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again";
    ::close(entry.fd);
  }
  // The connection that was made still waits in the listener's queue; it is taken out and closed
  // here.
  support::close_fd(listening.accept());
  // Nothing under way: the wait is the timeout's.
  EXPECT_EQ(thin::await_connects(nullptr, 0, 0), 0);
}

// A connect within a limit, made or refused, leaves the handle blocking; a connect's
// outcome on a closed handle is refused before any call, whatever its entry says.
TEST(connect_within, is_made_or_refused_with_its_number_and_the_handle_blocks_again) {
  namespace thin = sockets::thin;
  const support::raw_listener listening;
  const struct {
    const char* name;
    int port;
    int result;
    int number;
  } cases[] = {{"a listener", listening.port, 0, 0},
               {"a refused port", support::refused_port(), -1, ECONNREFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = thin::socket(sockets::constants::af_inet, sockets::constants::sock_stream, 0);
    ASSERT_GE(fd, 0);
    thin::sockaddr_in record{};
    record.sin_family = static_cast<std::uint16_t>(sockets::constants::af_inet);
    record.sin_port = sockets::utils::port_to_network(c.port);
    record.sin_addr = sockets::naming::to_in_addr(sockets::naming::address{127, 0, 0, 1});
    // Cleared so that a number left by an earlier call cannot pass for the one expected. After a
    // success errno means nothing, which is why it is compared only for the refused port.
    errno = 0;
    EXPECT_EQ(thin::connect_within(fd, &record, sizeof record, thin::timeval{10, 0}), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.number) << std::strerror(errno);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again";
    ::close(fd);
  }
  support::close_fd(listening.accept());
  // Nothing, pollout alone (made, without a question), pollout with POLLERR beside it.
  const std::int16_t entries[] = {0, sockets::constants::pollout,
                                  static_cast<std::int16_t>(sockets::constants::pollout | POLLERR)};
  for (const std::int16_t revents : entries) {
    SCOPED_TRACE(revents);
    // Without this reset, the EBADF of the first turn would satisfy the check in the later ones.
    errno = 0;
    EXPECT_EQ(thin::connect_finish(-1, revents), -1);
    EXPECT_EQ(errno, EBADF);
  }
}
