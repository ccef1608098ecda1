// Pitch estimation on the high-passed history: decimate to half rate, whiten, search coarsely at
// quarter rate, refine at half rate, then guard against picking a multiple of the true period.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/core/fault.h"
#include "base/dsp/vector_clones.h"
#include "rnnoise/internal/denoiser_state.h"

namespace nyra {
namespace {

constexpr std::size_t kHalfHistory = kRnnoiseHistory / 2;  // 864
constexpr std::size_t kHalfMax = kRnnoisePitchMax / 2;     // 384: longest half-rate period
constexpr std::size_t kHalfFrame = kRnnoiseWindow / 2;     // 480: half-rate window
constexpr std::size_t kCoarseLags = 147;                   // quarter-rate lags searched
constexpr std::size_t kFineLags = 294;                     // half-rate lags searched
constexpr int kHalfMinPeriod = 30;

// Eight interleaved partial sums, combined pairwise: the loop is not bound by the latency of one
// running sum, and the result does not depend on how the compiler vectorises it.
NYRA_VECTOR_CLONES float dot(const float* x, const float* y, std::size_t n) {
  std::array<float, 8> acc{};
  const std::size_t blocks = n / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += x[8 * b + k] * y[8 * b + k];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (std::size_t k = 8 * blocks; k < n; ++k) sum += x[k] * y[k];
  return sum;
}

// Keeps the two lags with the best normalised correlation r² / E among positive r. E is the energy
// of y under the lag's window, sliding one sample per lag. Products are compared in double so that
// loud input cannot overflow them.
std::array<std::size_t, 2> find_best_pitch(std::span<const float> xcorr, const float* y,
                                           std::size_t len) {
  float energy = 1.0f + dot(y, y, len);
  std::array<double, 2> best_num = {-1.0, -1.0}, best_den = {0.0, 0.0};
  std::array<std::size_t, 2> best = {0, 1};
  for (std::size_t i = 0; i < xcorr.size(); ++i) {
    if (xcorr[i] > 0.0f) {
      const double num = static_cast<double>(xcorr[i] * xcorr[i]);
      if (num * best_den[1] > best_num[1] * energy) {
        if (num * best_den[0] > best_num[0] * energy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best[1] = best[0];
          best_num[0] = num;
          best_den[0] = energy;
          best[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = energy;
          best[1] = i;
        }
      }
    }
    energy += y[i + len] * y[i + len] - y[i] * y[i];
    energy = std::max(energy, 1.0f);
  }
  return best;
}

// Parabola-free refinement: step one lag towards the stronger neighbour when it is close enough.
int refine_offset(float u, float v, float w) {
  if (w - u > 0.7f * (v - u)) return 1;
  if (u - w > 0.7f * (v - w)) return -1;
  return 0;
}

// Order-4 LPC of the decimated signal, then in-place FIR whitening with an extra zero at 0.8.
void whiten(std::span<float> d) {
  std::array<float, 5> ac{};
  for (std::size_t k = 0; k < ac.size(); ++k) ac[k] = dot(d.data() + k, d.data(), d.size() - k);
  ac[0] *= 1.0001f;  // noise floor at -40 dB
  for (std::size_t k = 1; k < ac.size(); ++k) {
    const float lag_window = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * lag_window * lag_window;
  }

  std::array<float, 4> lpc{};
  if (ac[0] != 0.0f) {
    float error = ac[0];
    for (std::size_t i = 0; i < lpc.size(); ++i) {
      float rr = 0.0f;
      for (std::size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
      rr += ac[i + 1];
      const float q = -rr / error;
      lpc[i] = q;
      for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
        const float a = lpc[j], b = lpc[i - 1 - j];
        lpc[j] = a + q * b;
        lpc[i - 1 - j] = b + q * a;
      }
      error -= q * q * error;
      if (error < 0.001f * ac[0]) break;
    }
  }
  float bandwidth = 1.0f;
  for (float& c : lpc) {
    bandwidth *= 0.9f;
    c *= bandwidth;
  }
  const std::array<float, 5> c = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1],
                                  lpc[3] + 0.8f * lpc[2], 0.8f * lpc[3]};
  // Newest sample first, so every output still reads the unfiltered samples before it; samples
  // before the start count as zero.
  float* x = d.data();
  for (std::size_t i = d.size(); i-- > c.size();) {
    x[i] = x[i] + c[0] * x[i - 1] + c[1] * x[i - 2] + c[2] * x[i - 3] + c[3] * x[i - 4] +
           c[4] * x[i - 5];
  }
  for (std::size_t i = std::min(c.size(), d.size()); i-- > 0;) {
    float sum = x[i];
    for (std::size_t k = 0; k < i; ++k) sum += c[k] * x[i - 1 - k];
    x[i] = sum;
  }
}

float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

// r[k] = Σ_j x[j] · y[k + j] for k < Block, each sum in sample order; the block's sums stay in
// registers while the inner loop runs over independent lags.
template <std::size_t Block>
inline void xcorr_block(std::span<const float> x, const float* y, float* r) {
  float acc[Block] = {};
  for (std::size_t j = 0; j < x.size(); ++j) {
    const float xj = x[j];
    for (std::size_t k = 0; k < Block; ++k) acc[k] += xj * y[j + k];
  }
  for (std::size_t k = 0; k < Block; ++k) r[k] = acc[k];
}

}  // namespace

