// The bridge on the Windows audio system. Under Wine the audio stack is winepulse on the private
// PulseAudio server of platform/audio/windows/testing/with_pulse.sh: a "Demo Microphone" fed by the
// render endpoint "Demo feed", and the cable pair "CABLE Input (VB-Audio Virtual Cable)" /
// "CABLE Output (VB-Audio Virtual Cable)". No timing is judged: Wine's capture events run late
// under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "platform/audio/windows/testing/endpoint_programs.h"
#include "platform/audio/windows/wasapi_audio.h"
#include "src/bridge/audio_devices.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/processor_builder.h"
#include "testing/audio_fixtures.h"
#include "testing/eventually.h"

namespace nyra {
namespace {

using audio::testing::EndpointProgram;
using namespace std::chrono_literals;

constexpr const char* kDemoMicrophone = "Demo Microphone";
constexpr const char* kDemoFeed = "Demo feed";
constexpr const char* kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";

const AudioDevice* named(const std::vector<AudioDevice>& devices, std::string_view name) {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const AudioDevice& device) { return device.name == name; });
  return found == devices.end() ? nullptr : &*found;
}

// 6 s of a voice-like signal in pink noise at 15 dB SNR: harmonic syllables of irregular pitch,
// length, loudness and spacing, so that any stretch of it is found at one place only.
std::vector<float> demo_signal() {
  constexpr std::size_t kLength = 6 * 48000;
  std::vector<float> voice(kLength, 0.0f);
  std::uint32_t state = 12345;
  auto next = [&](double low, double high) {
    state = state * 1664525u + 1013904223u;
    return low + (high - low) * static_cast<double>(state >> 8) / 16777216.0;
  };
  std::size_t at = 48000 / 4;
  for (;;) {
    const auto syllable = static_cast<std::size_t>(next(0.08, 0.3) * 48000);
    if (at + syllable >= kLength) break;
    const double f0 = next(100.0, 240.0);
    const double level = next(0.08, 0.3);
    for (std::size_t i = 0; i < syllable; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double envelope =
          std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(syllable));
      double v = 0.0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
      voice[at + i] = static_cast<float>(level * envelope * v);
    }
    at += syllable + static_cast<std::size_t>(next(0.04, 0.35) * 48000);
  }
  return testing::mix_at_snr(voice, testing::pink_noise(kLength), 15.0);
}

// The mode's processor over `input`, hop by hop, as the worker runs it.
std::vector<float> offline_output(const std::filesystem::path& resources, NoiseMode mode,
                                  const std::vector<float>& input) {
  auto processor = build_noise_processor(resources, mode);
  if (!processor) return {};
  std::vector<float> out(input.size() / kHopSize * kHopSize);
  for (std::size_t h = 0; h + kHopSize <= out.size(); h += kHopSize) {
    if (!(*processor)
             ->process(std::span<const float>(input).subspan(h, kHopSize),
                       std::span<float>(out).subspan(h, kHopSize))) {
      return {};
    }
  }
  return out;
}

double block_energy(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// Where the middle 2 s of `reference` lie in `recording`, as recording index minus reference index,
// found by the 10 ms block energies. The recording may lack the start of the reference.
std::optional<std::ptrdiff_t> coarse_lag(std::span<const float> reference,
                                         std::span<const float> recording) {
  auto envelope = [](std::span<const float> x) {
    std::vector<double> out(x.size() / kHopSize);
    for (std::size_t b = 0; b < out.size(); ++b) {
      out[b] = std::sqrt(block_energy(x.subspan(b * kHopSize, kHopSize)));
    }
    return out;
  };
  const std::vector<double> ref = envelope(reference);
  const std::vector<double> rec = envelope(recording);
  const std::size_t first = ref.size() / 3;
  const std::size_t blocks = 200;
  if (first + blocks > ref.size() || rec.size() < blocks) return std::nullopt;
  double best = -1.0;
  std::size_t best_at = 0;
  for (std::size_t at = 0; at + blocks <= rec.size(); ++at) {
    double dot = 0.0;
    double norm = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
      dot += ref[first + b] * rec[at + b];
      norm += rec[at + b] * rec[at + b];
    }
    const double score = dot / std::sqrt(norm + 1e-12);
    if (score > best) {
      best = score;
      best_at = at;
    }
  }
  return (static_cast<std::ptrdiff_t>(best_at) - static_cast<std::ptrdiff_t>(first)) *
         static_cast<std::ptrdiff_t>(kHopSize);
}

double correlation(std::span<const float> a, std::span<const float> b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot / std::sqrt(block_energy(a) * block_energy(b) + 1e-12);
}

constexpr std::size_t kSegment = 4800;   // 100 ms
constexpr std::ptrdiff_t kSearch = 960;  // how far a segment may have moved from the last one

class BridgeThroughTheCable : public ::testing::TestWithParam<NoiseMode> {};

