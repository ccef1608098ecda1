/*
 * Removes noise from a stream of audio, one fixed-size frame at a time. rnn_process_frame filters
 * the new samples into a history, has the features computed, lets the network choose a gain per
 * frequency band, mixes in the pitch spectrum, applies the gains and turns the spectrum back into
 * samples. History, filter memories, recurrent states, last gains and the overlapping tail all
 * live in the RnnoiseDenoiser, so each stream needs its own, fed in order.
 */
#include <algorithm>
#include <cmath>

#include "base/core/fault.h"
#include "rnnoise/internal/denoiser_state.h"

namespace nyra {
namespace {

constexpr float kGainDecay = 0.6f;  // a band gain falls to at most 0.6× its last value per frame

// RNNoise's input biquad, H(z) = (1 − 2z⁻¹ + z⁻²) / (1 − 1.99599z⁻¹ + 0.996z⁻²), run in double with
// the coefficients and the two memories held as floats.
void high_pass(std::span<const float> input, float* out, std::array<float, 2>& mem) {
  const double a1 = static_cast<double>(1.99599f), a2 = static_cast<double>(0.996f);
  for (std::size_t n = 0; n < input.size(); ++n) {
    const double x = input[n];
    const double y = static_cast<double>(mem[0]) + x;
    out[n] = static_cast<float>(y);
    // mem[0] is updated first because it needs the old mem[1]. From zero memories, an input of 1
    // gives y = 1, mem[0] = 1.99599 − 2 = −0.00401 and mem[1] = 1 − 0.996 = 0.004.
    mem[0] = static_cast<float>(a1 * y - 2.0 * x + static_cast<double>(mem[1]));
    mem[1] = static_cast<float>(x - a2 * y);
  }
}

RnnoiseNetworkState builtin_network() {
  auto model = rnn_model_read(rnn_builtin_weights());
  if (!model) raise_fault("The built-in RNNoise weights do not read");
  return rnn_state_new(*model);
}

}  // namespace

RnnoiseDenoiser::RnnoiseDenoiser(RnnoiseNetworkState state)
    : network(std::move(state)), tables(&rnn_common_tables()) {}

void RnnoiseDenoiserDeleter::operator()(RnnoiseDenoiser* denoiser) const noexcept {
  std::default_delete<RnnoiseDenoiser>()(denoiser);
}

RnnoiseDenoiserPtr rnn_denoiser_new() {
  return RnnoiseDenoiserPtr(new RnnoiseDenoiser(builtin_network()));
}

// Clears what earlier frames left behind while keeping the network's weights and the shared
// tables. The recurrent states are filled in place, so they keep their sizes.
void rnn_denoiser_reset(RnnoiseDenoiser& d) {
  for (auto* state : {&d.network.voice_state, &d.network.noise_state, &d.network.gain_state}) {
    std::fill(state->begin(), state->end(), 0.0f);
  }
  d.pitch = RnnoisePitchScratch{};
  d.last_period = 0;
  d.last_gain = 0.0f;
  d.X = {};
  d.P = {};
  d.history = {};
  d.cepstra = {};
  d.cepstrum_pos = 0;
  d.highpass_memory = {};
  d.synthesis_memory = {};
  d.time_scratch = {};
  d.Ex = {};
  d.Ep = {};
  d.Exp = {};
  d.features = {};
  d.previous_gains = {};
  d.bin_scratch = {};
}

// Adds the pitch spectrum P to X, more strongly where a band correlates well with it and the
// network wants much suppression. It changes X, but leaves the gains to the caller.
void rnn_pitch_filter(RnnoiseDenoiser& d, const RnnoiseBandValues& gains) {
  RnnoiseBandValues r;
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
    const float g = gains[b], c = d.Exp[b];
    float strength = 1.0f;
    // With g = 0.8 and c = 0.5 this is 0.25 × 0.36 / (0.001 + 0.64 × 0.75) ≈ 0.19, whose root 0.43
    // scales the pitch. A gain of 1 gives 0, so an untouched band gets no pitch. The 0.001 keeps
    // the divisor above zero when g is 0.
    if (!(c > g)) strength = c * c * (1.0f - g * g) / (0.001f + g * g * (1.0f - c * c));
    // The second root brings P to the level of X, and 1e-8 avoids a division by zero in a silent
    // band.
    r[b] = std::sqrt(std::clamp(strength, 0.0f, 1.0f)) * std::sqrt(d.Ex[b] / (1e-8f + d.Ep[b]));
  }
  rnn_interp_band_gain(d.bin_scratch, r);
  for (std::size_t k = 0; k < kRnnoiseBins; ++k) d.X[k] += d.bin_scratch[k] * d.P[k];

