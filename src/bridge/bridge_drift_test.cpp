#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "src/bridge/testing/bridge_test_rig.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kDefaultMicrophoneId;
using bridge_testing::BridgeRig;
using bridge_testing::RigOptions;

// Capture and render 500 ppm apart. The simulated time moves whenever the bridge waits for the
// cable and the worker has taken every full hop, so two minutes of audio pass in a few seconds
// with every thread running for real and no scheduling hiccup of the test machine in the result.
TEST(BridgeDrift, DriftIsFollowedWithoutGlitches) {
  // The queue settles with a time constant of about 20 s; give it six.
  constexpr std::int64_t kSeconds = 120;
  constexpr std::size_t kMaxPasses = 40000;
  struct Run {
    double capture_ppm = 0.0, render_ppm = 0.0;
    std::vector<double> ratio = std::vector<double>(kMaxPasses);
    std::vector<std::uint32_t> fill = std::vector<std::uint32_t>(kMaxPasses);
    std::atomic<std::size_t> passes{0};
    std::unique_ptr<BridgeRig> rig;
    std::function<bool()> caught_up;
  };
  Run runs[2];
  runs[0].capture_ppm = runs[1].render_ppm = 250.0;
  runs[0].render_ppm = runs[1].capture_ppm = -250.0;
  for (Run& run : runs) {
    RigOptions options;
    options.clock = std::make_shared<audio::sim::SteppedClock>([&run] { return run.caught_up(); });
    for (auto& e : options.config.endpoints) {
      if (e.id == kDefaultMicrophoneId) e.drift_ppm = run.capture_ppm;
      if (e.id == kCableInputId) e.drift_ppm = run.render_ppm;
    }
    // Passes that played something: the ratio after the pull, the fill before it.
    options.on_render_pass = [&run](const AudioBuffer& queue, std::size_t before) {
      const std::size_t i = run.passes.load(std::memory_order_relaxed);
      if (i >= kMaxPasses || queue.len() >= before) return;
      run.ratio[i] = queue.ratio();
      run.fill[i] = static_cast<std::uint32_t>(before);
      run.passes.store(i + 1, std::memory_order_release);
    };
    run.rig = std::make_unique<BridgeRig>(options);
    // The worker has copied every whole hop the bridge has read from the microphone.
    run.caught_up = [&run] {
      const auto read = run.rig->system->counters(kDefaultMicrophoneId).read_frames;
      return read < run.rig->script->copied.load() + 480;
    };
  }
  for (Run& run : runs) ASSERT_TRUE(run.rig->start().has_value());
  for (Run& run : runs) {
    ASSERT_TRUE(bridge_testing::eventually(
        [&] { return run.rig->system->clock()->now_ns() >= kSeconds * 1'000'000'000; },
        std::chrono::milliseconds(120'000)));
  }
  for (Run& run : runs) {
    const BridgeStatus status = *run.rig->manager->stop();
    const auto cable = run.rig->system->counters(kCableInputId);
    const std::size_t n = run.passes.load(std::memory_order_acquire);
    const double clock_ratio = (1.0 + run.capture_ppm * 1e-6) / (1.0 + run.render_ppm * 1e-6);
    // At 500 ppm one extra hop arrives every 20 s, and the fill and the ratio ripple with that
    // period around their balance: average over the last 60 s, three whole ripples.
    double ratio_sum = 0.0, fill_sum = 0.0;
    ASSERT_GT(n, 6000u);
    const std::size_t tail = n - 6000;
    for (std::size_t i = tail; i < n; ++i) {
      ratio_sum += run.ratio[i];
      fill_sum += run.fill[i];
    }
    const double ratio = ratio_sum / static_cast<double>(n - tail);
    const double fill = fill_sum / static_cast<double>(n - tail);
    const double law = 1920.0 + 480.0 + (clock_ratio - 1.0) / 0.002 * 1920.0;
    const auto [low, high] = std::minmax_element(run.fill.begin() + static_cast<long>(n / 2),
                                                 run.fill.begin() + static_cast<long>(n));
    const auto [slow, fast] = std::minmax_element(run.ratio.begin() + static_cast<long>(n / 2),
                                                  run.ratio.begin() + static_cast<long>(n));
    std::printf(
        "capture %+.0f ppm, render %+.0f ppm: ratio %.6f (clock %.6f), fill mean %.0f "
        "(law %.0f), range %u..%u, ratio range %.6f..%.6f, passes %zu, underruns %llu, dropped "
        "%llu, "
        "discontinuities %llu, cable glitches %llu\n",
        run.capture_ppm, run.render_ppm, ratio, clock_ratio, fill, law, *low, *high, *slow, *fast,
        n, static_cast<unsigned long long>(status.underrun_frames),
        static_cast<unsigned long long>(status.dropped_frames),
        static_cast<unsigned long long>(status.capture_discontinuity_frames),
        static_cast<unsigned long long>(cable.glitch_frames));
    EXPECT_EQ(status.underrun_frames, 0u);
    EXPECT_EQ(status.dropped_frames, 0u);
    EXPECT_NEAR(ratio, clock_ratio, 50e-6);
    EXPECT_NEAR(fill, law, 480.0);
  }
}

}  // namespace
}  // namespace nyra
