/*
 * Checks the spectral state against numbers worked out by hand, mostly for 48000 Hz, 960-sample
 * frames, hops of 480, 32 bands and 96 low bins. It covers the layout and window first, then the
 * round trip through analysis and synthesis, the features of a first hop, and copying. Analysis,
 * synthesis and the features change the state they are given, so expected values for a first hop
 * need a newly made state.
 */
#include "deepfilter/internal/dsp_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "base/core/fault.h"

namespace nyra::deepfilter {
namespace {

// The means are set after construction because df_erb_norm_init takes the band count from
// erb_widths.
DfDspState built_in_state() {
  DfDspState s = df_state_new(48000, 960, 480, 32, 2);
  df_erb_norm_init(s);
  df_unit_norm_init(s, 96);
  return s;
}

TEST(DspState, ErbBandWidthsOfTheBuiltInModel) {
  // The first thirteen bands have the minimum width of 2 and so cover bins 0 to 25; the fourteenth
  // starts at bin 26.
  const std::vector<std::size_t> expected = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                             2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                             18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  const auto widths = df_erb_band_widths(48000, 960, 32, 2);
  EXPECT_EQ(widths, expected);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), 481u);
  // Other layouts still cover the whole spectrum.
  for (std::size_t bands : {8u, 16u, 24u}) {
    // A frame of 320 has 320/2 + 1 = 161 bins, whatever the band count.
    const auto w = df_erb_band_widths(16000, 320, bands, 1);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::size_t{0}), 161u) << bands;
  }
}

TEST(DspState, WindowScaleAndConstruction) {
  const DfDspState s = built_in_state();
  EXPECT_EQ(s.wnorm, 1.0f / 960.0f);
  EXPECT_EQ(s.freq_size, 481u);
  // Samples 479 and 480 lie on either side of the centre, where the window rounds to exactly 1.
  EXPECT_EQ(s.window[479], 1.0f);
  EXPECT_EQ(s.window[480], 1.0f);
  EXPECT_NEAR(s.window[0], 4.2e-6f, 1e-7f);
  for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(s.window[i], s.window[959 - i]) << i;
  for (std::size_t i = 0; i < 480; ++i) {
    // The condition for a lossless overlap at half a frame, since the window is applied twice.
    EXPECT_NEAR(s.window[i] * s.window[i] + s.window[i + 480] * s.window[i + 480], 1.0f, 1e-6f);
  }
  EXPECT_EQ(s.erb_norm_state.size(), 32u);
  EXPECT_EQ(s.erb_norm_state.front(), -60.0f);
  EXPECT_NEAR(s.erb_norm_state[1], -60.967743f, 1e-5f);
  EXPECT_NEAR(s.erb_norm_state.back(), -90.0f, 1e-5f);
  EXPECT_EQ(s.unit_norm_state.size(), 96u);
  EXPECT_EQ(s.unit_norm_state.front(), 0.001f);
  EXPECT_NEAR(s.unit_norm_state[1], 0.00099052640f, 1e-10f);
  EXPECT_NEAR(s.unit_norm_state.back(), 0.0001f, 1e-9f);

  // A try block instead of EXPECT_THROW, so the fault's text can be compared. That text quotes the
  // asserted condition, so rewriting the condition in df_state_new changes it. 2·481 = 962 is the
  // first value above 960.
  try {
    df_state_new(48000, 960, 481, 32, 2);
    ADD_FAILURE() << "hop 481 of 960 accepted";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "assertion failed: hop_size * 2 <= fft_size");
  }
}

TEST(DspState, AnalysisThenSynthesisDelaysByOneHop) {
  DfDspState s = built_in_state();
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  std::vector<float> x(480 * 12);
  for (float& v : x) v = dist(rng);
  std::vector<Complex> spectrum(481);
  std::vector<float> out(480);
  for (std::size_t hop = 0; hop < 12; ++hop) {
    df_analyze_frame(std::span(x).subspan(hop * 480, 480), spectrum, s);
    const auto kept = spectrum;
    df_synthesize_frame(spectrum, out, s);
    EXPECT_EQ(spectrum, kept) << "synthesis changed its spectrum";
    for (std::size_t j = 0; j < 480; ++j) {
      // The first output is silence, because the front half of the first frame comes from the
      // zeroed memory. After that, each hop returns the input of the hop before.
      const float want = hop == 0 ? 0.0f : x[(hop - 1) * 480 + j];
      ASSERT_NEAR(out[j], want, 2e-6f) << "hop " << hop << " sample " << j;
    }
  }
  // At half overlap the analysis memory is the previous hop's input.
  EXPECT_TRUE(std::equal(s.analysis_mem.begin(), s.analysis_mem.end(), x.end() - 480));
}

