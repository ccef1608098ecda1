// Parking a thread until another wakes it or a time-out passes, like a thread's park/unpark: a
// wake-up that comes before the park is kept and ends the next park at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nyra {

class ThreadParker {
 public:
  // Thread: the parked thread; real-time safe: no (it waits).
  void park_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, timeout, [&] { return token_; });
    token_ = false;
  }
  // Thread: any; real-time safe: yes in practice (an uncontended lock and a notify).
  void unpark() {
    {
      std::lock_guard lock(mutex_);
      token_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool token_ = false;
};

}  // namespace nyra