  // Bring every band back to the energy it had before the pitch contribution was added.
  RnnoiseBandValues filtered, norm;
  rnn_band_energy(filtered, d.X, d.X);
  for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
    norm[b] = std::sqrt(d.Ex[b] / (1e-8f + filtered[b]));
  }
  rnn_interp_band_gain(d.bin_scratch, norm);
  for (std::size_t k = 0; k < kRnnoiseBins; ++k) d.X[k] *= d.bin_scratch[k];
}

void rnn_frame_synthesis(RnnoiseDenoiser& d, std::span<float> output) {
  const RnnoiseTables& t = *d.tables;
  real_fft_960_inverse(t.fft, d.fft_scratch, d.X.data(), d.time_scratch.data());
  // The analysis divided by the transform length, so the unscaled inverse restores the level.
  for (std::size_t i = 0; i < kRnnoiseWindow; ++i) d.time_scratch[i] *= t.window[i];
  // Overlap-add: the first half of the window is added to the tail saved last time and output, and
  // the second half becomes the next tail. The old tail must be read before it is overwritten.
  for (std::size_t i = 0; i < kRnnoiseFrame; ++i) {
    output[i] = d.time_scratch[i] + d.synthesis_memory[i];
    d.synthesis_memory[i] = d.time_scratch[kRnnoiseFrame + i];
  }
}

float rnn_process_frame(RnnoiseDenoiser& d, std::span<float> output, std::span<const float> input) {
  if (input.size() != kRnnoiseFrameSize) {
    raise_fault("assertion failed: input.len() == FRAME_SIZE");
  }
  if (output.size() < kRnnoiseFrameSize) {
    raise_fault("assertion failed: output.len() >= FRAME_SIZE");
  }
  // Drops the oldest frame by moving the rest forward, which frees the end of the history for the
  // new one.
  std::copy(d.history.begin() + kRnnoiseFrame, d.history.end(), d.history.begin());
  high_pass(input, d.history.data() + (kRnnoiseHistory - kRnnoiseFrame), d.highpass_memory);

  float voice_probability = 0.0f;
  // A true result skips the network: no gains are applied, the previous ones stay, and the
  // returned probability is 0. Synthesis still runs, so the last frame's tail is played out.
  if (!rnn_frame_features(d)) {
    RnnoiseBandValues gains;
    rnn_network_step(d.network, d.features, gains, voice_probability);
    rnn_pitch_filter(d, gains);
    for (std::size_t b = 0; b < kRnnoiseBands; ++b) {
      // Gains rise at once but fall gradually: after 1.0, a steady wish for 0.1 gives 0.6, 0.36,
      // 0.216, 0.13 and then 0.1. The pitch filter above has already used the unsmoothed values.
      gains[b] = std::max(gains[b], kGainDecay * d.previous_gains[b]);
      d.previous_gains[b] = gains[b];
    }
    rnn_interp_band_gain(d.bin_scratch, gains);
    for (std::size_t k = 0; k < kRnnoiseBins; ++k) d.X[k] *= d.bin_scratch[k];
  }
  rnn_frame_synthesis(d, output);
  return voice_probability;
}

}  // namespace nyra
