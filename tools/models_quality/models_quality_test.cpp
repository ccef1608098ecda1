// Quality of the "balanced" and "strongest" modes on speech mixed with white, brown and babble
// noise at 0, 5 and 10 dB, against the noisy input and the "basic" mode (RNNoise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "src/bridge/rnnoise_processor.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/audio_fixtures.h"
#include "tools/models_quality/model_runs.h"
#include "testing/require.h"

namespace nyra {
namespace {

using testing::kModelLookaheadHops;

struct Figures {
  double sdr = 0.0;     // SI-SDR against the clean speech, dB
  double pause = 0.0;   // energy left in the speech pauses, dB relative to the noise there
  double speech = 0.0;  // energy in the speech stretches, dB relative to the clean speech there
};

struct Mixture {
  std::string noise;
  double snr_db = 0.0;
  double sdr_in = 0.0;
  Figures basic, balanced, strongest;
};

Figures measure(const std::vector<float>& clean, const std::vector<float>& noisy,
                const std::vector<float>& aligned, const std::vector<bool>& speaking,
                std::size_t delay_hops) {
  // The last hops have not come out yet: judge only what has.
  const std::size_t n = aligned.size() - delay_hops * kHopSize;
  const std::span<const float> out(aligned.data(), n);
  const std::span<const float> ref(clean.data(), n);
  std::vector<float> noise(n);
  for (std::size_t i = 0; i < n; ++i) noise[i] = noisy[i] - clean[i];
  const std::vector<bool> judged(speaking.begin(), speaking.begin() + n / kHopSize);
  return {
      testing::si_sdr_db(ref, out),
      testing::masked_energy_db(out, judged, false) -
          testing::masked_energy_db(noise, judged, false),
      testing::masked_energy_db(out, judged, true) - testing::masked_energy_db(ref, judged, true)};
}

TEST(GeneratedModelsQuality, BeatNoisyInputAndBasicMode) {
  const auto nc = testing::generated_models_folder();
  NYRA_REQUIRE_OR_SKIP(nc, "balanced.onnx / strongest.onnx not generated: run scripts/setup");

  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  float peak = 0.0f;
  for (float x : *speech) peak = std::max(peak, std::fabs(x));
  ASSERT_GT(peak, 0.0f);
  std::vector<float> clean = testing::scaled(*speech, 0.35 / peak);  // peaks at -9 dBFS
  clean.resize(clean.size() / kHopSize * kHopSize);
  const std::vector<bool> speaking = testing::speech_hops(clean);

  auto babble = testing::babble_noise(clean.size());
  ASSERT_TRUE(babble.has_value()) << babble.error().message;
  const std::pair<std::string, std::vector<float>> noises[] = {
      {"white", testing::white_noise(clean.size(), 1)},
      {"brown", testing::brown_noise(clean.size(), 2)},
      {"babble", *babble}};

  auto balanced = streaming_onnx_load(*nc, "balanced.onnx");
  auto strongest = streaming_onnx_load(*nc, "strongest.onnx");
  ASSERT_TRUE(balanced.has_value()) << balanced.error().message;
  ASSERT_TRUE(strongest.has_value()) << strongest.error().message;
  RnnoiseProcessor basic;

  std::vector<Mixture> rows;
  for (const auto& [name, noise] : noises) {
    for (double snr : {0.0, 5.0, 10.0}) {
      Mixture row;
      row.noise = name;
      row.snr_db = snr;
      const auto noisy = testing::mix_at_snr(clean, noise, snr);
      row.sdr_in = testing::si_sdr_db(clean, noisy);
      const std::size_t model_delay = 1 + kModelLookaheadHops;
      row.basic = measure(clean, noisy, testing::run_aligned(basic, noisy, 1), speaking, 1);
      row.balanced = measure(clean, noisy, testing::run_aligned(**balanced, noisy, model_delay),
                             speaking, model_delay);
      row.strongest = measure(clean, noisy, testing::run_aligned(**strongest, noisy, model_delay),
                              speaking, model_delay);
      rows.push_back(row);
    }
  }

  std::printf(
      "noise   SNR  SI-SDR in | basic  balanced  strongest | pauses: basic balanced "
      "strongest | speech: basic balanced strongest\n");
  double margin_over_basic = 0.0;
  for (const auto& r : rows) {
    std::printf(
        "%-6s %4.0f  %9.2f | %5.2f  %8.2f  %9.2f | %13.1f %8.1f %9.1f | %13.1f %8.1f %9.1f\n",
        r.noise.c_str(), r.snr_db, r.sdr_in, r.basic.sdr, r.balanced.sdr, r.strongest.sdr,
        r.basic.pause, r.balanced.pause, r.strongest.pause, r.basic.speech, r.balanced.speech,
        r.strongest.speech);
    margin_over_basic += (r.balanced.sdr - r.basic.sdr) / static_cast<double>(rows.size());
  }
  std::printf("balanced over basic: %+.2f dB SI-SDR on average\n", margin_over_basic);

  for (const auto& r : rows) {
    SCOPED_TRACE(r.noise + " at " + std::to_string(static_cast<int>(r.snr_db)) + " dB");
    EXPECT_GT(r.balanced.sdr, r.sdr_in + 1.0);
    EXPECT_LE(r.strongest.pause, r.balanced.pause - 3.0);
    EXPECT_NEAR(r.strongest.speech, 0.0, 3.0);
    EXPECT_NEAR(r.balanced.speech, 0.0, 3.0);
  }
  EXPECT_GE(margin_over_basic, 1.0);
}

}  // namespace
}  // namespace nyra
