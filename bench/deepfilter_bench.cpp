// DeepFilterNet engine costs on one core: a full hop (analysis, models, synthesis), the same hop
// beside ONNX Runtime running the three graphs on one frame, the spectral analysis and synthesis
// alone, loading the built-in engine, and the copy a reset makes.
// Run pinned on one core: taskset -c 2 ./deepfilter_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/thread_time.h"
#include "deepfilter/df_tract.h"
#include "deepfilter/internal/dsp_state.h"
#include "inference/testing/ort_frame.h"

namespace {

using nyra::deepfilter::DfTract;

const DfTract& loaded() {
  static const DfTract engine = nyra::deepfilter::df_tract_load_default();
  return engine;
}

std::vector<float> noise_hops(std::size_t hops) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> x(hops * 480);
  for (float& v : x) v = dist(rng);
  return x;
}

// arg 0: the default gates; arg 1: gates held open, so both decoders run on every hop.
void BM_DfTractProcess(benchmark::State& state) {
  DfTract t = nyra::deepfilter::df_tract_clone(loaded());
  if (state.range(0) == 1) {
    t.min_lsnr_db = -1e9f;
    t.max_lsnr_erb_db = 1e9f;
    t.max_lsnr_df_db = 1e9f;
  }
  const auto x = noise_hops(64);
  std::vector<float> out(480);
  std::size_t hop = 0;
  for (auto _ : state) {
    auto lsnr = nyra::deepfilter::df_tract_process(t, std::span(x).subspan(hop * 480, 480), out);
    benchmark::DoNotOptimize(lsnr);
    hop = (hop + 1) % 64;
  }
  state.counters["erb_dec_share"] = static_cast<double>(t.erb_dec_runs) /
                                    static_cast<double>(std::max<std::uint64_t>(t.enc_runs, 1));
}
BENCHMARK(BM_DfTractProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A full hop with both decoders running (gates held open, as during speech) against ONNX Runtime's
// single frame of the same three graphs, in one loop so both see the same load: each iteration
// runs a block of hops of one, then of the other (long enough that each works with its own data
// in the caches, as in the program). proven_x_ort is the ratio of their processor times.
void BM_FullHopAgainstOnnxRuntime(benchmark::State& state) {
  auto ort = nyra::inference::testing::OrtSingleFrame::open();
  if (!ort) {
    state.SkipWithError(ort.error().message.c_str());
    return;
  }
  DfTract t = nyra::deepfilter::df_tract_clone(loaded());
  t.min_lsnr_db = -1e9f;
  t.max_lsnr_erb_db = 1e9f;
  t.max_lsnr_df_db = 1e9f;
  const auto x = noise_hops(64);
  std::vector<float> out(480);
  constexpr std::size_t kBlockHops = 50;
  double proven = 0.0, onnx_runtime = 0.0;
  std::size_t hop = 0;
  for (auto _ : state) {
    nyra::bench::timed(proven, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h, hop = (hop + 1) % 64)
        benchmark::DoNotOptimize(
            nyra::deepfilter::df_tract_process(t, std::span(x).subspan(hop * 480, 480), out));
    });
    nyra::bench::timed(onnx_runtime, [&] {
      for (std::size_t h = 0; h < kBlockHops; ++h) benchmark::DoNotOptimize(ort->run());
    });
  }
  const double hops = static_cast<double>(state.iterations() * kBlockHops);
  state.counters["proven_us"] = 1e6 * proven / hops;
  state.counters["ort_frame_us"] = 1e6 * onnx_runtime / hops;
  state.counters["proven_x_ort"] = proven / onnx_runtime;
}
BENCHMARK(BM_FullHopAgainstOnnxRuntime)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_DfAnalysisSynthesis(benchmark::State& state) {
  auto s = nyra::deepfilter::df_state_new(48000, 960, 480, 32, 2);
  const auto x = noise_hops(1);
  std::vector<nyra::deepfilter::Complex> spectrum(481);
  std::vector<float> out(480);
  for (auto _ : state) {
    nyra::deepfilter::df_analyze_frame(x, spectrum, s);
    nyra::deepfilter::df_synthesize_frame(spectrum, out, s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DfAnalysisSynthesis)->Unit(benchmark::kMicrosecond);

void BM_DfTractLoadDefault(benchmark::State& state) {
  for (auto _ : state) {
    DfTract t = nyra::deepfilter::df_tract_load_default();
    benchmark::DoNotOptimize(t.alpha);
  }
}
BENCHMARK(BM_DfTractLoadDefault)->Iterations(5)->Unit(benchmark::kMillisecond);

// What DeepFilterProcessor::reset costs: a copy of the pristine engine.
void BM_DfTractClone(benchmark::State& state) {
  const DfTract& pristine = loaded();
  for (auto _ : state) {
    DfTract t = nyra::deepfilter::df_tract_clone(pristine);
    benchmark::DoNotOptimize(t.alpha);
  }
}
BENCHMARK(BM_DfTractClone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
