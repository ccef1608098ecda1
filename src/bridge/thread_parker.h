// Parking a thread until another wakes it or a time-out passes, like a thread's park/unpark: a
// wake-up that comes before the park is kept and ends the next park at once; several wake-ups
// before one park count as one.
//
// The waking side never waits: the bridge thread wakes the worker after every packet, and a
// worker pre-empted in the middle of its park must not hold the real-time thread up. So there is
// no lock: one word says whether a wake-up is pending or the parked thread sleeps, and the waker
// asks the system to wake a thread only in the second case.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/core/address_wait.h"

namespace nyra {

class ThreadParker {
 public:
  // Sleeps until woken or `timeout` passes, consuming a pending wake-up. Returns true when woken.
  // Thread: the one parked thread; real-time safe: no (it waits).
  bool park_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint32_t expected = kIdle;
    // Announce the sleep; failing that, a wake-up is pending: take it.
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      return take_wake_up();
    }
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (wait_while_equal_for(state_, kSleeping, left)) return take_wake_up();
      expected = kSleeping;
      if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return false;
      // A wake-up came between the time-out and the change back to idle: it counts.
    }
  }

  // Ends the current park early, or the next one if the thread is not parked.
  // Thread: any; real-time safe: yes (no lock, never waits).
  void unpark() {
    if (state_.exchange(kPending, std::memory_order_acq_rel) == kSleeping) wake_one(state_);
  }

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kPending = 1;   // woken, not yet taken
  static constexpr std::uint32_t kSleeping = 2;  // the thread is parked, nothing pending

  bool take_wake_up() {
    // Acquire: whatever the waking threads published before waking is now visible, also when a
    // second wake-up arrived after the first (it is merged).
    state_.exchange(kIdle, std::memory_order_acq_rel);
    return true;
  }

  WaitWord state_{kIdle};
};

}  // namespace nyra
