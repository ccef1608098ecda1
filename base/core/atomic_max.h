// A running maximum that several threads may raise.
#pragma once

#include <atomic>
#include <cstdint>

namespace nyra {

// Raises `target` to `value` if it is larger (compare-and-swap). Real-time safe: yes.
inline void raise_atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t current = target.load(std::memory_order_relaxed);
  while (value > current &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace nyra
