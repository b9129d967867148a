// The search for a line's end in the input buffer, each implementation the processor can
// run (AVX2 where it has it, and always SSE2, which the library falls back to elsewhere)
// against a plain loop: every start alignment, every length up to several loads, a CR or
// an LF at every place or none, and runs that touch either end of the readable area,
// where a load must not reach past it.
#include "io/line_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using sockets::detail::text_area;

using search = const char* (*)(const char*, std::size_t, const text_area&);

const char* plain_search(const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') {
      return bytes + i;
    }
  }
  return nullptr;
}

struct implementation {
  const char* name;
  search find;
  bool available;
};

std::vector<implementation> implementations() {
  std::vector<implementation> all{{"dispatching", &sockets::detail::find_cr_or_lf, true}};
#if defined(SOCKETS_SCAN_X86)
  all.push_back({"sse2", &sockets::detail::find_cr_or_lf_sse2, true});
  all.push_back({"avx2", &sockets::detail::find_cr_or_lf_avx2, sockets::detail::has_avx2});
#endif
  return all;
}

TEST(line_search, finds_the_first_cr_or_lf_as_a_plain_loop_does_at_every_alignment_and_length) {
  // The area is the whole allocation, with no room around it, so that a load outside it
  // shows under AddressSanitizer; the search starts at every offset near its start and
  // runs up to its end.
  constexpr std::size_t area_size = 300;
  for (const implementation& impl : implementations()) {
    if (!impl.available) {
      continue;
    }
    SCOPED_TRACE(impl.name);
    std::vector<char> storage(area_size, 'x');
    const text_area where{storage.data(), storage.data() + storage.size()};
    for (std::size_t start = 0; start < 70; ++start) {
      for (std::size_t size = 0; start + size <= area_size; size += size < 140 ? 1 : 37) {
        // No hit; then a hit at each place (every place for short runs, a sample beyond),
        // alternately CR and LF, with a later hit that must not be the one found.
        for (std::size_t hit = 0; hit <= size; hit += hit < 70 ? 1 : 13) {
          char* const bytes = storage.data() + start;
          if (hit < size) {
            bytes[hit] = hit % 2 == 0 ? '\n' : '\r';
            if (hit + 1 < size) {
              bytes[size - 1] = '\n';
            }
          }
          const char* const expected = plain_search(bytes, size);
          const char* const found = impl.find(bytes, size, where);
          if (found != expected) {
            ADD_FAILURE() << "start " << start << ", size " << size << ", hit " << hit
                          << ": found " << (found ? found - bytes : -1) << ", expected "
                          << (expected ? expected - bytes : -1);
            return;
          }
          std::fill(storage.begin(), storage.end(), 'x');
        }
      }
    }
  }
}

TEST(line_search, a_hit_just_outside_the_run_is_not_found) {
  // Loads that reach before or after the run (inside the area) see these; they are not
  // part of the run.
  for (const implementation& impl : implementations()) {
    if (!impl.available) {
      continue;
    }
    SCOPED_TRACE(impl.name);
    for (std::size_t size = 1; size < 100; ++size) {
      std::string area(size + 128, '\n');
      const std::size_t start = 64;
      std::fill_n(area.begin() + static_cast<std::ptrdiff_t>(start), size, 'x');
      const text_area where{area.data(), area.data() + area.size()};
      EXPECT_EQ(impl.find(area.data() + start, size, where), nullptr) << "size " << size;
    }
  }
}

}  // namespace
