/*
 * Makes speech with external programs and noises from seeded generators, then mixes and measures
 * them. Speech goes through a file cache, and a failing tool comes back as an error; the noises
 * are computed in memory and repeat for a given seed. The measures take plain sample spans:
 * best_lag finds a delay that advance can remove before si_sdr_db compares two signals, and
 * speech_hops makes the mask that masked_energy_db reads.
 */
#include "testing/audio_fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <numeric>
#include <random>

#include "base/wav/wav.h"

namespace nyra::testing {
namespace {

std::filesystem::path cache_dir() {
  std::filesystem::path dir = NYRA_TEST_DATA_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Result<std::vector<float>> speech_48k(const std::string& text, const std::string& voice) {
  // Voice and text alone form the key. After a change to the command below, files already cached
  // are still used until they are deleted.
  const auto key = std::to_string(std::hash<std::string>{}(voice + "|" + text));
  const auto cached = cache_dir() / ("speech-" + key + ".wav");
  if (!std::filesystem::exists(cached)) {
    // Build under a private name and rename, so concurrent tests never read a half-written file.
    const auto tag = std::to_string(::getpid());
    const auto raw = cache_dir() / ("raw-" + key + "-" + tag + ".wav");
    const auto tmp = cache_dir() / ("tmp-" + key + "-" + tag + ".wav");
    const std::string cmd = "espeak-ng -v " + quoted(voice) + " -s 150 -w " + quoted(raw.string()) +
                            " " + quoted(text) + " && sox " + quoted(raw.string()) +
                            " -b 32 -e floating-point " + quoted(tmp.string()) +
                            " rate -v 48000 channels 1";
    if (std::system(cmd.c_str()) != 0) return fail("espeak-ng or sox failed: " + cmd);
    std::filesystem::rename(tmp, cached);
    std::filesystem::remove(raw);
  }
  auto wav = read_wav(cached);
  if (!wav) return std::unexpected(wav.error());
  // Also guards against a cached file in some other format, since the callers assume 48 kHz mono.
  if (wav->sample_rate != 48000 || wav->channels != 1) return fail("unexpected speech format");
  return std::move(wav->samples);
}

Result<std::vector<float>> standard_speech_48k() {
  const char* sentences[] = {
      "The quick brown fox jumps over the lazy dog.",
      "Please call me back when you are free this afternoon.",
      "Seven bright stars appeared above the quiet harbour.",
  };
  // 48000 / 4 = 12000 samples, or 250 ms.
  std::vector<float> out(48000 / 4, 0.0f);  // a short pause first
  for (const char* s : sentences) {
    auto speech = speech_48k(s);
    if (!speech) return speech;
    out.insert(out.end(), speech->begin(), speech->end());
    out.insert(out.end(), 48000 * 6 / 10, 0.0f);  // 600 ms pause
  }
  return out;
}

std::vector<float> white_noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> out(n);
  for (auto& x : out) x = dist(rng);
  return out;
}

std::vector<float> brown_noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> out(n);
  double y = 0.0;
  for (auto& x : out) {
    // The output settles at a deviation of about 0.02 / sqrt(1 - 0.998²) ≈ 0.32, whatever the
    // length.
    y = 0.998 * y + 0.02 * dist(rng);  // leaky integrator keeps it bounded
    x = static_cast<float>(y);
  }
  return out;
}

std::vector<float> pink_noise(std::size_t n, std::uint32_t seed) {
  // Sum of octave-spaced leaky integrators of white noise, each pole an octave lower.
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  constexpr int kStages = 10;
  std::array<double, kStages> state{};
  std::vector<float> out(n);
  for (auto& x : out) {
    const double w = dist(rng);
    double sum = 0.0;
    for (int k = 0; k < kStages; ++k) {
      const double pole = 1.0 - std::ldexp(0.5, -k);  // 0.5, 0.75, 0.875, ...
      state[static_cast<std::size_t>(k)] =
          pole * state[static_cast<std::size_t>(k)] + (1.0 - pole) * w;
      // Each further stage passes about half the power of the one before, so its amplitude is
      // raised by sqrt(2) per step to even them out.
      sum += state[static_cast<std::size_t>(k)] * std::sqrt(std::ldexp(1.0, k));
    }
    x = static_cast<float>(0.03 * sum);
  }
  return out;
}

std::vector<float> hum_noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> hiss(0.0, 0.002);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double y = hiss(rng);
    for (int h = 1; h <= 20; ++h) {
      // Amplitude falls as 1/h: 0.08 at 50 Hz, 0.04 at 100 Hz, 0.004 at 1 kHz. The phase offset of
      // 0.7 per harmonic keeps them from all starting at zero together.
      y += (0.08 / h) * std::sin(2.0 * std::numbers::pi * 50.0 * h * t + 0.7 * h);
    }
    out[i] = static_cast<float>(y);
  }
  return out;
}

std::vector<float> fan_noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  std::vector<float> out(n);
  double lp1 = 0.0, lp2 = 0.0, phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    // Two one-pole low-passes near 150 Hz: a rumble falling off at 12 dB per octave above it.
    lp1 += 0.02 * (dist(rng) - lp1);
    lp2 += 0.02 * (lp1 - lp2);
    // The phase is summed step by step because the tone moves between 117 and 123 Hz; computing it
    // from t times the current frequency would make it jump.
    phase += 2.0 * std::numbers::pi * (120.0 + 3.0 * std::sin(2.0 * std::numbers::pi * 0.3 * t)) /
             48000.0;
    out[i] = static_cast<float>(1.5 * lp2 + 0.02 * std::sin(phase) + 0.01 * std::sin(2.0 * phase));
  }
  return out;
}

