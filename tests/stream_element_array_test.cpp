// The byte arrays with their own index ranges: ranges at the 32-bit extremes are either
// held exactly or refused, never wrapped round.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "sockets/sockets.h"

namespace {

using sockets::stream_element;
using sockets::stream_element_array;
using sockets::stream_element_offset;

// An empty array built from no bytes, or truncated to nothing, has its last index one below its
// first, so the cases below sit where that step, or the count of a range, leaves 32 bits.
constexpr stream_element_offset lowest = std::numeric_limits<stream_element_offset>::min();
constexpr stream_element_offset highest = std::numeric_limits<stream_element_offset>::max();

TEST(stream_element_array, ranges_at_the_32_bit_extremes_are_held_exactly_or_refused) {
  const stream_element byte[2] = {7, 8};
  const std::span<const stream_element> none;
  const std::span<const stream_element> one(byte, 1);
  const std::span<const stream_element> two(byte, 2);
  struct range {
    // Held as a function so that a refusing constructor throws inside the check of its own row,
    // not while the table is being built.
    const char* name;
    std::function<stream_element_array()> make;
    bool refused;
    // Left at zero in refused rows, which never reach the comparisons.
    stream_element_offset first = 0;
    stream_element_offset last = 0;
    sockets::stream_element_count length = 0;
  };
  // Refused rows need a value that does not fit: last would be lowest - 1 or highest + 1, or the
  // count would be 2^32 (lowest..highest) or 2^31 (0..highest), one more than highest. An explicit
  // highest..lowest is empty and keeps both bounds as given.
  const range ranges[] = {
      {"no bytes at the lowest index", [&] { return stream_element_array(lowest, none); }, true},
      {"no bytes after the lowest index",
       [&] { return stream_element_array(lowest + 1, none); }, false, lowest + 1, lowest, 0},
      {"one byte at the lowest index", [&] { return stream_element_array(lowest, one); },
       false, lowest, lowest, 1},
      {"one byte at the highest index", [&] { return stream_element_array(highest, one); },
       false, highest, highest, 1},
      {"two bytes from the highest index", [&] { return stream_element_array(highest, two); },
       true},
      {"lowest..lowest", [] { return stream_element_array(lowest, lowest); }, false, lowest,
       lowest, 1},
      {"highest..highest", [] { return stream_element_array(highest, highest); }, false,
       highest, highest, 1},
      {"highest..lowest", [] { return stream_element_array(highest, lowest); }, false, highest,
       lowest, 0},
      {"lowest..highest", [] { return stream_element_array(lowest, highest); }, true},
      {"0..highest", [] { return stream_element_array(0, highest); }, true},
  };
  for (const range& r : ranges) {
    SCOPED_TRACE(r.name);
    if (r.refused) {
      EXPECT_THROW((void)r.make(), sockets::constraint_error);
      continue;
    }
    const stream_element_array a = r.make();
    EXPECT_EQ(a.first(), r.first);
    EXPECT_EQ(a.last(), r.last);
    EXPECT_EQ(a.length(), r.length);
    EXPECT_EQ(a.empty(), r.length == 0);
    // Steps past last unless that would overflow: for highest..highest it takes highest - 1. In an
    // empty range even first is outside, as with lowest + 1..lowest.
    const stream_element_offset outside = r.last < highest ? r.last + 1 : r.first - 1;
    EXPECT_THROW((void)a[outside], sockets::constraint_error) << "an index outside the range";
  }
}

TEST(stream_element_array, truncating_to_nothing_at_the_lowest_index_is_refused) {
  const stream_element byte[1] = {7};
  stream_element_array at_lowest(lowest, std::span<const stream_element>(byte, 1));
  // Keeping first at lowest with no elements would need last to be lowest - 1.
  EXPECT_THROW(at_lowest.truncate(0), sockets::constraint_error);
  EXPECT_EQ(at_lowest.length(), 1);  // unchanged
  // One index higher there is room: last becomes lowest.
  stream_element_array after_lowest(lowest + 1, std::span<const stream_element>(byte, 1));
  after_lowest.truncate(0);
  EXPECT_TRUE(after_lowest.empty());
  EXPECT_EQ(after_lowest.last(), lowest);
}

}  // namespace
