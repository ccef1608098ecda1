// Compares the denoiser with the reference RNNoise build, run by Node as a black box on the same
// samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "rnnoise/rnnoise.h"
#include "testing/require.h"

namespace nyra {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace nyra
