// What the bridge hands to the noise-suppression worker "nyra-nc-source" for one session, and the
// shape of the worker's thread body.
//
// The bridge starts the body on a thread of that name, waits for its one start-up reply, fills the
// capture ring, drains the output ring and wakes the worker through the parker after every captured
// packet and every pull that took samples. The body is passed in so that the bridge does not depend
// on how the worker builds its processor.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "src/bridge/bridge_shared.h"
#include "src/bridge/startup_channel.h"
#include "src/bridge/thread_parker.h"
#include "src/lib/command_records.h"
#include "src/ring/sample_ring.h"

namespace nyra {

struct NoiseWorkerStart {
  StartupSender reply;  // exactly one reply: success before the first hop, or the error text
  std::filesystem::path resource_folder;
  bool speech_control = true;
  bool low_latency = false;
  bool hands_free = false;
  NoiseMode noise_mode = kDefaultNoiseMode;
  std::shared_ptr<std::atomic<bool>> stop;
  SampleRingConsumer capture;  // microphone samples from the bridge
  SampleRingProducer output;   // cleaned samples to the bridge
  std::shared_ptr<BridgeShared> shared;
  std::shared_ptr<ThreadParker> parker;  // the worker sleeps on it, at most 5 ms at a time
};

// The worker's thread body; it owns everything in `start`.
using NoiseWorkerBody = std::function<void(NoiseWorkerStart start)>;

}  // namespace nyra
