// Cost per hop of the two engines that run on ONNX Runtime, on one core (ONNX Runtime itself runs
// with one intra- and one inter-operator thread). Run pinned, e.g. `taskset -c 2
// onnx_engines_bench`.
//
// The streaming engine's own cost is BM_StreamingOnnxHop minus BM_IdentityRunOnly: the same model
// run on the same tensors without the framing, FFTs and overlap-add around it.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/onnx_runtime/onnx_runtime.h"
#include "src/speech_vad/speech_detector.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/alloc_counter.h"
#include "testing/audio_fixtures.h"
#include "testing/onnx_models/test_models.h"

namespace {

using nyra::testing::NcFolder;

std::vector<float> test_tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
  }
  return x;
}

void BM_StreamingOnnxHop(benchmark::State& state) {
  NcFolder nc;
  nc.with_runtime().with("identity.onnx", nyra::testing::test_model("identity.onnx"));
  auto engine = nyra::streaming_onnx_load(nc.path(), "identity.onnx");
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  const auto input = test_tone(480 * 100);
  std::vector<float> out(480);
  std::size_t hop = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = nyra::testing::thread_allocations();
    auto r = (*engine)->process(std::span(input).subspan((hop++ % 100) * 480, 480), out);
    allocations += nyra::testing::thread_allocations() - before;
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_hop"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamingOnnxHop)->Unit(benchmark::kMicrosecond);

void BM_IdentityRunOnly(benchmark::State& state) {
  using namespace nyra;
  auto runtime = onnx::load_runtime(testing::real_nc_folder() / kNcFiles.runtime_library);
  if (!runtime) {
    state.SkipWithError(runtime.error().message.c_str());
    return;
  }
  auto options = (*runtime)->make_session_options();
  auto session = (*runtime)->open_session((*runtime)->commit_environment(), *options,
                                          testing::test_model("identity.onnx"));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  std::vector<float> spec(962, 0.25f), state_values(8, 0.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{8};
  const char* names[] = {"spec", "state_in"};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = testing::thread_allocations();
    {  // the tensors and outputs are released inside the measurement, as in a hop
      auto spec_tensor = session->f32_tensor(spec, spec_shape);
      auto state_tensor = session->f32_tensor(state_values, state_shape);
      const onnx::Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
      auto outputs = session->run(names, inputs);
      benchmark::DoNotOptimize(outputs->f32(0)->data());
      benchmark::DoNotOptimize(outputs->f32(1)->data());
    }
    allocations += testing::thread_allocations() - before;
  }
  state.counters["allocs_per_hop"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdentityRunOnly)->Unit(benchmark::kMicrosecond);

// Mean over every hop of a few sentences of speech: most hops only pass the level gates, about
// one in three runs the model.
void BM_SpeechDetectorSpeechFile(benchmark::State& state) {
  auto speech = nyra::testing::standard_speech_48k();
  if (!speech) {
    state.SkipWithError(speech.error().message.c_str());
    return;
  }
  auto detector = nyra::load_speech_model(nyra::testing::real_nc_folder());
  if (!detector) {
    state.SkipWithError(detector.error().message.c_str());
    return;
  }
  const std::size_t hops = speech->size() / 480;
  std::size_t hop = 0;
  for (auto _ : state) {
    if (hop == hops) {
      hop = 0;
      (*detector)->reset();
    }
    auto d = (*detector)->process(std::span(*speech).subspan(hop++ * 480, 480));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SpeechDetectorSpeechFile)->Unit(benchmark::kMicrosecond);

// One hop that runs the speech model (every fourth hop after a reset).
void BM_SpeechDetectorModelRun(benchmark::State& state) {
  auto detector = nyra::load_speech_model(nyra::testing::real_nc_folder());
  if (!detector) {
    state.SkipWithError(detector.error().message.c_str());
    return;
  }
  const auto tone = test_tone(480 * 4);
  for (auto _ : state) {
    state.PauseTiming();
    (*detector)->reset();
    for (int i = 0; i < 3; ++i) (void)(*detector)->process(std::span(tone).subspan(i * 480, 480));
    state.ResumeTiming();
    auto d = (*detector)->process(std::span(tone).subspan(3 * 480, 480));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SpeechDetectorModelRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
