// The replaced global operator new and delete: malloc and free, plus a per-thread count.
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Each thread has its own counter, so counting needs no atomics and a figure never picks up
// another thread's allocations. The constant initial value lets operator new run before any
// dynamic initialisation.
thread_local std::uint64_t count = 0;

void* allocate(std::size_t size) {
  ++count;
  // malloc(0) may return null, which would read as a failure here, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void* allocate(std::size_t size, const std::nothrow_t&) noexcept {
  ++count;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace bench {

std::uint64_t allocations() noexcept { return count; }

}  // namespace bench

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate(size, tag);
}
// Memory from both allocate overloads comes from malloc, so plain free matches every form below.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
