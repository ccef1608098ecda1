// In a binary of its own: the allocation counter replaces operator new for the whole process.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/alloc_counter.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;

// The fewest allocations of one hop over 40 hops of a sine. (The fewest are compared: ONNX
// Runtime's arena may grow now and then.)
std::uint64_t fewest_per_hop(StreamingOnnx& engine) {
  std::vector<std::vector<float>> hops(40, std::vector<float>(kHopSize));
  for (std::size_t h = 0; h < hops.size(); ++h) {
    for (std::size_t i = 0; i < kHopSize; ++i) hops[h][i] = 0.5f * std::sin(0.01f * (h * 480 + i));
  }
  std::vector<float> out(kHopSize);
  std::uint64_t fewest = ~0ull;
  EXPECT_TRUE(engine.process(hops[0], out));  // priming runs nothing
  for (const auto& hop : hops) {
    const auto before = nyra::testing::thread_allocations();
    EXPECT_TRUE(engine.process(hop, out));
    fewest = std::min(fewest, nyra::testing::thread_allocations() - before);
  }
  return fewest;
}

// The fewest allocations of a bare run of `model` on tensors made once, by hand.
std::uint64_t fewest_per_run(const std::filesystem::path& model) {
  auto runtime = onnx::load_runtime(nyra::testing::real_nc_folder() / kNcFiles.runtime_library);
  EXPECT_TRUE(runtime);
  auto options = (*runtime)->make_session_options();
  EXPECT_TRUE(options);
  auto session = (*runtime)->open_session((*runtime)->commit_environment(), *options, model);
  EXPECT_TRUE(session);
  auto metadata = session->metadata();
  EXPECT_TRUE(metadata);
  const std::size_t state_size = std::stoul(**metadata->lookup("state_size"));
  std::vector<float> spec(962, 0.25f), state(state_size, 0.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{static_cast<std::int64_t>(state_size)};
  const char* names[] = {"spec", "state_in"};
  auto spec_tensor = session->f32_tensor(spec, spec_shape);
  auto state_tensor = session->f32_tensor(state, state_shape);
  EXPECT_TRUE(spec_tensor && state_tensor);
  const onnx::Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  std::uint64_t fewest = ~0ull;
  for (int i = 0; i < 40; ++i) {
    const auto before = nyra::testing::thread_allocations();
    {
      auto outputs = session->run(names, inputs);
      EXPECT_TRUE(outputs && outputs->f32(0) && outputs->f32(1));
    }
    fewest = std::min(fewest, nyra::testing::thread_allocations() - before);
  }
  return fewest;
}

// A hop allocates only what ONNX Runtime allocates inside its run: exactly as much as a bare run of
// the same model on tensors made once. Inputs and outputs are tensors over the engine's and the
// session's own buffers, so the remainder is the runtime's execution frame and kernels, which no
// caller can hand memory to: 16 allocations for a model of two Identity nodes with ONNX Runtime
// 1.30.0 (with outputs the runtime allocated, a run made 14 more: the two values and their shapes).
TEST(StreamingOnnx, HopAllocatesOnlyWhatTheRunNeeds) {
#ifdef _WIN32
  GTEST_SKIP() << "ONNX Runtime's DLL allocates from its own C run-time: the counter cannot see it";
#endif
  NcFolder nc;
  nc.with_runtime().with("identity.onnx", test_model("identity.onnx"));
  auto engine = streaming_onnx_load(nc.path(), "identity.onnx");
  ASSERT_TRUE(engine) << engine.error().message;
  const std::uint64_t in_hop = fewest_per_hop(**engine);
  const std::uint64_t in_run = fewest_per_run(test_model("identity.onnx"));
  EXPECT_GT(in_run, 0u) << "the counter sees ONNX Runtime's allocations";
  EXPECT_EQ(in_hop, in_run);
  EXPECT_LE(in_hop, 16u);
}

// The same across hops of the "balanced" model itself.
TEST(StreamingOnnx, BalancedHopAllocatesOnlyWhatTheRunNeeds) {
  const auto nc = nyra::testing::real_nc_folder();
  auto engine = streaming_onnx_load(nc, "balanced.onnx");
  ASSERT_TRUE(engine) << engine.error().message;
  const std::uint64_t in_hop = fewest_per_hop(**engine);
  EXPECT_EQ(in_hop, fewest_per_run(nc / "balanced.onnx"));
  std::printf("allocations per hop of \"balanced\", all inside ONNX Runtime's run: %llu\n",
              static_cast<unsigned long long>(in_hop));
}

}  // namespace
}  // namespace nyra
