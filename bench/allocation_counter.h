// Counts the calling thread's heap allocations: the benchmark binary replaces the global
// operator new with one that counts, so a figure can show which calls allocate.
#pragma once

#include <cstdint>

namespace bench {

// Allocations made by the calling thread through operator new since it started.
[[nodiscard]] std::uint64_t allocations() noexcept;

}  // namespace bench
