// The "basic" mode on speech mixed with noise at 5 dB SNR: noise-only stretches must drop by at
// least 10 dB while speech stays within 4 dB of its clean level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "src/bridge/rnnoise_processor.h"
#include "testing/audio_fixtures.h"
#include "src/processors/warm_up.h"

namespace nyra {
namespace {

// Built the way the processor builder hands it out: warmed up with latency + 1 silent hops, then
// reset.
std::vector<float> clean_with_basic_mode(const std::vector<float>& noisy) {
  RnnoiseProcessor p;
  EXPECT_TRUE(warm_up(p));

  std::vector<float> out(noisy.size() / kHopSize * kHopSize);
  for (std::size_t start = 0; start < out.size(); start += kHopSize) {
    auto r = p.process(std::span<const float>(noisy).subspan(start, kHopSize),
                       std::span<float>(out).subspan(start, kHopSize));
    EXPECT_TRUE(r.has_value());
  }
  return testing::advance(out, p.latency_frames() * kHopSize);
}

struct NoiseCase {
  const char* name;
  std::vector<float> (*make)(std::size_t, std::uint32_t);
  std::uint32_t seed;
};

TEST(RnnoiseProcessorQuality, RemovesNoiseAndKeepsSpeech) {
  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  float peak = 0.0f;
  for (float x : *speech) peak = std::max(peak, std::fabs(x));
  ASSERT_GT(peak, 0.0f);
  const std::vector<float> clean = testing::scaled(*speech, 0.35 / peak);  // peaks at −9 dBFS
  const std::vector<bool> speaking = testing::speech_hops(clean);

  const NoiseCase cases[] = {{"white", testing::white_noise, 1},
                             {"brown", testing::brown_noise, 2}};
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> noisy = testing::mix_at_snr(clean, c.make(clean.size(), c.seed), 5.0);
    const std::vector<float> cleaned = clean_with_basic_mode(noisy);
    // Leave out the last hop, whose cleaned version has not come out yet.
    const std::span<const float> out(cleaned.data(), cleaned.size() - kHopSize);

    const double noise_in = testing::masked_energy_db(noisy, speaking, false);
    const double noise_out = testing::masked_energy_db(out, speaking, false);
    const double speech_clean = testing::masked_energy_db(clean, speaking, true);
    const double speech_out = testing::masked_energy_db(out, speaking, true);
    const double sdr_in = testing::si_sdr_db(clean, noisy);
    const double sdr_out = testing::si_sdr_db(std::span<const float>(clean).first(out.size()), out);
    std::printf(
        "basic, %s noise at 5 dB: noise-only hops %.1f -> %.1f dB (drop %.1f dB); speech hops "
        "%.1f dB clean, %.1f dB cleaned (%+.1f dB); SI-SDR %.1f -> %.1f dB\n",
        c.name, noise_in, noise_out, noise_in - noise_out, speech_clean, speech_out,
        speech_out - speech_clean, sdr_in, sdr_out);
    EXPECT_GE(noise_in - noise_out, 10.0);
    EXPECT_NEAR(speech_out, speech_clean, 4.0);
  }
}

}  // namespace
}  // namespace nyra
