// The hop logic with a scripted network (fixed local SNR, mask and deep-filter taps), so that
// delays, queue positions and the silent-hop path can be checked sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deepfilter/df_tract.h"
#include "deepfilter/internal/scripted_inference.h"
#include "testing/audio_fixtures.h"

namespace nyra::deepfilter {
namespace {

constexpr std::size_t kHop = 480;
constexpr std::size_t kDelay = 1440;

std::vector<float> noise(std::size_t hops, std::uint32_t seed) {
  return testing::white_noise(hops * kHop, seed);
}

DfTract engine() {
  inference::scripted::script() = {};
  return df_tract_load_default();
}

std::vector<float> process(DfTract& t, const std::vector<float>& x,
                           std::vector<float>* lsnr = nullptr) {
  std::vector<float> out(x.size());
  for (std::size_t s = 0; s < x.size(); s += kHop) {
    auto r = df_tract_process(t, std::span(x).subspan(s, kHop), std::span(out).subspan(s, kHop));
    EXPECT_TRUE(r);
    if (lsnr) lsnr->push_back(r.value_or(NAN));
  }
  return out;
}

TEST(DfTractScripted, PassingStagesDelayByExactly1440Samples) {
  const auto x = noise(20, 1);
  struct Case {
    float lsnr;
    const char* what;
  };
  for (const Case& c : {Case{10.0f, "gains and deep filter"}, Case{25.0f, "gains only"},
                        Case{35.0f, "neither stage"}}) {
    DfTract t = engine();
    inference::scripted::script().lsnr = c.lsnr;
    const auto out = process(t, x);
    for (std::size_t i = 0; i < kDelay; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-6f) << c.what;
    for (std::size_t i = kDelay; i < x.size(); ++i) {
      ASSERT_NEAR(out[i], x[i - kDelay], 2e-6f) << c.what << " sample " << i;
    }
  }
}

TEST(DfTractScripted, DeepFilterTapsLookAtTheirHops) {
  // Tap 4 looks two hops ahead of the output hop: the low bins then lead by 960 samples, while
  // the rest keeps the delay; a 200 Hz tone lies in the filtered bins.
  DfTract t = engine();
  inference::scripted::script().df_tap = 4;
  std::vector<float> x(30 * kHop);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.02617994f * float(i));
  const auto out = process(t, x);
  for (std::size_t i = 20 * kHop; i < x.size(); ++i) {
    ASSERT_NEAR(out[i], x[i - kDelay + 960], 1e-4f) << i;
  }
}

TEST(DfTractScripted, BelowMinimumLsnrEverythingIsRemoved) {
  DfTract t = engine();
  inference::scripted::script().lsnr = -12.0f;
  const auto out = process(t, noise(8, 2));
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // With an attenuation limit the reference comes through at its share, with the same delay.
  DfTract limited = engine();
  inference::scripted::script().lsnr = -12.0f;
  limited.attenuation_factor = 0.25f;
  const auto x = noise(8, 3);
  const auto mixed = process(limited, x);
  for (std::size_t i = kDelay; i < x.size(); ++i)
    ASSERT_NEAR(mixed[i], 0.25f * x[i - kDelay], 1e-6f);
}

TEST(DfTractScripted, DigitalSilenceKeepsTheDelay) {
  // Phrase A, 8 hops of exact zeros, phrase B, with a network that passes everything.
  const auto a = noise(20, 4), b = noise(20, 5);
  constexpr std::size_t kGap = 8;
  std::vector<float> x = a;
  x.insert(x.end(), kGap * kHop, 0.0f);
  x.insert(x.end(), b.begin(), b.end());
  x.insert(x.end(), 4 * kHop, 0.0f);
  for (float limit : {0.0f, 0.5f}) {
    SCOPED_TRACE(limit);
    DfTract t = engine();
    if (limit > 0.0f) t.attenuation_factor = limit;
    std::vector<float> lsnr;
    const auto out = process(t, x, &lsnr);
    const std::size_t k = 19, m = 20 + kGap;  // last hop of A, first hop of B
    for (std::size_t h = k + 1; h < m; ++h) EXPECT_EQ(lsnr[h], -15.0f) << h;
    EXPECT_EQ(t.enc_runs, 40u) << "no model run on a silent hop";
    auto aligned = [&](std::size_t i) { return out[i + kDelay]; };
    // A up to its last 30 ms and all of B come out exactly in place.
    for (std::size_t i = 0; i < (k - 2) * kHop; ++i) ASSERT_NEAR(aligned(i), x[i], 1e-5f) << i;
    for (std::size_t i = m * kHop; i < (m + 20 - 3) * kHop; ++i) {
      ASSERT_NEAR(aligned(i), x[i], 1e-5f) << i;
    }
    // The silent hops zero the spectra that are due (as at −15 dB): the last two hops of A keep
    // only the attenuation limit's share, and nothing of A waits for B.
    for (std::size_t i = (k - 1) * kHop; i < m * kHop; ++i) {
      ASSERT_NEAR(aligned(i), limit * x[i], 1e-5f) << i;
    }
  }
}

TEST(DfTractScripted, ZeroMaskWithinTheFirstHopsKeepsPositionFour) {
  // The first processed hop takes the zero spectrum at position 4; only later hops reach the
  // output, exactly three hops late.
  DfTract t = engine();
  const auto x = noise(4, 6);
  const auto out = process(t, x);
  for (std::size_t i = 0; i < 3 * kHop; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-6f);
  EXPECT_NE(out[3 * kHop + 240], 0.0f);
}

}  // namespace
}  // namespace nyra::deepfilter
