/*
 * Checks the RNNoise processor's contract by comparing whole output streams bit for bit between
 * two instances. Repeatable generated hops go through a shared helper, so a refused hop, an
 * out-of-range input or a reset shows up as any difference from a reference run. A separate test
 * counts heap allocations.
 */
#include "src/bridge/rnnoise_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "testing/alloc_counter.h"
#include "src/processors/warm_up.h"

namespace nyra {
namespace {

// The fixed seed makes the hops repeatable. The sample index t runs on across hops, with hop 1
// starting at t = 480, so the tone has no jump at hop borders.
std::vector<std::vector<float>> noisy_hops(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.05f);
  std::vector<std::vector<float>> hops(count, std::vector<float>(kHopSize));
  for (std::size_t h = 0; h < count; ++h) {
    for (std::size_t i = 0; i < kHopSize; ++i) {
      const float t = static_cast<float>(h * kHopSize + i);
      hops[h][i] = 0.3f * std::sin(t * 0.031f) * std::sin(t * 0.0007f) + n(rng);
    }
  }
  return hops;
}

// State stays in the processor passed in, so successive calls continue one stream. A successful
// hop must return NaN, the mark for no SNR estimate.
std::vector<std::vector<float>> run(RnnoiseProcessor& p,
                                    const std::vector<std::vector<float>>& hops) {
  std::vector<std::vector<float>> outs;
  for (const auto& hop : hops) {
    std::vector<float> out(kHopSize);
    auto r = p.process(hop, out);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_TRUE(std::isnan(*r));
    }
    outs.push_back(out);
  }
  return outs;
}

TEST(RnnoiseProcessor, ReportsItsShapeBeforeAnyHop) {
  RnnoiseProcessor p;
  EXPECT_EQ(p.hop_size(), 480u);
  EXPECT_EQ(p.latency_frames(), 1u);
  EXPECT_FALSE(p.stats().has_value());
}

TEST(RnnoiseProcessor, RefusesBadHopsAndLeavesTheDenoiserUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::size_t in_size, out_size;
    float poison;  // written into sample 17 of the input when not 0
  };
  // Each case breaks exactly one precondition: a non-finite sample, or one buffer a single sample
  // too short or too long.
  const Case cases[] = {
      {"nan", 480, 480, nan},          {"+inf", 480, 480, inf},
      {"-inf", 480, 480, -inf},        {"short input", 479, 480, 0.0f},
      {"long input", 481, 480, 0.0f},  {"short output", 480, 479, 0.0f},
      {"long output", 480, 481, 0.0f},
  };
  const auto hops = noisy_hops(6, 3);
  RnnoiseProcessor reference;
  const auto expected = run(reference, hops);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RnnoiseProcessor p;
    // Three good hops give the denoiser a history that a refused hop could disturb.
    run(p, {hops[0], hops[1], hops[2]});
    std::vector<float> in(c.in_size, 0.25f), out(c.out_size, 0.0f);
    // NaN compares unequal to 0, so this test selects it as well as the infinities. Index 17 lies
    // inside even the shortest input.
    if (c.poison != 0.0f) in[17] = c.poison;
    auto r = p.process(in, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Invalid audio processing frame");
    // The refused hop left no trace: the stream continues as if it never came.
    const auto rest = run(p, {hops[3], hops[4], hops[5]});
    // The remaining hops line up with outputs 3 to 5 of the uninterrupted reference run.
    for (std::size_t h = 0; h < rest.size(); ++h) EXPECT_EQ(rest[h], expected[3 + h]) << h;
  }
}

TEST(RnnoiseProcessor, ClampsInputToFullScaleAndOutputToUnitRange) {
  // Inputs beyond ±1 enter as ±32768: 1.5 behaves like 1 and -2 like -1.
  std::vector<std::vector<float>> wild, clipped;
  for (int h = 0; h < 8; ++h) {
    std::vector<float> a(kHopSize), b(kHopSize);
    for (std::size_t i = 0; i < kHopSize; ++i) {
      // The level flips every 240 samples, so each 480-sample hop holds one high and one low half,
      // and the wave runs on unbroken between hops.
      const bool high = ((h * 480 + static_cast<int>(i)) / 240) % 2 == 0;
      a[i] = high ? 1.5f : -2.0f;
      b[i] = high ? 1.0f : -1.0f;
    }
    wild.push_back(a);
    clipped.push_back(b);
  }
  RnnoiseProcessor p1, p2;
  // Clamping happens before the denoiser sees a sample, so both streams give it identical input
  // and exact equality is expected.
  const auto out_wild = run(p1, wild), out_clipped = run(p2, clipped);
  EXPECT_EQ(out_wild, out_clipped);
  // A full-scale square wave overshoots in the high-pass filter; the output stays within ±1.
  bool reached_full_scale = false;
  for (const auto& hop : out_wild) {
    for (float y : hop) {
      ASSERT_LE(std::fabs(y), 1.0f);
      reached_full_scale = reached_full_scale || std::fabs(y) == 1.0f;
    }
  }
  // Without this, the bound above would also pass on quiet output that never came near the limit.
  EXPECT_TRUE(reached_full_scale);
}

TEST(RnnoiseProcessor, ResetMatchesAFreshWarmedUpAndResetProcessor) {
  const auto hops = noisy_hops(10, 7);
  RnnoiseProcessor used;
  // 25 unrelated hops fill the denoiser with history, so the comparison fails if the reset leaves
  // any of it that affects the output.
  run(used, noisy_hops(25, 99));
  ASSERT_TRUE(used.reset().has_value());

  // What the builder hands out: built, warmed up with latency + 1 silent hops, then reset.
  RnnoiseProcessor fresh;
  ASSERT_TRUE(warm_up(fresh).has_value());
  EXPECT_EQ(run(used, hops), run(fresh, hops));
}

TEST(RnnoiseProcessor, HopsAllocateNothing) {
  RnnoiseProcessor p;
  const auto hops = noisy_hops(20, 4);
  std::vector<float> out(kHopSize);
  // The hops and the output buffer are allocated before the count is taken, so only the processing
  // itself is measured.
  const auto before = testing::thread_allocations();
  for (const auto& hop : hops) ASSERT_TRUE(p.process(hop, out).has_value());
  EXPECT_EQ(testing::thread_allocations(), before);
}

}  // namespace
}  // namespace nyra
