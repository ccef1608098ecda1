#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/bridge/processor_builder.h"
#include "src/bridge/testing/bridge_delay_probe.h"
#include "src/lib/command_records.h"
#include "testing/audio_fixtures.h"
#include "testing/require.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kDefaultMicrophoneId;
using bridge_testing::BridgeRig;
using bridge_testing::DelayProbe;
using bridge_testing::kRenderBufferFrames;
using bridge_testing::kSecond;
using bridge_testing::RigOptions;

// Only a guard against a hang: the runs are paced by the stepped clock, not by real time.
constexpr std::chrono::milliseconds kRunLimit{120000};

class BridgeModes : public ::testing::TestWithParam<NoiseMode> {};

// Noisy speech through the real worker of each mode, on a stepped clock: the delay found by
// cross-correlation is the render buffer, the queue and the processor's own delay (measured on
// the processor alone).
TEST_P(BridgeModes, DelayIsTheSumOfItsParts) {
  const NoiseMode mode = GetParam();
  const auto resources = find_resource_folder();
  ASSERT_TRUE(resources.has_value());
  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  const auto noisy = testing::mix_at_snr(*speech, testing::white_noise(speech->size()), 10.0);

  // The processor's own delay, measured on its own, and the latency it declares.
  double processor_delay = 0.0;
  double declared = 0.0;
  {
    auto processor = build_noise_processor(*resources, mode);
    NYRA_ASSERT_LOADED_OR_SKIP(noise_mode_availability(mode, resources), processor, to_string(mode),
                               testing::absent_nc_files(resources));
    declared = static_cast<double>((*processor)->latency_frames() * kHopSize);
    const std::size_t hops = 4 * 48000 / kHopSize;
    std::vector<float> cleaned(hops * kHopSize);
    for (std::size_t h = 0; h < hops; ++h) {
      ASSERT_TRUE((*processor)
                      ->process(std::span<const float>(noisy).subspan(h * kHopSize, kHopSize),
                                std::span<float>(cleaned).subspan(h * kHopSize, kHopSize))
                      .has_value());
    }
    processor_delay = static_cast<double>(
        testing::best_lag(std::span<const float>(noisy).subspan(48000, 48000),
                          std::span<const float>(cleaned).subspan(48000, 48000 + 4800), 4800));
  }

  DelayProbe probe(noisy, /*real_worker=*/true);
  BridgeRig& rig = probe.rig;
  probe.pace_by_worker();
  rig.system->start_recorder(kCableInputId, 12.0);
  BridgeOptions bridge_options;
  bridge_options.resource_folder = *resources;
  bridge_options.noise_mode = mode;
  bridge_options.speech_control = false;
  const auto started = rig.manager->start(kDefaultMicrophoneId, bridge_options, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(bridge_testing::eventually(
      [&] { return rig.system->clock()->now_ns() >= 11 * kSecond; }, kRunLimit));
  const BridgeStatus status = *rig.manager->stop();
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(status.underrun_frames, 0u);
  EXPECT_EQ(status.dropped_frames, 0u);

  const auto recorded = rig.system->recording(kCableInputId).samples;
  ASSERT_GE(recorded.size(), 10u * 48000u);
  for (float s : recorded) ASSERT_TRUE(std::isfinite(s));

  const double delay = probe.delay_frames(recorded, 9 * 48000, 48000, 9600);
  const auto queued = probe.mean_queue(9 * kSecond - 200'000'000, 10 * kSecond);
  ASSERT_GT(queued.passes, 50);
  const double parts = kRenderBufferFrames + queued.frames + processor_delay;
  std::printf(
      "%s: delay %.2f ms, parts %.2f ms (render buffer %.0f + queue %.0f + processor "
      "%.0f samples, declared %.0f), max processing %.3f ms\n",
      std::string(to_string(mode)).c_str(), delay / 48.0, parts / 48.0, kRenderBufferFrames,
      queued.frames, processor_delay, declared, static_cast<double>(status.max_processing_ms));
  EXPECT_NEAR(delay, parts, 5.0 * 48.0);
}

// NaN and infinity from the microphone never reach the cable: passthrough carries on with the bad
// samples silenced; every cleaning processor rejects the hop, which ends the session with its
// sentence.
TEST_P(BridgeModes, NonFiniteMicrophoneSamplesNeverReachTheCable) {
  const NoiseMode mode = GetParam();
  const auto resources = find_resource_folder();
  ASSERT_TRUE(resources.has_value());
  {
    auto processor = build_noise_processor(*resources, mode);
    NYRA_ASSERT_LOADED_OR_SKIP(noise_mode_availability(mode, resources), processor, to_string(mode),
                               testing::absent_nc_files(resources));
  }
  DelayProbe probe(testing::white_noise(48000), /*real_worker=*/true);
  probe.pace_by_worker();
  BridgeRig& rig = probe.rig;
  rig.system->start_recorder(kCableInputId, 3.0);
  BridgeOptions bridge_options;
  bridge_options.resource_folder = *resources;
  bridge_options.noise_mode = mode;
  bridge_options.speech_control = false;
  ASSERT_TRUE(rig.manager->start(kDefaultMicrophoneId, bridge_options, false).has_value());
  // Clean audio through the worker first, then every 50th sample bad: passthrough carries 700 ms
  // of it to the cable; the others end the session.
  const auto processed = [&] { return rig.manager->status().processed_frames; };
  ASSERT_TRUE(bridge_testing::eventually([&] { return processed() >= 300 * 48; }, kRunLimit));
  rig.system->set_non_finite(kDefaultMicrophoneId, 50);
  const std::uint64_t bad_from = rig.system->counters(kDefaultMicrophoneId).read_frames;
  if (mode == NoiseMode::kPassthrough) {
    ASSERT_TRUE(
        bridge_testing::eventually([&] { return processed() >= bad_from + 700 * 48; }, kRunLimit));
  } else {
    ASSERT_TRUE(bridge_testing::eventually(
        [&] { return rig.manager->status().last_error.has_value(); }, kRunLimit));
  }
  const BridgeStatus status = *rig.manager->stop();
  if (mode == NoiseMode::kPassthrough) {
    EXPECT_EQ(status.last_error, std::nullopt);
  } else {
    ASSERT_TRUE(status.last_error.has_value());
    EXPECT_NE(status.last_error->find("Invalid audio processing frame"), std::string::npos)
        << *status.last_error;
  }
  const auto recorded = rig.system->recording(kCableInputId).samples;
  ASSERT_FALSE(recorded.empty());
  for (float s : recorded) ASSERT_TRUE(std::isfinite(s));
}

INSTANTIATE_TEST_SUITE_P(AllModes, BridgeModes, ::testing::ValuesIn(kAllNoiseModes),
                         [](const auto& mode_info) {
                           return std::string(to_string(mode_info.param));
                         });

}  // namespace
}  // namespace nyra
