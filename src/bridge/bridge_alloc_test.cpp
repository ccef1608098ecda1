#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "src/bridge/testing/bridge_test_rig.h"
#include "testing/alloc_counter.h"

namespace nyra {
namespace {

using bridge_testing::BridgeRig;
using bridge_testing::eventually;
using bridge_testing::RigOptions;

// After set-up, a pass of the bridge thread (drain the microphone, feed the worker, fill the
// queue, write the cable, wait) allocates nothing.
TEST(BridgeAllocations, NoHeapAllocationPerPass) {
  constexpr std::size_t kPasses = 300;
  std::vector<std::uint64_t> counts(kPasses, 0);
  std::atomic<std::size_t> seen{0};
  RigOptions options;
  options.on_render_pass = [&](const AudioBuffer&, std::size_t) {
    const std::size_t i = seen.load(std::memory_order_relaxed);
    if (i >= kPasses) return;
    counts[i] = testing::thread_allocations();
    seen.store(i + 1, std::memory_order_release);
  };
  BridgeRig rig(options);
  ASSERT_TRUE(rig.start().has_value());
  // Faults that take the unusual branches: flagged and silent packets, non-finite samples.
  rig.system->flag_next_packets(audio::sim::kDefaultMicrophoneId,
                                audio::kBufferFlagsSilent | audio::kBufferFlagsDataDiscontinuity,
                                5);
  rig.system->set_non_finite(audio::sim::kDefaultMicrophoneId, 7);
  ASSERT_TRUE(eventually([&] { return seen.load(std::memory_order_acquire) >= kPasses; },
                         std::chrono::milliseconds(10000)));
  ASSERT_TRUE(rig.manager->stop().has_value());
  EXPECT_GT(counts[1], 0u);  // set-up did allocate: the counter counts this thread
  EXPECT_EQ(counts[kPasses - 1], counts[1]);
}

}  // namespace
}  // namespace nyra
