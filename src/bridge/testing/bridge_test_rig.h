// A bridge on the simulated audio system with the copying stand-in worker, for the bridge's tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/testing/copy_worker.h"
#include "testing/eventually.h"
#include "testing/thread_count.h"

namespace nyra::bridge_testing {

using testing::baseline_thread_count;
using testing::eventually;
using testing::live_thread_count;
using testing::settled_thread_count;

struct RigOptions {
  audio::sim::SimConfig config = audio::sim::default_sim_config();
  double clock_speed = 1.0;
  std::shared_ptr<audio::sim::SimClock> clock;  // overrides clock_speed
  std::chrono::milliseconds worker_reply_wait{20000};
  std::function<void(const AudioBuffer&, std::size_t)> on_render_pass;
  bool real_worker = false;  // the noise-suppression worker instead of the copying stand-in
};

// Members are destroyed in reverse order, so the manager goes first, while the rig still holds the
// system and the script. The spawner shares the same script object, so a test can set it up before
// a start and read its counters afterwards.
struct BridgeRig {
  std::shared_ptr<audio::sim::SimAudioSystem> system;
  std::shared_ptr<CopyWorkerScript> script = std::make_shared<CopyWorkerScript>();
  std::unique_ptr<BridgeManager> manager;

  explicit BridgeRig(RigOptions options = {}) {
    // A clock given by the test wins, and clock_speed is then ignored.
    auto clock = options.clock ? options.clock : audio::sim::make_real_clock(options.clock_speed);
    system = *audio::sim::SimAudioSystem::create(std::move(options.config), std::move(clock));
    BridgeEnvironment environment;
    environment.system = system;
    // With the real worker, spawn_worker keeps the environment's default and the script has no
    // effect.
    if (!options.real_worker) environment.spawn_worker = copy_worker(script);
    environment.worker_reply_wait = options.worker_reply_wait;
    environment.on_render_pass = std::move(options.on_render_pass);
    manager = bridge_manager_new(std::move(environment));
  }

  // Hands the manager's result back unchecked, so a test can also examine a start that fails. The
  // noise mode is fixed to passthrough; a test that needs another one calls the manager directly.
  Result<BridgeStatus> start(bool auto_pause = false,
                             std::string_view id = audio::sim::kDefaultMicrophoneId) {
    BridgeOptions options;
    options.noise_mode = NoiseMode::kPassthrough;
    return manager->start(id, options, auto_pause);
  }
};

}  // namespace nyra::bridge_testing
