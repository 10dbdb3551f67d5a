/*
 * Replaces the global allocation functions of the test binary so that a test can count the heap
 * allocations of the process between a start and a stop call. The replacements go through two
 * helpers, which raise a shared atomic counter while a shared flag is set. Under the address or
 * thread sanitizer the replacements are compiled out and allocations_counted returns false.
 */
#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> count{0};
}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {
void* counted(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a size of zero asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* counted_aligned(std::size_t n, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  // posix_memalign needs an alignment of at least the size of a pointer: with 8-byte pointers, a
  // request for 4 is raised to 8.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) == 0) return p;
  throw std::bad_alloc();
}
}  // namespace
#endif

namespace qv::test {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
bool allocations_counted() { return false; }
#else
bool allocations_counted() { return true; }
#endif
void start_counting_allocations() {
  // The counter is cleared before the flag goes up; the other order could wipe out allocations
  // already counted for this run.
  count.store(0);
  counting.store(true);
}
std::uint64_t stop_counting_allocations() {
  counting.store(false);
  return count.load();
}
}  // namespace qv::test

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
// Asio takes coroutine frames that its per-thread cache cannot give from aligned_alloc.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  // bad_alloc must not leave this noexcept function, as that would end the process; a C caller
  // expects null.
  try {
    return counted_aligned(n, align);
  } catch (...) {
    return nullptr;
  }
}
// free fits both helpers, since memory from malloc and from posix_memalign is released the same
// way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