// A program plays the demo signal into the microphone, the bridge carries it through the cable in
// the mode, a second program records the virtual microphone: what it records is the offline
// output of the same mode. The queue in front of the cable follows the clocks by interpolation, so
// 10 ms blocks are compared by their correlation at the nearest lag, and blocks lost on the way are
// counted apart.
TEST_P(BridgeThroughTheCable, TheRecordingIsTheOfflineOutput) {
  const NoiseMode mode = GetParam();
  const auto resources = find_resource_folder();
  ASSERT_TRUE(resources.has_value());
  const std::vector<float> input = demo_signal();
  const std::vector<float> offline = offline_output(*resources, mode, input);
  ASSERT_FALSE(offline.empty()) << to_string(mode) << " cannot run offline";

  std::shared_ptr<audio::AudioSystem> system = audio::make_wasapi_audio_system();
  auto devices = list_audio_devices_impl(*system);
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const AudioDevice* microphone = named(*devices, kDemoMicrophone);
  ASSERT_NE(microphone, nullptr);

  auto recorder = EndpointProgram::record(kCableOutput);
  ASSERT_TRUE(recorder.has_value()) << recorder.error().message;
  BridgeEnvironment environment;
  environment.system = system;
  auto manager = bridge_manager_new(std::move(environment));
  BridgeOptions options;
  options.resource_folder = *resources;
  options.noise_mode = mode;
  options.speech_control = false;
  auto started = manager->start(microphone->id, options, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  auto player = EndpointProgram::play(kDemoFeed, input);
  ASSERT_TRUE(player.has_value()) << player.error().message;
  // Bounds against a hang only: the whole signal played, then 1 s more recorded.
  ASSERT_TRUE(testing::eventually([&] { return (*player)->played() >= input.size(); }, 60s));
  const std::size_t recorded_then = (*recorder)->recording().size();
  ASSERT_TRUE(testing::eventually(
      [&] { return (*recorder)->recording().size() >= recorded_then + 48000; }, 60s));
  const auto status = manager->stop();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->last_error, std::nullopt);
  player->reset();
  const std::vector<float> recording = (*recorder)->recording();
  recorder->reset();
  std::printf("%s: underruns %llu, dropped %llu, capture discontinuities %llu frames\n",
              std::string(to_string(mode)).c_str(),
              static_cast<unsigned long long>(status->underrun_frames),
              static_cast<unsigned long long>(status->dropped_frames),
              static_cast<unsigned long long>(status->capture_discontinuity_frames));

  auto lag = coarse_lag(offline, recording);
  ASSERT_TRUE(lag.has_value()) << "recorded " << recording.size() << " samples";
  // Segment by segment near the last lag found: a drop or a late turn anywhere on the path shifts
  // what follows. A segment that matches at no nearby lag was lost on the way (the player's stream
  // start included).
  std::size_t compared = 0;
  std::size_t lost = 0;
  double correlations = 0.0;
  const auto recorded = static_cast<std::ptrdiff_t>(recording.size());
  for (std::size_t at = 0; at + kSegment <= offline.size(); at += kSegment) {
    const auto want = std::span<const float>(offline).subspan(at, kSegment);
    if (block_energy(want) < 1e-5) continue;  // nothing to judge in near silence
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(at) + *lag - kSearch;
    if (from < 0 || from + static_cast<std::ptrdiff_t>(kSegment + 2 * kSearch) > recorded) {
      ++lost;
      continue;
    }
    const auto window = std::span<const float>(recording).subspan(static_cast<std::size_t>(from),
                                                                  kSegment + 2 * kSearch);
    const std::size_t shift = testing::best_lag(want, window, 2 * kSearch);
    const double match = correlation(want, window.subspan(shift, kSegment));
    if (match < 0.8) {
      ++lost;
      continue;
    }
    *lag = from + static_cast<std::ptrdiff_t>(shift) - static_cast<std::ptrdiff_t>(at);
    ++compared;
    correlations += match;
  }
  const double mean = compared > 0 ? correlations / static_cast<double>(compared) : 0.0;
  std::printf("%s: %zu blocks of 10 ms matched, %zu lost, mean correlation %.3f\n",
              std::string(to_string(mode)).c_str(), compared, lost, mean);
  // Wine's stream starts and late capture turns lose stretches on a busy machine (counted above,
  // not judged); what arrives must follow the offline output closely. The queue's interpolation
  // keeps a perfect copy near 0.94 on this signal; another mode's output or a broken path falls
  // far below 0.8 and matches nowhere.
  EXPECT_GE(compared, (compared + lost) / 3);
  EXPECT_GE(mean, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeThroughTheCable,
                         ::testing::Values(NoiseMode::kPassthrough, NoiseMode::kProven),
                         [](const ::testing::TestParamInfo<NoiseMode>& mode) {
                           return std::string(to_string(mode.param));
                         });

}  // namespace
}  // namespace nyra
