// Parking a thread until another wakes it or a time-out passes, like a thread's park/unpark: a
// wake-up that comes before the park is kept and ends the next park at once; several wake-ups
// before one park count as one.
//
// The waking side never waits: the bridge thread wakes the worker after every packet, and a
// worker pre-empted in the middle of its park must not hold the real-time thread up. So there is
// no lock: one token in a binary semaphore (whose release only stores and, when someone sleeps,
// asks the kernel to wake it), guarded by a flag so that it is never released twice.
#pragma once

#include <atomic>
#include <chrono>
#include <semaphore>

namespace nyra {

class ThreadParker {
 public:
  // Sleeps until woken or `timeout` passes, consuming a pending wake-up. Returns true when woken.
  // Thread: the one parked thread; real-time safe: no (it waits).
  bool park_for(std::chrono::steady_clock::duration timeout) {
    if (!token_.try_acquire_for(timeout)) return false;
    // Acquire: whatever the waking threads published before waking is now visible, also when a
    // second wake-up arrived between taking the token and clearing the flag (it is merged).
    pending_.exchange(false, std::memory_order_acq_rel);
    return true;
  }

  // Ends the current park early, or the next one if the thread is not parked.
  // Thread: any; real-time safe: yes (no lock, never waits).
  void unpark() {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) token_.release();
  }

 private:
  // True from a wake-up until the parked thread has taken it; the token is released only on the
  // change to true, so the semaphore never counts past one.
  std::atomic<bool> pending_{false};
  std::binary_semaphore token_{0};
};

}  // namespace nyra
