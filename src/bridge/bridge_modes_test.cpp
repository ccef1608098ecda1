#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/bridge/bridge_test_rig.h"
#include "src/nc_resources/nc_files.h"
#include "src/pipeline/processor_builder.h"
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
    if (!processor) GTEST_SKIP() << "mode not built here: " << processor.error().message;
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

  struct Pass {
    std::int64_t time_ns;
    std::uint32_t queued;
  };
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
  options.on_render_pass = [&](const AudioBuffer& queue, std::size_t before) {
    const std::size_t i = count.load(std::memory_order_relaxed);
    if (i >= passes.size() || queue.len() != before) return;
    passes[i] = Pass{rig_ptr->system->clock()->now_ns(), static_cast<std::uint32_t>(before)};
    count.store(i + 1, std::memory_order_release);
  };
  options.real_worker = true;
  BridgeRig rig(options);
  rig_ptr = &rig;
  // The worker has processed every whole hop the bridge has read from the microphone.
  caught_up = [&] {
    return rig.system->counters(kDefaultMicrophoneId).read_frames <
           rig.manager->status().processed_frames + kHopSize;
  };
  rig.system->start_recorder(kCableInputId, 12.0);
  BridgeOptions bridge_options;
  bridge_options.resource_folder = *resources;
  bridge_options.noise_mode = mode;
  bridge_options.speech_control = false;
  const auto started = rig.manager->start(kDefaultMicrophoneId, bridge_options, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(
      bridge_testing::eventually([&] { return rig.system->clock()->now_ns() >= 11 * kSecond; },
                                 std::chrono::milliseconds(120000)));
  const BridgeStatus status = *rig.manager->stop();
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(status.underrun_frames, 0u);
  EXPECT_EQ(status.dropped_frames, 0u);

  const auto recorded = rig.system->recording(kCableInputId).samples;
  ASSERT_GE(recorded.size(), 10u * 48000u);
  for (float s : recorded) ASSERT_TRUE(std::isfinite(s));

  constexpr std::size_t kFrom = 9 * 48000, kSpan = 48000, kMaxLag = 9600;
  const auto reference = rig.system->source_signal(kDefaultMicrophoneId, kFrom - kMaxLag, kSpan);
  const std::span<const float> heard(recorded.data() + kFrom - kMaxLag, kSpan + kMaxLag);
  const double delay = static_cast<double>(testing::best_lag(reference, heard, kMaxLag));
  double queued = 0.0;
  int n = 0;
  for (std::size_t i = 0; i < count.load(); ++i) {
    if (passes[i].time_ns >= 9 * kSecond - 200'000'000 && passes[i].time_ns < 10 * kSecond) {
      queued += passes[i].queued;
      ++n;
    }
  }
  ASSERT_GT(n, 50);
  const double parts = kRenderBufferFrames + queued / n + processor_delay;
  std::printf(
      "%s: delay %.2f ms, parts %.2f ms (render buffer %.0f + queue %.0f + processor "
      "%.0f samples, declared %.0f), max processing %.3f ms\n",
      std::string(to_string(mode)).c_str(), delay / 48.0, parts / 48.0, kRenderBufferFrames,
      queued / n, processor_delay, declared, static_cast<double>(status.max_processing_ms));
  EXPECT_NEAR(delay, parts, 5.0 * 48.0);
}

// NaN and infinity from the microphone never reach the cable: passthrough carries on with the bad
// samples silenced; every cleaning processor rejects the hop, which ends the session with its
// sentence.
TEST_P(BridgeModes, NonFiniteMicrophoneSamplesNeverReachTheCable) {
  const NoiseMode mode = GetParam();
  const auto resources = find_resource_folder();
  ASSERT_TRUE(resources.has_value());
  if (!build_noise_processor(*resources, mode)) GTEST_SKIP() << "mode not built here";
  RigOptions options;
  options.real_worker = true;
  BridgeRig rig(options);
  rig.system->start_recorder(kCableInputId, 3.0);
  BridgeOptions bridge_options;
  bridge_options.resource_folder = *resources;
  bridge_options.noise_mode = mode;
  bridge_options.speech_control = false;
  ASSERT_TRUE(rig.manager->start(kDefaultMicrophoneId, bridge_options, false).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.system->set_non_finite(kDefaultMicrophoneId, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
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
