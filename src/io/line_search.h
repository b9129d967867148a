// The search for the end of a line in the input buffer, shared by get_line's forms and
// reached by its own tests (each implementation against a plain loop).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sockets::detail {

// The search for the end of a buffered run of text: the first CR or LF of the size bytes at
// bytes, or null. The bytes lie inside the readable area [area, area_end) (the buffer), so
// a vector load may start before them or end after them as long as it stays inside it:
// then a short run costs one load and no loop over its characters. Both characters are
// looked for in the same loads, so that each byte of a line is looked at once (not once
// for its LF and again for CRs).
struct text_area {
  const char* area;
  const char* area_end;
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SOCKETS_SCAN_X86 1

// The bytes of the 16 (SSE2, part of every x86-64) or 32 (AVX2) at `at` that are a CR or
// an LF, as all-ones bytes; as a mask (bit i for byte i); and whether four loads from `at`
// hold one (one test for four loads).
inline __m128i cr_lf_16(const char* at) noexcept {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')),
                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')));
}

inline unsigned cr_lf_mask_16(const char* at) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(cr_lf_16(at)));
}

inline bool cr_lf_in_64(const char* at) noexcept {
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(cr_lf_16(at), cr_lf_16(at + 16)),
                                        _mm_or_si128(cr_lf_16(at + 32), cr_lf_16(at + 48)))) != 0;
}

[[gnu::target("avx2")]] inline __m256i cr_lf_32(const char* at) noexcept {
  // One shuffle and one compare for both characters: a byte is CR or LF exactly when it
  // equals the entry of this table that its low four bits pick (the shuffle gives 0 for a
  // byte whose top bit is set, and every other entry is one no byte it picks can equal).
  const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i table = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1,
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, chunk), chunk);
}

[[gnu::target("avx2")]] inline unsigned cr_lf_mask_32(const char* at) noexcept {
  return static_cast<unsigned>(_mm256_movemask_epi8(cr_lf_32(at)));
}

[[gnu::target("avx2")]] inline bool cr_lf_in_128(const char* at) noexcept {
  return _mm256_movemask_epi8(
             _mm256_or_si256(_mm256_or_si256(cr_lf_32(at), cr_lf_32(at + 32)),
                             _mm256_or_si256(cr_lf_32(at + 64), cr_lf_32(at + 96)))) != 0;
}

// The search with vector loads of width bytes (mask: the CR and LF bits of the load at an
// address). A search of at least width bytes looks at the first load alone (most lines
// are short); then, from the next aligned address (loads that do not straddle cache
// lines), at three more one by one (lines of a few loads), passes over four loads at a
// time that hold no hit, finds the hit one load at a time, and ends with the load that
// ends where the bytes end (it overlaps bytes already looked at, which held neither
// character). A shorter search makes one load that covers the bytes inside the area, or
// looks at the bytes one by one where the area is smaller than a load. A macro, not a
// template: each expansion is compiled for its own instruction set (target attribute).
#define SOCKETS_FIND_CR_OR_LF(width, mask, any_of_4)                                       \
  if (size >= (width)) {                                                                   \
    if (const unsigned first_hits = mask(bytes); first_hits != 0) {                        \
      return bytes + std::countr_zero(first_hits);                                         \
    }                                                                                      \
    std::size_t i = (width) - (reinterpret_cast<std::uintptr_t>(bytes) & ((width)-1));     \
    for (std::size_t single = 0; single < 3 && i + (width) <= size; ++single, i += (width)) { \
      if (const unsigned hits = mask(bytes + i); hits != 0) {                              \
        return bytes + i + std::countr_zero(hits);                                         \
      }                                                                                    \
    }                                                                                      \
    while (i + 4 * (width) <= size && !any_of_4(bytes + i)) {                              \
      i += 4 * (width);                                                                    \
    }                                                                                      \
    for (; i + (width) <= size; i += (width)) {                                            \
      if (const unsigned hits = mask(bytes + i); hits != 0) {                              \
        return bytes + i + std::countr_zero(hits);                                         \
      }                                                                                    \
    }                                                                                      \
    if (i == size) {                                                                       \
      return nullptr;                                                                      \
    }                                                                                      \
    const unsigned last_hits = mask(bytes + size - (width));                               \
    return last_hits != 0 ? bytes + size - (width) + std::countr_zero(last_hits) : nullptr; \
  }                                                                                        \
  if (size == 0) {                                                                         \
    return nullptr;                                                                        \
  }                                                                                        \
  if (static_cast<std::size_t>(where.area_end - bytes) >= (width)) {                       \
    const unsigned hits = mask(bytes) & ((1U << size) - 1);                                \
    return hits != 0 ? bytes + std::countr_zero(hits) : nullptr;                           \
  }                                                                                        \
  if (static_cast<std::size_t>(bytes - where.area) + size >= (width)) {                    \
    const unsigned hits = mask(bytes + size - (width)) >> ((width)-size);                  \
    return hits != 0 ? bytes + std::countr_zero(hits) : nullptr;                           \
  }                                                                                        \
  for (std::size_t i = 0; i < size; ++i) {                                                 \
    if (bytes[i] == '\n' || bytes[i] == '\r') {                                            \
      return bytes + i;                                                                    \
    }                                                                                      \
  }                                                                                        \
  return nullptr

