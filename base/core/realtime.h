// Real-time scheduling for the audio threads, as audio programs raise theirs: the first-in
// first-out real-time class at a modest priority, where the system permits it. Under a parallel
// build on every core, threads of the normal class are not scheduled in time for 10 ms hops.
#pragma once

#include <pthread.h>

namespace nyra {

// Priorities within the real-time class (1 to 99), modest so the system's own threads stay above:
// the bridge thread, which talks to the devices, above its worker, above the inference thread.
inline constexpr int kBridgeThreadPriority = 12;
inline constexpr int kWorkerThreadPriority = 11;
inline constexpr int kInferenceThreadPriority = 10;

// Holds the calling thread in the real-time class from `raise` until release, which restores the
// class it had. Where the system refuses (no privilege, a limit of zero), the thread stays as it
// was and the holder is inactive: a failure is ignored, the thread runs on without it.
class RealtimeScheduling {
 public:
  // Thread: the one to raise; real-time safe: no (a system call), but quick.
  static RealtimeScheduling raise(int priority);

  RealtimeScheduling() = default;
  RealtimeScheduling(RealtimeScheduling&& other) noexcept;
  RealtimeScheduling& operator=(RealtimeScheduling&& other) noexcept;
  RealtimeScheduling(const RealtimeScheduling&) = delete;
  RealtimeScheduling& operator=(const RealtimeScheduling&) = delete;
  ~RealtimeScheduling();  // on the raised thread

  bool active() const { return active_; }

 private:
  bool active_ = false;
  pthread_t thread_{};
  int previous_policy_ = 0;
  sched_param previous_param_{};
};

}  // namespace nyra
