// Sleeping until a 32-bit word changes, and waking its sleepers: the one way threads here wait on
// an atomic, count down to a start line or park.
//
// The standard library's `atomic::wait`/`notify_*`, `latch`, `barrier` and semaphores lose
// wake-ups in MinGW-w64 builds (GCC 12), which leaves a thread asleep after it was woken. So the
// words are waited on with the systems' own calls: `WaitOnAddress`/`WakeByAddress*` on Windows,
// the futex the atomic's own wait is built on on Linux (the atomic's wait has no time-out, and its
// notify skips the wake when its private count says nobody waits, so the two cannot be mixed).
//
// A waiter always re-reads the word: every wait may return early, so callers loop on their
// condition. A wake reaches only threads already asleep, so a waker changes the word first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nyra {

using WaitWord = std::atomic<std::uint32_t>;

// Returns once `word` no longer holds `old` (at once if it already does not).
// Thread: any; real-time safe: no (it sleeps).
void wait_while_equal(const WaitWord& word, std::uint32_t old);

// As above, but gives up after `timeout`: true when the word changed, false when the time ran out
// with the word still holding `old`. Thread: any; real-time safe: no (it sleeps).
bool wait_while_equal_for(const WaitWord& word, std::uint32_t old,
                          std::chrono::steady_clock::duration timeout);

// Wakes one / every thread asleep on `word`; store the new value first.
// Thread: any; real-time safe: yes (one system call that never waits).
void wake_one(WaitWord& word);
void wake_all(WaitWord& word);

// A single-use count-down to zero that threads wait for, in place of `std::latch`.
class Latch {
 public:
  explicit Latch(std::uint32_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Thread: any; real-time safe: yes.
  void count_down(std::uint32_t n = 1) {
    // Release: what the counting thread wrote is visible to whoever sees zero.
    if (count_.fetch_sub(n, std::memory_order_release) == n) wake_all(count_);
  }
  // Thread: any; real-time safe: no (it sleeps).
  void wait() const {
    for (std::uint32_t left = count_.load(std::memory_order_acquire); left != 0;
         left = count_.load(std::memory_order_acquire)) {
      wait_while_equal(count_, left);
    }
  }
  void arrive_and_wait(std::uint32_t n = 1) {
    count_down(n);
    wait();
  }
  bool try_wait() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  WaitWord count_;
};

}  // namespace nyra
