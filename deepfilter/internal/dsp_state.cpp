/*
 * Turns hops of samples into spectra and back, and derives the normalised features from a
 * spectrum. df_state_new comes first and sizes the buffers; the two init functions then fill the
 * running means, and without them the feature functions return unnormalised values. For each hop,
 * df_analyze_frame joins remembered and new samples into a spectrum, the feature functions read
 * it, and df_synthesize_frame overlaps the inverse with the tail of earlier frames. The memories
 * and means advance with each call, so hops must be passed in order and once. Analysis and
 * synthesis both overwrite `frame`, which holds nothing between calls.
 */
#include "deepfilter/internal/dsp_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/core/fault.h"

namespace nyra::deepfilter {
namespace {

float to_f32(std::size_t n) { return static_cast<float>(n); }

// Value i is sin(π/2·sin²(π(i + 0.5)/fft_size)). The squares of two values half a frame apart sum
// to 1, and the window is applied once in analysis and once in synthesis, so overlapping frames
// add back to the original level. The angles are computed in double and only the result is
// narrowed.
std::vector<float> make_window(std::size_t fft_size) {
  std::vector<float> w(fft_size);
  const double h = static_cast<double>(fft_size / 2);
  for (std::size_t i = 0; i < fft_size; ++i) {
    const double s = std::sin((static_cast<double>(i) + 0.5) * (std::numbers::pi / 2.0) / h);
    w[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  return w;
}

// value[i] = start − i·((start − end)/(n − 1)), in f32.
std::vector<float> ramp(std::size_t n, float start, float end) {
  std::vector<float> values(n);
  const float step = (start - end) / to_f32(n - 1);
  for (std::size_t i = 0; i < n; ++i) values[i] = start - to_f32(i) * step;
  return values;
}

}  // namespace

// Spaces nb_erb band edges evenly on the ERB scale, e = 9.265·ln(1 + f/228.84552), from 0 to half
// the sample rate. Each edge is converted back to Hz and rounded to a bin, and a band's width is
// the distance from the previous edge. At 48000 Hz and 960 points a bin is 50 Hz, and the first of
// 32 edges lies near 35.9 Hz, which rounds to bin 1.
std::vector<std::size_t> df_erb_band_widths(std::size_t sr, std::size_t fft_size,
                                            std::size_t nb_erb, std::size_t min_nb_erb_freqs) {
  NYRA_ASSERT(nb_erb > 0);
  const std::size_t nyquist = sr / 2;
  const float e_high = std::log1p(to_f32(nyquist) / 228.84552f) * 9.265f;
  const float bin_width = to_f32(sr) / to_f32(fft_size);
  const float step = e_high / to_f32(nb_erb);
  const auto min_freqs = static_cast<std::int32_t>(min_nb_erb_freqs);
  std::vector<std::size_t> widths(nb_erb);
  std::int32_t prev = 0;
  std::int32_t carry = 0;
  for (std::size_t i = 1; i <= nb_erb; ++i) {
    const float e = to_f32(i) * step + 0.0f;
    const float f = (std::exp(e / 9.265f) - 1.0f) * 228.84552f;
    const float rounded = std::round(f / bin_width);
    const auto edge = rounded > 0.0f ? static_cast<std::int32_t>(rounded) : 0;
    // `carry` is the number of bins that earlier narrow bands took beyond their own edge. The
    // result can be negative, hence the signed type: with edges 1, 2, 3 and a minimum of 2, n is
    // 1, 0, −1 and carry grows to 1, 2, 3 until a wider band pays it back.
    const std::int32_t n = edge - prev - carry;
    if (n < min_freqs) {
      carry = min_freqs - n;
      widths[i - 1] = min_nb_erb_freqs;
    } else {
      carry = 0;
      widths[i - 1] = static_cast<std::size_t>(n);
    }
    prev = edge;
  }
  // The edges count the bins below fft_size/2; this adds the bin at half the sample rate. For 960
  // points that makes 480 + 1.
  widths.back() += 1;
  std::size_t sum = 0;
  for (std::size_t w : widths) sum += w;
  const std::size_t want = fft_size / 2 + 1;
  // The last band absorbs the difference, so the widths sum to fft_size/2 + 1. A carry left after
  // the last band shows up here as excess, and the assertion keeps the unsigned subtraction from
  // wrapping.
  if (sum > want) {
    const std::size_t excess = sum - want;
    NYRA_ASSERT(widths.back() >= excess);
    widths.back() -= excess;
  } else {
    widths.back() += want - sum;
  }
  return widths;
}

DfDspState df_state_new(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                        std::size_t nb_erb, std::size_t min_nb_erb_freqs) {
  // The synthesis tail of fft_size − hop_size samples must hold at least one hop, otherwise its
  // offset m − hop would wrap below zero.
  NYRA_ASSERT(hop_size * 2 <= fft_size);
  DfDspState state;
  state.sr = sr;
  state.hop_size = hop_size;
  state.fft_size = fft_size;
  state.freq_size = fft_size / 2 + 1;
  state.window = make_window(fft_size);
  // Equals 2·hop_size/fft_size². It makes up for the unscaled transform pair and for the overlap
  // of more than two frames: 960 and 480 give 1/960, while 960 and 240 give half of that.
  state.wnorm = 1.0f / (to_f32(fft_size * fft_size) / to_f32(2 * hop_size));
  state.erb_widths = df_erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
  state.analysis_mem.assign(fft_size - hop_size, 0.0f);
  state.synthesis_mem.assign(fft_size - hop_size, 0.0f);
  state.frame.assign(fft_size, 0.0f);
  // With the half spectrum the forward transform writes fft_size/2 + 1 bins, which is the size
  // callers provide. Unscaled leaves the division to wnorm.
  state.fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  state.fft.SetFlag(Eigen::FFT<float>::Unscaled);
  // Warm up: the FFT object makes its plans and scratch buffers on first use.
  std::vector<Complex> bins(state.freq_size);
  state.fft.fwd(bins.data(), state.frame.data(), static_cast<Eigen::Index>(fft_size));
  state.fft.inv(state.frame.data(), bins.data(), static_cast<Eigen::Index>(fft_size));
  std::fill(state.frame.begin(), state.frame.end(), 0.0f);
  return state;
}

// Copies element by element into the existing buffers, so nothing is allocated. The normalisation
// means must match in size too: a state without them cannot be restored from one that has them.
void df_state_restore(DfDspState& state, const DfDspState& source) {
  auto copy = [](auto& to, const auto& from) {
    NYRA_ASSERT(to.size() == from.size());
    std::copy(from.begin(), from.end(), to.begin());
  };
  state.sr = source.sr;
  state.hop_size = source.hop_size;
  state.fft_size = source.fft_size;
  state.freq_size = source.freq_size;
  copy(state.window, source.window);
  state.wnorm = source.wnorm;
  copy(state.erb_widths, source.erb_widths);
  copy(state.analysis_mem, source.analysis_mem);
  copy(state.synthesis_mem, source.synthesis_mem);
  copy(state.erb_norm_state, source.erb_norm_state);
  copy(state.unit_norm_state, source.unit_norm_state);
  copy(state.frame, source.frame);
}

void df_erb_norm_init(DfDspState& state) {
  // One mean per band. For 32 bands the step is 30/31, so the second band starts at −60.97 dB.
  state.erb_norm_state = ramp(state.erb_widths.size(), -60.0f, -90.0f);
}

void df_unit_norm_init(DfDspState& state, std::size_t nb_df) {
  // nb_df should equal the output size passed to df_complex_feature, which normalises only as many
  // bins as there are means.
  state.unit_norm_state = ramp(nb_df, 0.001f, 0.0001f);
}

void df_analyze_frame(std::span<const float> input, std::span<Complex> output, DfDspState& state) {
  const std::size_t hop = state.hop_size;
  const std::size_t m = state.fft_size - hop;
  NYRA_ASSERT(input.size() >= hop && output.size() >= state.freq_size);
  const float* w = state.window.data();
  float* frame = state.frame.data();
  for (std::size_t i = 0; i < m; ++i) frame[i] = state.analysis_mem[i] * w[i];
  for (std::size_t j = 0; j < hop; ++j) frame[m + j] = input[j] * w[m + j];
  // With half overlap m equals hop and the new input replaces the whole memory. With 960 and 240
  // the newest 480 of the 720 samples move to the front first. Both steps follow the framing
  // above, which still needs the old memory.
  if (m > hop)
    std::copy(state.analysis_mem.begin() + hop, state.analysis_mem.end(),
              state.analysis_mem.begin());
  std::copy(input.begin(), input.begin() + hop, state.analysis_mem.end() - hop);
  state.fft.fwd(output.data(), frame, static_cast<Eigen::Index>(state.fft_size));
  for (std::size_t k = 0; k < state.freq_size; ++k) output[k] *= state.wnorm;
}

void df_synthesize_frame(std::span<const Complex> spectrum, std::span<float> output,
                         DfDspState& state) {
  const std::size_t hop = state.hop_size;
  const std::size_t m = state.fft_size - hop;
  NYRA_ASSERT(spectrum.size() >= state.freq_size && output.size() >= hop);
  float* frame = state.frame.data();
  // The real inverse reads bins 0 .. fft_size/2 and ignores the imaginary parts of the first and
  // last; it leaves the spectrum unchanged.
  state.fft.inv(frame, spectrum.data(), static_cast<Eigen::Index>(state.fft_size));
  for (std::size_t i = 0; i < state.fft_size; ++i) frame[i] *= state.window[i];
  float* mem = state.synthesis_mem.data();
  // The first hop of this frame completes the samples that earlier frames began, so no later frame
  // adds to them.
  for (std::size_t j = 0; j < hop; ++j) output[j] = frame[j] + mem[j];
  // With 960 and 240 the 720-sample tail moves down by 240, then its first 480 values gain frame
  // samples 240 to 719.
  if (m > hop) {
    std::copy(mem + hop, mem + m, mem);
    for (std::size_t j = 0; j < m - hop; ++j) mem[j] += frame[hop + j];
  }
  // No earlier frame reaches these last samples, so they are set, not added; adding would mix in
  // stale values.
  std::copy(frame + m, frame + m + hop, mem + (m - hop));
}

void df_band_energy_db(DfDspState& state, std::span<const Complex> spectrum, float alpha,
                       std::span<float> output) {
  // The loop below accumulates into the output. Entries beyond the last band keep this 0 and
  // become −100 dB.
  std::fill(output.begin(), output.end(), 0.0f);
  const std::size_t bands = std::min(output.size(), state.erb_widths.size());
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t width = state.erb_widths[b];
    NYRA_ASSERT(bin + width <= spectrum.size());
    const float r = 1.0f / to_f32(width);
    for (std::size_t k = bin; k < bin + width; ++k) {
      const float re = spectrum[k].real();
      const float im = spectrum[k].imag();
      output[b] += (re * re + im * im) * r;
    }
    bin += width;
  }
  // The small offset keeps the logarithm finite: a silent band gives −100 dB.
  for (float& v : output) v = 10.0f * std::log10(v + 1e-10f);
  const std::size_t normalised = std::min(output.size(), state.erb_norm_state.size());
  for (std::size_t b = 0; b < normalised; ++b) {
    // The mean takes in this hop before it is subtracted, so the result is alpha·(level − old
    // mean)/40.
    const float s = state.erb_norm_state[b] * alpha + output[b] * (1.0f - alpha);
    state.erb_norm_state[b] = s;
    output[b] = (output[b] - s) / 40.0f;
  }
}

void df_complex_feature(DfDspState& state, std::span<const Complex> spectrum, float alpha,
                        std::span<Complex> output) {
  const std::size_t nb_df = output.size();
  NYRA_ASSERT(nb_df <= spectrum.size());
  std::copy(spectrum.begin(), spectrum.begin() + nb_df, output.begin());
  const std::size_t normalised = std::min(nb_df, state.unit_norm_state.size());
  for (std::size_t m = 0; m < normalised; ++m) {
    const float a = std::hypot(output[m].real(), output[m].imag());
    const float s = state.unit_norm_state[m] * alpha + a * (1.0f - alpha);
    state.unit_norm_state[m] = s;
    // Divides by the root of the mean magnitude, which keeps the phase. With mean 0.001, alpha
    // 0.99 and magnitude 0.25, s is 0.00349 and the result has magnitude 4.23.
    const float root = std::sqrt(s);
    output[m] = Complex(output[m].real() / root, output[m].imag() / root);
  }
}

}  // namespace nyra::deepfilter
