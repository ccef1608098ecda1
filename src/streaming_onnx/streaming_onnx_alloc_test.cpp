// In a binary of its own: the allocation counter replaces operator new for the whole process.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/alloc_counter.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;

// A hop allocates only what ONNX Runtime's run allocates inside: exactly as much as running the same
// model on the same tensors, made once, by hand. Inputs and outputs are tensors over the engine's
// and the session's own buffers, so the remainder (16 allocations with ONNX Runtime 1.30.0) is the
// runtime's execution frame and kernels, which no caller can hand memory to. (The fewest per hop
// are compared: ONNX Runtime's arena may grow now and then.)
TEST(StreamingOnnx, HopAllocatesOnlyWhatTheRunNeeds) {
  NcFolder nc;
  nc.with_runtime().with("identity.onnx", test_model("identity.onnx"));
  auto engine = streaming_onnx_load(nc.path(), "identity.onnx");
  ASSERT_TRUE(engine) << engine.error().message;
  std::vector<std::vector<float>> hops(40, std::vector<float>(kHopSize));
  for (std::size_t h = 0; h < hops.size(); ++h) {
    for (std::size_t i = 0; i < kHopSize; ++i) hops[h][i] = 0.5f * std::sin(0.01f * (h * 480 + i));
  }
  std::vector<float> out(kHopSize);
  std::uint64_t fewest_in_hop = ~0ull;
  ASSERT_TRUE((*engine)->process(hops[0], out));  // priming runs nothing
  for (const auto& hop : hops) {
    const auto before = nyra::testing::thread_allocations();
    ASSERT_TRUE((*engine)->process(hop, out));
    fewest_in_hop = std::min(fewest_in_hop, nyra::testing::thread_allocations() - before);
  }

  auto runtime = onnx::load_runtime(nyra::testing::real_nc_folder() / kNcFiles.runtime_library);
  ASSERT_TRUE(runtime);
  auto options = (*runtime)->make_session_options();
  ASSERT_TRUE(options);
  auto session = (*runtime)->open_session((*runtime)->commit_environment(), *options,
                                          test_model("identity.onnx"));
  ASSERT_TRUE(session);
  std::vector<float> spec(962, 0.25f), state(8, 0.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{8};
  const char* names[] = {"spec", "state_in"};
  auto spec_tensor = session->f32_tensor(spec, spec_shape);
  auto state_tensor = session->f32_tensor(state, state_shape);
  ASSERT_TRUE(spec_tensor && state_tensor);
  const onnx::Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  std::uint64_t fewest_in_run = ~0ull;
  for (int i = 0; i < 40; ++i) {
    const auto before = nyra::testing::thread_allocations();
    {
      auto outputs = session->run(names, inputs);
      ASSERT_TRUE(outputs && outputs->f32(0) && outputs->f32(1));
    }
    fewest_in_run = std::min(fewest_in_run, nyra::testing::thread_allocations() - before);
  }
  EXPECT_GT(fewest_in_run, 0u) << "the counter sees ONNX Runtime's allocations";
  EXPECT_EQ(fewest_in_hop, fewest_in_run);
  // With outputs the runtime allocated, a run made 14 more (the two values and their shapes).
  EXPECT_LE(fewest_in_hop, 16u) << fewest_in_hop;
}

}  // namespace
}  // namespace nyra
