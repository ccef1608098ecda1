/*
 * Switches the calling thread to SCHED_FIFO and keeps its former policy and parameters in a
 * move-only holder. `active_` marks the holder that owes the restore: a move hands that duty on,
 * and destruction carries it out.
 */
#include "base/core/realtime.h"

#include <sched.h>

#include <utility>

namespace nyra {

RealtimeScheduling RealtimeScheduling::raise(int priority) {
  RealtimeScheduling held;
  held.thread_ = pthread_self();
  // The current class is read first; if that fails there would be nothing to restore, so the
  // thread is left unchanged.
  if (pthread_getschedparam(held.thread_, &held.previous_policy_, &held.previous_param_) != 0) {
    return held;
  }
  sched_param param{};
  param.sched_priority = priority;
  // Stays false on refusal, which makes the destructor do nothing.
  held.active_ = pthread_setschedparam(held.thread_, SCHED_FIFO, &param) == 0;
  return held;
}

RealtimeScheduling::RealtimeScheduling(RealtimeScheduling&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      thread_(other.thread_),
      previous_policy_(other.previous_policy_),
      previous_param_(other.previous_param_) {}

RealtimeScheduling& RealtimeScheduling::operator=(RealtimeScheduling&& other) noexcept {
  if (this != &other) {
    if (active_) pthread_setschedparam(thread_, previous_policy_, &previous_param_);
    active_ = std::exchange(other.active_, false);
    thread_ = other.thread_;
    previous_policy_ = other.previous_policy_;
    previous_param_ = other.previous_param_;
  }
  return *this;
}

RealtimeScheduling::~RealtimeScheduling() {
  if (active_) pthread_setschedparam(thread_, previous_policy_, &previous_param_);
}

}  // namespace nyra
