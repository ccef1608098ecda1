// Speech from a WAV file through a real worker and inference thread, hop by hop as the bridge feeds
// it, with a scripted model and a level-based stand-in for the speech detector, so every output
// sample can be predicted.
#include <gtest/gtest.h>

#include "src/bridge/testing/speech_run.h"
#include "src/source_pipeline/source_pipeline.h"
#include "testing/require.h"

namespace nyra {
namespace {

using namespace nyra::testing;

constexpr std::size_t kDetectorLag = 3;

TEST(EndToEnd, SpeechControlLetsSpeechThroughWithItsPreRoll) {
  auto input = speech_through_wav(2.5);
  NYRA_REQUIRE_OR_SKIP(input, "no test speech: " << input.error().message);
  WorkerRig rig;
  rig.control->gain = 1.0f;
  rig.control->latency = 1;  // like the streaming models and RNNoise
  rig.hooks.load_detector =
      [](const std::filesystem::path&) -> Result<std::unique_ptr<VoiceActivity>> {
    return std::make_unique<LevelDetector>(kDetectorLag);
  };
  rig.start(NoiseMode::kBalanced, true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value() && reply->has_value());

  const std::vector<float> output = run_through(rig, input->noisy, settle_inference(rig));
  const std::size_t d = source_output_delay(1, kDefaultSpeechTuning.pre_roll_hops);
  // Output hop n is open only while a speech decision (made kDetectorLag hops late) is at most two
  // hops old.
  expect_gated_speech(*input, output, {.delay_hops = d, .decided_within = kDetectorLag + 2});
  EXPECT_EQ(rig.shared->nc_admission_skipped_frames.load(), 0u);
  EXPECT_GT(rig.shared->pre_roll_frames.load(), 0u);

  // Inside speech, with the gain settled, the output is the model's output D hops later.
  const std::vector<bool> mask = speech_mask(input->clean);
  std::size_t compared = 0;
  for (std::size_t n = d; n < mask.size(); ++n) {
    const auto lagged = static_cast<std::ptrdiff_t>(n - kDetectorLag);
    if (!all_in(mask, lagged - 6, lagged)) continue;
    ++compared;
    for (std::size_t k = 0; k < kHopSize; ++k) {
      ASSERT_NEAR(output[n * kHopSize + k], input->noisy[(n - d) * kHopSize + k], 1e-6f)
          << "output hop " << n;
    }
  }
  EXPECT_GT(compared, 100u);
}

TEST(EndToEnd, PassthroughIsBitExactWithSpeechControlOnOrOff) {
  auto input = speech_through_wav(0.5);
  NYRA_REQUIRE_OR_SKIP(input, "no test speech: " << input.error().message);
  for (const bool speech_control : {false, true}) {
    WorkerRig rig;
    rig.hooks.build_processor = {};  // the real builder
    rig.start(NoiseMode::kPassthrough, speech_control);
    auto reply = rig.wait_reply();
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    const std::vector<float> output = run_through(rig, input->noisy, [] {});
    EXPECT_EQ(output, input->noisy) << "speech control " << speech_control;
    EXPECT_EQ(rig.detector_loads, 0);
    EXPECT_FALSE(rig.shared->speech_control_active.load());
  }
}

}  // namespace
}  // namespace nyra
