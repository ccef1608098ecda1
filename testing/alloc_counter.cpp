/*
 * Replaces the global allocation operators so that heap allocations can be counted per thread and
 * for the whole process. The forms of new defined here go through counted_alloc, which raises both
 * counters and then asks the platform's allocator; the matching forms of delete go to system_free
 * and leave the counters alone.
 */
#include "testing/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace nyra::testing {
namespace {
// Both counters start from constants, so they are ready even for allocations made while other
// globals are still being constructed.
thread_local std::uint64_t tls_allocations = 0;
std::atomic<std::uint64_t> all_allocations{0};

// Windows' C run-time has no aligned_alloc, and what its _aligned_malloc returns only
// _aligned_free may release; so there every block comes from it, aligned or not.
#ifdef _WIN32
void* system_alloc(std::size_t size, std::size_t alignment) {
  // Plain new passes an alignment of 0, which is raised here to the default one.
  return _aligned_malloc(
      size, alignment > alignof(std::max_align_t) ? alignment : alignof(std::max_align_t));
}
void system_free(void* p) { _aligned_free(p); }
#else
void* system_alloc(std::size_t size, std::size_t alignment) {
  // aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 100
  // bytes at 64 become (100 + 63) / 64 * 64 = 128.
  return alignment > alignof(std::max_align_t)
             ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
             : std::malloc(size);
}
void system_free(void* p) { std::free(p); }
#endif

void* counted_alloc(std::size_t size, std::size_t alignment) {
  ++tls_allocations;
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the test below would take for exhausted memory, while
  // operator new must return a real pointer.
  if (size == 0) size = 1;
  void* p = system_alloc(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

std::uint64_t thread_allocations() { return tls_allocations; }
std::uint64_t process_allocations() { return all_allocations.load(std::memory_order_relaxed); }

}  // namespace nyra::testing

void* operator new(std::size_t size) { return nyra::testing::counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return nyra::testing::counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return nyra::testing::counted_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return nyra::testing::counted_alloc(size, static_cast<std::size_t>(a));
}
// The nothrow forms must come from the same allocator as the throwing ones.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so failure becomes the null
  // that callers of this form expect.
  try {
    return nyra::testing::counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return nyra::testing::counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { nyra::testing::system_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { nyra::testing::system_free(p); }
// Size and alignment are dropped in all these forms because system_free needs just the pointer;
// null is accepted.
void operator delete(void* p) noexcept { nyra::testing::system_free(p); }
void operator delete[](void* p) noexcept { nyra::testing::system_free(p); }
void operator delete(void* p, std::size_t) noexcept { nyra::testing::system_free(p); }
void operator delete[](void* p, std::size_t) noexcept { nyra::testing::system_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { nyra::testing::system_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { nyra::testing::system_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  nyra::testing::system_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  nyra::testing::system_free(p);
}
