/*
 * Checks the processor at its hop boundary: each case takes a warmed-up instance, feeds it
 * 480-sample hops and looks at exact output, error text or limits. One helper supplies the ready
 * processor and another pushes a whole signal through it. Signals have fixed seeds and outputs are
 * compared bit for bit, so two processors match only if their internal state matches too.
 */
#include "src/bridge/deepfilter_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "testing/audio_fixtures.h"
#include "src/processors/warm_up.h"

namespace nyra {
namespace {

std::vector<float> noise(std::size_t n, float level, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// As the processor builder hands it out: loaded, warmed up with latency + 1 silent hops, reset.
std::unique_ptr<DeepFilterProcessor> built() {
  auto p = DeepFilterProcessor::load_default();
  EXPECT_TRUE(warm_up(*p));
  return p;
}

// Samples after the last whole hop are not processed and stay 0 in the result: of 1000 samples,
// 960 go through and the last 40 outputs are 0.
std::vector<float> run(AudioProcessor& p, const std::vector<float>& x) {
  std::vector<float> out(x.size());
  for (std::size_t s = 0; s + 480 <= x.size(); s += 480) {
    auto r = p.process(std::span(x).subspan(s, 480), std::span(out).subspan(s, 480));
    EXPECT_TRUE(r) << r.error().message;
  }
  return out;
}

TEST(DeepFilterProcessor, HopAndLatency) {
  auto p = built();
  EXPECT_EQ(p->hop_size(), 480u);
  EXPECT_EQ(p->latency_frames(), 3u);
  EXPECT_FALSE(p->stats().has_value());
}

TEST(DeepFilterProcessor, ResetMatchesAFreshProcessor) {
  const auto x = noise(480 * 12, 0.05f, 1);
  auto fresh = built();
  const auto expected = run(*fresh, x);
  // One hop stops inside the latency of 3 and seven go past it, so the reset is tried with little
  // and with much history.
  for (std::size_t before : {0u, 1u, 7u}) {
    auto p = built();
    run(*p, noise(480 * before, 0.2f, 2));
    ASSERT_TRUE(p->reset());
    EXPECT_EQ(run(*p, x), expected) << before << " hops before the reset";
  }
}

TEST(DeepFilterProcessor, RejectsNonFiniteHopsWithoutChangingAnything) {
  const auto x = noise(480 * 6, 0.05f, 3);
  auto clean = built();
  auto poked = built();
  // Both get the same three hops first, so that there is history for a rejected hop to disturb.
  run(*clean, std::vector<float>(x.begin(), x.begin() + 480 * 3));
  run(*poked, std::vector<float>(x.begin(), x.begin() + 480 * 3));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // The output starts at 0.5 as a marker: finding it intact shows that the rejected call wrote
    // nothing.
    std::vector<float> hop(480, 0.01f), out(480, 0.5f);
    hop[100] = bad;
    auto r = poked->process(hop, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid audio processing frame");
    EXPECT_EQ(out, std::vector<float>(480, 0.5f));
  }
  const std::vector<float> rest(x.begin() + 480 * 3, x.end());
  EXPECT_EQ(run(*poked, rest), run(*clean, rest));
}

TEST(DeepFilterProcessor, ShortInputAndLongBuffers) {
  auto p = built();
  std::vector<float> short_in(479, 0.1f), out(480);
  auto r = p->process(short_in, out);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(r.error().message.rfind("Audio processing input: ", 0), 0u) << r.error().message;
  // Only the first hop of a longer input is used; only a hop of output is written.
  std::vector<float> long_in = noise(960, 0.05f, 4), long_out(960, 7.0f);
  ASSERT_TRUE(p->process(long_in, long_out));
  EXPECT_EQ(long_out[480], 7.0f);
}

TEST(DeepFilterProcessor, ClampsItsOutput) {
  auto p = built();
  // Speech at a peak of 4: the network keeps it, far beyond full scale.
  auto speech = testing::speech_48k("Seven bright stars.");
  ASSERT_TRUE(speech) << speech.error().message;
  // Cut to whole hops, since `run` would leave a partial one unprocessed.
  speech->resize(speech->size() / 480 * 480);
  float in_peak = 0.0f;
  for (float v : *speech) in_peak = std::max(in_peak, std::fabs(v));
  // A speech peak of 0.5 gives a factor of 8.
  const auto loud = testing::scaled(*speech, 4.0 / in_peak);
  const auto out = run(*p, loud);
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // Equality shows both that nothing exceeds full scale and that the signal did reach the limit.
  EXPECT_EQ(peak, 1.0f);
}

}  // namespace
}  // namespace nyra
