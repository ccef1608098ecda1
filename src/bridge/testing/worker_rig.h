// A noise-suppression worker on real rings and a real thread, with scripted processors and
// detector, driven the way the bridge thread drives it.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "src/async_nc/testing/scripted_doubles.h"
#include "src/bridge/noise_worker.h"
#include "testing/eventually.h"
#include "testing/thread_count.h"

namespace nyra::testing {

class WorkerRig {
 public:
  explicit WorkerRig(std::size_t capture_samples = kCaptureRingSamples,
                     std::size_t output_samples = kOutputRingSamples) {
    auto [capture_producer, capture_consumer] = make_sample_ring(capture_samples);
    auto [output_producer, output_consumer] = make_sample_ring(output_samples);
    capture_.emplace(std::move(capture_producer));
    output_.emplace(std::move(output_consumer));
    capture_end_.emplace(std::move(capture_consumer));
    output_end_.emplace(std::move(output_producer));
    shared->enabled.store(true);
    shared->running.store(true);
    // By default every mode builds a scripted processor and the detector is scripted too.
    hooks.build_processor = [this](const std::filesystem::path&,
                                   NoiseMode mode) -> Result<std::unique_ptr<AudioProcessor>> {
      built_modes.push_back(mode);
      return std::make_unique<ScriptedProcessor>(control);
    };
    hooks.load_detector =
        [this](const std::filesystem::path&) -> Result<std::unique_ptr<VoiceActivity>> {
      ++detector_loads;
      return std::make_unique<ScriptedDetector>(detector);
    };
    hooks.observe_inference = [this](std::shared_ptr<const AsyncNcShared> state) {
      inference = std::move(state);
    };
  }
  // The real builder and speech detector, still observing the inference thread.
  void use_real_engines() {
    hooks.build_processor = {};
    hooks.load_detector = {};
  }
  ~WorkerRig() { stop_and_join(); }

  // Starts the worker; the reply is collected by `wait_reply`.
  void start(NoiseMode mode = NoiseMode::kBalanced, bool speech_control = false,
             bool low_latency = false, bool hands_free = false) {
    auto [reply_sender, reply_receiver] = make_reply_channel<WorkerReply>();
    reply_.emplace(std::move(reply_receiver));
    NoiseWorkerArgs args{std::move(reply_sender),
                         resource_folder,
                         speech_control,
                         low_latency,
                         hands_free,
                         mode,
                         stop,
                         park ? park : park_on(wake),
                         std::move(*capture_end_),
                         std::move(*output_end_),
                         shared,
                         hooks};
    capture_end_.reset();
    output_end_.reset();
    auto thread = spawn_noise_worker(std::move(args));
    if (thread) worker_.emplace(std::move(*thread));
  }
  bool started() const { return worker_.has_value(); }

  std::optional<WorkerReply> wait_reply(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<WorkerReply> reply;
    if (reply_->receive_for(limit, reply) != ReplyWait::kReceived) return std::nullopt;
    return reply;
  }
  void drop_reply_receiver() { reply_.reset(); }

  // Pushes what fits and wakes the worker; returns how many samples were taken.
  std::size_t feed(std::span<const float> samples) {
    const std::size_t pushed = capture_->push(samples);
    wake->unpark();
    return pushed;
  }
  // Takes everything in the output ring.
  std::vector<float> drain() {
    std::vector<float> out(output_->occupied());
    out.resize(output_->pop(out));
    if (!out.empty()) wake->unpark();
    return out;
  }
  // Waits until `count` samples have been written to the output ring and takes them.
  std::vector<float> take(std::size_t count) {
    std::vector<float> out;
    eventually([&] {
      auto more = drain();
      out.insert(out.end(), more.begin(), more.end());
      return out.size() >= count || worker_finished();
    });
    return out;
  }

  bool worker_finished() const { return worker_.has_value() && worker_->is_finished(); }
  // No request waits on the inference thread or is being handled there (also without one).
  bool inference_idle() const { return inference == nullptr || inference->in_flight.load() == 0; }
  std::size_t capture_waiting() const { return capture_->occupied(); }

  std::optional<ThreadEnd> stop_and_join() {
    if (!worker_.has_value()) return std::nullopt;
    stop->store(true);
    wake->unpark();
    ThreadEnd end = worker_->join();
    worker_.reset();
    return end;
  }
  std::optional<std::string> last_error() { return **shared->last_error.lock(); }

  std::shared_ptr<ScriptControl> control = std::make_shared<ScriptControl>();
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  NoiseWorkerHooks hooks;
  std::filesystem::path resource_folder = "/nonexistent-resources";
  std::vector<NoiseMode> built_modes;  // written on the building thread before its reply
  std::shared_ptr<const AsyncNcShared> inference;  // set by the worker before its reply
  int detector_loads = 0;

  std::shared_ptr<BridgeShared> shared = std::make_shared<BridgeShared>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ThreadParker> wake = std::make_shared<ThreadParker>();
  WorkerPark park;  // the worker's sleep; empty: on `wake` for the worker's own time-out

 private:
  std::optional<SampleRingProducer> capture_;
  std::optional<SampleRingConsumer> output_;
  std::optional<SampleRingConsumer> capture_end_;
  std::optional<SampleRingProducer> output_end_;
  std::optional<ReplyReceiver<WorkerReply>> reply_;
  std::optional<NamedThread> worker_;
};

}  // namespace nyra::testing
