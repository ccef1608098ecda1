// The bridge on the Windows audio system. Under Wine the audio stack is winepulse on the private
// PulseAudio server of platform/audio/windows/testing/with_pulse.sh: a "Demo Microphone" fed by the
// render endpoint "Demo feed", and the cable pair "CABLE Input (VB-Audio Virtual Cable)" /
// "CABLE Output (VB-Audio Virtual Cable)". No timing is judged: Wine's capture events run late
// under load.
//
// What Wine does to the stream, measured on this machine: its endpoints have a 10 ms period and
// give a stream asked for the 3 ms minimum a 30 ms buffer; capture packets came as whole 10 ms
// periods, none flagged silent, the first one sometimes flagged as a discontinuity, and in steady
// state capture and render both ran at 48,000 frames a second. A render stream takes samples
// slower for its first second or two, so the bridge's queue starts near its limit and its 0.1 %
// correction drains that only slowly; a bridge turn 25-45 ms late (a loaded machine) lets the
// render buffer run dry and the queue, fed on, reaches its limit and drops the oldest samples.
// Each such drop, or silence played, costs a segment below.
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

// 6 s of a voice-like signal in pink noise at 5 dB SNR (low enough that a mode that leaves the
// noise in is told from one that removes it): harmonic syllables of irregular pitch,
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
  return testing::mix_at_snr(voice, testing::pink_noise(kLength), 5.0);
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

