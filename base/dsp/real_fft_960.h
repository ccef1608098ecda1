// The 960-point real transforms (20 ms at 48 kHz) in single precision, unnormalised: forward
// X[k] = Σ t[n]·e^(−2πikn/960) for k = 0..480, inverse t[n] = Σ over the conjugate-symmetric
// spectrum of X[k]·e^(+2πikn/960).
//
// Both run one 480-point complex transform on the even and odd samples as real and imaginary parts,
// in five self-sorting stages (radices 5, 3, 2, 4, 4) over split real and imaginary arrays, so the
// inner loops run over contiguous independent points.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace nyra {

inline constexpr std::size_t kRealFft960InnerPoints = 480;  // complex points of the inner transform

// Twiddle factors; read-only once built, so one set may serve every transform of a process.
struct RealFft960Tables {
  // Per stage, (radix − 1) rows of as many factors as the points already combined.
  std::array<float, kRealFft960InnerPoints> stage_re, stage_im;
  // e^(−2πik/960) for k = 0..240: recombines the even and odd halves.
  std::array<float, kRealFft960InnerPoints / 2 + 1> split_re, split_im;
};

RealFft960Tables real_fft_960_tables();

// Working space of one transform; one per stream (not shared between threads).
struct RealFft960Scratch {
  std::array<float, kRealFft960InnerPoints> re_a, im_a, re_b, im_b;
};

// Real-time safe: both transforms touch only their arguments.
void real_fft_960_forward(const RealFft960Tables& tables, RealFft960Scratch& scratch,
                          const float* time /* 960 */, std::complex<float>* spectrum /* 481 */);
// Reads the imaginary parts of bins 0 and 480 too: a caller whose spectrum may carry them zeroes
// them first.
void real_fft_960_inverse(const RealFft960Tables& tables, RealFft960Scratch& scratch,
                          const std::complex<float>* spectrum /* 481 */, float* time /* 960 */);

}  // namespace nyra
