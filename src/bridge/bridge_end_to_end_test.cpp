#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

#include "src/bridge/bridge_test_rig.h"
#include "testing/audio_fixtures.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kDefaultMicrophoneId;
using bridge_testing::BridgeRig;
using bridge_testing::RigOptions;

constexpr std::int64_t kSecond = 1'000'000'000;
// The simulated render endpoint's buffer: the 10 ms asked for plus one period of headroom.
constexpr double kRenderBufferFrames = 960.0;

struct Pass {
  std::int64_t time_ns;
  std::uint32_t queued;
};

// Noisy speech through the whole bridge on a stepped clock: the microphone-to-cable delay found by
// cross-correlation is the sum of its parts, and nothing non-finite reaches the cable.
TEST(BridgeEndToEnd, DelayIsTheSumOfItsParts) {
  auto speech = testing::standard_speech_48k();
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  const auto noisy = testing::mix_at_snr(*speech, testing::white_noise(speech->size()), 10.0);

  std::vector<Pass> passes(8000);
  std::atomic<std::size_t> count{0};
  std::function<bool()> caught_up = [] { return true; };
  RigOptions options;
  options.clock = std::make_shared<audio::sim::SteppedClock>([&] { return caught_up(); });
  for (auto& e : options.config.endpoints) {
    if (e.id == kDefaultMicrophoneId) {
      e.source.kind = audio::sim::SourceSpec::Kind::kSamples;
      e.source.samples = noisy;
    }
  }
  BridgeRig* rig_ptr = nullptr;
  // Passes that played nothing see the whole chain in the queue: the hop the worker finished
  // after the last pull has been taken by now.
  options.on_render_pass = [&](const AudioBuffer& queue, std::size_t before) {
    const std::size_t i = count.load(std::memory_order_relaxed);
    if (i >= passes.size() || queue.len() != before) return;
    passes[i] = Pass{rig_ptr->system->clock()->now_ns(), static_cast<std::uint32_t>(before)};
    count.store(i + 1, std::memory_order_release);
  };
  BridgeRig rig(options);
  rig_ptr = &rig;
  caught_up = [&] {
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
  constexpr std::size_t kFrom = 9 * 48000, kSpan = 48000, kMaxLag = 7200;
  const auto reference = rig.system->source_signal(kDefaultMicrophoneId, kFrom - kMaxLag, kSpan);
  const std::span<const float> heard(recorded.data() + kFrom - kMaxLag, kSpan + kMaxLag);
  const double delay = static_cast<double>(testing::best_lag(reference, heard, kMaxLag));

  double queued = 0.0;
  int n = 0;
  for (std::size_t i = 0; i < count.load(); ++i) {
    if (passes[i].time_ns >= 9 * kSecond - 150'000'000 && passes[i].time_ns < 10 * kSecond) {
      queued += passes[i].queued;
      ++n;
    }
  }
  ASSERT_GT(n, 50);
  const double parts = kRenderBufferFrames + queued / n;
  std::printf("delay %.2f ms, parts %.2f ms (render buffer %.0f + queue %.0f samples)\n",
              delay / 48.0, parts / 48.0, kRenderBufferFrames, queued / n);
  EXPECT_NEAR(delay, parts, 5.0 * 48.0);
}

}  // namespace
}  // namespace nyra
