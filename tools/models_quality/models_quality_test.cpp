// Quality of the "balanced" and "strongest" modes on speech mixed with steady noises (white, pink,
// brown, mains hum, fan) and babble at 0, 5 and 10 dB, against the noisy input, the "proven" mode
// (DeepFilterNet3) and the "basic" mode (RNNoise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "src/bridge/deepfilter_processor.h"
#include "src/bridge/rnnoise_processor.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/audio_fixtures.h"
#include "tools/models_quality/model_runs.h"
#include "testing/require.h"

namespace nyra {
namespace {

using testing::kModelLookaheadHops;

struct Figures {
  double sdr = 0.0;      // SI-SDR against the clean speech, dB
  double pause = 0.0;    // energy left in the speech pauses, dB relative to the noise there
  double speech = 0.0;   // energy in the speech stretches, dB relative to the clean speech there
  double overlap = 0.0;  // noise left in the speech stretches, dB relative to the noise there
};

// The noise a mode leaves where it overlaps the speech: the mode's gain in every time-frequency
// cell (output over input magnitude, at most 1) applied to the noise alone, over the speech hops.
double noise_under_speech_db(std::span<const float> noisy, std::span<const float> noise,
                             std::span<const float> out, const std::vector<bool>& speaking) {
  constexpr std::size_t kFrame = 2 * kHopSize;
  Eigen::FFT<float> fft;
  std::vector<float> window(kFrame), x(kFrame), n(kFrame), y(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) {
    window[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kFrame));
  }
  std::vector<std::complex<float>> fx, fn, fy;
  double left = 0.0, total = 0.0;
  for (std::size_t h = 0; h + 1 < speaking.size() && (h + 2) * kHopSize <= out.size(); ++h) {
    if (!speaking[h] || !speaking[h + 1]) continue;
    for (std::size_t i = 0; i < kFrame; ++i) {
      x[i] = noisy[h * kHopSize + i] * window[i];
      n[i] = noise[h * kHopSize + i] * window[i];
      y[i] = out[h * kHopSize + i] * window[i];
    }
    fft.fwd(fx, x);
    fft.fwd(fn, n);
    fft.fwd(fy, y);
    for (std::size_t k = 0; k <= kFrame / 2; ++k) {
      const double gain =
          std::min(1.0, static_cast<double>(std::abs(fy[k]) / (std::abs(fx[k]) + 1e-12f)));
      left += gain * gain * static_cast<double>(std::norm(fn[k]));
      total += static_cast<double>(std::norm(fn[k]));
    }
  }
  return 10.0 * std::log10((left + 1e-20) / (total + 1e-20));
}

struct Mixture {
  std::string noise;
  bool steady = false;
  double snr_db = 0.0;
  double sdr_in = 0.0;
  Figures basic, proven, balanced, strongest;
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
      testing::masked_energy_db(out, judged, true) - testing::masked_energy_db(ref, judged, true),
      noise_under_speech_db(std::span<const float>(noisy.data(), n), noise, out, judged)};
}

