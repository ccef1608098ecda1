/*
 * Checks the window at 960 and 20 points, comparing each point of the first half with its
 * half-overlap partner and its mirror image.
 */
#include "base/dsp/vorbis_window.h"

#include <gtest/gtest.h>

namespace nyra {
namespace {

TEST(VorbisWindow, PowerComplementaryAndSymmetric) {
  for (std::size_t n : {960u, 20u}) {
    auto w = vorbis_window(n);
    ASSERT_EQ(w.size(), n);
    for (std::size_t i = 0; i < n / 2; ++i) {
      EXPECT_NEAR(w[i] * w[i] + w[i + n / 2] * w[i + n / 2], 1.0f, 1e-6f) << i;
      EXPECT_FLOAT_EQ(w[i], w[n - 1 - i]);
    }
  }
}

}  // namespace
}  // namespace nyra
