#include "rnnoise/internal/tables.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "base/dsp/vorbis_window.h"

namespace nyra {
namespace {

RnnoiseTables build_tables() {
  RnnoiseTables t{};
  // The window is symmetric by construction: mirror the first half so both halves agree bit for
  // bit.
  const std::vector<float> vorbis = vorbis_window(kRnnoiseWindow);
  for (std::size_t i = 0; i < kRnnoiseFrame; ++i) {
    t.window[i] = vorbis[i];
    t.window[kRnnoiseWindow - 1 - i] = vorbis[i];
  }
  for (std::size_t r = 0; r < kRnnoiseBands; ++r) {
    for (std::size_t k = 0; k < kRnnoiseBands; ++k) {
      const double angle = (static_cast<double>(r) + 0.5) * static_cast<double>(k) *
                           std::numbers::pi / static_cast<double>(kRnnoiseBands);
      float value = static_cast<float>(std::cos(angle));
      if (k == 0) value *= 0.70710677f;
      t.dct[r * kRnnoiseBands + k] = value;
    }
  }
  // Normalised by the transform length, as the network's features and the silence threshold were
  // trained on; the synthesis then needs no further scaling.
  t.scale = 1.0f / static_cast<float>(kRnnoiseWindow);
  for (std::size_t b = 0; b + 1 < kRnnoiseBands; ++b) {
    const std::size_t start = 4 * kRnnoiseBandEdges[b];
    const std::size_t size = 4 * (kRnnoiseBandEdges[b + 1] - kRnnoiseBandEdges[b]);
    for (std::size_t j = 0; j < size; ++j) {
      t.bin_band[start + j] = static_cast<std::uint8_t>(b);
      t.bin_fraction[start + j] = static_cast<float>(j) / static_cast<float>(size);
    }
  }
  t.fft = real_fft_960_tables();
  return t;
}

}  // namespace

const RnnoiseTables& rnn_common_tables() {
  static const RnnoiseTables tables = build_tables();
  return tables;
}

}  // namespace nyra
