/*
 * Runs the worker against a rig that feeds its capture ring, takes from its output ring and
 * scripts the processor and the speech detector. A typical case sets hooks and scripts, starts the
 * worker, waits for its reply, feeds hops and then reads the shared state. The cases go from
 * start-up replies through flow control, published numbers and stopping to faults on either
 * thread. The worker runs concurrently, so conditions it reaches in its own time are polled for
 * rather than read once.
 */
#include "src/bridge/noise_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/core/address_wait.h"
#include "src/bridge/testing/worker_rig.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;
using testing::DetectorScript;
using testing::ScriptControl;
using testing::WorkerRig;

// A single value makes the expected level easy to derive: 1.0 reads 0 dB and 0.5 about -6.02 dB.
std::vector<float> constant_hops(std::size_t hops, float value) {
  return std::vector<float>(hops * kHopSize, value);
}

// ---------------------------------------------------------------------------------------------
// Start-up replies.

struct StartupCase {
  const char* name;
  NoiseMode mode;
  bool speech_control;
  // Adjusts the rig before the worker starts. A plain function pointer is enough because the
  // lambdas in the table capture nothing.
  void (*arrange)(WorkerRig&);
  const char* expected;  // nullptr: success
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class WorkerStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(WorkerStartup, RepliesOnceWithSuccessOrTheFailureText) {
  const StartupCase& c = GetParam();
  WorkerRig rig;
  // Comes before `start`, because the hooks and the script must be in place when the worker builds
  // its processor.
  c.arrange(rig);
  rig.start(c.mode, c.speech_control);
  ASSERT_TRUE(rig.started());
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  if (c.expected == nullptr) {
    EXPECT_TRUE(reply->has_value()) << reply->error().message;
    // Success also means that the worker stays in its loop after replying.
    EXPECT_FALSE(rig.worker_finished());
  } else {
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error().message, c.expected);
    // The reply is sent before the thread function returns, so the end has to be polled for.
    EXPECT_TRUE(testing::eventually([&] { return rig.worker_finished(); }));
    // A failed start-up leaves the shared state alone and releases what it built.
    EXPECT_FALSE(rig.last_error().has_value());
    // Still true, because a start-up failure travels in the reply and not through the set-error
    // path, which would clear it.
    EXPECT_TRUE(rig.shared->running.load());
    // The second condition covers cases that fail before a processor exists and so have nothing to
    // release.
    EXPECT_TRUE(rig.control->released.load() || rig.built_modes.empty());
  }
}

void no_change(WorkerRig&) {}

