// The per-stream state of the RNNoise denoiser and the steps of one frame. Everything is sized when
// the denoiser is made; the frame path only reads and writes these buffers.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "rnnoise/internal/network.h"
#include "rnnoise/internal/tables.h"
#include "rnnoise/rnnoise.h"

namespace nyra {

using RnnoiseSpectrum = std::array<std::complex<float>, kRnnoiseBins>;
using RnnoiseBandValues = std::array<float, kRnnoiseBands>;

// Working space of the pitch search, at half and quarter rate.
struct RnnoisePitchScratch {
  std::array<float, kRnnoiseHistory / 2> decimated;           // 864: the whitened half-rate history
  std::array<float, kRnnoiseWindow / 4> x4;                   // 240: quarter-rate current frame
  std::array<float, (kRnnoiseWindow + 588) / 4> y4;           // 387: quarter-rate history
  std::array<float, 294> xcorr;                               // correlations per lag
  std::array<float, kRnnoisePitchMax / 2 + 1> lagged_energy;  // 385: energy at each half-rate lag
};

struct RnnoiseDenoiser {
  RnnoiseNetworkState network;
  RnnoisePitchScratch pitch{};
  unsigned last_period = 0;  // samples
  float last_gain = 0.0f;
  RnnoiseSpectrum X{};                           // current window
  RnnoiseSpectrum P{};                           // the window one pitch period earlier
  std::array<float, kRnnoiseHistory> history{};  // high-passed input, newest last
  std::array<RnnoiseBandValues, kRnnoiseCepstra> cepstra{};
  std::size_t cepstrum_pos = 0;
  std::array<float, 2> highpass_memory{};
  std::array<float, kRnnoiseFrame> synthesis_memory{};
  std::array<float, kRnnoiseWindow> time_scratch{};
  RnnoiseBandValues Ex{}, Ep{}, Exp{};
  std::array<float, kRnnoiseInputs> features{};
  RnnoiseBandValues previous_gains{};
  std::array<float, kRnnoiseBins> bin_scratch{};
  RealFft960Scratch fft_scratch;
  const RnnoiseTables* tables = nullptr;

  explicit RnnoiseDenoiser(RnnoiseNetworkState state);
};

// Window, transform and band energies of the 960 samples ending `lag` samples before the end of
// the history.
void rnn_frame_analysis(RnnoiseDenoiser& d, std::size_t lag, RnnoiseSpectrum& spectrum,
                        RnnoiseBandValues& band_energy);
// Band-weighted Σ re(A)·re(B) + im(A)·im(B) with triangular bands; with A = B the band energy.
void rnn_band_energy(RnnoiseBandValues& out, const RnnoiseSpectrum& a, const RnnoiseSpectrum& b);
void rnn_dct(std::span<float, kRnnoiseBands> out, const RnnoiseBandValues& in);
// Spreads 22 band values over the 481 bins by linear interpolation between band centres.
void rnn_interp_band_gain(std::array<float, kRnnoiseBins>& out, const RnnoiseBandValues& bands);

// r[i] = Σ_{j < x.size()} x[j] · y[i + j] for i < r.size().
void rnn_pitch_xcorr(std::span<const float> x, std::span<const float> y, std::span<float> r);
// Pitch period of the history in samples (60..767); updates last_period and last_gain.
unsigned rnn_pitch_search(RnnoiseDenoiser& d);

// Fills X, P, Ex, Ep, Exp and the 42 features; true when the frame is silent.
bool rnn_frame_features(RnnoiseDenoiser& d);

void rnn_pitch_filter(RnnoiseDenoiser& d, const RnnoiseBandValues& gains);
void rnn_frame_synthesis(RnnoiseDenoiser& d, std::span<float> output);

}  // namespace nyra
