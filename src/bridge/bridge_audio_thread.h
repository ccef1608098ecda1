// The body of the bridge thread "orvalis-deepfilter-bridge": carries the chosen microphone through
// the noise-suppression worker into the virtual cable's render endpoint, session after session.
//
// A session opens the microphone's capture stream, starts a worker, opens the render output on
// "CABLE Input" and then loops: drain the microphone into the capture ring, move cleaned samples
// from the output ring into the render queue, write the cable, wait at most 5 ms for its event.
// With auto-pause, sessions run only while a program records from "CABLE Output".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/core/error.h"
#include "platform/audio/audio_system.h"
#include "src/async_nc/channel.h"
#include "src/audio_buffer/audio_buffer.h"
#include "src/bridge/bridge_shared.h"
#include "src/bridge/noise_worker.h"

namespace nyra {

// Starts a worker thread "nyra-nc-source" with the items the bridge hands over.
using NoiseWorkerSpawner = std::function<Result<NamedThread>(NoiseWorkerArgs args)>;

// What the bridge runs on: the audio system, the worker and a few seams for tests.
struct BridgeEnvironment {
  std::shared_ptr<audio::AudioSystem> system;
  NoiseWorkerSpawner spawn_worker = &spawn_noise_worker;
  NoiseWorkerHooks worker_hooks;  // substitutes inside the worker; empty: the real processors
  // How long a session waits for the worker's start-up reply (20 s; shorter only in tests).
  std::chrono::milliseconds worker_reply_wait{20000};
  // Called on the bridge thread after every write of a session's render output with the queue and
  // its length before the write. It must not allocate or block; tests watch the queue through it.
  std::function<void(const AudioBuffer& queue, std::size_t queued_before)> on_render_pass;
};

struct BridgeThreadArgs {
  std::string input_device_id;  // as the request gave it, untrimmed
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<BridgeShared> shared;
  BridgeOptions options;
  bool auto_pause = false;
  ReplySender<Result<>> startup;
};

// Runs until the stop flag is set (success) or the first error (its text). Sends success on
// `args.startup` once the first session's streams run or the bridge first waits for an application,
// and a set-up error text when nothing was sent before. Thread: the bridge thread.
Result<> bridge_audio_thread(BridgeThreadArgs args, const BridgeEnvironment& env);

// The wrapper of the thread: runs the body, forwards an error text to a waiting start and records
// it, then clears `enabled`, `waitingForApp` and `running`.
void bridge_thread_main(BridgeThreadArgs args, const BridgeEnvironment& env);

}  // namespace nyra
