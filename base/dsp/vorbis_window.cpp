/*
 * Evaluates the window point by point; the half-sample offset makes it symmetric, so n = 2 gives
 * about 0.707 twice.
 */
#include "base/dsp/vorbis_window.h"

#include <cmath>
#include <numbers>

namespace nyra {

std::vector<float> vorbis_window(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    w[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  return w;
}

}  // namespace nyra
