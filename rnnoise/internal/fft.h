// The 960-point real transforms of the denoiser, unnormalised: forward X[k] = Σ t[n]·e^(−2πikn/960)
// for k = 0..480, inverse t[n] = Σ over the conjugate-symmetric spectrum of X[k]·e^(+2πikn/960).
//
// Both run one 480-point complex transform on the even and odd samples as real and imaginary parts,
// in five self-sorting stages (radices 5, 3, 2, 4, 4) over split real and imaginary arrays, so the
// inner loops run over contiguous independent points.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace nyra {

inline constexpr std::size_t kRnnoiseFftPoints = 480;  // complex points of the inner transform

// Twiddle factors, built once with the shared tables.
struct RnnoiseFftTables {
  // Per stage, (radix − 1) rows of as many factors as the points already combined.
  std::array<float, kRnnoiseFftPoints> stage_re, stage_im;
  // e^(−2πik/960) for k = 0..240: recombines the even and odd halves.
  std::array<float, kRnnoiseFftPoints / 2 + 1> split_re, split_im;
};

RnnoiseFftTables rnn_fft_tables();

// Working space of one transform; one per denoiser.
struct RnnoiseFftScratch {
  std::array<float, kRnnoiseFftPoints> re_a, im_a, re_b, im_b;
};

void rnn_fft_forward(const RnnoiseFftTables& tables, RnnoiseFftScratch& scratch,
                     const float* time /* 960 */, std::complex<float>* spectrum /* 481 */);
void rnn_fft_inverse(const RnnoiseFftTables& tables, RnnoiseFftScratch& scratch,
                     const std::complex<float>* spectrum /* 481 */, float* time /* 960 */);

}  // namespace nyra
