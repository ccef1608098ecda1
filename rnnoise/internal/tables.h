// Tables shared by every denoiser: the analysis window, the band DCT and the analysis scale, plus
// the band layout. Built once per process on first use, read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/dsp/real_fft_960.h"
#include "rnnoise/internal/model.h"

namespace nyra {

inline constexpr std::size_t kRnnoiseFrame = 480;     // samples per frame (10 ms at 48 kHz)
inline constexpr std::size_t kRnnoiseWindow = 960;    // analysis window and transform length
inline constexpr std::size_t kRnnoiseBins = 481;      // half spectrum, DC to Nyquist
inline constexpr std::size_t kRnnoisePitchMax = 768;  // longest pitch period searched
inline constexpr std::size_t kRnnoiseHistory = 1728;  // pitch range + window
inline constexpr std::size_t kRnnoiseCepstra = 8;     // cepstra kept for the deltas
inline constexpr std::size_t kRnnoiseDeltaCoefficients = 6;

// Band edges in units of 4 bins (200 Hz); band b is centred on edge b. Bins from 400 up are in no
// band.
inline constexpr std::array<std::size_t, kRnnoiseBands> kRnnoiseBandEdges = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};
inline constexpr std::size_t kRnnoiseBandBins = 4 * kRnnoiseBandEdges.back();  // 400

struct RnnoiseTables {
  std::array<float, kRnnoiseWindow> window;
  std::array<float, kRnnoiseBands * kRnnoiseBands> dct;  // entry (r, k) at r * 22 + k
  float scale;                                           // 1 / 960, the transform length
  // Bin k < 400 lies in the triangle from band `bin_band[k]` to the next one, `bin_fraction[k]` of
  // the way.
  std::array<std::uint8_t, kRnnoiseBandBins> bin_band;
  std::array<float, kRnnoiseBandBins> bin_fraction;
  RealFft960Tables fft;
};

// Thread: any (one-time initialisation); real-time safe after the first call.
const RnnoiseTables& rnn_common_tables();

}  // namespace nyra
