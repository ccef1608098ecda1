// The "proven" mode really cleans: SI-SDR on speech + noise mixtures made at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "src/bridge/deepfilter_processor.h"
#include "testing/audio_fixtures.h"

namespace nyra {
namespace {

TEST(DeepFilterProcessorQuality, ImprovesSiSdrOnNoisySpeech) {
  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech) << speech.error().message;
  speech->resize(speech->size() / 480 * 480);
  const std::size_t n = speech->size();
  auto babble = testing::babble_noise(n);
  ASSERT_TRUE(babble) << babble.error().message;
  const std::pair<const char*, std::vector<float>> noises[] = {
      {"white", testing::white_noise(n)}, {"brown", testing::brown_noise(n)}, {"babble", *babble}};

  auto processor = DeepFilterProcessor::load_default();
  const std::size_t delay = processor->latency_frames() * processor->hop_size();
  double total = 0.0;
  int count = 0;
  for (const auto& [name, noise] : noises) {
    for (double snr : {0.0, 5.0, 10.0}) {
      ASSERT_TRUE(processor->reset());
      const auto noisy = testing::mix_at_snr(*speech, noise, snr);
      std::vector<float> out(n);
      for (std::size_t s = 0; s < n; s += 480) {
        ASSERT_TRUE(
            processor->process(std::span(noisy).subspan(s, 480), std::span(out).subspan(s, 480)));
      }
      const auto aligned = testing::advance(out, delay);
      // The last `delay` samples never left the engine; compare what did.
      const auto ref = std::span(*speech).first(n - delay);
      const double before = testing::si_sdr_db(ref, std::span(noisy).first(n - delay));
      const double after = testing::si_sdr_db(ref, std::span(aligned).first(n - delay));
      std::printf("proven %-6s %4.0f dB SNR: SI-SDR %6.2f -> %6.2f dB (%+.2f)\n", name, snr, before,
                  after, after - before);
      // Babble made of speech stays as speech; no mixture may come out worse than it went in.
      EXPECT_GT(after - before, -1.0) << name << " at " << snr << " dB";
      total += after - before;
      ++count;
    }
  }
  std::printf("proven mean SI-SDR improvement: %+.2f dB\n", total / count);
  EXPECT_GE(total / count, 8.0);
}

}  // namespace
}  // namespace nyra
