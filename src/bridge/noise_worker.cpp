/*
 * Runs the noise-suppression worker from building its processor to its last hop. The start-up
 * reply separates two phases: errors before it travel in the reply, errors after it go to the
 * shared bridge state. The loop sees a plain processor and a speech pipeline through the same
 * interface, and the processor's hop size, checked once, sizes both buffers. Only the stop flag is
 * read with acquire ordering; levels and counters are relaxed atomics, so a reader may see values
 * from different hops.
 */
#include "src/bridge/noise_worker.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/async_nc/async_nc.h"
#include "src/bridge/internal/speech_detector_loader.h"
#include "src/bridge/processor_builder.h"

namespace nyra {

namespace {

// The statistics are running totals, so they replace the stored values instead of being added to
// them.
void publish_stats(BridgeShared& shared, const PipelineStats& stats) {
  raise_max_processing_us(shared, stats.max_processing_us);
  shared.nc_missing_frames.store(stats.nc_missing_samples, std::memory_order_relaxed);
  shared.nc_admission_skipped_frames.store(stats.nc_admission_skipped_samples,
                                           std::memory_order_relaxed);
  shared.speech_control_active.store(true, std::memory_order_relaxed);
  shared.speech_active.store(stats.speech, std::memory_order_relaxed);
  shared.vad_probability.store(stats.probability, std::memory_order_relaxed);
  shared.nc_processed_frames.store(stats.nc_processed_samples, std::memory_order_relaxed);
  shared.nc_skipped_frames.store(stats.nc_skipped_samples, std::memory_order_relaxed);
  shared.pre_roll_frames.store(stats.pre_roll_samples, std::memory_order_relaxed);
  shared.speech_detection_warning.store(stats.detector_failed, std::memory_order_relaxed);
}

void run_loop(NoiseWorkerArgs& args, AudioProcessor& processor, std::span<float> input,
              std::span<float> output) {
  const std::size_t hop = input.size();
  BridgeShared& shared = *args.shared;
  for (;;) {
    // Tested once per turn, so a stop takes effect after the current hop or sleep has ended.
    if (args.stop->load(std::memory_order_acquire)) return;
    // Both tests come before any sample is taken: a full output ring leaves the capture ring alone.
    if (args.capture.occupied() < hop || args.output.vacant() < hop) {
      args.park(kWorkerSleep);
      continue;
    }
    args.capture.pop(input);
    // The input is live when less than one more hop is waiting. With a hop of 480 and 1200 samples
    // queued, 720 remain after the first pop, so that hop is backlog; 240 remain after the second,
    // which is live.
    processor.set_input_live(args.capture.occupied() < hop);

    const auto start = std::chrono::steady_clock::now();
    auto value = processor.process(input, output);
    if (!value) {
      // The failed hop is neither pushed nor counted.
      bridge_set_error(shared, std::move(value.error().message));
      return;
    }
    raise_max_processing_us(shared, elapsed_us(start));

    shared.input_level_db.store(hop_level_db(input), std::memory_order_relaxed);
    shared.output_level_db.store(hop_level_db(output), std::memory_order_relaxed);
    shared.local_snr_db.store(*value, std::memory_order_relaxed);
    if (const auto stats = processor.stats()) publish_stats(shared, *stats);

    // This thread is the ring's producer, so the room found above cannot have shrunk and the whole
    // hop fits.
    const std::size_t written = args.output.push(output);
    shared.processed_frames.fetch_add(written, std::memory_order_relaxed);
  }
}

// The hook's builder, or the real one when the hook is empty.
ProcessorBuilder processor_builder(const NoiseWorkerHooks& hooks) {
  return hooks.build_processor ? hooks.build_processor : ProcessorBuilder(build_noise_processor);
}

}  // namespace

Result<std::unique_ptr<SourcePipeline>> build_speech_pipeline(
    const std::filesystem::path& resource_folder, NoiseMode mode, SpeechControlTuning tuning,
    const NoiseWorkerHooks& hooks) {
  const DetectorLoader load =
      hooks.load_detector ? hooks.load_detector : DetectorLoader(load_speech_detector);
  // Loaded before the inference thread starts, so a missing model fails without a thread to stop.
  auto detector = load(resource_folder / kNcFolder);
  if (!detector) return std::unexpected(std::move(detector.error()));
  // The factory runs on the inference thread, so it holds its own copies of the builder and the
  // path.
  ProcessorFactory factory = [builder = processor_builder(hooks), resource_folder, mode] {
    return builder(resource_folder, mode);
  };
  auto started = start_async_nc(std::move(factory), hooks.inference_reply_timeout);
  if (!started) return std::unexpected(std::move(started.error()));
  // Has to come before the link is moved into the pipeline below.
  if (hooks.observe_inference) hooks.observe_inference(started->link.shared);
  return std::make_unique<SourcePipeline>(started->latency, tuning, std::move(*detector),
                                          std::move(started->link));
}

Result<std::unique_ptr<AudioProcessor>> build_worker_processor(
    const std::filesystem::path& resource_folder, NoiseMode mode, bool speech_control,
    SpeechControlTuning tuning, const NoiseWorkerHooks& hooks) {
  if (speech_control && mode != NoiseMode::kPassthrough) {
    auto pipeline = build_speech_pipeline(resource_folder, mode, tuning, hooks);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    return std::unique_ptr<AudioProcessor>(std::move(*pipeline));
  }
  // Passthrough arrives here even with speech control on.
  return processor_builder(hooks)(resource_folder, mode);
}

WorkerPark park_on(std::shared_ptr<WorkerWake> wake) {
  // Capturing the shared pointer by value keeps the wake-up object alive as long as the callable.
  return [wake](std::chrono::steady_clock::duration timeout) { wake->sleep_for(timeout); };
}

// Root mean square in decibels: a hop of constant 0.5 has a mean square of 0.25, a root of 0.5 and
// a level of about -6.02.
float hop_level_db(std::span<const float> hop) {
  if (hop.empty()) return kNoLevelDb;
  double sum = 0.0;
  for (float s : hop) {
    // A sample of 4.0 counts as 1.0, so the level cannot exceed 0. Not-a-number passes through the
    // clamp into the sum.
    const double clamped = std::clamp(static_cast<double>(s), -1.0, 1.0);
    sum += clamped * clamped;
  }
  const double mean_square = sum / static_cast<double>(hop.size());
  if (!(mean_square > 1e-12)) return kNoLevelDb;  // also catches not-a-number
  return std::max(static_cast<float>(20.0 * std::log10(std::sqrt(mean_square))), kNoLevelDb);
}

void noise_worker_main(NoiseWorkerArgs args) {
  auto built = build_worker_processor(
      args.resource_folder, args.mode, args.speech_control,
      choose_speech_control_tuning(args.low_latency, args.hands_free), args.hooks);
  if (!built) {
    args.startup_reply.send(std::unexpected(std::move(built.error())));
    return;
  }
  std::unique_ptr<AudioProcessor> processor = std::move(*built);
  const std::size_t hop = processor->hop_size();
  // A hop of 0 would satisfy both ring tests at all times and spin without sleeping. The upper
  // limit is below the capacity of both rings, so a full hop can gather.
  if (hop < 1 || hop > kMaxWorkerHopSize) {
    // Released before the reply, so whoever receives the failure finds the processor already gone.
    processor.reset();
    args.startup_reply.send(fail("Invalid noise suppression hop size"));
    return;
  }
  std::vector<float> input(hop, 0.0f);
  std::vector<float> output(hop, 0.0f);
  if (!args.startup_reply.send(WorkerReply{})) return;  // the bridge no longer waits
  run_loop(args, *processor, input, output);
  // Buffers and processor go first (a speech pipeline joins its inference thread here).
  processor.reset();
}

Result<NamedThread> spawn_noise_worker(NoiseWorkerArgs args) {
  // std::function needs a copyable body; the move-only items travel behind a shared pointer.
  auto shared_args = std::make_shared<NoiseWorkerArgs>(std::move(args));
  return NamedThread::spawn(kNoiseWorkerThreadName, [shared_args]() mutable {
    // The arguments are moved out, so this body can run only once.
    noise_worker_main(std::move(*shared_args));
  });
}

}  // namespace nyra
