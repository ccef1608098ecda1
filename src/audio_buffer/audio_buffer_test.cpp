#include "src/audio_buffer/audio_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "base/core/fault.h"

namespace nyra {
namespace {

std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Pulls `frames` frames of `channels` and returns the first channel.
std::vector<float> pull(AudioBuffer& queue, std::size_t frames, AudioBuffer::PullCounts* counts,
                        std::size_t channels = 2) {
  std::vector<std::byte> bytes(frames * channels * sizeof(float));
  *counts = queue.pull_resampled_frames(bytes, channels);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(&out[i], bytes.data() + i * channels * sizeof(float), sizeof(float));
  }
  return out;
}

TEST(AudioBuffer, LimitFollowsTheEndpointBuffer) {
  struct Case {
    std::size_t buffer_frames, limit;
  };
  for (const Case& c : {Case{1000, 4800}, Case{2879, 4800}, Case{2880, 4801}, Case{3000, 4921}}) {
    EXPECT_EQ(AudioBuffer(c.buffer_frames).limit(), c.limit) << c.buffer_frames;
  }
}

TEST(AudioBuffer, PrimesOnlyAboveFramesPlusTarget) {
  AudioBuffer queue(1056);
  AudioBuffer::PullCounts counts;
  queue.push(ramp(1000, 1.0f));
  auto out = pull(queue, 480, &counts);
  EXPECT_EQ(counts, (AudioBuffer::PullCounts{0, 480}));  // silence before the first sound
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_EQ(queue.len(), 1000u);

  queue.push(ramp(1400, 1001.0f));  // 2,400: one short of 480 + 1,920 + 1
  pull(queue, 480, &counts);
  EXPECT_FALSE(queue.primed());
  queue.push(ramp(1, 2401.0f));
  out = pull(queue, 480, &counts);
  EXPECT_TRUE(queue.primed());
  EXPECT_EQ(counts, (AudioBuffer::PullCounts{0, 0}));
  // No crossfade on the first start; the ratio is a hair above 1 (x = 1/1920).
  for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[i], 1.0f + i, 1e-3f) << i;
}

TEST(AudioBuffer, WithoutTargetItPlaysOneForOne) {
  AudioBuffer queue(1056, 0);
  AudioBuffer::PullCounts counts;
  queue.push(ramp(600, 1.0f));
  const auto out = pull(queue, 480, &counts, 1);
  EXPECT_EQ(out, ramp(480, 1.0f));
  EXPECT_EQ(queue.ratio(), 1.0);
  EXPECT_EQ(queue.len(), 120u);
}

TEST(AudioBuffer, CorrectionLawAndItsLimit) {
  struct Case {
    long over_target;  // queued − frames − target before the pull
    double correction;
  };
  // x = over / 1920; correction = 0.002 x limited to ±0.001; ratio moves 1 % of the way.
  for (const Case& c :
       {Case{1, 0.002 / 1920.0}, Case{480, 0.0005}, Case{960, 0.001}, Case{2880, 0.001}}) {
    AudioBuffer queue(8000);
    AudioBuffer::PullCounts counts;
    queue.push(std::vector<float>(static_cast<std::size_t>(480 + 1920 + c.over_target), 0.1f));
    pull(queue, 480, &counts);
    EXPECT_DOUBLE_EQ(queue.ratio(), 1.0 + c.correction * 0.01) << c.over_target;
  }
  // A lean primed queue slows down, limited the same way: x close to −1.
  AudioBuffer queue(1056);
  AudioBuffer::PullCounts counts;
  queue.push(std::vector<float>(2401, 0.1f));
  pull(queue, 480, &counts);
  const double before = queue.ratio();
  const std::size_t queued = queue.len();
  pull(queue, queued - 10, &counts);
  EXPECT_EQ(counts.underrun_frames, 0u);
  EXPECT_DOUBLE_EQ(queue.ratio(), before + (1.0 - 0.001 - before) * 0.01);
}

TEST(AudioBuffer, RunningDryFadesOutAndCountsUnderruns) {
  AudioBuffer queue(1056, 0);
  AudioBuffer::PullCounts counts;
  queue.push(std::vector<float>(100, 0.5f));
  auto out = pull(queue, 480, &counts);
  EXPECT_EQ(counts, (AudioBuffer::PullCounts{380, 0}));
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.5f);
  for (std::size_t k = 1; k <= 64; ++k) {
    ASSERT_FLOAT_EQ(out[99 + k], static_cast<float>(64 - k) * 0.5f / 64.0f) << k;
  }
  for (std::size_t i = 164; i < 480; ++i) ASSERT_EQ(out[i], 0.0f);
  EXPECT_FALSE(queue.primed());
  EXPECT_EQ(queue.ratio(), 1.0);
  EXPECT_EQ(queue.position(), 0.0);

  // Restart after the gap: 64 frames crossfade from the last value played (0) into the stream.
  queue.push(std::vector<float>(200, 0.25f));
  out = pull(queue, 70, &counts);
  EXPECT_EQ(counts, (AudioBuffer::PullCounts{0, 0}));
  for (std::size_t k = 1; k <= 64; ++k) {
    ASSERT_FLOAT_EQ(out[k - 1], 0.25f * static_cast<float>(k) / 64.0f) << k;
  }
  EXPECT_EQ(out[69], 0.25f);
}

