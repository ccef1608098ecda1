// The in-process engine on the three DeepFilterNet3 graphs: cost per hop, beside ONNX Runtime's
// amortised cost per frame on a 100-frame sequence (one thread), and the load time.
// Run on one core: taskset -c 2 ./inference_bench
#include <benchmark/benchmark.h>

#include <random>

#include "inference/testing/dfn3_models.h"
#include "inference/testing/ort_oracle.h"
#include "testing/alloc_counter.h"

namespace {

using namespace nyra::inference;

std::vector<float> noise(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// One hop of the engine: encoder, then both decoders on its outputs. Arguments: AVX2 kernels or
// the portable ones; GRU weights in f32 or as the "proven" engine keeps them (the encoder's in 16
// bits, the decoders' in 8).
void BM_EnginePerHop(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const auto specs = testing::dfn3_graphs();
  std::vector<Runner> runners;
  for (const auto& spec : specs) {
    const auto weights = state.range(1) == 0       ? WeightPrecision::kF32
                         : spec.file == "enc.onnx" ? WeightPrecision::kInt16
                                                   : WeightPrecision::kInt8;
    auto r = testing::make_runner(spec, wide, weights);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    runners.push_back(std::move(*r));
  }
  std::mt19937 rng(1);
  const auto erb = noise(32, rng);
  const auto spec = noise(2 * 96, rng);
  std::vector<std::span<const float>> enc_in = {erb, spec};
  Runner& enc = runners[0];
  // Decoder inputs point at the encoder's outputs (e0 e1 e2 e3 emb c0 lsnr).
  std::vector<std::span<const float>> erb_in = {enc.output(4), enc.output(3), enc.output(2),
                                                enc.output(1), enc.output(0)};
  std::vector<std::span<const float>> df_in = {enc.output(4), enc.output(5)};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = nyra::testing::thread_allocations();
    (void)enc.run(enc_in);
    (void)runners[1].run(erb_in);
    (void)runners[2].run(df_in);
    allocations += nyra::testing::thread_allocations() - before;
    benchmark::DoNotOptimize(runners[2].output(0).data());
  }
  state.counters["allocs_per_hop"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EnginePerHop)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->ArgNames({"wide", "narrow"})
    ->Unit(benchmark::kMicrosecond);

// ONNX Runtime on a sequence of each graph, one thread; "per_frame" is the cost per frame (with
// 100 frames amortised over the sequence; with 1 frame the cost of one call, without state).
void BM_OnnxRuntimePerFrame(benchmark::State& state) {
  const auto kFrames = static_cast<std::size_t>(state.range(0));
  auto oracle = testing::OrtOracle::load(testing::ort_library());
  if (!oracle) {
    state.SkipWithError(oracle.error().message.c_str());
    return;
  }
  const auto specs = testing::dfn3_graphs();
  std::vector<std::unique_ptr<testing::OrtOracle::Session>> sessions;
  std::vector<std::vector<Tensor>> inputs;
  std::mt19937 rng(2);
  for (const auto& spec : specs) {
    auto s = (*oracle)->open(testing::read_file(testing::dfn3_dir() + "/" + spec.file));
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    sessions.push_back(std::move(*s));
    std::vector<Tensor> in;
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
      Tensor t;
      t.shape = spec.input_shapes[i];
      t.shape[spec.input_time_axes[i]] = kFrames;
      std::size_t n = 1;
      for (auto d : t.shape) n *= d;
      t.data = noise(n, rng);
      for (auto& v : t.data) v = spec.file == "enc.onnx" ? v : std::abs(v);
      in.push_back(std::move(t));
    }
    inputs.push_back(std::move(in));
  }
  for (auto _ : state) {
    for (std::size_t g = 0; g < specs.size(); ++g) {
      auto out = sessions[g]->run(specs[g].inputs, inputs[g], specs[g].outputs);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(kFrames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OnnxRuntimePerFrame)
    ->Arg(100)
    ->Arg(1)
    ->ArgName("frames")
    ->Unit(benchmark::kMicrosecond);

// Reading, analysing, pulsing, optimising and planning the three graphs, bytes in memory.
void BM_LoadThreeGraphs(benchmark::State& state) {
  const auto specs = testing::dfn3_graphs();
  for (auto _ : state) {
    for (const auto& spec : specs) {
      auto r = testing::make_runner(spec);
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(r->output_count());
    }
  }
}
BENCHMARK(BM_LoadThreeGraphs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
