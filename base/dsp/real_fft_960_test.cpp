#include "base/dsp/real_fft_960.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace nyra {
namespace {

using Spectrum = std::vector<std::complex<float>>;

Spectrum naive_forward(const std::vector<float>& t) {
  Spectrum x(481);
  for (std::size_t k = 0; k < x.size(); ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < t.size(); ++n) {
      sum += static_cast<double>(t[n]) *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n % 960) / 960.0);
    }
    x[k] = std::complex<float>(sum);
  }
  return x;
}

std::vector<float> naive_inverse(const Spectrum& x) {
  std::vector<float> t(960);
  for (std::size_t n = 0; n < t.size(); ++n) {
    double sum = x[0].real() + (n % 2 ? -1.0 : 1.0) * x[480].real();
    for (std::size_t k = 1; k < 480; ++k) {
      sum += 2.0 * std::real(std::complex<double>(x[k]) *
                             std::polar(1.0, 2.0 * std::numbers::pi *
                                                 static_cast<double>(k * n % 960) / 960.0));
    }
    t[n] = static_cast<float>(sum);
  }
  return t;
}

// Both transforms against the plain sums, on inputs that reach every bin (noise), a single bin at
// the quarter point where the even and odd halves meet, and an impulse off the origin.
TEST(RealFft960, MatchesTheDirectTransforms) {
  const RealFft960Tables tables = real_fft_960_tables();
  RealFft960Scratch scratch;
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 1000.0f);
  std::vector<std::vector<float>> inputs(3, std::vector<float>(960, 0.0f));
  for (float& v : inputs[0]) v = gauss(rng);
  for (std::size_t n = 0; n < 960; ++n) {
    inputs[1][n] = static_cast<float>(std::cos(std::numbers::pi * static_cast<double>(n) / 2.0));
  }
  inputs[2][1] = 1.0f;
  for (const auto& t : inputs) {
    const Spectrum expected = naive_forward(t);
    Spectrum got(481);
    real_fft_960_forward(tables, scratch, t.data(), got.data());
    float peak = 0.0f;
    for (const auto& v : expected) peak = std::max(peak, std::abs(v));
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_LT(std::abs(got[k] - expected[k]), 1e-5f * peak) << k;
    }
    // The unnormalised inverse brings back 960 times the samples.
    std::vector<float> back(960);
    real_fft_960_inverse(tables, scratch, got.data(), back.data());
    for (std::size_t n = 0; n < back.size(); ++n) {
      ASSERT_NEAR(back[n] / 960.0f, t[n], 1e-5f * peak) << n;
    }
  }
  // The inverse of a spectrum that no real window produced here.
  Spectrum x(481);
  for (auto& v : x) v = {gauss(rng), gauss(rng)};
  x[0].imag(0.0f);
  x[480].imag(0.0f);
  const std::vector<float> expected = naive_inverse(x);
  std::vector<float> got(960);
  real_fft_960_inverse(tables, scratch, x.data(), got.data());
  for (std::size_t n = 0; n < got.size(); ++n) ASSERT_NEAR(got[n], expected[n], 0.05f) << n;
}

}  // namespace
}  // namespace nyra
