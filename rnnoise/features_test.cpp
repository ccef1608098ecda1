/*
 * Pins the feature stage to hand-worked numbers: the shared tables, the triangular band sums and
 * their interpolation, the DCT, then the pitch period and cepstra of a denoiser. The band and DCT
 * tests pass arrays straight to the functions. The later tests make a fresh denoiser, write its
 * history directly where they need a tone, bypassing the high-pass, and read the results from its
 * fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "rnnoise/internal/denoiser_state.h"

namespace nyra {
namespace {

TEST(RnnoiseTables, WindowIsSymmetricPowerComplementaryAndScaleIsTheTransformLength) {
  const RnnoiseTables& t = rnn_common_tables();
  for (std::size_t i = 0; i < kRnnoiseFrame; ++i) {
    ASSERT_EQ(t.window[i], t.window[kRnnoiseWindow - 1 - i]) << i;
    // Samples 480 apart must have squares that sum to one, so that half-overlapped frames windowed
    // at both analysis and synthesis add back to the original level.
    const float w0 = t.window[i], w1 = t.window[i + kRnnoiseFrame];
    ASSERT_NEAR(w0 * w0 + w1 * w1, 1.0f, 1e-6f) << i;
  }
  EXPECT_EQ(t.scale, 1.0f / 960.0f);
  EXPECT_EQ(t.dct[0], 0.70710677f);  // column 0 carries √0.5
  EXPECT_EQ(t.dct[1], static_cast<float>(std::cos(0.5 * std::numbers::pi / 22.0)));
}

TEST(RnnoiseBands, EnergyIsSpreadOverTriangularBands) {
  struct Case {
    std::size_t bin;
    std::complex<float> a, b;
    std::vector<std::pair<std::size_t, float>> expected;  // non-zero bands
  };
  // For bin 2 the power 9 + 16 = 25 splits in half, and band 0 then doubles its 12.5. Bin 5 has
  // the product 3 − 2 = 1 and lies a quarter of the way from bin 4 to bin 8. Bin 399 is 87 bins
  // into the 88 between 312 and 400.
  const Case cases[] = {
      // Bin 0 counts fully in band 0, which is then doubled.
      {0, {3, 4}, {3, 4}, {{0, 50.0f}}},
      // Half-way between band centres 0 and 1 (bins 0 and 4).
      {2, {3, 4}, {3, 4}, {{0, 25.0f}, {1, 12.5f}}},
      // A cross term: re·re + im·im.
      {5, {1, 2}, {3, -1}, {{1, 0.75f}, {2, 0.25f}}},
      // The last band edge is bin 400; bin 399 leans on band 21, which is doubled.
      {399, {1, 0}, {1, 0}, {{20, 1.0f / 88.0f}, {21, 2.0f * 87.0f / 88.0f}}},
      // Bins 400 and up belong to no band.
      {400, {3, 4}, {3, 4}, {}},
      {480, {3, 4}, {3, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    RnnoiseSpectrum a{}, b{};
    a[c.bin] = c.a;
    b[c.bin] = c.b;
    RnnoiseBandValues out;
    // The preset −1 exposes a band that is never written, even where the expected value is zero.
    out.fill(-1.0f);
    rnn_band_energy(out, a, b);
    RnnoiseBandValues expected{};
    for (auto [band, value] : c.expected) expected[band] = value;
    for (std::size_t band = 0; band < kRnnoiseBands; ++band) {
      EXPECT_NEAR(out[band], expected[band], 1e-6f * (1.0f + expected[band])) << band;
    }
  }
}

TEST(RnnoiseBands, InterpolationMatchesBandValuesAtCentresAndZeroesTheTop) {
  RnnoiseBandValues bands;
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) bands[b] = static_cast<float>(b + 1);
  std::array<float, kRnnoiseBins> bins;
  bins.fill(-1.0f);
  rnn_interp_band_gain(bins, bands);
  // The loop stops before the last band because its centre, bin 400, is already in the zeroed
  // range.
  for (std::size_t b = 0; b + 1 < kRnnoiseBands; ++b) {
    EXPECT_EQ(bins[4 * kRnnoiseBandEdges[b]], bands[b]) << b;
  }
  EXPECT_FLOAT_EQ(bins[6], 2.5f);  // half-way between the centres of bands 1 and 2 (bins 4, 8)
  for (std::size_t k = 400; k < kRnnoiseBins; ++k) EXPECT_EQ(bins[k], 0.0f) << k;
}

TEST(RnnoiseBands, DctOfAConstantIsAllInCoefficientZero) {
  RnnoiseBandValues in;
  in.fill(1.0f);
  std::array<float, kRnnoiseBands> out;
  rnn_dct(out, in);
  EXPECT_NEAR(out[0], std::sqrt(22.0f), 1e-5f);  // 22 · √0.5 · √(2/22)
  for (std::size_t k = 1; k < kRnnoiseBands; ++k) EXPECT_NEAR(out[k], 0.0f, 1e-5f) << k;
}

TEST(RnnoiseFeatures, DigitalSilenceIsSilentWithZeroFeaturesAndPeriod766) {
  auto d = rnn_denoiser_new();
  // Non-zero features show that the silent path clears them. The pitch search runs before the
  // silence test, so last_period changes even here, while the early return leaves the cepstral
  // ring untouched.
  d->features.fill(5.0f);
  EXPECT_TRUE(rnn_frame_features(*d));
  for (float f : d->features) EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(d->last_period, 766u);
  EXPECT_EQ(d->last_gain, 0.0f);
  EXPECT_EQ(d->cepstrum_pos, 0u);
  for (const auto& c : d->cepstra) {
    for (float v : c) EXPECT_EQ(v, 0.0f);
  }
}

// A harmonic tone whose period is `period` samples, at 16-bit sample scale.
void fill_periodic(RnnoiseDenoiser& d, double period, std::size_t shift = 0) {
  for (std::size_t n = 0; n < kRnnoiseHistory; ++n) {
    // A shift of 480 moves the tone on by one frame.
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(n + shift) / period;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase + 0.3 * h) / h;
    d.history[n] = static_cast<float>(3000.0 * v);
  }
}

TEST(RnnoiseFeatures, PitchSearchFindsThePeriodOfAHarmonicTone) {
  for (double period : {80.0, 120.0, 200.0, 333.0, 450.0, 700.0}) {
    SCOPED_TRACE(period);
    auto d = rnn_denoiser_new();
    fill_periodic(*d, period);
    const unsigned found = rnn_pitch_search(*d);
    EXPECT_NEAR(static_cast<double>(found), period, 2.0);
    EXPECT_EQ(d->last_period, found);
    EXPECT_GT(d->last_gain, 0.8f);
  }
}

TEST(RnnoiseFeatures, CepstralRingStartsFromZeroEntriesAndWrapsAfterEight) {
  auto d = rnn_denoiser_new();
  fill_periodic(*d, 200.0);
  ASSERT_FALSE(rnn_frame_features(*d));
  // First frame: the two older cepstra are the zero entries 7 and 6.
  const RnnoiseBandValues c0 = d->cepstra[0];
  // With both older cepstra zero, the sum, the first difference and the second difference all
  // reduce to c0.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(d->features[i], c0[i]);
    EXPECT_EQ(d->features[22 + i], c0[i]);
    EXPECT_EQ(d->features[28 + i], c0[i]);
  }
  for (std::size_t i = 6; i < 22; ++i) EXPECT_EQ(d->features[i], c0[i]);
  // The tolerance lets the period be off by about three samples.
  EXPECT_NEAR(d->features[40], 0.01f * (200.0f - 300.0f), 0.03f);
  EXPECT_EQ(d->cepstrum_pos, 1u);

  // Seven more frames fill entries 1 to 7 and wrap the position to 0, so the ninth frame replaces
  // entry 0.
  for (std::size_t frame = 1; frame < 8; ++frame) {
    fill_periodic(*d, 200.0 + 10.0 * static_cast<double>(frame), frame * 480);
    ASSERT_FALSE(rnn_frame_features(*d));
  }
  EXPECT_EQ(d->cepstrum_pos, 0u);
  fill_periodic(*d, 300.0);
  ASSERT_FALSE(rnn_frame_features(*d));
  EXPECT_EQ(d->cepstrum_pos, 1u);
  EXPECT_NE(d->cepstra[0], c0);  // the oldest entry was overwritten
}

}  // namespace
}  // namespace nyra