// Hop sizes 4800 and 4801 sit on either side of the worker's limit, and 0 lies below its minimum.
// A hop of 320 would pass that check; it is the speech path that refuses it, as it refuses a
// latency of 33, with a different text. The remaining errors come from replaced hooks and must
// arrive word for word.
INSTANTIATE_TEST_SUITE_P(
    Replies, WorkerStartup,
    ::testing::Values(
        StartupCase{"inline", NoiseMode::kBalanced, false, no_change, nullptr},
        StartupCase{"speech_pipeline", NoiseMode::kBalanced, true, no_change, nullptr},
        StartupCase{"builder_error", NoiseMode::kBasic, false,
                    [](WorkerRig& r) {
                      r.hooks.build_processor =
                          [](const std::filesystem::path&,
                             NoiseMode) -> Result<std::unique_ptr<AudioProcessor>> {
                        return fail("Cannot load balanced.onnx");
                      };
                    },
                    "Cannot load balanced.onnx"},
        StartupCase{"hop_0", NoiseMode::kBasic, false,
                    [](WorkerRig& r) { r.control->hop_size = 0; },
                    "Invalid noise suppression hop size"},
        StartupCase{"hop_4801", NoiseMode::kBasic, false,
                    [](WorkerRig& r) { r.control->hop_size = 4801; },
                    "Invalid noise suppression hop size"},
        StartupCase{"hop_4800", NoiseMode::kBasic, false,
                    [](WorkerRig& r) { r.control->hop_size = 4800; }, nullptr},
        StartupCase{"detector_load_error", NoiseMode::kStrongest, true,
                    [](WorkerRig& r) {
                      // The detector is loaded first, so this failure comes before a processor is
                      // built or an inference thread started.
                      r.hooks.load_detector = [](const std::filesystem::path&)
                          -> Result<std::unique_ptr<VoiceActivity>> {
                        return fail("Speech model is missing");
                      };
                    },
                    "Speech model is missing"},
        StartupCase{"inference_build_error", NoiseMode::kProven, true,
                    [](WorkerRig& r) {
                      // With speech control on, this builder runs on the inference thread, so its
                      // text has to cross two threads to reach the reply.
                      r.hooks.build_processor =
                          [](const std::filesystem::path&,
                             NoiseMode) -> Result<std::unique_ptr<AudioProcessor>> {
                        return fail(
                            "Noise cancellation expects 44100 Hz, but the audio bridge "
                            "uses 48000 Hz");
                      };
                    },
                    "Noise cancellation expects 44100 Hz, but the audio bridge uses 48000 Hz"},
        StartupCase{"inference_hop_320", NoiseMode::kBalanced, true,
                    [](WorkerRig& r) { r.control->hop_size = 320; },
                    "Unsupported speech processing contract"},
        StartupCase{"inference_latency_33", NoiseMode::kBalanced, true,
                    [](WorkerRig& r) { r.control->latency = 33; },
                    "Unsupported speech processing contract"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The builder takes 300 ms against a time-out of 50 ms. The start-up must fail with the time-out's
// text, yet reply only after the slow thread has ended.
TEST(WorkerStartupTimeout, InferenceThreadIsJoinedBeforeTheReply) {
  WorkerRig rig;
  auto control = rig.control;
  rig.hooks.inference_reply_timeout = 50ms;
  rig.hooks.build_processor = [control](const std::filesystem::path&,
                                        NoiseMode) -> Result<std::unique_ptr<AudioProcessor>> {
    std::this_thread::sleep_for(300ms);  // longer than the time-out, but it does finish
    return std::make_unique<testing::ScriptedProcessor>(control);
  };
  // Counted before the worker starts, so the comparison at the end covers both the worker and its
  // inference thread.
  const std::size_t threads_before = testing::baseline_thread_count();
  const auto begin = std::chrono::steady_clock::now();
  rig.start(NoiseMode::kBalanced, true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().message, "Noise cancellation initialization failed");
  // A reply after about 50 ms would mean that the inference thread was still running when the
  // bridge heard of the failure.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_TRUE(control->released.load());  // the late processor was built and let go of
  rig.stop_and_join();
  EXPECT_EQ(testing::settled_thread_count(threads_before), threads_before);
}

// Speech control is requested here, but the mode overrides it: the processor is built directly,
// and without statistics from it the speech flag stays false.
TEST(WorkerStartupSpeech, PassthroughNeverLoadsTheDetectorOrStartsInference) {
  WorkerRig rig;
  rig.start(NoiseMode::kPassthrough, true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ(rig.detector_loads, 0);
  EXPECT_EQ(rig.built_modes, std::vector<NoiseMode>{NoiseMode::kPassthrough});
  auto hops = constant_hops(3, 0.25f);
  rig.feed(hops);
  EXPECT_EQ(rig.take(hops.size()).size(), hops.size());
  EXPECT_FALSE(rig.shared->speech_control_active.load());
}

// The latch fixes the order: the builder cannot return until the receiver is gone, so the worker's
// success reply has to fail.
TEST(WorkerStartupSpeech, UndeliveredReplyEndsWithoutProcessing) {
  WorkerRig rig;
  auto control = rig.control;
  // The processor is ready only once the bridge has stopped waiting for the reply.
  auto receiver_dropped = std::make_shared<Latch>(1);
  rig.hooks.build_processor = [control, receiver_dropped](
                                  const std::filesystem::path&,
                                  NoiseMode) -> Result<std::unique_ptr<AudioProcessor>> {
    receiver_dropped->wait();
    return std::make_unique<testing::ScriptedProcessor>(control);
  };
  auto hops = constant_hops(2, 0.25f);
  // Two hops are waiting before the worker starts, so a loop entered by mistake would have
  // something to process.
  rig.feed(hops);
  rig.start(NoiseMode::kBalanced, false);
  rig.drop_reply_receiver();
  receiver_dropped->count_down();
  ASSERT_TRUE(testing::eventually([&] { return rig.worker_finished(); }));
  EXPECT_EQ(rig.control->process_calls.load(), 0u);
  // Every sample fed is still in the capture ring, so the worker left before its first pop.
  EXPECT_EQ(rig.capture_waiting(), hops.size());
  EXPECT_EQ(rig.shared->processed_frames.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The loop.

TEST(WorkerLoop, FullOutputRingLeavesSamplesInTheCaptureRing) {
  std::atomic<int> sleeps{0};  // outlives the worker
  // Room for just two hops of output, so the third hop has to wait.
  WorkerRig rig(kCaptureRingSamples, 2 * kHopSize);
  rig.control->gain = 1.0f;
  // Counts the turns in which the worker found no work, then parks as usual.
  rig.park = [wake = rig.wake, &sleeps](std::chrono::steady_clock::duration timeout) {
    ++sleeps;
    (void)wake->park_for(timeout);
  };
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  rig.feed(constant_hops(5, 0.1f));
  // Of five hops fed, two fill the output ring and three stay behind.
  ASSERT_TRUE(testing::eventually([&] { return rig.control->process_calls.load() == 2; }));
  const int slept = sleeps.load();
  // Three further sleeps mean that the loop has tested the rings again and declined each time. A
  // single look at the counters could come too early to show that.
  ASSERT_TRUE(testing::eventually([&] { return sleeps.load() >= slept + 3; }));
  // Several turns later, with the output ring still full: nothing more taken.
  EXPECT_EQ(rig.control->process_calls.load(), 2u);
  EXPECT_EQ(rig.capture_waiting(), 3 * kHopSize);
  EXPECT_EQ(rig.shared->processed_frames.load(), 2 * kHopSize);
  // Taking output makes room, so the three held-back hops follow and all five come out.
  auto out = rig.take(5 * kHopSize);
  EXPECT_EQ(out.size(), 5 * kHopSize);
  EXPECT_EQ(rig.capture_waiting(), 0u);
}

struct LevelCase {
  const char* name;
  std::vector<float> hop;
  float level_db;
};

// Calls the level function directly, without a worker. The value 1e-7 squares to 1e-14, under the
// 1e-12 threshold, and so reads as silence; 4.0 is clamped to 1.0 and reads 0 dB.
TEST(WorkerLoop, LevelsClampAndFloor) {
  std::vector<float> square(kHopSize);
  // Alternating signs leave the mean at 0 but the mean square at 1, so the level is 0 dB.
  for (std::size_t i = 0; i < kHopSize; ++i) square[i] = i % 2 == 0 ? 1.0f : -1.0f;
  std::vector<float> loud(kHopSize, 4.0f);
  std::vector<float> half(kHopSize, 0.5f);
  std::vector<float> nan_hop(kHopSize, std::numeric_limits<float>::quiet_NaN());
  const LevelCase cases[] = {{"silence", std::vector<float>(kHopSize, 0.0f), -120.0f},
                             {"full_scale_square", square, 0.0f},
                             {"beyond_full_scale", loud, 0.0f},
                             {"half", half, -6.0206f},
                             {"tiny", std::vector<float>(kHopSize, 1e-7f), -120.0f},
                             {"nan", nan_hop, -120.0f}};
  for (const LevelCase& c : cases) EXPECT_NEAR(hop_level_db(c.hop), c.level_db, 1e-3f) << c.name;
}

TEST(WorkerLoop, PublishesLevelsCountersAndTheProcessorsValue) {
  WorkerRig rig;
  rig.control->gain = 0.5f;
  rig.control->value.store(7.5f);
  // A lower bound for the measured time: the scheduler can make a call longer, hence the
  // comparison with at least 2000.
  rig.control->process_cost_us.store(2000);
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  std::vector<float> hops = constant_hops(4, 1.0f);
  rig.feed(hops);
  auto out = rig.take(hops.size());
  ASSERT_EQ(out.size(), hops.size());
  EXPECT_EQ(out[0], 0.5f);  // written as the processor produced it
  EXPECT_EQ(rig.shared->processed_frames.load(), 4 * kHopSize);
  EXPECT_NEAR(rig.shared->input_level_db.load(), 0.0f, 1e-4f);
  // Input 1.0 times the gain of 0.5 gives 0.5, which is about -6.02 dB.
  EXPECT_NEAR(rig.shared->output_level_db.load(), -6.0206f, 1e-3f);
  EXPECT_EQ(rig.shared->local_snr_db.load(), 7.5f);
  EXPECT_GE(rig.shared->max_processing_us.load(), 2000u);
  EXPECT_FALSE(rig.shared->speech_control_active.load());  // no statistics from this processor
}

TEST(WorkerLoop, SpeechPipelineStatisticsReachTheSharedState) {
  WorkerRig rig;
  // Two quiet hops, then speech from the third on.
  rig.detector->decisions = {SpeechDecision{0.0f, false}, SpeechDecision{0.0f, false},
                             SpeechDecision{0.8f, true}};
  rig.start(NoiseMode::kBalanced, true, true);  // low latency: D = 8
  ASSERT_TRUE(rig.wait_reply()->has_value());
  // Statistics reach the shared state with the hop after the one that collected them.
  std::uint64_t fed = 0;
  // The limit of 200 hops ends the loop if the count of processed samples never arrives.
  while (fed < 200 && rig.shared->nc_processed_frames.load() < 10 * kHopSize) {
    rig.feed(constant_hops(1, 0.1f));
    ASSERT_EQ(rig.take(kHopSize).size(), kHopSize);
    ++fed;
    // Letting the inference thread catch up after each hop keeps it from falling behind, which
    // could change the counts checked below.
    ASSERT_TRUE(testing::eventually([&] { return rig.inference_idle(); }));
  }
  EXPECT_TRUE(rig.shared->speech_control_active.load());
  EXPECT_TRUE(rig.shared->speech_active.load());
  EXPECT_FLOAT_EQ(rig.shared->vad_probability.load(), 0.8f);
  // Hops 0 and 1 were skipped as quiet when they came, then sent as pre-roll when hop 2 brought
  // speech, so they appear in both counters.
  EXPECT_EQ(rig.shared->nc_skipped_frames.load(), 2 * kHopSize);
  EXPECT_EQ(rig.shared->pre_roll_frames.load(), 2 * kHopSize);  // hops 0 and 1 before hop 2
  EXPECT_GE(rig.shared->nc_processed_frames.load(), 10 * kHopSize);
  EXPECT_FALSE(rig.shared->speech_detection_warning.load());
  EXPECT_EQ(rig.shared->processed_frames.load(), fed * kHopSize);
}

// One combination of the two switches with the pre-roll it must produce.
struct PresetCase {
  const char* name;
  bool low_latency;
  bool hands_free;
  std::size_t pre_roll_hops;  // sent before the first speech hop, with a model latency of 1
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class WorkerPresets : public ::testing::TestWithParam<PresetCase> {};

// The preset shows in the pre-roll: the first speech hop sends latency + D hops before it.
TEST_P(WorkerPresets, LowLatencyOnlyForAnOrdinaryMicrophone) {
  const PresetCase& c = GetParam();
  WorkerRig rig;
  rig.control->latency = 1;
  // Thirty quiet hops are more than the longest pre-roll of 15, so the start of the stream does
  // not cut it short.
  rig.detector->decisions.assign(30, SpeechDecision{0.0f, false});
  rig.detector->decisions.push_back(SpeechDecision{0.9f, true});
  rig.start(NoiseMode::kBalanced, true, c.low_latency, c.hands_free);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  // Hop 30, counted from 0, is the first with speech; hop 31 follows so that its statistics get
  // published.
  for (int hop = 0; hop < 32; ++hop) {
    rig.feed(constant_hops(1, 0.1f));
    ASSERT_EQ(rig.take(kHopSize).size(), kHopSize);
  }
  EXPECT_EQ(rig.shared->pre_roll_frames.load(), c.pre_roll_hops * kHopSize);
}

// With a model latency of 1, the low-latency preset gives 1 + 8 = 9 hops and the other gives 1 +
// 14 = 15. Hands-free wins when both switches are set.
INSTANTIATE_TEST_SUITE_P(Presets, WorkerPresets,
                         ::testing::Values(PresetCase{"low_latency", true, false, 9},
                                           PresetCase{"low_latency_hands_free", true, true, 15},
                                           PresetCase{"default", false, false, 15},
                                           PresetCase{"default_hands_free", false, true, 15}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(WorkerLoop, ProcessingErrorIsStoredAndEndsTheWorker) {
  WorkerRig rig;
  // Late enough that the worker has run steadily for 999 hops before the error.
  rig.control->fail_on_call.store(1000);
  rig.control->failure_text = "Invalid audio processing frame";
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  std::vector<float> hop = constant_hops(1, 0.1f);
  std::size_t fed = 0;
  while (!rig.worker_finished() && fed < 1005) {
    // A hop counts only when the ring took all of it; otherwise the next turn tries again.
    if (rig.feed(hop) == kHopSize) ++fed;
    // Without draining, the output ring would fill and the worker would stop before call 1000.
    rig.drain();
  }
  // Feeding may finish while hops are still queued, so draining goes on until the worker has
  // ended.
  ASSERT_TRUE(testing::eventually([&] {
    rig.drain();
    return rig.worker_finished();
  })) << rig.control->process_calls.load()
      << " calls, " << fed << " hops fed";
  EXPECT_EQ(rig.last_error(), std::optional<std::string>("Invalid audio processing frame"));
  // Storing the error also clears `running` and `enabled`, which tells the rest of the bridge that
  // the session is over.
  EXPECT_FALSE(rig.shared->running.load());
  EXPECT_FALSE(rig.shared->enabled.load());
  // The hop of the failing call is not counted: 1000 - 1 = 999.
  EXPECT_EQ(rig.shared->processed_frames.load(), 999 * kHopSize);
  auto end = rig.stop_and_join();
  ASSERT_TRUE(end.has_value());
  // A processing error is an ordinary return from the thread body and not a fault.
  EXPECT_FALSE(end->faulted);
}

// The worker's sleep is made an hour long, so only the wake-up that comes with the stop can end
// it: a lost wake-up hangs the join instead of passing after 5 ms.
TEST(WorkerLoop, StopDuringASleepIsSeenAtOnceWhenWoken) {
  WorkerRig rig;
  std::atomic<int> sleeps{0};
  rig.park = [wake = rig.wake, &sleeps](std::chrono::steady_clock::duration) {
    ++sleeps;
    (void)wake->park_for(std::chrono::hours(1));
  };
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  // The stop must arrive once the worker has turned to sleeping, otherwise the flag alone could
  // end it and the wake-up would go untested.
  ASSERT_TRUE(testing::eventually([&] { return sleeps.load() >= 1; }));  // no input: it sleeps
  std::atomic<bool> joined{false};
  // Joining on a separate thread lets the test give up after 10 seconds and report a failure
  // instead of hanging.
  std::thread stopper([&] {
    rig.stop_and_join();
    joined = true;
  });
  const bool ended = testing::eventually([&] { return joined.load(); }, 10s);
  if (!ended) rig.wake->unpark();  // let the join finish so the test can report
  stopper.join();
  EXPECT_TRUE(ended);
}

// ---------------------------------------------------------------------------------------------
// Faults end only the thread that meets them.

// Feeds a hop and takes the output at every poll until the worker has ended, however late the
// inference thread meets its fault; false if the worker never ends.
bool feed_until_worker_ends(WorkerRig& rig) {
  const std::vector<float> hop = constant_hops(1, 0.1f);
  // The number of samples accepted is ignored: a full capture ring already gives the worker enough
  // to do. Draining keeps output room free so that it can go on.
  return testing::eventually([&] {
    rig.feed(hop);
    rig.drain();
    return rig.worker_finished();
  });
}

// A fault, unlike an error result, skips the set-error path: its text appears in the thread's end
// record, while the shared state holds no error.
TEST(WorkerFaults, FaultInTheWorkersProcessorEndsOnlyTheWorker) {
  const std::size_t threads_before = testing::baseline_thread_count();
  WorkerRig rig;
  // The third of five hops, so the fault strikes in the middle of a running loop.
  rig.control->fault_on_call.store(3);
  rig.start(NoiseMode::kBasic);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  rig.feed(constant_hops(5, 0.1f));
  ASSERT_TRUE(testing::eventually([&] { return rig.worker_finished(); }));
  auto end = rig.stop_and_join();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->faulted);
  EXPECT_EQ(end->message, "scripted fault");
  // The bridge reports an end without a text as its own; the worker wrote none.
  EXPECT_FALSE(rig.last_error().has_value());
  EXPECT_TRUE(rig.control->released.load());
  EXPECT_EQ(testing::settled_thread_count(threads_before), threads_before);
}

// The fault stays on the inference thread. The worker notices the lost connection, stores that as
// an ordinary error and returns normally, so its own end record shows no fault.
TEST(WorkerFaults, FaultOnTheInferenceThreadEndsItAndTheWorkerReports) {
  const std::size_t threads_before = testing::baseline_thread_count();
  WorkerRig rig;
  // Speech from the first hop on, because quiet hops would be skipped and the scripted call might
  // not be reached.
  rig.detector->decisions = {SpeechDecision{0.9f, true}};
  rig.control->fault_on_call.store(3);
  rig.start(NoiseMode::kBalanced, true);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  ASSERT_TRUE(feed_until_worker_ends(rig));
  EXPECT_EQ(rig.last_error(), std::optional<std::string>("Noise cancellation worker disconnected"));
  EXPECT_FALSE(rig.shared->running.load());
  auto end = rig.stop_and_join();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->faulted);
  EXPECT_TRUE(rig.control->released.load());
  EXPECT_EQ(testing::settled_thread_count(threads_before), threads_before);
}

TEST(WorkerFaults, InferenceErrorReachesLastError) {
  WorkerRig rig;
  rig.detector->decisions = {SpeechDecision{0.9f, true}};
  // The processor's fourth call yields not-a-number. The error expected below names the processed
  // hop, so the bad output is refused before it can reach the output ring.
  rig.control->nan_on_call.store(4);
  rig.start(NoiseMode::kBalanced, true);
  ASSERT_TRUE(rig.wait_reply()->has_value());
  ASSERT_TRUE(feed_until_worker_ends(rig));
  EXPECT_EQ(rig.last_error(), std::optional<std::string>("Invalid processed speech hop"));
}

}  // namespace
}  // namespace nyra
