// The Vorbis analysis/synthesis window: w[i] = sin(π/2 · sin²(π · (i + 0.5) / n)), computed in
// double precision and stored as floats. Power complementary at half overlap:
// w[i]² + w[i + n/2]² = 1.
#pragma once

#include <cstddef>
#include <vector>

namespace nyra {

std::vector<float> vorbis_window(std::size_t n);

}  // namespace nyra
