// Time for the consumer monitor that moves only when a test says so: every poll of the monitor
// parks until the test steps the clock, so the monitor's decisions follow the test's script and
// no test waits on wall-clock windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/bridge/consumer_monitor.h"

namespace nyra::bridge_testing {

class SteppedMonitorTime {
 public:
  // The seam to hand to the monitor; this object must outlive it.
  MonitorTiming timing() {
    return MonitorTiming{
        [this] {
          std::lock_guard lock(mutex_);
          return now_;
        },
        [this](ThreadParker& parker, std::chrono::milliseconds) {
          {
            std::lock_guard lock(mutex_);
            parker_ = &parker;
            ++parks_;
          }
          changed_.notify_all();
          (void)parker.park_for(std::chrono::hours(1));  // a step or the owner's stop
        }};
  }

  // Waits until the monitor has finished `count` polls (it then parks). False after 10 s.
  bool wait_polls(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return parks_ >= count; });
  }
  int polls() {
    std::lock_guard lock(mutex_);
    return parks_;
  }

  // Moves the clock on by `step` and lets the parked monitor poll once more; returns once that
  // poll is done.
  bool step(std::chrono::milliseconds step) {
    int target = 0;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      target = parks_ + 1;
      if (parker_ != nullptr) parker_->unpark();
    }
    return wait_polls(target);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::duration now_{};
  ThreadParker* parker_ = nullptr;
  int parks_ = 0;
};

}  // namespace nyra::bridge_testing
