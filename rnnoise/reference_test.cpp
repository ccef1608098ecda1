// Compares the denoiser with the reference RNNoise build, run by Node as a black box on the same
// samples.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "rnnoise/rnnoise.h"
#include "testing/audio_fixtures.h"
#include "testing/require.h"

namespace nyra {
namespace {

namespace fs = std::filesystem;

// Measured at 24.2 dB ("en") and 22.6 dB ("en+f3"); the bar sits 6 dB under the lower.
constexpr double kCleanSpeechAgreementDb = 16.6;

struct EngineRun {
  std::vector<float> output;
  std::vector<float> probabilities;  // one per frame
};

std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values(fs::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

class RnnoiseReference : public ::testing::Test {
 protected:
  void SetUp() override {
    NYRA_REQUIRE_OR_SKIP(fs::exists(kModule), "no reference build: run scripts/fill-test-oracles");
    dir_ = fs::temp_directory_path() /
           ("nyra-rnnoise-reference-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  EngineRun reference(const std::vector<float>& samples) const {
    const fs::path in = dir_ / "in.f32", out = dir_ / "out.f32", prob = dir_ / "prob.f32";
    {
      std::ofstream file(in, std::ios::binary);
      file.write(reinterpret_cast<const char*>(samples.data()),
                 static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    const std::string command = "node '" + std::string(kDriver) + "' '" + std::string(kModule) +
                                "' '" + in.string() + "' '" + out.string() + "' '" + prob.string() +
                                "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {read_floats(out), read_floats(prob)};
  }

  static EngineRun ours(const std::vector<float>& samples) {
    auto denoiser = rnn_denoiser_new();
    EngineRun run{std::vector<float>(samples.size()), {}};
    for (std::size_t f = 0; f + kRnnoiseFrameSize <= samples.size(); f += kRnnoiseFrameSize) {
      run.probabilities.push_back(
          rnn_process_frame(*denoiser, std::span<float>(run.output.data() + f, kRnnoiseFrameSize),
                            std::span<const float>(samples.data() + f, kRnnoiseFrameSize)));
    }
    return run;
  }

  static constexpr const char* kModule = NYRA_RNNOISE_REFERENCE;
  static constexpr const char* kDriver = NYRA_RNNOISE_REFERENCE_DRIVER;
  fs::path dir_;
};

// 16-bit sample scale, the denoiser's own.
std::vector<float> to_sample_scale(std::span<const float> x, double peak_dbfs) {
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return testing::scaled(x, 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak);
}

// White noise at `dbfs` (RMS) in 16-bit sample scale.
std::vector<float> white_at(std::size_t n, double dbfs, std::uint32_t seed) {
  const std::vector<float> w = testing::white_noise(n, seed);
  return testing::scaled(w, 32768.0 * std::pow(10.0, (dbfs - testing::energy_db(w)) / 20.0));
}

// Level of the reference output over its difference from ours, once the extra frame of the
// reference's delay is taken out, in dB.
double agreement_db(const EngineRun& mine, const EngineRun& theirs) {
  double signal = 0.0, difference = 0.0;
  for (std::size_t i = 0; i + kRnnoiseFrameSize < theirs.output.size(); ++i) {
    const double r = theirs.output[i + kRnnoiseFrameSize], d = r - mine.output[i];
    signal += r * r;
    difference += d * d;
  }
  return 10.0 * std::log10(signal / difference);
}

// The first frame whose output differs between two runs, or the run's length.
std::size_t first_changed_frame(const EngineRun& a, const EngineRun& b) {
  for (std::size_t i = 0; i < a.output.size(); ++i) {
    if (a.output[i] != b.output[i]) return i / kRnnoiseFrameSize;
  }
  return a.output.size() / kRnnoiseFrameSize;
}

std::size_t loudest(const std::vector<float>& x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  }
  return best;
}

// The reference's cleaned output trails ours by one more frame; comparisons line the two up by it.
TEST_F(RnnoiseReference, ReferenceOutputLagsOursByOneFrame) {
  std::vector<float> click(48000, 0.0f);
  click[4800] = 10000.0f;
  EXPECT_EQ(loudest(ours(click).output), 4800u + 480u);
  EXPECT_EQ(loudest(reference(click).output), 4800u + 960u);
}

// A steady tone just under and just over the level where the frame energy reaches the silence
// threshold: both engines must call the same frames silent (probability exactly 0). This pins the
// spectrum's scale that the features and the threshold were trained on.
TEST_F(RnnoiseReference, SilenceThresholdMatchesTheReference) {
  for (double hz : {500.0, 1000.0, 3000.0, 8000.0}) {
    // Amplitude at which a full window of the tone has a band energy sum of 0.04 at 1/960 scale.
    const double at_threshold = std::pow(10.0, -4.97 / 20.0);
    for (double db : {-0.5, 0.5}) {
      std::vector<float> tone(480 * 8);
      for (std::size_t n = 0; n < tone.size(); ++n) {
        tone[n] = static_cast<float>(at_threshold * std::pow(10.0, db / 20.0) *
                                     std::sin(2.0 * std::numbers::pi * hz * n / 48000.0));
      }
      const EngineRun mine = ours(tone), theirs = reference(tone);
      ASSERT_EQ(mine.probabilities.size(), theirs.probabilities.size());
      for (std::size_t f = 2; f < mine.probabilities.size(); ++f) {
        EXPECT_EQ(mine.probabilities[f] == 0.0f, theirs.probabilities[f] == 0.0f)
            << hz << " Hz, " << db << " dB, frame " << f;
        EXPECT_EQ(mine.probabilities[f] == 0.0f, db < 0.0) << hz << " Hz, " << db << " dB";
      }
    }
  }
}

// The reference is not the algorithm this engine runs: although its output lags by one more frame,
// a change in frame F's input already changes the output of call F, which carries frame F−2. So it
// applies gains worked out from frame F to audio two frames older, a frame of look-ahead that the
// classic algorithm (frame F's gains on the window of frames F−1 and F) does not have.
TEST_F(RnnoiseReference, ReferenceLooksOneFrameFurtherAhead) {
  constexpr std::size_t kFrame = 200;
  // A loud voiced burst filling frame F: it raises the gains wherever it is seen.
  std::vector<float> burst(kRnnoiseFrameSize);
  for (std::size_t n = 0; n < burst.size(); ++n) {
    for (int h = 1; h <= 20; ++h) {
      burst[n] +=
          2000.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * h * n / 48000.0));
    }
  }
  for (double dbfs : {-50.0, -30.0, -15.0}) {
    const std::vector<float> noise = white_at(kRnnoiseFrameSize * 240, dbfs, 5);
    std::vector<float> voiced = noise;
    for (std::size_t n = 0; n < burst.size(); ++n)
      voiced[kFrame * kRnnoiseFrameSize + n] += burst[n];
    EXPECT_EQ(first_changed_frame(ours(noise), ours(voiced)), kFrame) << dbfs << " dBFS";
    EXPECT_EQ(first_changed_frame(reference(noise), reference(voiced)), kFrame) << dbfs << " dBFS";
  }
}

// The silence rule sums the band energies. Ours doubles the two outer half-triangle bands, so a
// tone at 100 Hz or near 18.5 kHz turns a frame non-silent at a lower level than a mid-band tone;
// the reference needs a higher level there, so it weighs those bands otherwise (its features differ
// from the ones the weights were trained on here). Both leave everything above 20 kHz out.
TEST_F(RnnoiseReference, SilenceEnergyWeighsTheOuterBandsOtherwise) {
  const std::array<double, 4> kHz = {1000.0, 100.0, 18500.0, 20500.0};
  constexpr double kStep = 0.25, kLowest = -4.0;  // dB around the mid-band threshold
  constexpr int kLevels = 33;
  constexpr std::size_t kToneFrames = 8, kGapFrames = 4;
  // A ladder of steady tones, each long enough for a few whole windows inside it, apart by zeros.
  std::vector<float> ladder;
  for (double hz : kHz) {
    for (int level = 0; level < kLevels; ++level) {
      const double amplitude = std::pow(10.0, (-4.97 + kLowest + kStep * level) / 20.0);
      for (std::size_t n = 0; n < kToneFrames * kRnnoiseFrameSize; ++n) {
        ladder.push_back(
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / 48000.0)));
      }
      ladder.insert(ladder.end(), kGapFrames * kRnnoiseFrameSize, 0.0f);
    }
  }
  // The lowest level (dB) at which the frames inside a tone are not silent; +inf if none is.
  const auto thresholds = [&](const EngineRun& run) {
    std::array<double, kHz.size()> at;
    for (std::size_t t = 0; t < kHz.size(); ++t) {
      at[t] = std::numeric_limits<double>::infinity();
      for (int level = kLevels - 1; level >= 0; --level) {
        const std::size_t first = (t * kLevels + level) * (kToneFrames + kGapFrames);
        bool sounding = true;
        for (std::size_t f = first + 3; f < first + kToneFrames; ++f) {
          sounding = sounding && run.probabilities[f] != 0.0f;
        }
        if (sounding) at[t] = kLowest + kStep * level;
      }
    }
    return at;
  };
  const auto mine = thresholds(ours(ladder)), theirs = thresholds(reference(ladder));
  for (std::size_t t = 0; t < kHz.size(); ++t) {
    std::printf("%.0f Hz: not silent from %+.2f dB (ours), %+.2f dB (reference)\n", kHz[t], mine[t],
                theirs[t]);
  }
  EXPECT_EQ(mine[0], theirs[0]);
  for (std::size_t t : {1, 2}) {
    EXPECT_LE(mine[t], mine[0] - 1.5) << kHz[t];
    EXPECT_GE(theirs[t], theirs[0] + 1.25) << kHz[t];
  }
  EXPECT_TRUE(std::isinf(mine[3]));
  EXPECT_TRUE(std::isinf(theirs[3]));
}

// Where the two agree most, on clean speech, this is how far apart they are; a regression in our
// features, network or synthesis widens the gap.
TEST_F(RnnoiseReference, CleanSpeechFollowsTheReference) {
  for (const char* voice : {"en", "en+f3"}) {
    auto speech = testing::speech_48k(
        "The quick brown fox jumps over the lazy dog. Noise removal keeps every word clear.",
        voice);
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    const std::vector<float> clean = to_sample_scale(*speech, -9.0);
    const double margin = agreement_db(ours(clean), reference(clean));
    std::printf("clean speech (%s): reference level over the difference %.1f dB\n", voice, margin);
    EXPECT_GT(margin, kCleanSpeechAgreementDb) << voice;
  }
}

}  // namespace
}  // namespace nyra