// Where `blocks` 10 ms blocks of `reference` from block `first` on lie in `recording`, as recording
// index minus reference index, found by the block energies. The recording may lack the start of
// the reference.
std::optional<std::ptrdiff_t> coarse_lag(std::span<const float> reference,
                                         std::span<const float> recording, std::size_t first,
                                         std::size_t blocks) {
  auto envelope = [](std::span<const float> x) {
    std::vector<double> out(x.size() / kHopSize);
    for (std::size_t b = 0; b < out.size(); ++b) {
      out[b] = std::sqrt(block_energy(x.subspan(b * kHopSize, kHopSize)));
    }
    return out;
  };
  const std::vector<double> ref = envelope(reference);
  const std::vector<double> rec = envelope(recording);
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

constexpr std::size_t kSegment = 4800;        // 100 ms
constexpr std::ptrdiff_t kNearSearch = 96;    // samples either side of the last lag
constexpr std::ptrdiff_t kFarSearch = 4800;   // a jump of up to ten blocks either way
constexpr std::size_t kFindBlocks = 100;      // 1 s of block energies finds a larger jump
constexpr double kFoundNear = 0.8;            // correlation of a whole segment near the last lag
constexpr double kFound = 0.9;                // the same farther away, where a pitch period fits
constexpr std::ptrdiff_t kBlockSearch = 6;    // samples either side, for each 10 ms block
constexpr double kMatched = 0.9;              // block correlation of a segment that arrived
constexpr double kJudgedBelowLoudest = 1e-3;  // -30 dB
// The bars, from runs under Wine on this machine (8 cores, other engineers' builds and tests beside
// it, load 15-29): alone, the same mode matched 38-93 % of the judged segments (the fewest after
// a stall of about 0.8 s) at a mean block correlation of 0.978-0.994; three runs at once matched
// 47-77 % at 0.979-0.991. The bridge in the other mode matched 13-33 % at 0.93-0.95: the
// correlation tells the modes apart, the share tells a path that carries the signal from one that
// loses most of it.
constexpr double kMatchedAtLeast = 0.25;
constexpr double kMeanCorrelationAtLeast = 0.965;

struct Placement {
  std::ptrdiff_t lag = 0;
  double correlation = -1.0;
};

// The lag in [low, high] at which `recording` best matches `want` placed at `at`, by normalised
// correlation; lags that put it outside the recording are not tried.
Placement place(std::span<const float> want, std::span<const float> recording, std::size_t at,
                std::ptrdiff_t low, std::ptrdiff_t high) {
  const auto first = std::max<std::ptrdiff_t>(low, -static_cast<std::ptrdiff_t>(at));
  const auto last =
      std::min<std::ptrdiff_t>(high, static_cast<std::ptrdiff_t>(recording.size()) -
                                         static_cast<std::ptrdiff_t>(at + want.size()));
  Placement best;
  if (first > last) return best;
  const double want_energy = block_energy(want);
  auto window = [&](std::ptrdiff_t lag) {
    return recording.subspan(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + lag),
                             want.size());
  };
  double energy = block_energy(window(first));
  for (std::ptrdiff_t lag = first; lag <= last; ++lag) {
    const auto seen = window(lag);
    if (lag > first) {  // slide the window's energy by one sample
      const double out = recording[seen.data() - recording.data() - 1];
      const double in = seen.back();
      energy = std::max(0.0, energy - out * out + in * in);
    }
    double dot = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) dot += static_cast<double>(want[i]) * seen[i];
    const double c = dot / std::sqrt(want_energy * energy + 1e-12);
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

// The correlation of `want` with `recording` at `lag`, each 10 ms block at its own best lag within
// kBlockSearch: the queue plays up to 0.1 % fast or slow, which moves the samples of a 100 ms
// segment by up to 5 against each other and would blur a correlation of the whole.
double block_correlation(std::span<const float> want, std::span<const float> recording,
                         std::size_t at, std::ptrdiff_t lag) {
  double dots = 0.0;
  double want_energy = 0.0;
  double seen_energy = 0.0;
  for (std::size_t b = 0; b + kHopSize <= want.size(); b += kHopSize) {
    const auto block = want.subspan(b, kHopSize);
    const auto start = static_cast<std::ptrdiff_t>(at + b) + lag;
    double best = -2.0;
    double best_dot = 0.0;
    double best_energy = 0.0;
    for (std::ptrdiff_t s = -kBlockSearch; s <= kBlockSearch; ++s) {
      const std::ptrdiff_t from = start + s;
      if (from < 0 || from + static_cast<std::ptrdiff_t>(kHopSize) >
                          static_cast<std::ptrdiff_t>(recording.size())) {
        continue;
      }
      const auto seen = recording.subspan(static_cast<std::size_t>(from), kHopSize);
      double dot = 0.0;
      for (std::size_t i = 0; i < kHopSize; ++i) dot += static_cast<double>(block[i]) * seen[i];
      const double energy = block_energy(seen);
      const double c = dot / std::sqrt(block_energy(block) * energy + 1e-12);
      if (c > best) {
        best = c;
        best_dot = dot;
        best_energy = energy;
      }
    }
    if (best < -1.0) return -1.0;  // outside the recording
    dots += best_dot;
    want_energy += block_energy(block);
    seen_energy += best_energy;
  }
  return dots / std::sqrt(want_energy * seen_energy + 1e-12);
}

struct SegmentRun {
  std::size_t matched = 0;
  std::size_t lost = 0;          // found nowhere near: dropped or silenced on the way
  std::size_t out_of_order = 0;  // found at or before the place of an earlier segment
  std::size_t jumps = 0;         // moves of the lag beyond the near search
  std::ptrdiff_t jumped_samples = 0;
  double correlations = 0.0;
  double mean_correlation() const {
    return matched > 0 ? correlations / static_cast<double>(matched) : 0.0;
  }
};

// Places every 100 ms segment of `offline` that is not near silence in `recording`, starting at
// `lag` (recording index minus offline index) and following it.
SegmentRun follow_segments(std::span<const float> offline, std::span<const float> recording,
                           std::ptrdiff_t lag) {
  SegmentRun run;
  double loudest = 0.0;
  for (std::size_t at = 0; at + kSegment <= offline.size(); at += kSegment) {
    loudest = std::max(loudest, block_energy(offline.subspan(at, kSegment)));
  }
  std::ptrdiff_t last_place = -1;
  for (std::size_t at = 0; at + kSegment <= offline.size(); at += kSegment) {
    const auto want = offline.subspan(at, kSegment);
    // Segments within 30 dB of the loudest are judged, in the offline output or in the recording
    // where it is expected: what a mode leaves of the noise between syllables depends on where its
    // hops fall, which differs between the two runs, but noise it removes must not be there.
    const std::ptrdiff_t expected = static_cast<std::ptrdiff_t>(at) + lag;
    const bool heard = expected >= 0 &&
                       expected + static_cast<std::ptrdiff_t>(kSegment) <=
                           static_cast<std::ptrdiff_t>(recording.size()) &&
                       block_energy(recording.subspan(static_cast<std::size_t>(expected),
                                                      kSegment)) >= loudest * kJudgedBelowLoudest;
    if (block_energy(want) < loudest * kJudgedBelowLoudest && !heard) continue;
    Placement found = place(want, recording, at, lag - kNearSearch, lag + kNearSearch);
    if (found.correlation < kFoundNear) {
      found = place(want, recording, at, lag - kFarSearch, lag + kFarSearch);
      if (found.correlation < kFound) {
        const std::size_t blocks = offline.size() / kHopSize;
        const std::size_t first = std::min(at / kHopSize, blocks - std::min(blocks, kFindBlocks));
        if (const auto coarse = coarse_lag(offline, recording, first, kFindBlocks)) {
          const auto near = static_cast<std::ptrdiff_t>(kHopSize);
          found = place(want, recording, at, *coarse - near, *coarse + near);
        }
      }
      if (found.correlation < kFound) found.correlation = -1.0;
    }
    const double score =
        found.correlation < 0.0 ? -1.0 : block_correlation(want, recording, at, found.lag);
    if (score < kMatched) {
      ++run.lost;
      continue;
    }
    found.correlation = score;
    const std::ptrdiff_t where = static_cast<std::ptrdiff_t>(at) + found.lag;
    if (where <= last_place) ++run.out_of_order;
    last_place = where;
    if (run.matched > 0 && std::abs(found.lag - lag) > kNearSearch) {
      ++run.jumps;
      run.jumped_samples += found.lag - lag;
    }
    lag = found.lag;
    ++run.matched;
    run.correlations += found.correlation;
  }
  return run;
}

class BridgeThroughTheCable : public ::testing::TestWithParam<NoiseMode> {};

// A program plays the demo signal into the microphone, the bridge carries it through the cable in
// the mode, a second program records the virtual microphone: what it records is the offline
// output of the same mode, in order, segment by segment, except where the path lost a stretch.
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

  // The player runs before the bridge starts: a stream's start comes as one burst through the
  // server (its whole first buffer at once), which would otherwise land in the bridge's queue as a
  // standing excess. The signal follows 2 s of silence, time enough for the bridge to start.
  std::vector<float> played(2 * 48000, 0.0f);
  played.insert(played.end(), input.begin(), input.end());
  auto player = EndpointProgram::play(kDemoFeed, played);
  ASSERT_TRUE(player.has_value()) << player.error().message;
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

  // Bounds against a hang only: the whole signal played, then 1 s more recorded.
  ASSERT_TRUE(testing::eventually([&] { return (*player)->played() >= played.size(); }, 60s));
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

  // The middle 2 s find where the recording starts.
  auto lag = coarse_lag(offline, recording, offline.size() / kHopSize / 3, 200);
  ASSERT_TRUE(lag.has_value()) << "recorded " << recording.size() << " samples";
  // Segment by segment, first near the last lag (the queue's interpolation moves it by at most
  // 48 samples a second), then farther: a block dropped or a period of silence played anywhere on
  // the path moves what follows by whole blocks.
  const SegmentRun run = follow_segments(offline, recording, *lag);
  std::printf(
      "%s: %zu segments of 100 ms matched, %zu lost, %zu out of order, %zu jumps of the "
      "lag (%td samples in all), mean correlation %.3f\n",
      std::string(to_string(mode)).c_str(), run.matched, run.lost, run.out_of_order, run.jumps,
      run.jumped_samples, run.mean_correlation());
  // Every segment that arrived comes after the one before it; a segment that arrived carries the
  // mode's output (a stretch of another mode's output or of a broken path falls far below).
  EXPECT_EQ(run.out_of_order, 0u);
  EXPECT_GE(static_cast<double>(run.matched),
            kMatchedAtLeast * static_cast<double>(run.matched + run.lost));
  EXPECT_GE(run.mean_correlation(), kMeanCorrelationAtLeast);
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeThroughTheCable,
                         ::testing::Values(NoiseMode::kPassthrough, NoiseMode::kProven),
                         [](const ::testing::TestParamInfo<NoiseMode>& mode) {
                           return std::string(to_string(mode.param));
                         });

}  // namespace
}  // namespace nyra
