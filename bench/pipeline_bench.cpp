// What the pipeline itself costs per hop, without any model:
// - the worker's loop around a passthrough processor (rings, levels, counters, timing);
// - the speech pipeline's process() with a constant detector and a passthrough model on its
//   inference thread (timeline, admission, pre-roll, channels, gain ramp).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "src/async_nc/async_nc.h"
#include "src/bridge/noise_worker.h"
#include "src/bridge/passthrough_processor.h"
#include "src/source_pipeline/source_pipeline.h"

namespace nyra {
namespace {

constexpr std::size_t kBatchHops = 1000;

// The worker on rings large enough for a whole batch: one wake-up, then kBatchHops hops back to
// back; the time per hop is the loop's overhead plus a negligible share of the wake-up.
void BM_WorkerHopPassthrough(benchmark::State& state) {
  auto [capture_in, capture_out] = make_sample_ring(kBatchHops * kHopSize);
  auto [output_in, output_out] = make_sample_ring(kBatchHops * kHopSize);
  auto [reply_sender, reply_receiver] = make_reply_channel<WorkerReply>();
  auto shared = std::make_shared<BridgeShared>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<WorkerWake>();
  NoiseWorkerArgs args{std::move(reply_sender),
                       "/nonexistent-resources",
                       false,
                       false,
                       false,
                       NoiseMode::kPassthrough,
                       stop,
                       park_on(wake),
                       std::move(capture_out),
                       std::move(output_in),
                       shared,
                       {}};
  auto worker = spawn_noise_worker(std::move(args));
  std::optional<WorkerReply> reply;
  if (!worker ||
      reply_receiver.receive_for(std::chrono::seconds(5), reply) != ReplyWait::kReceived ||
      !*reply) {
    state.SkipWithError("worker did not start");
    return;
  }
  std::vector<float> batch(kBatchHops * kHopSize, 0.1f);
  std::vector<float> sink(batch.size());
  for (auto _ : state) {
    capture_in.push(batch);
    wake->wake();
    std::size_t taken = 0;
    while (taken < batch.size()) {
      taken += output_out.pop(std::span(sink).subspan(taken));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchHops));
  state.counters["us_per_hop"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatchHops),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  stop->store(true);
  wake->wake();
  worker->join();
}
BENCHMARK(BM_WorkerHopPassthrough)->UseRealTime()->Unit(benchmark::kMillisecond);

class ConstantDetector final : public VoiceActivity {
 public:
  explicit ConstantDetector(const std::vector<SpeechDecision>& pattern) : pattern_(pattern) {}
  Result<SpeechDecision> process(std::span<const float>) override {
    return pattern_[call_++ % pattern_.size()];
  }
  void reset() override { call_ = 0; }

 private:
  std::vector<SpeechDecision> pattern_;
  std::size_t call_ = 0;
};

// process() of the speech pipeline with `pattern` as the detector's answers; a passthrough model
// runs on the inference thread. Only process() is timed; between hops the benchmark waits until the
// inference thread has finished the hop's requests, as it would have within a real 10 ms hop.
void run_source_pipeline(benchmark::State& state, const std::vector<SpeechDecision>& pattern) {
  auto started = start_async_nc([]() -> Result<std::unique_ptr<AudioProcessor>> {
    return std::make_unique<PassthroughProcessor>();
  });
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  SourcePipeline pipeline(started->latency, kDefaultSpeechTuning,
                          std::make_unique<ConstantDetector>(pattern), std::move(started->link));
  std::vector<float> input(kHopSize, 0.1f);
  std::vector<float> output(kHopSize);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto value = pipeline.process(input, output);
    const auto end = std::chrono::steady_clock::now();
    if (!value) {
      state.SkipWithError(value.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(output.data());
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    while (pipeline.requests_in_flight() > 0) std::this_thread::yield();
  }
  const PipelineStats stats = *pipeline.stats();
  state.counters["admission_skipped_hops"] =
      static_cast<double>(stats.nc_admission_skipped_samples / kHopSize);
  state.counters["pre_roll_hops"] = static_cast<double>(stats.pre_roll_samples / kHopSize);
  state.counters["missing_hops"] = static_cast<double>(stats.nc_missing_samples / kHopSize);
}

void BM_SourcePipelineSilence(benchmark::State& state) {
  run_source_pipeline(state, {SpeechDecision{0.0f, false}});
}
BENCHMARK(BM_SourcePipelineSilence)->UseManualTime();

void BM_SourcePipelineSpeech(benchmark::State& state) {
  run_source_pipeline(state, {SpeechDecision{0.9f, true}});
}
BENCHMARK(BM_SourcePipelineSpeech)->UseManualTime();

// Speech and pauses in turn: every 60 hops an admission starts with a 15-hop pre-roll.
void BM_SourcePipelineAdmissions(benchmark::State& state) {
  std::vector<SpeechDecision> pattern(30, SpeechDecision{0.9f, true});
  pattern.insert(pattern.end(), 30, SpeechDecision{0.0f, false});
  run_source_pipeline(state, pattern);
}
BENCHMARK(BM_SourcePipelineAdmissions)->UseManualTime();

}  // namespace
}  // namespace nyra

BENCHMARK_MAIN();
