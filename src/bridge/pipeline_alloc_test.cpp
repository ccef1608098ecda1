// No heap allocation per hop, after start-up, on the worker and on the inference thread: the
// doubles read the calling thread's allocation count at every call, so the growth between two calls
// is everything the thread's loop did in between.
#include <gtest/gtest.h>

#include <thread>

#include "src/bridge/testing/worker_rig.h"
#include "testing/alloc_counter.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;
using testing::WorkerRig;

constexpr std::int64_t kSettleCalls = 20;

void run_hops(WorkerRig& rig, int hops, std::chrono::microseconds pace) {
  const std::vector<float> hop(kHopSize, 0.05f);
  for (int n = 0; n < hops; ++n) {
    ASSERT_TRUE(testing::eventually([&] { return rig.feed(hop) == kHopSize; }));
    ASSERT_EQ(rig.take(kHopSize).size(), kHopSize) << "hop " << n;
    std::this_thread::sleep_for(pace);
  }
}

TEST(PipelineAllocations, WorkerLoopAllocatesNothingPerHop) {
  WorkerRig rig;
  rig.control->probe.read = &nyra::testing::thread_allocations;
  rig.control->probe.from_call = kSettleCalls;
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  run_hops(rig, 300, 0us);
  EXPECT_GE(rig.control->probe.readings.load(), 250u);
  EXPECT_EQ(rig.control->probe.growth(), 0u);
}

TEST(PipelineAllocations, SpeechPipelineAllocatesNothingAcrossAdmissions) {
  WorkerRig rig;
  // Speech, pauses and unconfirmed onsets in turn: many admissions, each with its pre-roll.
  std::vector<SpeechDecision> pattern;
  for (int cycle = 0; cycle < 4; ++cycle) {
    pattern.insert(pattern.end(), 40, SpeechDecision{0.0f, false});
    pattern.insert(pattern.end(), 25, SpeechDecision{0.9f, true});
    pattern.insert(pattern.end(), 10, SpeechDecision{0.1f, false});
    pattern.insert(pattern.end(), 35, SpeechDecision{0.3f, false});
  }
  rig.detector->decisions = pattern;
  rig.detector->probe.read = &nyra::testing::thread_allocations;  // the worker thread
  rig.detector->probe.from_call = kSettleCalls;
  rig.control->probe.read = &nyra::testing::thread_allocations;  // the inference thread
  rig.control->probe.from_call = kSettleCalls;
  rig.control->latency = 1;
  rig.start(NoiseMode::kBalanced, true);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  run_hops(rig, static_cast<int>(pattern.size()), 300us);

  EXPECT_GE(rig.detector->probe.readings.load(), pattern.size() - kSettleCalls);
  EXPECT_EQ(rig.detector->probe.growth(), 0u);
  EXPECT_GE(rig.control->probe.readings.load(), 100u);
  EXPECT_EQ(rig.control->probe.growth(), 0u);
  // Four admissions of speech, each with a pre-roll of 15 hops, and four unconfirmed onsets.
  EXPECT_GE(rig.shared->pre_roll_frames.load(), 4 * 15 * kHopSize);
  EXPECT_TRUE(rig.shared->speech_control_active.load());
}

}  // namespace
}  // namespace nyra
