#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/bridge/testing/bridge_delay_probe.h"
#include "testing/audio_fixtures.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kDefaultMicrophoneId;
using bridge_testing::BridgeRig;
using bridge_testing::DelayProbe;
using bridge_testing::kRenderBufferFrames;
using bridge_testing::kSecond;

// Noisy speech through the whole bridge on a stepped clock: the microphone-to-cable delay found by
// cross-correlation is the sum of its parts, and nothing non-finite reaches the cable.
TEST(BridgeEndToEnd, DelayIsTheSumOfItsParts) {
  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  const auto noisy = testing::mix_at_snr(*speech, testing::white_noise(speech->size()), 10.0);

  DelayProbe probe(noisy, /*real_worker=*/false);
  BridgeRig& rig = probe.rig;
  probe.caught_up = [&] {
    return rig.system->counters(kDefaultMicrophoneId).read_frames < rig.script->copied.load() + 480;
  };
  rig.system->start_recorder(kCableInputId, 12.0);
  ASSERT_TRUE(rig.start().has_value());
  rig.system->set_non_finite(kDefaultMicrophoneId, 997);
  ASSERT_TRUE(
      bridge_testing::eventually([&] { return rig.system->clock()->now_ns() >= 11 * kSecond; },
                                 std::chrono::milliseconds(60000)));
  const BridgeStatus status = *rig.manager->stop();
  EXPECT_EQ(status.underrun_frames, 0u);
  EXPECT_EQ(status.dropped_frames, 0u);

  const auto recorded = rig.system->recording(kCableInputId).samples;
  ASSERT_GE(recorded.size(), 10u * 48000u);
  for (float s : recorded) ASSERT_TRUE(std::isfinite(s));

  // Seconds 9 to 10 of the cable against the microphone's own signal.
  const double delay = probe.delay_frames(recorded, 9 * 48000, 48000, 7200);
  const auto queued = probe.mean_queue(9 * kSecond - 150'000'000, 10 * kSecond);
  ASSERT_GT(queued.passes, 50);
  const double parts = kRenderBufferFrames + queued.frames;
  std::printf("delay %.2f ms, parts %.2f ms (render buffer %.0f + queue %.0f samples)\n",
              delay / 48.0, parts / 48.0, kRenderBufferFrames, queued.frames);
  EXPECT_NEAR(delay, parts, 5.0 * 48.0);
}

}  // namespace
}  // namespace nyra