TEST(DspState, AnalysisUsesTheUnnormalisedTransformScaledByWnorm) {
  DfDspState s = built_in_state();
  // A constant hop after a zero memory: bin 0 is the window-weighted sum times 1/960.
  std::vector<float> ones(480, 1.0f);
  std::vector<Complex> spectrum(481);
  df_analyze_frame(ones, spectrum, s);
  double sum = 0.0;
  // Only the upper half of the window counts, as the lower half multiplies the zero memory.
  for (std::size_t i = 480; i < 960; ++i) sum += s.window[i];
  EXPECT_NEAR(spectrum[0].real(), sum / 960.0, 1e-5);
  EXPECT_NEAR(spectrum[0].imag(), 0.0, 1e-6);
}

TEST(DspState, FeaturesOfTheFirstHop) {
  DfDspState s = built_in_state();
  std::vector<Complex> zero(481);
  std::vector<float> erb(32);
  df_band_energy_db(s, zero, 0.99f, erb);
  // Silence is −100 dB, so the mean becomes −60·0.99 − 100·0.01 = −60.4 and the feature (−100 +
  // 60.4)/40 = −0.99. The last band starts at −90 and gives −90.1 and −0.2475.
  EXPECT_NEAR(s.erb_norm_state[0], -60.4f, 1e-4f);
  EXPECT_NEAR(erb[0], -0.99f, 1e-5f);
  EXPECT_NEAR(s.erb_norm_state[31], -90.1f, 1e-4f);
  EXPECT_NEAR(erb[31], -0.2475f, 1e-5f);

  DfDspState t = built_in_state();
  std::vector<Complex> spectrum(481);
  spectrum[3] = Complex(0.6f, -0.8f);  // magnitude 1
  std::vector<Complex> feature(96);
  // The old mean is saved because the call overwrites it.
  const float before = t.unit_norm_state[3];
  df_complex_feature(t, spectrum, 0.99f, feature);
  EXPECT_NEAR(t.unit_norm_state[3], before * 0.99f + 0.01f, 1e-8f);
  const float scale = 1.0f / std::sqrt(t.unit_norm_state[3]);
  EXPECT_NEAR(feature[3].real(), 0.6f * scale, 1e-5f);
  EXPECT_NEAR(feature[3].imag(), -0.8f * scale, 1e-5f);
  // Bin 0 with magnitude 1: mean 0.99·0.001 + 0.01 = 0.01099, gain about 9.54.
  DfDspState u = built_in_state();
  std::vector<Complex> one(481);
  one[0] = Complex(1.0f, 0.0f);
  df_complex_feature(u, one, 0.99f, feature);
  EXPECT_NEAR(u.unit_norm_state[0], 0.01099f, 1e-7f);
  EXPECT_NEAR(feature[0].real(), 9.539f, 1e-3f);
  // A silent bin stays 0, and its loud neighbour does not affect it.
  EXPECT_EQ(feature[1], Complex(0.0f, 0.0f));
}

TEST(DspState, BandEnergyIsTheBandsMeanPower) {
  // With no means set, the function returns plain decibels.
  DfDspState s = df_state_new(48000, 960, 480, 32, 2);  // no normalisation state
  std::vector<Complex> spectrum(481);
  spectrum[26] = Complex(3.0f, 4.0f);  // band 13 spans bins 26..30 (width 5)
  std::vector<float> erb(32);
  df_band_energy_db(s, spectrum, 0.99f, erb);
  // The power 3² + 4² = 25 is spread over 5 bins, giving 5, or about 7 dB. The neighbouring bands
  // stay at the −100 dB floor, which also confirms the band's limits.
  EXPECT_NEAR(erb[13], 10.0f * std::log10(25.0f / 5.0f + 1e-10f), 1e-5f);
  EXPECT_NEAR(erb[12], -100.0f, 1e-4f);
  EXPECT_NEAR(erb[14], -100.0f, 1e-4f);
}

TEST(DspState, CopiesEvolveOnTheirOwn) {
  DfDspState a = built_in_state();
  std::vector<float> hop(480, 0.1f);
  std::vector<Complex> spectrum(481), other(481);
  // One hop before the copy fills the analysis memory, so the copy has to carry real content.
  df_analyze_frame(hop, spectrum, a);
  DfDspState b = a;
  std::vector<float> out_a(480), out_b(480);
  df_analyze_frame(hop, spectrum, a);
  df_synthesize_frame(spectrum, out_a, a);
  // Runs after `a` has moved on. If the two shared a memory, this hop would see the advanced one
  // and the results would differ.
  df_analyze_frame(hop, other, b);
  df_synthesize_frame(other, out_b, b);
  EXPECT_EQ(spectrum, other);
  EXPECT_EQ(out_a, out_b);
}

}  // namespace
}  // namespace nyra::deepfilter
