// Watches whether any program records from the virtual microphone ("CABLE Output").
//
// The monitor thread "nyra-nc-consumers" looks at the endpoint's audio sessions every 500 ms and
// publishes one flag, active: true while some session is active (or the monitor cannot tell),
// false at once when nobody records at the first check, and otherwise false only after the endpoint
// has been idle for at least 3 s. The bridge thread reads the flag on every pass of its loops.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/core/named_thread.h"
#include "platform/audio/audio_system.h"
#include "src/bridge/thread_parker.h"

namespace nyra {

// The monitor's time, a seam for tests: a monotonic clock and the wait between polls. Empty members
// mean the steady clock and a park on the monitor's parker for the interval (woken early by the
// owner's stop).
struct MonitorTiming {
  std::function<std::chrono::steady_clock::duration()> now;
  std::function<void(ThreadParker& parker, std::chrono::milliseconds interval)> park;
};

class ConsumerMonitor {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::seconds kIdleTime{3};
  static constexpr std::chrono::seconds kStartWait{5};

  ConsumerMonitor(const ConsumerMonitor&) = delete;
  ConsumerMonitor& operator=(const ConsumerMonitor&) = delete;
  // Stops, wakes and joins the thread (stop_consumer_monitor).
  ~ConsumerMonitor();

  // True while a program records or the monitor cannot tell; a monitor thread that has ended (by
  // a fault) can tell nothing any more, so it counts as recording and the bridge never waits for
  // an application for ever. Thread: the owner's; real-time safe: yes.
  bool active() const {
    return thread_.is_finished() || state_->active.load(std::memory_order_relaxed);
  }

  struct State {
    std::atomic<bool> active{true};
    std::atomic<bool> stop{false};
    ThreadParker parker;
  };

 private:
  friend Result<std::unique_ptr<ConsumerMonitor>> spawn_consumer_monitor(
      std::shared_ptr<audio::AudioSystem>, std::string, MonitorTiming);
  ConsumerMonitor(std::shared_ptr<State> state, NamedThread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<State> state_;
  NamedThread thread_;
};

// Starts the monitor on the endpoint with id `endpoint_id`; returns after its first check.
// Thread: the bridge thread; real-time safe: no.
Result<std::unique_ptr<ConsumerMonitor>> spawn_consumer_monitor(
    std::shared_ptr<audio::AudioSystem> system, std::string endpoint_id, MonitorTiming timing = {});

// True when the active capture endpoint `endpoint_id` has no active session; false when one is
// active; an error text otherwise. Needs a thread that joined the apartment.
Result<bool> check_virtual_mic_idle(audio::AudioSystem& system, std::string_view endpoint_id);

}  // namespace nyra
