// Cost of the "basic" mode: one 480-sample frame through the RNNoise denoiser, and one hop through
// its processor, on speech-like input that keeps the network running on every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "rnnoise/rnnoise.h"
#include "src/bridge/rnnoise_processor.h"
#include "testing/alloc_counter.h"

namespace {

// Sixteen hops of a voiced tone in noise, in full-scale floats.
std::vector<std::vector<float>> test_hops() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::vector<float>> hops(16, std::vector<float>(nyra::kHopSize));
  for (std::size_t h = 0; h < hops.size(); ++h) {
    for (std::size_t i = 0; i < nyra::kHopSize; ++i) {
      const float t = static_cast<float>(h * nyra::kHopSize + i);
      hops[h][i] = 0.2f * std::sin(t * 0.0314f) + 0.1f * std::sin(t * 0.0942f) + noise(rng);
    }
  }
  return hops;
}

// The fastest repetition: on a shared machine the minimum is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void set_counters(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_RnnoiseFrame(benchmark::State& state) {
  auto denoiser = nyra::rnn_denoiser_new();
  auto hops = test_hops();
  for (auto& hop : hops) {
    for (float& x : hop) x *= 32768.0f;
  }
  std::vector<float> out(nyra::kRnnoiseFrameSize);
  std::size_t next = 0;
  const auto before = nyra::testing::thread_allocations();
  for (auto _ : state) {
    float p = nyra::rnn_process_frame(*denoiser, out, hops[next]);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(out.data());
    next = (next + 1) % hops.size();
  }
  set_counters(state, nyra::testing::thread_allocations() - before);
}
BENCHMARK(BM_RnnoiseFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_RnnoiseProcessorHop(benchmark::State& state) {
  nyra::RnnoiseProcessor processor;
  const auto hops = test_hops();
  std::vector<float> out(nyra::kHopSize);
  std::size_t next = 0;
  const auto before = nyra::testing::thread_allocations();
  for (auto _ : state) {
    auto r = processor.process(hops[next], out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
    next = (next + 1) % hops.size();
  }
  set_counters(state, nyra::testing::thread_allocations() - before);
}
BENCHMARK(BM_RnnoiseProcessorHop)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
