// Compares the denoiser with the classic RNNoise build (the classic algorithm and network, the
// engine this port follows), run by Node as a black box on the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "rnnoise/rnnoise.h"
#include "testing/audio_fixtures.h"
#include "testing/require.h"
#include "testing/scratch_folder.h"

namespace nyra {
namespace {

namespace fs = std::filesystem;

// Measured between 61 and 83 dB on speech, alone and in noise, and on noise: what is left is float
// rounding that the recurrent state carries along. A gain decay of 0.65 instead of 0.6 alone brings
// the noisy speech down to 44-55 dB, so the bar sits above that, 11 dB under the lowest measure.
constexpr double kAgreementDb = 50.0;
// Output over input energy of steady noise, ours against the reference's (measured within 0.07 dB).
constexpr double kReductionToleranceDb = 0.5;
// Largest difference of one frame's voice probability.
constexpr double kProbabilityTolerance = 0.02;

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
    NYRA_REQUIRE_OR_SKIP(fs::exists(kModule),
                         "no classic RNNoise build: run scripts/fill-test-oracles");
    ASSERT_FALSE(dir_.path().empty()) << "no scratch folder";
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
  // ctest runs this program's tests side by side: each needs a folder no other one can pick.
  testing::ScratchFolder dir_;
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

// Level of the reference output over its difference from ours within samples [from, to), in dB.
double agreement_db(const EngineRun& mine, const EngineRun& theirs, std::size_t from = 0,
                    std::size_t to = std::numeric_limits<std::size_t>::max()) {
  to = std::min({to, mine.output.size(), theirs.output.size()});
  double signal = 0.0, difference = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double r = theirs.output[i], d = r - mine.output[i];
    signal += r * r;
    difference += d * d;
  }
  return 10.0 * std::log10(signal / difference);
}

double largest_probability_difference(const EngineRun& mine, const EngineRun& theirs) {
  EXPECT_EQ(mine.probabilities.size(), theirs.probabilities.size());
  double largest = 0.0;
  for (std::size_t f = 0; f < std::min(mine.probabilities.size(), theirs.probabilities.size());
       ++f) {
    largest = std::max(largest, std::fabs(double{mine.probabilities[f]} - theirs.probabilities[f]));
  }
  return largest;
}

std::size_t loudest(const std::vector<float>& x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  }
  return best;
}

Result<std::vector<float>> test_speech(const char* voice) {
  return testing::speech_48k(
      "The quick brown fox jumps over the lazy dog. Noise removal keeps every word clear.", voice);
}