Result<std::vector<float>> babble_noise(std::size_t n) {
  const char* talkers[][2] = {
      {"en+m3", "We should probably finish the report before the meeting starts tomorrow."},
      {"en+f2", "I thought the restaurant was closed on Mondays but apparently not."},
      {"en+m1", "Could you pass me the blue folder from the shelf over there please."},
      {"en+f4", "The train was late again so everyone arrived after nine o clock."},
  };
  std::vector<float> out(n, 0.0f);
  std::size_t offset = 0;
  for (const auto& t : talkers) {
    auto speech = speech_48k(t[1], t[0]);
    if (!speech) return speech;
    // An empty recording would make the modulus below divide by zero.
    if (speech->empty()) continue;
    // Brings every talker to an RMS of 1, so each enters the mix at 0.05. The small constant keeps
    // a silent recording from dividing by zero.
    const double norm =
        1.0 / std::sqrt(std::inner_product(speech->begin(), speech->end(), speech->begin(), 0.0) /
                            speech->size() +
                        1e-12);
    for (std::size_t i = 0; i < n; ++i) {
      // Speech shorter than n repeats from its start.
      out[i] += static_cast<float>(0.05 * norm * (*speech)[(i + offset) % speech->size()]);
    }
    // Shifts the next talker by about 354 ms, so their openings don't coincide.
    offset += 17011;
  }
  return out;
}

std::vector<float> scaled(std::span<const float> x, double gain) {
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i] * gain);
  return out;
}

// Noise shorter than the speech is repeated, and its energy is measured over that repeated signal,
// so the ratio holds for the mix as made. The noise must not be empty unless the speech is.
std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise,
                              double snr_db) {
  const std::size_t n = speech.size();
  double es = 0.0, en = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    es += double(speech[i]) * speech[i];
    const double v = noise[i % noise.size()];
    en += v * v;
  }
  // With equal energies and 20 dB wanted, the gain is sqrt(1 / 100) = 0.1.
  const double gain = std::sqrt(es / (en + 1e-20) / std::pow(10.0, snr_db / 10.0));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(speech[i] + gain * noise[i % noise.size()]);
  }
  return out;
}

double si_sdr_db(std::span<const float> reference, std::span<const float> estimate) {
  const std::size_t n = std::min(reference.size(), estimate.size());
  double dot = 0.0, rr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += double(reference[i]) * estimate[i];
    rr += double(reference[i]) * reference[i];
  }
  // The least-squares gain from reference to estimate. An estimate at half volume gives alpha =
  // 0.5 and no error, so loudness alone costs nothing.
  const double alpha = dot / (rr + 1e-20);
  double target = 0.0, error = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = alpha * reference[i];
    target += t * t;
    error += (estimate[i] - t) * (estimate[i] - t);
  }
  return 10.0 * std::log10((target + 1e-20) / (error + 1e-20));
}

std::size_t best_lag(std::span<const float> reference, std::span<const float> delayed,
                     std::size_t max_lag) {
  std::size_t best = 0;
  double best_score = -1e300;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    double score = 0.0;
    for (std::size_t i = 0; i + lag < delayed.size() && i < reference.size(); ++i) {
      score += double(reference[i]) * delayed[i + lag];
    }
    // The strict comparison keeps the smallest lag when scores tie, and gives 0 for silent input.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

std::vector<float> advance(std::span<const float> x, std::size_t lag) {
  std::vector<float> out(x.size(), 0.0f);
  // A lag of x.size() or more copies nothing and leaves all zeros.
  for (std::size_t i = 0; i + lag < x.size(); ++i) out[i] = x[i + lag];
  return out;
}

double energy_db(std::span<const float> x) {
  double e = 0.0;
  for (float v : x) e += double(v) * v;
  // Empty or silent input gives 10 * log10(1e-20) = -200 dB instead of minus infinity.
  return 10.0 * std::log10(e / std::max<std::size_t>(x.size(), 1) + 1e-20);
}

std::vector<bool> speech_hops(std::span<const float> clean, std::size_t hop) {
  std::vector<double> energies;
  // A last incomplete hop is left out: 1000 samples at 480 give two hops. The hop must be above 0,
  // or the loop would not advance.
  for (std::size_t start = 0; start + hop <= clean.size(); start += hop) {
    energies.push_back(energy_db(clean.subspan(start, hop)));
  }
  const double peak = energies.empty() ? 0.0 : *std::max_element(energies.begin(), energies.end());
  std::vector<bool> mask;
  // The threshold is relative, so in pure silence every hop sits at the peak of -200 dB and is
  // marked as speech.
  for (double e : energies) mask.push_back(e > peak - 30.0);
  return mask;
}

// The hop must equal the one the mask was made with, or entries and samples no longer line up. If
// no hop matches, the result is -200 dB.
double masked_energy_db(std::span<const float> x, const std::vector<bool>& mask, bool want,
                        std::size_t hop) {
  double e = 0.0;
  std::size_t count = 0;
  for (std::size_t h = 0; h < mask.size() && (h + 1) * hop <= x.size(); ++h) {
    if (mask[h] != want) continue;
    for (std::size_t i = h * hop; i < (h + 1) * hop; ++i) e += double(x[i]) * x[i];
    count += hop;
  }
  return 10.0 * std::log10(e / std::max<std::size_t>(count, 1) + 1e-20);
}

}  // namespace nyra::testing
