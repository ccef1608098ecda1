// Test audio made at test time: espeak-ng speech at 48 kHz, noises, mixtures, and quality measures.
//
// Speech is generated once per build tree and cached (NYRA_TEST_DATA_DIR), so parallel test runs
// share it. Nothing here is used by the program itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra::testing {

// espeak-ng speech of `text` (voice `voice`, e.g. "en", "en+f3"), resampled to 48 kHz mono float.
Result<std::vector<float>> speech_48k(const std::string& text, const std::string& voice = "en");
// A few sentences with pauses between them; about 6 s.
Result<std::vector<float>> standard_speech_48k();

std::vector<float> white_noise(std::size_t n, std::uint32_t seed = 1);
std::vector<float> brown_noise(std::size_t n, std::uint32_t seed = 2);
// Equal energy per octave (−3 dB per octave), about as loud as white_noise.
std::vector<float> pink_noise(std::size_t n, std::uint32_t seed = 3);
// 50 Hz mains hum with its odd and even harmonics up to 1 kHz and a little hiss.
std::vector<float> hum_noise(std::size_t n, std::uint32_t seed = 4);
// A fan: low rumble (noise below a few hundred hertz) with a blade tone that wobbles slowly.
std::vector<float> fan_noise(std::size_t n, std::uint32_t seed = 5);
// Several overlapping talkers at a constant level, unintelligible together.
Result<std::vector<float>> babble_noise(std::size_t n);

// speech + noise scaled so that the speech-to-noise energy ratio is `snr_db`. Lengths follow
// speech.
std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise,
                              double snr_db);
std::vector<float> scaled(std::span<const float> x, double gain);

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB.
double si_sdr_db(std::span<const float> reference, std::span<const float> estimate);
// The lag (in samples, 0..max_lag) at which `delayed` best matches `reference`.
std::size_t best_lag(std::span<const float> reference, std::span<const float> delayed,
                     std::size_t max_lag);
// `x` shifted earlier by `lag` samples, padded with zeros at the end; same length.
std::vector<float> advance(std::span<const float> x, std::size_t lag);
double energy_db(std::span<const float> x);

// Which hops of clean speech carry speech: hop energy within 30 dB of the loudest hop.
std::vector<bool> speech_hops(std::span<const float> clean, std::size_t hop = 480);
// Mean energy (dB) of `x` over the hops whose mask entry equals `want`.
double masked_energy_db(std::span<const float> x, const std::vector<bool>& mask, bool want,
                        std::size_t hop = 480);

}  // namespace nyra::testing
