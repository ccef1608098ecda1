// No heap allocation per hop, after start-up, on the worker and on the inference thread: the
// doubles read the calling thread's allocation count at every call, so the growth between two calls
// is everything the thread's loop did in between.
#include <gtest/gtest.h>

#include "src/bridge/processor_builder.h"
#include "src/bridge/testing/worker_rig.h"
#include "testing/alloc_counter.h"

namespace nyra {
namespace {

using testing::WorkerRig;

constexpr std::int64_t kSettleCalls = 20;

// Hop after hop, each once the last is out and the inference thread (when there is one) has
// worked through every request sent so far, so what the doubles read does not depend on how the
// threads happened to be scheduled: a lagging inference thread would find whole admissions stale
// and skip them, or miss enough hops to end the pipeline.
void run_hops(WorkerRig& rig, int hops) {
  const std::vector<float> hop(kHopSize, 0.05f);
  for (int n = 0; n < hops; ++n) {
    ASSERT_TRUE(testing::eventually([&] { return rig.feed(hop) == kHopSize; }));
    ASSERT_EQ(rig.take(kHopSize).size(), kHopSize) << "hop " << n;
    ASSERT_TRUE(testing::eventually([&] { return rig.inference_idle(); })) << "hop " << n;
  }
}

TEST(PipelineAllocations, WorkerLoopAllocatesNothingPerHop) {
  WorkerRig rig;
  rig.control->probe.read = &nyra::testing::thread_allocations;
  rig.control->probe.from_call = kSettleCalls;
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  run_hops(rig, 300);
  EXPECT_GE(rig.control->probe.readings.load(), 250u);
  EXPECT_EQ(rig.control->probe.growth(), 0u);
}

// Speech, pauses and unconfirmed onsets in turn: many admissions, each with its pre-roll.
std::vector<SpeechDecision> admissions_pattern() {
  std::vector<SpeechDecision> pattern;
  for (int cycle = 0; cycle < 4; ++cycle) {
    pattern.insert(pattern.end(), 40, SpeechDecision{0.0f, false});
    pattern.insert(pattern.end(), 25, SpeechDecision{0.9f, true});
    pattern.insert(pattern.end(), 10, SpeechDecision{0.1f, false});
    pattern.insert(pattern.end(), 35, SpeechDecision{0.3f, false});
  }
  return pattern;
}

TEST(PipelineAllocations, SpeechPipelineAllocatesNothingAcrossAdmissions) {
  WorkerRig rig;
  const std::vector<SpeechDecision> pattern = admissions_pattern();
  rig.detector->decisions = pattern;
  rig.detector->probe.read = &nyra::testing::thread_allocations;  // the worker thread
  rig.detector->probe.from_call = kSettleCalls;
  rig.control->probe.read = &nyra::testing::thread_allocations;  // the inference thread
  rig.control->probe.from_call = kSettleCalls;
  rig.control->latency = 1;
  rig.start(NoiseMode::kBalanced, true);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  run_hops(rig, static_cast<int>(pattern.size()));

  EXPECT_GE(rig.detector->probe.readings.load(), pattern.size() - kSettleCalls);
  EXPECT_EQ(rig.detector->probe.growth(), 0u);
  EXPECT_GE(rig.control->probe.readings.load(), 100u);
  EXPECT_EQ(rig.control->probe.growth(), 0u);
  // Four admissions of speech, each with a pre-roll of 15 hops, and four unconfirmed onsets.
  EXPECT_GE(rig.shared->pre_roll_frames.load(), 4 * 15 * kHopSize);
  EXPECT_TRUE(rig.shared->speech_control_active.load());
}

// The built-in engines on the inference thread: every admission resets the processor (a speech
// onset), and neither the resets nor the hops may allocate.
class RealEngineAllocations : public ::testing::TestWithParam<NoiseMode> {};

TEST_P(RealEngineAllocations, InferenceThreadAllocatesNothingAcrossAdmissions) {
  WorkerRig rig;
  const std::vector<SpeechDecision> pattern = admissions_pattern();
  rig.detector->decisions = pattern;
  rig.control->probe.read = &nyra::testing::thread_allocations;  // the inference thread
  // The engines were built and warmed up before the first call.
  rig.control->probe.from_call = 3;
  const auto control = rig.control;
  rig.hooks.build_processor = [control](const std::filesystem::path& resources,
                                        NoiseMode mode) -> Result<std::unique_ptr<AudioProcessor>> {
    auto built = build_noise_processor(resources, mode);
    if (!built) return built;
    return std::make_unique<testing::ProbedProcessor>(std::move(*built), control);
  };
  rig.start(GetParam(), true);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  const auto resets_after_start = rig.control->reset_calls.load();
  run_hops(rig, static_cast<int>(pattern.size()));

  EXPECT_GE(rig.control->reset_calls.load() - resets_after_start, 4u);
  EXPECT_GE(rig.control->probe.readings.load(), 10u);
  EXPECT_EQ(rig.control->probe.growth(), 0u);
  EXPECT_FALSE(rig.last_error().has_value()) << *rig.last_error();
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, RealEngineAllocations,
                         ::testing::Values(NoiseMode::kBasic, NoiseMode::kProven),
                         [](const auto& param_info) {
                           return std::string(to_string(param_info.param));
                         });

}  // namespace
}  // namespace nyra