TEST(GeneratedModelsQuality, BeatNoisyInputAndMatchTheProvenMode) {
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
  struct Noise {
    std::string name;
    bool steady;
    std::vector<float> samples;
  };
  const Noise noises[] = {{"white", true, testing::white_noise(clean.size(), 1)},
                          {"pink", true, testing::pink_noise(clean.size(), 3)},
                          {"brown", true, testing::brown_noise(clean.size(), 2)},
                          {"hum", true, testing::hum_noise(clean.size(), 4)},
                          {"fan", true, testing::fan_noise(clean.size(), 5)},
                          {"babble", false, *babble}};

  auto balanced = streaming_onnx_load(*nc, "balanced.onnx");
  auto strongest = streaming_onnx_load(*nc, "strongest.onnx");
  ASSERT_TRUE(balanced.has_value()) << balanced.error().message;
  ASSERT_TRUE(strongest.has_value()) << strongest.error().message;
  RnnoiseProcessor basic;
  auto proven = DeepFilterProcessor::load_default();

  std::vector<Mixture> rows;
  for (const auto& [name, steady, noise] : noises) {
    for (double snr : {0.0, 5.0, 10.0}) {
      Mixture row;
      row.noise = name;
      row.steady = steady;
      row.snr_db = snr;
      const auto noisy = testing::mix_at_snr(clean, noise, snr);
      row.sdr_in = testing::si_sdr_db(clean, noisy);
      const std::size_t model_delay = 1 + kModelLookaheadHops;
      row.basic = measure(clean, noisy, testing::run_aligned(basic, noisy, 1), speaking, 1);
      const std::size_t proven_delay = proven->latency_frames();
      row.proven = measure(clean, noisy, testing::run_aligned(*proven, noisy, proven_delay),
                           speaking, proven_delay);
      row.balanced = measure(clean, noisy, testing::run_aligned(**balanced, noisy, model_delay),
                             speaking, model_delay);
      row.strongest = measure(clean, noisy, testing::run_aligned(**strongest, noisy, model_delay),
                              speaking, model_delay);
      rows.push_back(row);
    }
  }

  std::printf(
      "noise   SNR  SI-SDR in | SI-SDR: basic proven balanced strongest | pauses: basic proven "
      "balanced strongest | speech: basic proven balanced strongest | overlap: balanced "
      "strongest\n");
  double margin_over_basic = 0.0;
  for (const auto& r : rows) {
    std::printf(
        "%-6s %4.0f  %9.2f | %12.2f %6.2f %8.2f %9.2f | %13.1f %6.1f %8.1f %9.1f | %13.1f %6.1f "
        "%8.1f %9.1f | %16.1f %9.1f\n",
        r.noise.c_str(), r.snr_db, r.sdr_in, r.basic.sdr, r.proven.sdr, r.balanced.sdr,
        r.strongest.sdr, r.basic.pause, r.proven.pause, r.balanced.pause, r.strongest.pause,
        r.basic.speech, r.proven.speech, r.balanced.speech, r.strongest.speech, r.balanced.overlap,
        r.strongest.overlap);
    margin_over_basic += (r.balanced.sdr - r.basic.sdr) / static_cast<double>(rows.size());
  }
  std::printf("balanced over basic: %+.2f dB SI-SDR on average\n", margin_over_basic);

  for (const auto& r : rows) {
    SCOPED_TRACE(r.noise + " at " + std::to_string(static_cast<int>(r.snr_db)) + " dB");
    // Competing talkers are speech too: there a mode may only do little, as "proven" does.
    EXPECT_GT(r.balanced.sdr, r.sdr_in + (r.steady ? 1.0 : 0.0));
    // "strongest" never leaves more noise, and takes more away under the speech.
    EXPECT_LE(r.strongest.pause, r.balanced.pause);
    EXPECT_LT(r.strongest.overlap, r.balanced.overlap);
    if (r.steady) {
      // The everyday mode cleans steady noise at least as well as the previous processor.
      EXPECT_GE(r.balanced.sdr, r.proven.sdr - 0.5);
      EXPECT_LE(r.balanced.pause, r.proven.pause + 0.5);
      EXPECT_NEAR(r.balanced.speech, 0.0, 1.0);
      EXPECT_NEAR(r.strongest.speech, 0.0, 3.0);
    } else {
      // Against competing talkers every mode takes some voice away ("proven" too): no more than
      // the previous processor, and "strongest" not much more than "balanced".
      EXPECT_GE(r.balanced.speech, r.proven.speech - 1.0);
      EXPECT_GE(r.strongest.speech, r.balanced.speech - 1.0);
    }
  }
  EXPECT_GE(margin_over_basic, 1.0);
}

}  // namespace
}  // namespace nyra