// Both hand back the cleaned previous frame, so a click comes out one frame later from each.
TEST_F(RnnoiseReference, OutputLagsTheInputByOneFrameLikeTheReference) {
  std::vector<float> click(48000, 0.0f);
  click[4800] = 10000.0f;
  EXPECT_EQ(loudest(ours(click).output), 4800u + 480u);
  EXPECT_EQ(loudest(reference(click).output), 4800u + 480u);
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

// The silence rule sums the band energies: a ladder of tones in the lowest, a middle, the highest
// band and above the last band finds the level at which each turns a frame non-silent.
TEST_F(RnnoiseReference, SilenceEnergyWeighsEveryBandLikeTheReference) {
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
  for (std::size_t t = 0; t < kHz.size(); ++t) EXPECT_EQ(mine[t], theirs[t]) << kHz[t];
  // The half-triangle bands at both ends count double, so the outer tones turn a frame non-silent
  // at a lower level than a mid-band one; nothing above 20 kHz counts at all.
  for (std::size_t t : {1, 2}) EXPECT_LE(mine[t], mine[0] - 1.5) << kHz[t];
  EXPECT_TRUE(std::isinf(mine[3]));
}

// Speech alone and in steady noises of three colours at three ratios: the cleaned output and the
// voice probabilities follow the reference frame by frame.
TEST_F(RnnoiseReference, SpeechAloneAndInNoiseFollowsTheReference) {
  struct Case {
    const char* voice;
    const char* noise;  // nullptr: clean speech
    double snr_db;
  };
  std::vector<Case> cases = {{"en", nullptr, 0.0}, {"en+f3", nullptr, 0.0}};
  for (const char* noise : {"white", "pink", "brown"}) {
    for (double snr : {0.0, 5.0, 10.0}) cases.push_back({"en", noise, snr});
  }
  for (const Case& c : cases) {
    auto speech = test_speech(c.voice);
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    std::vector<float> input = *speech;
    if (c.noise != nullptr) {
      const std::string noise = c.noise;
      const std::vector<float> n = noise == "white"  ? testing::white_noise(input.size(), 11)
                                   : noise == "pink" ? testing::pink_noise(input.size(), 12)
                                                     : testing::brown_noise(input.size(), 13);
      input = testing::mix_at_snr(input, n, c.snr_db);
    }
    input = to_sample_scale(input, -3.0);
    const EngineRun mine = ours(input), theirs = reference(input);
    const double agreement = agreement_db(mine, theirs);
    const double probability = largest_probability_difference(mine, theirs);
    std::printf("%s speech, %s at %.0f dB: agreement %.1f dB, probabilities within %.4f\n", c.voice,
                c.noise == nullptr ? "no noise" : c.noise, c.snr_db, agreement, probability);
    EXPECT_GE(agreement, kAgreementDb)
        << c.voice << " " << (c.noise ? c.noise : "clean") << " " << c.snr_db;
    EXPECT_LE(probability, kProbabilityTolerance)
        << c.voice << " " << (c.noise ? c.noise : "clean") << " " << c.snr_db;
  }
}

// Noisy speech whose level steps from near silence to full scale in one run: each step agrees on
// its own, so a quiet step is not hidden behind the loud ones.
TEST_F(RnnoiseReference, LevelSweepFollowsTheReference) {
  auto speech = test_speech("en");
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  const std::vector<float> noisy =
      testing::mix_at_snr(*speech, testing::pink_noise(speech->size(), 21), 10.0);
  const std::array<double, 5> kPeakDbfs = {-60.0, -45.0, -30.0, -15.0, -1.0};
  std::vector<float> sweep;
  for (double peak : kPeakDbfs) {
    const std::vector<float> step = to_sample_scale(noisy, peak);
    sweep.insert(sweep.end(), step.begin(), step.end());
  }
  const EngineRun mine = ours(sweep), theirs = reference(sweep);
  for (std::size_t s = 0; s < kPeakDbfs.size(); ++s) {
    const double agreement = agreement_db(mine, theirs, s * noisy.size(), (s + 1) * noisy.size());
    std::printf("peak %+.0f dBFS: agreement %.1f dB\n", kPeakDbfs[s], agreement);
    EXPECT_GE(agreement, kAgreementDb) << kPeakDbfs[s] << " dBFS";
  }
  EXPECT_LE(largest_probability_difference(mine, theirs), kProbabilityTolerance);
}

// Digital silence (every frame takes the silent path) and then noise: the states that silence
// leaves behind must be the reference's.
TEST_F(RnnoiseReference, NoiseAfterSilenceFollowsTheReference) {
  for (double dbfs : {-50.0, -30.0}) {
    std::vector<float> input(48000 * 2, 0.0f);
    const std::vector<float> noise = white_at(48000 * 3, dbfs, 31);
    input.insert(input.end(), noise.begin(), noise.end());
    const EngineRun mine = ours(input), theirs = reference(input);
    const double agreement = agreement_db(mine, theirs, 48000 * 2);
    std::printf("noise at %.0f dBFS after silence: agreement %.1f dB\n", dbfs, agreement);
    EXPECT_GE(agreement, kAgreementDb) << dbfs << " dBFS";
    EXPECT_LE(largest_probability_difference(mine, theirs), kProbabilityTolerance) << dbfs;
  }
}

// How much steady noise each removes, over a range of levels: the classic algorithm takes little
// off steady white hiss, and ours must take off as little or as much as it does.
TEST_F(RnnoiseReference, SteadyNoiseReductionMatchesTheReference) {
  struct Case {
    bool pink;
    double dbfs;
  };
  std::vector<Case> cases;
  for (double dbfs : {-15.0, -20.0, -30.0, -40.0, -50.0}) cases.push_back({false, dbfs});
  for (double dbfs : {-20.0, -30.0, -40.0}) cases.push_back({true, dbfs});
  constexpr std::size_t kSettled = 48000;  // the first second lets the gains settle
  for (const Case& c : cases) {
    const std::size_t n = 48000 * 4;
    std::vector<float> input = c.pink ? testing::pink_noise(n, 41) : testing::white_noise(n, 41);
    input = testing::scaled(input,
                            32768.0 * std::pow(10.0, (c.dbfs - testing::energy_db(input)) / 20.0));
    const auto reduction_db = [&](const EngineRun& run) {
      const std::span<const float> in(input), out(run.output);
      // The output trails by a frame: compare it with the input it was made from.
      return testing::energy_db(out.subspan(kSettled + kRnnoiseFrameSize)) -
             testing::energy_db(in.subspan(kSettled, n - kSettled - kRnnoiseFrameSize));
    };
    const double mine = reduction_db(ours(input)), theirs = reduction_db(reference(input));
    std::printf("%s noise at %.0f dBFS: %.2f dB (ours), %.2f dB (reference)\n",
                c.pink ? "pink" : "white", c.dbfs, mine, theirs);
    EXPECT_NEAR(mine, theirs, kReductionToleranceDb)
        << (c.pink ? "pink " : "white ") << c.dbfs << " dBFS";
  }
}

}  // namespace
}  // namespace nyra
