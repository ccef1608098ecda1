/*
 * Covers building a processor from a mode, with the built-in engines, and the warm-up on its own,
 * with a scripted double. Each warm-up test keeps its own shared pointer to the double's control
 * block, so the call counts and the released flag can still be read after the processor is gone.
 * The two streaming modes are exercised through their load failure alone, which needs no model
 * files.
 */
#include "src/bridge/processor_builder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/async_nc/testing/scripted_doubles.h"
#include "src/streaming_onnx/streaming_onnx.h"

namespace nyra {
namespace {

using testing::ScriptControl;
using testing::ScriptedProcessor;

TEST(ProcessorBuilder, PassthroughNeedsNoResourcesAndCopies) {
  // Success with this path shows that the mode does not depend on the resource folder.
  auto built = build_noise_processor("/nonexistent-resources", NoiseMode::kPassthrough);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  AudioProcessor& p = **built;
  EXPECT_EQ(p.hop_size(), kHopSize);
  EXPECT_EQ(p.latency_frames(), 0u);
  std::vector<float> in(kHopSize, 0.25f), out(kHopSize, 0.0f);
  auto value = p.process(in, out);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(std::isnan(*value));
  EXPECT_EQ(out, in);
}

TEST(ProcessorBuilder, BasicIsRnnoiseWithOneHopOfDelay) {
  auto built = build_noise_processor("/nonexistent-resources", NoiseMode::kBasic);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ((*built)->hop_size(), kHopSize);
  // Latency is counted in hops, not samples.
  EXPECT_EQ((*built)->latency_frames(), 1u);
  std::vector<float> in(kHopSize, 0.25f), out(kHopSize, 0.0f);
  ASSERT_TRUE((*built)->process(in, out).has_value());
  // Only finiteness is checked: with one hop of delay, the first output does not yet correspond to
  // this input.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); }));
}

TEST(ProcessorBuilder, ProvenIsTheBuiltInDeepFilterNet) {
  auto built = build_noise_processor("/nonexistent-resources", NoiseMode::kProven);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ((*built)->hop_size(), kHopSize);
  EXPECT_EQ((*built)->latency_frames(), 3u);
  std::vector<float> in(kHopSize, 0.1f), out(kHopSize, 0.0f);
  ASSERT_TRUE((*built)->process(in, out).has_value());
}

TEST(ProcessorBuilder, StreamingLoadErrorsPassUnchanged) {
  const std::filesystem::path empty = ::testing::TempDir() + "/nyra-no-models";
  // The nc folder is created but no model is put in it, so the loader gets as far as looking for
  // the file.
  std::filesystem::create_directories(empty / "nc");
  for (const auto& [mode, file] : {std::pair{NoiseMode::kBalanced, "balanced.onnx"},
                                   std::pair{NoiseMode::kStrongest, "strongest.onnx"}}) {
    auto built = build_noise_processor(empty, mode);
    ASSERT_FALSE(built.has_value());
    // Loading directly supplies the expected message, so the test holds whatever the loader's
    // wording is.
    auto direct = streaming_onnx_load(empty / "nc", file);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(built.error().message, direct.error().message);
  }
}

TEST(ProcessorWarmUp, RunsLatencyPlusOneSilentHopsThenResets) {
  auto control = std::make_shared<ScriptControl>();
  control->latency = 3;
  auto warmed = warm_up_noise_processor(std::make_unique<ScriptedProcessor>(control));
  ASSERT_TRUE(warmed.has_value());
  // Latency 3 gives 3 + 1 = 4 silent hops.
  EXPECT_EQ(control->process_calls.load(), 4u);
  EXPECT_EQ(control->reset_calls.load(), 1u);
  // The processor is still alive here because warmed now owns it.
  EXPECT_FALSE(control->released.load());
}

TEST(ProcessorWarmUp, FirstErrorIsReturnedAndNothingIsReset) {
  auto control = std::make_shared<ScriptControl>();
  control->latency = 1;
  // Latency 1 means two warm-up hops, so the failure falls on the last one, just before the reset
  // that must then not happen.
  control->fail_on_call.store(2);
  control->failure_text = "Streaming model rejected the hop";
  auto warmed = warm_up_noise_processor(std::make_unique<ScriptedProcessor>(control));
  ASSERT_FALSE(warmed.has_value());
  EXPECT_EQ(warmed.error().message, "Streaming model rejected the hop");
  EXPECT_EQ(control->reset_calls.load(), 0u);
  EXPECT_TRUE(control->released.load());
}

TEST(ProcessorWarmUp, ResetErrorReleasesTheProcessor) {
  auto control = std::make_shared<ScriptControl>();
  control->fail_resets.store(true);
  auto warmed = warm_up_noise_processor(std::make_unique<ScriptedProcessor>(control));
  ASSERT_FALSE(warmed.has_value());
  EXPECT_EQ(warmed.error().message, "scripted reset failure");
  // The latency is left at its default, and the single call matches 0 + 1 hops: the warm-up hop
  // succeeded and only the reset failed.
  EXPECT_EQ(control->process_calls.load(), 1u);
  EXPECT_TRUE(control->released.load());
}

}  // namespace
}  // namespace nyra
