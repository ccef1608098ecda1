// One hop of the generated "balanced" and "strongest" models through the streaming engine, on the
// calling core (the engine runs ONNX Runtime with one intra- and one inter-operator thread).
// Budget per 10 ms hop: 1.5 ms "balanced", 2 ms "strongest". Needs scripts/setup to have run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/streaming_onnx/streaming_onnx.h"

namespace {

void BM_StreamingModelHop(benchmark::State& state, const char* file) {
  const auto resources = nyra::find_resource_folder();
  if (!resources) {
    state.SkipWithError("no resource folder");
    return;
  }
  auto engine = nyra::streaming_onnx_load(*resources / nyra::kNcFolder, file);
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  // Speech-like level noise that changes every hop, so the network never sees a steady input.
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> signal(48000);
  for (auto& x : signal) x = dist(rng);
  std::vector<float> out(nyra::kHopSize);
  std::size_t at = 0;
  for (auto _ : state) {
    auto r = (*engine)->process(std::span<const float>(signal).subspan(at, nyra::kHopSize), out);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
    at = (at + nyra::kHopSize) % signal.size();
  }
}
BENCHMARK_CAPTURE(BM_StreamingModelHop, balanced, "balanced.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamingModelHop, strongest, "strongest.onnx")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