[[gnu::target("avx2")]] inline const char* find_cr_or_lf_avx2(const char* bytes,
                                                             std::size_t size,
                                                             const text_area& where) noexcept {
  SOCKETS_FIND_CR_OR_LF(32, cr_lf_mask_32, cr_lf_in_128);
}

inline const char* find_cr_or_lf_sse2(const char* bytes, std::size_t size,
                                      const text_area& where) noexcept {
  SOCKETS_FIND_CR_OR_LF(16, cr_lf_mask_16, cr_lf_in_64);
}

#undef SOCKETS_FIND_CR_OR_LF

// Asked of the processor once (the explicit init makes the answer right even if this runs
// before the run-time library's own initialisation).
inline const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// The search past find_cr_or_lf's first load, for the instruction set the processor has.
// Out of line and given the area by value: its caller builds no text_area in memory and
// keeps few registers for a case that most short lines never reach.
[[gnu::noinline]] inline const char* find_cr_or_lf_past_head(const char* bytes,
                                                              std::size_t size,
                                                              const char* area,
                                                              const char* area_end) noexcept {
  const text_area where{area, area_end};
  return has_avx2 ? find_cr_or_lf_avx2(bytes, size, where)
                  : find_cr_or_lf_sse2(bytes, size, where);
}
#endif

// The search, built into its caller: where the area holds 16 bytes from bytes, one SSE2
// load (part of every x86-64) looks at them first, so that a line that ends within them,
// the usual short line, costs that load and no call; the rest goes to the search for the
// processor's instruction set. A call to an AVX2 function from code built for x86-64
// alone cannot be built into it, and on a short line the call costs as much as the search.
inline const char* find_cr_or_lf(const char* bytes, std::size_t size,
                                 const text_area& where) noexcept {
#if defined(SOCKETS_SCAN_X86)
  if (where.area_end - bytes >= 16) {
    const unsigned head = cr_lf_mask_16(bytes) & (size >= 16 ? 0xFFFFU : (1U << size) - 1);
    if (head != 0) {
      return bytes + std::countr_zero(head);
    }
    if (size <= 16) {
      return nullptr;
    }
    return find_cr_or_lf_past_head(bytes + 16, size - 16, where.area, where.area_end);
  }
  return find_cr_or_lf_past_head(bytes, size, where.area, where.area_end);
#else
  (void)where;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') {
      return bytes + i;
    }
  }
  return nullptr;
#endif
}

}  // namespace sockets::detail