TEST(AudioBuffer, FadeOutResumesAcrossCallsAndGapsCountAsUnderruns) {
  AudioBuffer queue(1056, 0);
  AudioBuffer::PullCounts counts;
  queue.push(std::vector<float>(10, 1.0f));
  auto out = pull(queue, 32, &counts);
  EXPECT_EQ(counts.underrun_frames, 22u);
  EXPECT_FLOAT_EQ(out[31], 42.0f / 64.0f);
  // Not primed and nothing queued: the fade goes on where it stopped; the gap is an underrun.
  out = pull(queue, 32, &counts);
  EXPECT_EQ(counts, (AudioBuffer::PullCounts{32, 0}));
  EXPECT_FLOAT_EQ(out[0], 41.0f / 64.0f);
  out = pull(queue, 32, &counts);
  EXPECT_EQ(out[31], 0.0f);
}

TEST(AudioBuffer, CrossfadeAfterADiscardedOverflow) {
  AudioBuffer queue(1056, 0);
  AudioBuffer::PullCounts counts;
  queue.push(std::vector<float>(1000, 1.0f));
  pull(queue, 10, &counts);                                   // last output 1.0
  EXPECT_EQ(queue.push(std::vector<float>(3810, 0.0f)), 0u);  // exactly at the limit
  EXPECT_EQ(queue.push(std::vector<float>(4800, 0.5f)), 4800u);
  EXPECT_EQ(queue.len(), 4800u);
  const auto out = pull(queue, 64, &counts);
  EXPECT_FLOAT_EQ(out[0], 0.5f * (1.0f / 64.0f) + (1.0f - 1.0f / 64.0f) * 1.0f);
  EXPECT_FLOAT_EQ(out[63], 0.5f);
}

TEST(AudioBuffer, PushBeyondTheLimitKeepsTheNewest) {
  struct Case {
    std::size_t queued, pushed, lost, front;  // front: value of the first queued sample after
  };
  // Queued samples are 0..queued−1; pushed ones continue at 100,000.
  for (const Case& c : {Case{0, 5000, 200, 100200}, Case{4800, 4800, 4800, 100000},
                        Case{4000, 1000, 200, 200}, Case{10, 100, 0, 0}}) {
    AudioBuffer queue(1056);
    queue.push(ramp(c.queued));
    EXPECT_EQ(queue.push(ramp(c.pushed, 100000.0f)), c.lost) << c.queued << "+" << c.pushed;
    EXPECT_EQ(queue.len(), std::min<std::size_t>(c.queued + c.pushed, 4800));
    AudioBuffer probe(1056, 0);
    probe.push(ramp(c.queued));
    probe.push(ramp(c.pushed, 100000.0f));
    AudioBuffer::PullCounts counts;
    const auto first = pull(probe, 1, &counts, 1);
    // A discard arms the crossfade from the last output (0), so compare the stream under it.
    const float expected = static_cast<float>(c.front) * (c.lost > 0 ? 1.0f / 64.0f : 1.0f);
    EXPECT_FLOAT_EQ(first[0], expected) << c.queued << "+" << c.pushed;
  }
}

TEST(AudioBuffer, EveryChannelCarriesTheSameValue) {
  AudioBuffer mono(1056), stereo(1056);
  const auto input = ramp(3000, 0.0f, 0.001f);
  mono.push(input);
  stereo.push(input);
  AudioBuffer::PullCounts counts;
  std::vector<std::byte> bytes(480 * 2 * sizeof(float));
  stereo.pull_resampled_frames(bytes, 2);
  std::vector<float> frames(960);
  std::memcpy(frames.data(), bytes.data(), bytes.size());
  const auto left = pull(mono, 480, &counts, 1);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(frames[2 * i], left[i]);
    ASSERT_EQ(frames[2 * i + 1], left[i]);
  }
}

TEST(AudioBuffer, BrokenPullArgumentsAreFaults) {
  AudioBuffer queue(1056);
  std::vector<std::byte> bytes(12);
  EXPECT_THROW(queue.pull_resampled_frames(bytes, 0), Fault);
  EXPECT_THROW(queue.pull_resampled_frames(bytes, 2), Fault);  // 1.5 stereo frames
  EXPECT_EQ(queue.pull_resampled_frames(std::span<std::byte>(), 2),
            (AudioBuffer::PullCounts{0, 0}));
}

// Capture faster or slower than render by `drift`: the ratio settles on the clock ratio and the
// fill settles where the correction law balances it (target + frames + drift / 0.002 × target).
TEST(AudioBuffer, FollowsDriftToTheLawsBalance) {
  for (const double drift : {500e-6, -500e-6, 1500e-6}) {
    AudioBuffer queue(1056);
    AudioBuffer::PullCounts counts;
    std::vector<float> hop(481, 0.1f);
    double owed = 0.0;
    double fill_sum = 0.0;
    int fill_count = 0;
    std::uint64_t underruns = 0;
    std::size_t lost = 0;
    for (int pass = 0; pass < 100 * 120; ++pass) {  // two minutes of 10 ms passes
      owed += 480.0 * (1.0 + drift);
      const auto n = static_cast<std::size_t>(owed);
      owed -= static_cast<double>(n);
      lost += queue.push(std::span<const float>(hop).first(n));
      const std::size_t before = queue.len();
      pull(queue, 480, &counts);
      if (pass > 1) underruns += counts.underrun_frames;
      if (pass >= 100 * 90) {
        fill_sum += static_cast<double>(before);
        ++fill_count;
      }
    }
    const double clamped = std::clamp(drift, -0.001, 0.001);
    EXPECT_NEAR(queue.ratio(), 1.0 + clamped, 20e-6) << drift;
    EXPECT_EQ(underruns, 0u);
    if (std::abs(drift) < 0.001) {
      EXPECT_EQ(lost, 0u);
      const double law = 1920.0 + 480.0 + drift / 0.002 * 1920.0;
      EXPECT_NEAR(fill_sum / fill_count, law, 480.0) << drift;
    }
  }
}

}  // namespace
}  // namespace nyra
