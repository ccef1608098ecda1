// The noise-suppression worker "nyra-nc-source": capture ring → processor → output ring.
//
// The bridge thread starts one worker per audio session and waits for its start-up reply. The
// worker builds the mode's processor (or, with speech control and any mode but "passthrough", the
// speech-controlled `SourcePipeline` with its inference thread), then takes one hop at a time from
// the capture ring, processes it, writes it to the output ring and publishes levels and counters in
// the shared bridge state. It sleeps at most 5 ms when it lacks input or room; the bridge wakes it
// after every packet it moves. A processing error goes to the bridge's set-error and ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/core/error.h"
#include "base/core/named_thread.h"
#include "base/ring/sample_ring.h"
#include "src/async_nc/async_nc.h"
#include "src/async_nc/channel.h"
#include "src/bridge/bridge_shared.h"
#include "src/bridge/noise_mode.h"
#include "src/processors/audio_processor.h"
#include "src/source_pipeline/source_pipeline.h"
#include "src/speech_vad/voice_activity.h"

namespace nyra {

// The rings between the bridge thread and the worker, in samples.
inline constexpr std::size_t kCaptureRingSamples = 19'200;  // 400 ms towards the worker
inline constexpr std::size_t kOutputRingSamples = 9'600;    // 200 ms back to the bridge thread

inline constexpr const char* kNoiseWorkerThreadName = "nyra-nc-source";
inline constexpr std::chrono::milliseconds kWorkerSleep{5};
inline constexpr std::size_t kMaxWorkerHopSize = 4800;

// Park and unpark for the worker: `wake` ends the current sleep early, or the next one if the
// worker is not asleep (the wake-up is remembered, as with thread parking).
class WorkerWake {
 public:
  // Thread: the bridge; real-time safe: yes (holds a lock only to flip a flag).
  void wake() {
    {
      std::lock_guard lock(mutex_);
      token_ = true;
    }
    changed_.notify_one();
  }
  // Sleeps until woken or `timeout` passes, consuming a pending wake-up. Thread: the worker.
  void sleep_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return token_; });
    token_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool token_ = false;
};

// The worker's start-up reply: success, or the text that ended the start-up.
using WorkerReply = Result<>;

using ProcessorBuilder = std::function<Result<std::unique_ptr<AudioProcessor>>(
    const std::filesystem::path& resource_dir, NoiseMode mode)>;
using DetectorLoader =
    std::function<Result<std::unique_ptr<VoiceActivity>>(const std::filesystem::path& nc_dir)>;

// Substitutes for tests; empty members mean the real thing.
struct NoiseWorkerHooks {
  ProcessorBuilder build_processor;  // default: build_noise_processor
  DetectorLoader load_detector;      // default: the speech detector of speech.onnx
  std::chrono::milliseconds inference_reply_timeout{30'000};
  // Told the inference thread's shared state once it has started, so a test can wait for it.
  std::function<void(std::shared_ptr<const AsyncNcShared>)> observe_inference;
};

// Delivers the worker's one start-up reply; false when nobody waits for it any more.
using WorkerReplySender = ReplySender<WorkerReply>;
// Sleeps until woken or the time-out passes, as thread parking does.
using WorkerPark = std::function<void(std::chrono::steady_clock::duration)>;

// What the bridge hands to the worker; the worker owns all of it. The reply and the parking are
// callables so that the bridge's own start-up channel and parker plug in unchanged.
struct NoiseWorkerArgs {
  WorkerReplySender startup_reply;
  std::filesystem::path resource_folder;
  bool speech_control = true;
  bool low_latency = false;
  bool hands_free = false;
  NoiseMode mode = kDefaultNoiseMode;
  std::shared_ptr<std::atomic<bool>> stop;
  WorkerPark park;
  SampleRingConsumer capture;
  SampleRingProducer output;
  std::shared_ptr<BridgeShared> shared;
  NoiseWorkerHooks hooks;
};

// The speech-controlled pipeline for `mode`: loads the detector from `resource_folder`/nc, starts
// the inference thread (which builds the mode's processor) and waits for its latency.
// Thread: the one that will run the pipeline; real-time safe: no.
Result<std::unique_ptr<SourcePipeline>> build_speech_pipeline(
    const std::filesystem::path& resource_folder, NoiseMode mode, SpeechControlTuning tuning,
    const NoiseWorkerHooks& hooks = {});

// The worker's processor: with speech control and any mode but "passthrough" the speech pipeline,
// otherwise the mode's own processor. Thread: the one that will run it; real-time safe: no.
Result<std::unique_ptr<AudioProcessor>> build_worker_processor(
    const std::filesystem::path& resource_folder, NoiseMode mode, bool speech_control,
    SpeechControlTuning tuning, const NoiseWorkerHooks& hooks = {});

// Parks on the worker's wake-up.
WorkerPark park_on(std::shared_ptr<WorkerWake> wake);

// Thread body of "nyra-nc-source". Thread: the worker.
void noise_worker_main(NoiseWorkerArgs args);

// Starts `noise_worker_main` on a thread named "nyra-nc-source"; fails with the system's text.
Result<NamedThread> spawn_noise_worker(NoiseWorkerArgs args);

// Level of a hop in dBFS: samples clamped to ±1, -120 for silence. Real-time safe: yes.
float hop_level_db(std::span<const float> hop);

}  // namespace nyra
