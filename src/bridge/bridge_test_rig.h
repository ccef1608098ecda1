// A bridge on the simulated audio system with the copying stand-in worker, for the bridge's tests.
#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/copy_worker.h"

namespace nyra::bridge_testing {

// Threads of this process now.
inline int live_threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The thread count to come back to: taken after a sanitizer's own helper thread, which starts
// with the first thread the test makes, exists.
inline int thread_baseline() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return live_threads();
}

// Polls `done` every 2 ms until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct RigOptions {
  audio::sim::SimConfig config = audio::sim::default_sim_config();
  double clock_speed = 1.0;
  std::shared_ptr<audio::sim::SimClock> clock;  // overrides clock_speed
  std::chrono::milliseconds worker_reply_wait{20000};
  std::function<void(const AudioBuffer&, std::size_t)> on_render_pass;
  bool real_worker = false;  // the noise-suppression worker instead of the copying stand-in
};

struct BridgeRig {
  std::shared_ptr<audio::sim::SimAudioSystem> system;
  std::shared_ptr<CopyWorkerScript> script = std::make_shared<CopyWorkerScript>();
  std::unique_ptr<BridgeManager> manager;

  explicit BridgeRig(RigOptions options = {}) {
    auto clock = options.clock ? options.clock : audio::sim::make_real_clock(options.clock_speed);
    system = *audio::sim::SimAudioSystem::create(std::move(options.config), std::move(clock));
    BridgeEnvironment environment;
    environment.system = system;
    if (!options.real_worker) environment.spawn_worker = copy_worker(script);
    environment.worker_reply_wait = options.worker_reply_wait;
    environment.on_render_pass = std::move(options.on_render_pass);
    manager = bridge_manager_new(std::move(environment));
  }

  Result<BridgeStatus> start(bool auto_pause = false,
                             std::string_view id = audio::sim::kDefaultMicrophoneId) {
    BridgeOptions options;
    options.noise_mode = NoiseMode::kPassthrough;
    return manager->start(id, options, auto_pause);
  }
};

}  // namespace nyra::bridge_testing
