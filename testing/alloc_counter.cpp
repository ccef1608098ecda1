#include "testing/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace nyra::testing {
namespace {
thread_local std::uint64_t tls_allocations = 0;
std::atomic<std::uint64_t> all_allocations{0};

void* counted_alloc(std::size_t size, std::size_t alignment) {
  ++tls_allocations;
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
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
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
