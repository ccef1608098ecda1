#include "base/dsp/real_fft_960.h"

#include <cmath>
#include <numbers>

#include "base/dsp/vector_clones.h"

namespace nyra {
namespace {

constexpr std::size_t kN = kRealFft960InnerPoints;
// Radix of each stage in order; the later stages combine many points at once, which vectorises.
constexpr std::array<std::size_t, 5> kRadices = {4, 4, 2, 3, 5};

// In-place forward DFT of P points.
template <std::size_t P>
inline void butterfly(float* r, float* i);

template <>
inline void butterfly<2>(float* r, float* i) {
  const float r0 = r[0], i0 = i[0];
  r[0] = r0 + r[1];
  i[0] = i0 + i[1];
  r[1] = r0 - r[1];
  i[1] = i0 - i[1];
}

template <>
inline void butterfly<3>(float* r, float* i) {
  constexpr float kSin = 0.866025403784438647f;  // sin(2π/3)
  const float ar = r[1] + r[2], ai = i[1] + i[2];
  const float dr = r[1] - r[2], di = i[1] - i[2];
  const float mr = r[0] - 0.5f * ar, mi = i[0] - 0.5f * ai;
  r[0] += ar;
  i[0] += ai;
  r[1] = mr + kSin * di;
  i[1] = mi - kSin * dr;
  r[2] = mr - kSin * di;
  i[2] = mi + kSin * dr;
}

template <>
inline void butterfly<4>(float* r, float* i) {
  const float s0r = r[0] + r[2], s0i = i[0] + i[2];
  const float d0r = r[0] - r[2], d0i = i[0] - i[2];
  const float s1r = r[1] + r[3], s1i = i[1] + i[3];
  const float d1r = r[1] - r[3], d1i = i[1] - i[3];
  r[0] = s0r + s1r;
  i[0] = s0i + s1i;
  r[2] = s0r - s1r;
  i[2] = s0i - s1i;
  r[1] = d0r + d1i;  // d0 − i·d1
  i[1] = d0i - d1r;
  r[3] = d0r - d1i;  // d0 + i·d1
  i[3] = d0i + d1r;
}

template <>
inline void butterfly<5>(float* r, float* i) {
  constexpr float kC1 = 0.309016994374947424f,
                  kC2 = -0.809016994374947424f;  // cos(2π/5), cos(4π/5)
  constexpr float kS1 = 0.951056516295153572f, kS2 = 0.587785252292473129f;  // sin(2π/5), sin(4π/5)
  const float a1r = r[1] + r[4], a1i = i[1] + i[4], b1r = r[1] - r[4], b1i = i[1] - i[4];
  const float a2r = r[2] + r[3], a2i = i[2] + i[3], b2r = r[2] - r[3], b2i = i[2] - i[3];
  const float m1r = r[0] + kC1 * a1r + kC2 * a2r, m1i = i[0] + kC1 * a1i + kC2 * a2i;
  const float m2r = r[0] + kC2 * a1r + kC1 * a2r, m2i = i[0] + kC2 * a1i + kC1 * a2i;
  const float n1r = kS1 * b1r + kS2 * b2r, n1i = kS1 * b1i + kS2 * b2i;
  const float n2r = kS2 * b1r - kS1 * b2r, n2i = kS2 * b1i - kS1 * b2i;
  r[0] += a1r + a2r;
  i[0] += a1i + a2i;
  r[1] = m1r + n1i;  // m1 − i·n1
  i[1] = m1i - n1r;
  r[4] = m1r - n1i;
  i[4] = m1i + n1r;
  r[2] = m2r + n2i;  // m2 − i·n2
  i[2] = m2i - n2r;
  r[3] = m2r - n2i;
  i[3] = m2i + n2r;
}

// One self-sorting stage: `span` points of every output transform are already combined; radix-P
// transforms of inputs kN/P apart, after the twiddles, make transforms of P × span points.
template <std::size_t P, std::size_t span>
inline void stage(const float* __restrict in_re, const float* __restrict in_im,
                  float* __restrict out_re, float* __restrict out_im, const float* __restrict tw_re,
                  const float* __restrict tw_im) {
  constexpr std::size_t m = kN / P;
  for (std::size_t g = 0; g < m; g += span) {
    for (std::size_t k = 0; k < span; ++k) {
      float r[P], i[P];
      r[0] = in_re[g + k];
      i[0] = in_im[g + k];
      for (std::size_t q = 1; q < P; ++q) {
        const float xr = in_re[g + k + q * m], xi = in_im[g + k + q * m];
        const float wr = tw_re[(q - 1) * span + k], wi = tw_im[(q - 1) * span + k];
        r[q] = xr * wr - xi * wi;
        i[q] = xr * wi + xi * wr;
      }
      butterfly<P>(r, i);
      for (std::size_t q = 0; q < P; ++q) {
        out_re[g * P + k + q * span] = r[q];
        out_im[g * P + k + q * span] = i[q];
      }
    }
  }
}

// Forward 480-point transform of scratch (re_a, im_a) into (re_b, im_b).
NYRA_VECTOR_CLONES void complex_forward(const RealFft960Tables& t, RealFft960Scratch& s) {
  float *a_re = s.re_a.data(), *a_im = s.im_a.data(), *b_re = s.re_b.data(), *b_im = s.im_b.data();
  const float *w_re = t.stage_re.data(), *w_im = t.stage_im.data();
  // Twiddle rows of stage n start after the (radix − 1) × span factors of the stages before.
  stage<4, 1>(a_re, a_im, b_re, b_im, w_re, w_im);
  stage<4, 4>(b_re, b_im, a_re, a_im, w_re + 3, w_im + 3);
  stage<2, 16>(a_re, a_im, b_re, b_im, w_re + 15, w_im + 15);
  stage<3, 32>(b_re, b_im, a_re, a_im, w_re + 31, w_im + 31);
  stage<5, 96>(a_re, a_im, b_re, b_im, w_re + 95, w_im + 95);
}

}  // namespace

RealFft960Tables real_fft_960_tables() {
  RealFft960Tables t{};
  std::size_t span = 1, offset = 0;
  for (std::size_t radix : kRadices) {
    for (std::size_t q = 1; q < radix; ++q) {
      for (std::size_t k = 0; k < span; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(q * k) /
                             static_cast<double>(span * radix);
        t.stage_re[offset + (q - 1) * span + k] = static_cast<float>(std::cos(angle));
        t.stage_im[offset + (q - 1) * span + k] = static_cast<float>(std::sin(angle));
      }
    }
    offset += (radix - 1) * span;
    span *= radix;
  }
  for (std::size_t k = 0; k < t.split_re.size(); ++k) {
    const double angle = -std::numbers::pi * static_cast<double>(k) / static_cast<double>(kN);
    t.split_re[k] = static_cast<float>(std::cos(angle));
    t.split_im[k] = static_cast<float>(std::sin(angle));
  }
  return t;
}

void real_fft_960_forward(const RealFft960Tables& t, RealFft960Scratch& s, const float* time,
                          std::complex<float>* spectrum) {
  for (std::size_t n = 0; n < kN; ++n) {
    s.re_a[n] = time[2 * n];
    s.im_a[n] = time[2 * n + 1];
  }
  complex_forward(t, s);
  const float *zr = s.re_b.data(), *zi = s.im_b.data();
  // Z holds the transforms of the even (E) and odd (O) samples as E + iO.
  spectrum[0] = {zr[0] + zi[0], 0.0f};
  spectrum[kN] = {zr[0] - zi[0], 0.0f};
  for (std::size_t k = 1; k <= kN / 2; ++k) {
    const std::size_t c = kN - k;
    const float er = 0.5f * (zr[k] + zr[c]), ei = 0.5f * (zi[k] - zi[c]);
    const float or_ = 0.5f * (zi[k] + zi[c]), oi = 0.5f * (zr[c] - zr[k]);
    const float wr = t.split_re[k], wi = t.split_im[k];
    const float tr = or_ * wr - oi * wi, ti = or_ * wi + oi * wr;
    spectrum[k] = {er + tr, ei + ti};
    if (c != k) spectrum[c] = {er - tr, ti - ei};  // conj(E[k] − W^k·O[k])
  }
}

void real_fft_960_inverse(const RealFft960Tables& t, RealFft960Scratch& s,
                          const std::complex<float>* spectrum, float* time) {
  // Rebuild Z = E + iO from the half spectrum, conjugated so that the forward stages give the
  // inverse. With x = X[k], y = conj(X[480 − k]) and W = e^(−2πik/960):
  // Z[k] = (x + y) + i·(x − y)·conj(W) and Z[480 − k] = conj(x + y) + i·conj(x − y)·W.
  for (std::size_t k = 0; k <= kN / 2; ++k) {
    const std::size_t c = kN - k;
    const float xr = spectrum[k].real(), xi = spectrum[k].imag();
    const float yr = spectrum[c].real(), yi = -spectrum[c].imag();
    const float er = xr + yr, ei = xi + yi, dr = xr - yr, di = xi - yi;
    const float wr = t.split_re[k], wi = t.split_im[k];
    // o = d·conj(W); Z[k] = e + i·o, stored conjugated.
    const float or_ = dr * wr + di * wi, oi = di * wr - dr * wi;
    s.re_a[k] = er - oi;
    s.im_a[k] = -(ei + or_);
    if (k != 0 && k != kN / 2) {
      // o' = conj(d)·W; Z[c] = conj(e) + i·o', stored conjugated.
      const float pr = dr * wr + di * wi, pi = dr * wi - di * wr;
      s.re_a[c] = er - pi;
      s.im_a[c] = ei - pr;
    }
  }
  complex_forward(t, s);
  const float *zr = s.re_b.data(), *zi = s.im_b.data();
  for (std::size_t n = 0; n < kN; ++n) {
    time[2 * n] = zr[n];
    time[2 * n + 1] = -zi[n];
  }
}

}  // namespace nyra
