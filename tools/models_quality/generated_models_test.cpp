// The generated models of the "balanced" and "strongest" modes in the streaming engine: they load
// with a profile the engine accepts, really clean a noisy sentence, and start over on reset.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/lib/command_records.h"
#include "base/nc_resources/nc_files.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/audio_fixtures.h"
#include "tools/models_quality/model_runs.h"
#include "testing/require.h"

namespace nyra {
namespace {

using testing::kGeneratedModels;
using testing::kModelLookaheadHops;

class GeneratedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = testing::generated_models_folder();
    NYRA_REQUIRE_OR_SKIP(folder, "balanced.onnx / strongest.onnx not generated: run scripts/setup");
    nc_ = *folder;
  }
  std::filesystem::path nc_;
};

TEST_F(GeneratedModels, LoadWithTheEngineFramingAndMakeTheirModesAvailable) {
  for (const auto& model : kGeneratedModels) {
    SCOPED_TRACE(std::string(model.mode));
    auto engine = streaming_onnx_load(nc_, model.file);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_EQ((*engine)->hop_size(), kHopSize);
    EXPECT_EQ((*engine)->latency_frames(), 1u);
  }
  const auto resources = nc_.parent_path();
  EXPECT_TRUE(noise_mode_availability(NoiseMode::kBalanced, resources));
  EXPECT_TRUE(noise_mode_availability(NoiseMode::kStrongest, resources));
}

// A model that only scaled or filtered the signal by a fixed response could not raise SI-SDR by
// several dB on speech in white noise, nor take the noise down between the words.
TEST_F(GeneratedModels, CleanSpeechInWhiteNoise) {
  auto speech = testing::speech_48k("Please call me back when you are free this afternoon.");
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  std::vector<float> clean(24000, 0.0f);  // half a second of noise alone first
  clean.insert(clean.end(), speech->begin(), speech->end());
  clean = testing::scaled(clean, 0.3);
  const auto noisy = testing::mix_at_snr(clean, testing::white_noise(clean.size(), 5), 5.0);
  const std::span<const float> lead_in(noisy.data() + 4800, 14400);  // settled, before speech

  for (const auto& model : kGeneratedModels) {
    SCOPED_TRACE(std::string(model.mode));
    auto engine = streaming_onnx_load(nc_, model.file);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    const auto out = testing::run_aligned(**engine, noisy, 1 + kModelLookaheadHops);
    const std::size_t n = out.size() - (1 + kModelLookaheadHops) * kHopSize;
    const double sdr_in = testing::si_sdr_db(clean, std::span<const float>(noisy).first(n));
    const double sdr_out = testing::si_sdr_db(clean, std::span<const float>(out).first(n));
    EXPECT_GT(sdr_out, sdr_in + 5.0) << "SI-SDR " << sdr_in << " -> " << sdr_out << " dB";
    const double noise_drop = testing::energy_db(lead_in) -
                              testing::energy_db(std::span<const float>(out.data() + 4800, 14400));
    EXPECT_GT(noise_drop, 10.0);
  }
}

TEST_F(GeneratedModels, ResetStartsOverLikeAFreshEngine) {
  const auto first = testing::white_noise(48000, 7);
  const auto second = testing::scaled(testing::brown_noise(24000, 8), 0.5);
  for (const auto& model : kGeneratedModels) {
    SCOPED_TRACE(std::string(model.mode));
    auto used = streaming_onnx_load(nc_, model.file);
    auto fresh = streaming_onnx_load(nc_, model.file);
    ASSERT_TRUE(used.has_value() && fresh.has_value());
    testing::run_aligned(**used, first, 0);
    ASSERT_TRUE((*used)->reset().has_value());
    std::vector<float> a(second.size()), b(second.size());
    for (std::size_t start = 0; start < second.size(); start += kHopSize) {
      const auto in = std::span<const float>(second).subspan(start, kHopSize);
      ASSERT_TRUE((*used)->process(in, std::span<float>(a).subspan(start, kHopSize)));
      ASSERT_TRUE((*fresh)->process(in, std::span<float>(b).subspan(start, kHopSize)));
    }
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace nyra
