#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/core/named_thread.h"
#include "rnnoise/internal/denoiser_state.h"
#include "rnnoise/rnnoise.h"

namespace nyra {
namespace {

std::vector<float> noise_frame(std::mt19937& rng, float amplitude) {
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> frame(kRnnoiseFrameSize);
  for (float& x : frame) x = u(rng);
  return frame;
}

bool features_all_zero(const RnnoiseDenoiser& d) {
  return std::all_of(d.features.begin(), d.features.end(), [](float f) { return f == 0.0f; });
}

TEST(RnnoiseDenoiser, ZeroFramesGiveZeroOutputAndZeroProbability) {
  auto d = rnn_denoiser_new();
  const std::vector<float> in(kRnnoiseFrameSize, 0.0f);
  std::vector<float> out(kRnnoiseFrameSize);
  for (int frame = 0; frame < 20; ++frame) {
    out.assign(out.size(), 1.0f);
    EXPECT_EQ(rnn_process_frame(*d, out, in), 0.0f);
    for (float y : out) ASSERT_EQ(y, 0.0f) << frame;
  }
}

// A frame below the silence threshold passes unchanged: the output is the high-passed input one
// frame later, which checks the analysis scale, the transform pair and the window overlap.
TEST(RnnoiseDenoiser, SilentFramesAreReproducedOneFrameLater) {
  auto d = rnn_denoiser_new();
  std::mt19937 rng(5);
  std::vector<float> out(kRnnoiseFrameSize), previous_high_passed(kRnnoiseFrameSize, 0.0f);
  for (int frame = 0; frame < 12; ++frame) {
    const auto in = noise_frame(rng, 0.05f);
    EXPECT_EQ(rnn_process_frame(*d, out, in), 0.0f);
    ASSERT_TRUE(features_all_zero(*d)) << "frame " << frame << " is meant to be silent";
    for (std::size_t i = 0; i < kRnnoiseFrameSize; ++i) {
      ASSERT_NEAR(out[i], previous_high_passed[i], 2e-7f) << frame << ", " << i;
    }
    std::copy(d->history.end() - kRnnoiseFrameSize, d->history.end(), previous_high_passed.begin());
  }
}

TEST(RnnoiseDenoiser, HighPassRemovesDcAndKeepsSpeechBand) {
  auto d = rnn_denoiser_new();
  std::vector<float> in(kRnnoiseFrameSize), out(kRnnoiseFrameSize);
  // The impulse response, worked out in double with float memories.
  in[0] = 1000.0f;
  rnn_process_frame(*d, out, in);
  const float* newest = d->history.data() + kRnnoiseHistory - kRnnoiseFrame;
  EXPECT_EQ(newest[0], 1000.0f);
  EXPECT_EQ(newest[1], -4.00996208f);
  EXPECT_EQ(newest[2], -4.00383615f);
  EXPECT_EQ(newest[3], -3.99769473f);
  // A constant input dies away in the high-passed history.
  in.assign(in.size(), 1000.0f);
  for (int frame = 0; frame < 40; ++frame) rnn_process_frame(*d, out, in);
  const float tail =
      *std::max_element(d->history.end() - 480, d->history.end(),
                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_LT(std::fabs(tail), 5.0f);
  // A 1 kHz tone passes at its level.
  auto tone = rnn_denoiser_new();
  for (int frame = 0; frame < 10; ++frame) {
    for (std::size_t n = 0; n < in.size(); ++n) {
      in[n] = 1000.0f * std::sin(2.0f * 3.14159265f * 1000.0f *
                                 static_cast<float>(frame * 480 + static_cast<int>(n)) / 48000.0f);
    }
    rnn_process_frame(*tone, out, in);
  }
  const float peak = *std::max_element(tone->history.end() - 480, tone->history.end());
  EXPECT_NEAR(peak, 1000.0f, 5.0f);
}

TEST(RnnoiseDenoiser, PitchFilterWithUnitGainsOnlyDropsTheTopBins) {
  auto d = rnn_denoiser_new();
  std::mt19937 rng(9);
  std::vector<float> out(kRnnoiseFrameSize);
  for (int frame = 0; frame < 4; ++frame) rnn_process_frame(*d, out, noise_frame(rng, 3000.0f));
  ASSERT_FALSE(rnn_frame_features(*d));
  const RnnoiseSpectrum before = d->X;
  RnnoiseBandValues ones;
  ones.fill(1.0f);
  rnn_pitch_filter(*d, ones);
  for (std::size_t k = 0; k < 400; ++k) {
    ASSERT_NEAR(std::abs(d->X[k] - before[k]), 0.0f, 1e-4f * (1.0f + std::abs(before[k]))) << k;
  }
  for (std::size_t k = 400; k < kRnnoiseBins; ++k) EXPECT_EQ(d->X[k], std::complex<float>()) << k;
}

// Silent frames keep the last gains; the next frame that runs the network cannot drop any band
// below 0.6 times them.
TEST(RnnoiseDenoiser, GainFloorCarriesAcrossSilentFrames) {
  auto d = rnn_denoiser_new();
  std::mt19937 rng(11);
  std::vector<float> out(kRnnoiseFrameSize);
  for (int frame = 0; frame < 30; ++frame) {
    // Voiced-like input first, so the network opens its gains.
    std::vector<float> in(kRnnoiseFrameSize);
    for (std::size_t n = 0; n < in.size(); ++n) {
      const float t = static_cast<float>(frame * 480 + static_cast<int>(n));
      in[n] = 8000.0f * std::sin(2.0f * 3.14159265f * t / 200.0f) +
              4000.0f * std::sin(4.0f * 3.14159265f * t / 200.0f + 0.5f);
    }
    rnn_process_frame(*d, out, in);
  }
  // Then zeros until the high-pass tail has died away and frames turn silent.
  const std::vector<float> zeros(kRnnoiseFrameSize, 0.0f);
  RnnoiseBandValues last_gains{};
  int silent_frames = 0;
  for (int frame = 0; frame < 200 && silent_frames < 3; ++frame) {
    rnn_process_frame(*d, out, zeros);
    if (features_all_zero(*d)) {
      ++silent_frames;
      EXPECT_EQ(d->previous_gains, last_gains);
    } else {
      ASSERT_EQ(silent_frames, 0);
      last_gains = d->previous_gains;
    }
  }
  ASSERT_EQ(silent_frames, 3);

  // Noise after the silence: compare the applied gains with what the network alone says.
  RnnoiseNetworkState network_before = d->network;
  rnn_process_frame(*d, out, noise_frame(rng, 10000.0f));
  ASSERT_FALSE(features_all_zero(*d));
  RnnoiseBandValues raw;
  float voice = 0.0f;
  rnn_network_step(network_before, d->features, raw, voice);
  int floored = 0;
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
    EXPECT_EQ(d->previous_gains[b], std::max(raw[b], 0.6f * last_gains[b])) << b;
    if (raw[b] < 0.6f * last_gains[b]) ++floored;
  }
  EXPECT_GT(floored, 0) << "the noise should make the network close some band below the floor";
}

TEST(RnnoiseDenoiser, ShortInputEndsOnlyTheThreadThatMeetsIt) {
  auto d = rnn_denoiser_new();
  auto thread = NamedThread::spawn("rnnoise-short", [&] {
    std::vector<float> in(479, 0.0f), out(kRnnoiseFrameSize);
    rnn_process_frame(*d, out, in);
  });
  ASSERT_TRUE(thread.has_value());
  const ThreadEnd end = thread->join();
  EXPECT_TRUE(end.faulted);
  EXPECT_EQ(end.message, "assertion failed: input.len() == FRAME_SIZE");

  // This thread and the denoiser carry on; a longer output receives exactly one frame.
  std::vector<float> in(kRnnoiseFrameSize, 0.0f), out(481, 7.0f);
  EXPECT_EQ(rnn_process_frame(*d, out, in), 0.0f);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 480, [](float y) { return y == 0.0f; }));
  EXPECT_EQ(out[480], 7.0f);
}

TEST(RnnoiseDenoiser, ShortOutputIsAFault) {
  auto d = rnn_denoiser_new();
  std::vector<float> in(kRnnoiseFrameSize, 0.0f), out(479);
  auto thread = NamedThread::spawn("rnnoise-out", [&] { rnn_process_frame(*d, out, in); });
  ASSERT_TRUE(thread.has_value());
  const ThreadEnd end = thread->join();
  EXPECT_TRUE(end.faulted);
  EXPECT_EQ(end.message, "assertion failed: output.len() >= FRAME_SIZE");
}

}  // namespace
}  // namespace nyra
