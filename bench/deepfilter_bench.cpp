// DeepFilterNet engine costs on one core: a full hop (analysis, models, synthesis), the spectral
// analysis and synthesis alone, loading the built-in engine, and the copy a reset makes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "deepfilter/df_tract.h"
#include "deepfilter/internal/dsp_state.h"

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
