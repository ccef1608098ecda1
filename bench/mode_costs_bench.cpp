// What each noise mode costs per 10 ms hop, beside ONNX Runtime running the three DeepFilterNet3
// graphs on one frame, all measured in the same loop so that every figure sees the same load:
// each iteration runs a block of hops of every engine in turn (a block long enough that each runs
// with its own data in the caches, as in the program, where one mode runs), and the ratios come
// out of one run. Each figure is the calling thread's processor time.
//   proven_us      the in-process DeepFilterNet3 engine, a full hop with both decoders running
//   ort_frame_us   ONNX Runtime, the three plain graphs on one frame (one thread)
//   balanced_us, strongest_us   the generated models through the streaming engine
//   basic_us       the RNNoise processor of "basic"
//   detector_us    the speech detector, averaged over the hops of a few sentences (it runs on
//                  every hop in front of any of the modes)
// Run pinned on one core: taskset -c 2 ./mode_costs_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "bench/thread_time.h"
#include "deepfilter/df_tract.h"
#include "inference/testing/ort_frame.h"
#include "src/bridge/rnnoise_processor.h"
#include "src/speech_vad/speech_detector.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/audio_fixtures.h"
#include "testing/onnx_models/test_models.h"

namespace {

namespace inference = nyra::inference;

using nyra::bench::timed;

void BM_ModeCostsPerHop(benchmark::State& state) {
  auto ort = inference::testing::OrtSingleFrame::open();
  if (!ort) {
    state.SkipWithError(ort.error().message.c_str());
    return;
  }
  auto proven = nyra::deepfilter::df_tract_load_default();
  proven.min_lsnr_db = -1e9f;  // gates held open: every hop runs both decoders
  proven.max_lsnr_erb_db = 1e9f;
  proven.max_lsnr_df_db = 1e9f;
  const auto resources = nyra::find_resource_folder();
  if (!resources) {
    state.SkipWithError("no resource folder");
    return;
  }
  const auto nc = *resources / nyra::kNcFolder;
  auto balanced = nyra::streaming_onnx_load(nc, "balanced.onnx");
  auto strongest = nyra::streaming_onnx_load(nc, "strongest.onnx");
  nyra::RnnoiseProcessor basic;
  auto detector = nyra::load_speech_model(nyra::testing::real_nc_folder());
  auto speech = nyra::testing::standard_speech_48k();
  if (!balanced || !strongest || !detector || !speech) {
    state.SkipWithError("the generated models, the speech model or espeak-ng speech are missing");
    return;
  }
  // Speech-level noise that changes every hop, so no network sees a steady input.
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> noise(48000);
  for (auto& x : noise) x = dist(rng);
  const std::size_t speech_hops = speech->size() / 480;
  std::vector<float> out(480);
  double t_proven = 0, t_ort = 0, t_balanced = 0, t_strongest = 0, t_basic = 0, t_detector = 0;
  constexpr std::size_t kBlockHops = 50;
  std::size_t block = 0;
  for (auto _ : state) {
    const auto hop_input = [&](std::size_t h) {
      return std::span<const float>(noise).subspan(((block * kBlockHops + h) % 100) * 480, 480);
    };
    timed(t_proven, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h)
        benchmark::DoNotOptimize(nyra::deepfilter::df_tract_process(proven, hop_input(h), out));
    });
    timed(t_ort, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h) benchmark::DoNotOptimize(ort->run());
    });
    timed(t_balanced, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h)
        benchmark::DoNotOptimize((*balanced)->process(hop_input(h), out));
    });
    timed(t_strongest, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h)
        benchmark::DoNotOptimize((*strongest)->process(hop_input(h), out));
    });
    timed(t_basic, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h)
        benchmark::DoNotOptimize(basic.process(hop_input(h), out));
    });
    timed(t_detector, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h) {
        const std::size_t at = (block * kBlockHops + h) % speech_hops;
        if (at == 0) (*detector)->reset();
        benchmark::DoNotOptimize((*detector)->process(std::span(*speech).subspan(at * 480, 480)));
      }
    });
    ++block;
  }
  const double n = static_cast<double>(state.iterations() * kBlockHops);
  state.counters["proven_us"] = 1e6 * t_proven / n;
  state.counters["ort_frame_us"] = 1e6 * t_ort / n;
  state.counters["balanced_us"] = 1e6 * t_balanced / n;
  state.counters["strongest_us"] = 1e6 * t_strongest / n;
  state.counters["basic_us"] = 1e6 * t_basic / n;
  state.counters["detector_us"] = 1e6 * t_detector / n;
  state.counters["proven_x_ort"] = t_proven / t_ort;
  state.counters["balanced_x_ort"] = t_balanced / t_ort;
  state.counters["strongest_x_ort"] = t_strongest / t_ort;
  state.counters["basic_x_ort"] = t_basic / t_ort;
  state.counters["detector_x_proven"] = t_detector / t_proven;
}
BENCHMARK(BM_ModeCostsPerHop)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
