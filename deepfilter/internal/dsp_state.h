// Per-channel spectral state of the DeepFilterNet engine: windowed short-time analysis and
// overlap-add synthesis, ERB band layout, and the two running means that normalise the encoder's
// input features.
//
// A spectrum is `freq_size` = fft_size/2 + 1 complex bins (real part first), bin k at
// k·sr/fft_size. Thread: one state is used by one thread at a time. Real-time safe: every per-hop
// function (the FFT object is owned by the state and warmed up when it is made, so no hop
// allocates).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <unsupported/Eigen/FFT>
#include <vector>

namespace nyra::deepfilter {

using Complex = std::complex<float>;

struct DfDspState {
  std::size_t sr = 0;
  std::size_t hop_size = 0;
  std::size_t fft_size = 0;
  std::size_t freq_size = 0;
  std::vector<float> window;            // fft_size values, analysis and synthesis
  float wnorm = 0.0f;                   // scale applied to every analysed spectrum
  std::vector<std::size_t> erb_widths;  // bins per ERB band, lowest first; sum freq_size
  std::vector<float> analysis_mem;      // fft_size - hop_size latest input samples, oldest first
  std::vector<float> synthesis_mem;     // overlap-add tail, fft_size - hop_size samples
  std::vector<float> erb_norm_state;    // running mean of each band's level (dB)
  std::vector<float> unit_norm_state;   // running mean of each low bin's magnitude
  std::vector<float> frame;             // working frame of fft_size samples
  // Unnormalised real FFT with half spectrum. Not thread-safe; copied with the state, so copies
  // never share scratch buffers.
  Eigen::FFT<float> fft;
};

// Requires 2·hop_size ≤ fft_size (a fault otherwise). Normalisation states start empty.
DfDspState df_state_new(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                        std::size_t nb_erb, std::size_t min_nb_erb_freqs);
std::vector<std::size_t> df_erb_band_widths(std::size_t sr, std::size_t fft_size,
                                            std::size_t nb_erb, std::size_t min_nb_erb_freqs);
void df_erb_norm_init(DfDspState& state);
// Makes `state` a copy of `source` (same sizes) in place, keeping its own FFT object and plans.
// Real-time safe: yes.
void df_state_restore(DfDspState& state, const DfDspState& source);
void df_unit_norm_init(DfDspState& state, std::size_t nb_df);

// Spectrum of the newest frame (input: hop_size samples; output: freq_size bins).
void df_analyze_frame(std::span<const float> input, std::span<Complex> output, DfDspState& state);
// Next hop_size output samples from a spectrum (freq_size bins; not modified).
void df_synthesize_frame(std::span<const Complex> spectrum, std::span<float> output,
                         DfDspState& state);
// Normalised ERB-band levels (output: nb_erb values); advances erb_norm_state.
void df_band_energy_db(DfDspState& state, std::span<const Complex> spectrum, float alpha,
                       std::span<float> output);
// Normalised lowest bins (output: exactly nb_df values); advances unit_norm_state.
void df_complex_feature(DfDspState& state, std::span<const Complex> spectrum, float alpha,
                        std::span<Complex> output);

}  // namespace nyra::deepfilter
