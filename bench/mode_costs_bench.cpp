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
#include <time.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "deepfilter/df_tract.h"
#include "inference/testing/dfn3_models.h"
#include "inference/testing/ort_oracle.h"
#include "src/bridge/rnnoise_processor.h"
#include "src/speech_vad/speech_detector.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/audio_fixtures.h"
#include "testing/onnx_models/test_models.h"

namespace {

namespace inference = nyra::inference;

// The calling thread's processor time in seconds: time the thread spends preempted by the rest of
// a shared machine does not count (ONNX Runtime, with one thread, runs on the calling thread).
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds of processor time spent in `run`, added to `total`.
template <typename Run>
void timed(double& total, Run&& run) {
  const double start = thread_seconds();
  run();
  total += thread_seconds() - start;
}

// The three graphs on one frame of noise, as the inference benchmark feeds them.
struct OrtFrame {
  std::shared_ptr<inference::testing::OrtOracle> oracle;
  std::vector<inference::testing::GraphSpec> specs = inference::testing::dfn3_graphs();
  std::vector<std::unique_ptr<inference::testing::OrtOracle::Session>> sessions;
  std::vector<std::vector<inference::Tensor>> inputs;

  std::string open() {
    auto loaded = inference::testing::OrtOracle::load(inference::testing::ort_library());
    if (!loaded) return loaded.error().message;
    oracle = *loaded;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& spec : specs) {
      auto s = oracle->open(
          inference::testing::read_file(inference::testing::dfn3_dir() + "/" + spec.file));
      if (!s) return s.error().message;
      sessions.push_back(std::move(*s));
      std::vector<inference::Tensor> in;
      for (const auto& shape : spec.input_shapes) {
        inference::Tensor t{shape, {}};
        std::size_t n = 1;
        for (auto d : shape) n *= d;
        for (std::size_t i = 0; i < n; ++i)
          t.data.push_back(spec.file == "enc.onnx" ? u(rng) : std::abs(u(rng)));
        in.push_back(std::move(t));
      }
      inputs.push_back(std::move(in));
    }
    return {};
  }
  void run() {
    for (std::size_t g = 0; g < specs.size(); ++g) {
      auto out = sessions[g]->run(specs[g].inputs, inputs[g], specs[g].outputs);
      benchmark::DoNotOptimize(out);
    }
  }
};

void BM_ModeCostsPerHop(benchmark::State& state) {
  OrtFrame ort;
  if (auto error = ort.open(); !error.empty()) {
    state.SkipWithError(error.c_str());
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
  double t_proven = 0, t_ort = 0, t_balanced = 0, t_strongest = 0, t_basic = 0,
         t_detector = 0;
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
      for (std::size_t h = 0; h < kBlockHops; ++h) ort.run();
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
