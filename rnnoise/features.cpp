#include <algorithm>
#include <cmath>

#include "base/core/fault.h"
#include "rnnoise/internal/denoiser_state.h"

namespace nyra {
namespace {

constexpr float kSilenceEnergy = 0.04f;  // band energies of a spectrum divided by 960

}  // namespace

void rnn_frame_analysis(RnnoiseDenoiser& d, std::size_t lag, RnnoiseSpectrum& spectrum,
                        RnnoiseBandValues& band_energy) {
  NYRA_ASSERT(lag <= kRnnoisePitchMax);
  const RnnoiseTables& t = *d.tables;
  const float* start = d.history.data() + (kRnnoisePitchMax - lag);
  for (std::size_t i = 0; i < kRnnoiseWindow; ++i) d.time_scratch[i] = start[i] * t.window[i];
  real_fft_960_forward(t.fft, d.fft_scratch, d.time_scratch.data(), spectrum.data());
  for (auto& bin : spectrum) bin = {bin.real() * t.scale, bin.imag() * t.scale};
  rnn_band_energy(band_energy, spectrum, spectrum);
}

void rnn_band_energy(RnnoiseBandValues& out, const RnnoiseSpectrum& a, const RnnoiseSpectrum& b) {
  const RnnoiseTables& t = rnn_common_tables();
  // Each band's sum takes the upper half of the previous triangle, then the lower half of its own,
  // bin by bin; both running sums stay in registers.
  float current = 0.0f;
  for (std::size_t band = 0; band + 1 < kRnnoiseBands; ++band) {
    float next = 0.0f;
    for (std::size_t k = 4 * kRnnoiseBandEdges[band]; k < 4 * kRnnoiseBandEdges[band + 1]; ++k) {
      const float v = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
      const float f = t.bin_fraction[k];
      current += (1.0f - f) * v;
      next += f * v;
    }
    out[band] = current;
    current = next;
  }
  out[kRnnoiseBands - 1] = current;
  // The outer bands only get one half of a triangle.
  out[0] *= 2.0f;
  out[kRnnoiseBands - 1] *= 2.0f;
}

void rnn_interp_band_gain(std::array<float, kRnnoiseBins>& out, const RnnoiseBandValues& bands) {
  const RnnoiseTables& t = rnn_common_tables();
  for (std::size_t band = 0; band + 1 < kRnnoiseBands; ++band) {
    const float low = bands[band], high = bands[band + 1];
    for (std::size_t k = 4 * kRnnoiseBandEdges[band]; k < 4 * kRnnoiseBandEdges[band + 1]; ++k) {
      const float f = t.bin_fraction[k];
      out[k] = (1.0f - f) * low + f * high;
    }
  }
  std::fill(out.begin() + kRnnoiseBandBins, out.end(), 0.0f);
}

void rnn_dct(std::span<float, kRnnoiseBands> out, const RnnoiseBandValues& in) {
  const RnnoiseTables& t = rnn_common_tables();
  for (std::size_t k = 0; k < kRnnoiseBands; ++k) {
    float sum = 0.0f;
    for (std::size_t r = 0; r < kRnnoiseBands; ++r) sum += in[r] * t.dct[r * kRnnoiseBands + k];
    out[k] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);
  }
}

bool rnn_frame_features(RnnoiseDenoiser& d) {
  rnn_frame_analysis(d, 0, d.X, d.Ex);
  const unsigned period = rnn_pitch_search(d);
  rnn_frame_analysis(d, period, d.P, d.Ep);

  // Normalised correlation of the current window with the one a pitch period earlier.
  rnn_band_energy(d.Exp, d.X, d.P);
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
    d.Exp[b] = d.Exp[b] / std::sqrt(0.001f + d.Ex[b] * d.Ep[b]);
  }
  std::array<float, kRnnoiseBands> dct;
  rnn_dct(dct, d.Exp);
  auto& f = d.features;
  for (std::size_t i = 0; i < kRnnoiseDeltaCoefficients; ++i) f[34 + i] = dct[i];
  f[34] -= 1.3f;
  f[35] -= 0.9f;
  f[40] = 0.01f * (static_cast<float>(period) - 300.0f);

  // Log band energies with a floor that follows the spectrum's peak and the previous band.
  RnnoiseBandValues ly;
  float peak = -2.0f, follow = -2.0f, energy = 0.0f;
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
    ly[b] = std::max({std::log10(d.Ex[b] + 0.01f), peak - 7.0f, follow - 1.5f});
    follow = ly[b];
    peak = std::max(peak, ly[b]);
    energy += d.Ex[b];
  }
  if (energy < kSilenceEnergy) {
    f.fill(0.0f);
    return true;
  }

  RnnoiseBandValues& c0 = d.cepstra[d.cepstrum_pos];
  rnn_dct(c0, ly);
  c0[0] -= 12.0f;
  c0[1] -= 4.0f;
  std::copy(c0.begin(), c0.end(), f.begin());
  const RnnoiseBandValues& c1 = d.cepstra[(d.cepstrum_pos + kRnnoiseCepstra - 1) % kRnnoiseCepstra];
  const RnnoiseBandValues& c2 = d.cepstra[(d.cepstrum_pos + kRnnoiseCepstra - 2) % kRnnoiseCepstra];
  d.cepstrum_pos = (d.cepstrum_pos + 1) % kRnnoiseCepstra;
  for (std::size_t i = 0; i < kRnnoiseDeltaCoefficients; ++i) {
    f[i] = c0[i] + c1[i] + c2[i];
    f[kRnnoiseBands + i] = c0[i] - c2[i];
    f[kRnnoiseBands + kRnnoiseDeltaCoefficients + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }

  // Spectral variability: how far each of the last eight cepstra is from its nearest neighbour.
  float variability = 0.0f;
  for (std::size_t i = 0; i < kRnnoiseCepstra; ++i) {
    float nearest = 1e15f;
    for (std::size_t j = 0; j < kRnnoiseCepstra; ++j) {
      if (j == i) continue;
      float dist = 0.0f;
      for (std::size_t k = 0; k < kRnnoiseBands; ++k) {
        const float diff = d.cepstra[i][k] - d.cepstra[j][k];
        dist += diff * diff;
      }
      nearest = std::min(nearest, dist);
    }
    variability += nearest;
  }
  f[41] = variability * 0.125f - 2.1f;
  return false;
}

}  // namespace nyra
