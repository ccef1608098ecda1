/*
 * Measures the bare cost of handing one 480-sample block of constant input to the passthrough
 * processor, with both buffers reused across iterations.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "src/bridge/passthrough_processor.h"

namespace {

void BM_Passthrough(benchmark::State& state) {
  nyra::PassthroughProcessor p;
  std::vector<float> in(480, 0.25f), out(480);
  for (auto _ : state) {
    auto r = p.process(in, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Passthrough);

}  // namespace

BENCHMARK_MAIN();