NYRA_VECTOR_CLONES void rnn_pitch_xcorr(std::span<const float> x, std::span<const float> y,
                                        std::span<float> r) {
  NYRA_ASSERT(y.size() + 1 >= x.size() + r.size());
  const std::size_t lags = r.size();
  std::size_t i = 0;
  for (; i + 32 <= lags; i += 32) xcorr_block<32>(x, y.data() + i, r.data() + i);
  for (; i + 8 <= lags; i += 8) xcorr_block<8>(x, y.data() + i, r.data() + i);
  for (; i < lags; ++i) xcorr_block<1>(x, y.data() + i, r.data() + i);
}

unsigned rnn_pitch_search(RnnoiseDenoiser& d) {
  RnnoisePitchScratch& s = d.pitch;
  const std::array<float, kRnnoiseHistory>& h = d.history;
  std::array<float, kHalfHistory>& dec = s.decimated;

  // 1. Half rate.
  dec[0] = 0.5f * (0.5f * h[1] + h[0]);
  for (std::size_t i = 1; i < kHalfHistory; ++i) {
    dec[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i + 1]) + h[2 * i]);
  }
  // 2. Whitening.
  whiten(dec);

  // 3. Coarse search at quarter rate: the newest 960 samples against the whole history.
  for (std::size_t j = 0; j < s.x4.size(); ++j) s.x4[j] = dec[kHalfMax + 2 * j];
  for (std::size_t j = 0; j < s.y4.size(); ++j) s.y4[j] = dec[2 * j];
  const std::span<float> coarse(s.xcorr.data(), kCoarseLags);
  rnn_pitch_xcorr(s.x4, s.y4, coarse);
  const auto coarse_best = find_best_pitch(coarse, s.y4.data(), s.x4.size());

  // 4. Fine search at half rate around the two coarse candidates.
  for (std::size_t i = 0; i < kFineLags; ++i) {
    s.xcorr[i] = 0.0f;
    const auto near = [&](std::size_t lag) {
      return std::abs(static_cast<long>(i) - static_cast<long>(2 * lag)) <= 2;
    };
    if (!near(coarse_best[0]) && !near(coarse_best[1])) continue;
    s.xcorr[i] = std::max(-1.0f, dot(dec.data() + kHalfMax, dec.data() + i, kHalfFrame));
  }
  const std::size_t b = find_best_pitch(s.xcorr, dec.data(), kHalfFrame)[0];

  // 5. Refinement to the full-rate lag, counted back from the newest sample.
  int offset = 0;
  if (b > 0 && b < kFineLags - 1)
    offset = refine_offset(s.xcorr[b - 1], s.xcorr[b], s.xcorr[b + 1]);
  const int t0 = static_cast<int>(kRnnoisePitchMax) - (2 * static_cast<int>(b) - offset);

  // 6. Period doubling check at half rate. x points at the current half-rate frame; x[-i] reaches
  // back into the history.
  const float* x = dec.data() + kHalfMax;
  const int n = static_cast<int>(kHalfFrame);
  const int t = std::min(t0 / 2, static_cast<int>(kHalfMax) - 1);
  const int prev_period = static_cast<int>(d.last_period / 2);
  const auto lagged_dot = [&](int lag) { return dot(x, x - lag, kHalfFrame); };

  const float xx = dot(x, x, kHalfFrame);
  float xy = lagged_dot(t);
  std::array<float, kHalfMax + 1>& energy = s.lagged_energy;
  energy[0] = xx;
  float running = xx;
  for (int i = 1; i <= static_cast<int>(kHalfMax); ++i) {
    running = running + x[-i] * x[-i] - x[n - i] * x[n - i];
    energy[static_cast<std::size_t>(i)] = std::max(0.0f, running);
  }
  const auto lagged_energy = [&](int lag) { return energy[static_cast<std::size_t>(lag)]; };

  float best_xy = xy, best_yy = lagged_energy(t);
  const float g0 = pitch_gain(xy, xx, best_yy);
  float g = g0;
  int best_t = t;
  static constexpr std::array<int, 16> kSecondCheck = {0, 0, 3, 2, 3, 2, 5, 2,
                                                       3, 2, 3, 2, 5, 2, 3, 2};
  for (int k = 2; k <= 15; ++k) {
    const int t1 = (2 * t + k) / (2 * k);
    if (t1 < kHalfMinPeriod) break;
    int t1b;
    if (k == 2) {
      t1b = t1 + t > static_cast<int>(kHalfMax) ? t : t + t1;
    } else {
      t1b = (2 * kSecondCheck[static_cast<std::size_t>(k)] * t + k) / (2 * k);
    }
    xy = 0.5f * (lagged_dot(t1) + lagged_dot(t1b));
    const float yy = 0.5f * (lagged_energy(t1) + lagged_energy(t1b));
    const float g1 = pitch_gain(xy, xx, yy);
    float continuity = 0.0f;
    const int distance = std::abs(t1 - prev_period);
    if (distance <= 1) {
      continuity = d.last_gain;
    } else if (distance <= 2 && 5 * k * k < t) {
      continuity = 0.5f * d.last_gain;
    }
    const float threshold = t1 < 3 * kHalfMinPeriod ? std::max(0.4f, 0.85f * g0 - continuity)
                                                    : std::max(0.3f, 0.7f * g0 - continuity);
    if (g1 > threshold) {
      best_xy = xy;
      best_yy = yy;
      best_t = t1;
      g = g1;
    }
  }

  // 7. Final gain and the full-rate period.
  best_xy = std::max(0.0f, best_xy);
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  gain = std::min(gain, g);
  const float c0 = lagged_dot(best_t - 1), c1 = lagged_dot(best_t), c2 = lagged_dot(best_t + 1);
  const int period = std::max(2 * kHalfMinPeriod, 2 * best_t + refine_offset(c0, c1, c2));
  d.last_period = static_cast<unsigned>(period);
  d.last_gain = gain;
  return d.last_period;
}

}  // namespace nyra
