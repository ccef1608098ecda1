// The speech-controlled pipeline against a scripted detector and a scripted inference side that the
// test serves by hand between hops, so every case is exact and single-threaded.
#include "src/source_pipeline/source_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "src/async_nc/testing/scripted_doubles.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;
using testing::DetectorScript;
using testing::ScriptedDetector;

// Differs from 1 so that a test can tell processed audio from input passed through unchanged.
constexpr float kProcessedGain = 0.5f;
constexpr SpeechDecision kSilence{0.0f, false};
constexpr SpeechDecision kSpeech{0.9f, true};

// Hop n carries the constant (n + 1) / 1000, so a request or output names its hop.
float marker(std::uint64_t n) { return static_cast<float>(n + 1) / 1000.0f; }
// Rounds to undo float error: 0.101 becomes 101 and so hop 100. Valid for raw input samples, not
// for outputs scaled by the gain.
std::uint64_t hop_of(float sample) {
  return static_cast<std::uint64_t>(std::lround(sample * 1000.0f)) - 1;
}

// Runs of detector answers: {{3, kSilence}, {20, kSpeech}} is 3 silent hops then 20 speech hops.
std::vector<SpeechDecision> runs(std::initializer_list<std::pair<int, SpeechDecision>> parts) {
  std::vector<SpeechDecision> out;
  for (const auto& [count, decision] : parts) out.insert(out.end(), count, decision);
  return out;
}

// The inference thread's side of a link, served by the test.
class FakeInference {
 public:
  // The modes differ in the in-flight count: held requests stay counted, while withheld ones count
  // as finished even though their results have not been sent.
  enum class Mode {
    kServe,     // answer every waiting request, as the real thread does with a latency of 0
    kHold,      // leave requests in the queue (the thread is busy)
    kWithhold,  // take requests and finish them, but the results come late (see `flush`)
  };

  // Creates both channels, keeps the far end of each, and puts the near ends into the link that
  // the pipeline will own.
  FakeInference() {
    auto [request_sender, request_receiver] = make_hop_channel<NcRequest>(kNcRequestCapacity);
    auto [result_sender, result_receiver] = make_hop_channel<NcResult>(kNcResultCapacity);
    requests_.emplace(std::move(request_receiver));
    results_.emplace(std::move(result_sender));
    link_.emplace(std::move(result_receiver), std::move(request_sender), shared, std::nullopt);
  }

  // Works once: the link is moved out and the optional emptied, so a second call would have
  // nothing to hand over.
  AsyncNcLink take_link() {
    AsyncNcLink link = std::move(*link_);
    link_.reset();
    return link;
  }

  // Called after every hop.
  void step() {
    if (mode == Mode::kHold || !requests_.has_value()) return;
    NcRequest request;
    while (requests_->try_receive(request) == ReceiveStatus::kReceived) {
      // Recorded before the generation check, so this list holds stale requests as well.
      sent_hops.push_back(hop_of(request.samples[0]));
      // Undoes the reservation that the pipeline made when it sent the request, whether or not an
      // answer follows.
      shared->in_flight.fetch_sub(1);
      const bool current = request.generation == shared->generation.load();
      // Requests from a closed admission normally get no answer; answer_stale sends one anyway to
      // exercise the pipeline's own check.
      if (!current && !answer_stale) continue;
      NcResult result;
      for (std::size_t i = 0; i < kHopSize; ++i) {
        result.samples[i] = request.samples[i] * kProcessedGain;
      }
      result.generation = request.generation;
      result.value = value;
      if (mode == Mode::kWithhold) {
        withheld_.push_back(result);
      } else {
        ASSERT_EQ(results_->try_send(result), SendStatus::kSent);
      }
    }
  }
  // Sends the late results in request order, which the pipeline relies on to match them to hops.
  void flush() {
    for (const NcResult& result : withheld_)
      ASSERT_EQ(results_->try_send(result), SendStatus::kSent);
    withheld_.clear();
  }
  // Sends a result that answers no request.
  void send_result(std::uint64_t generation) {
    NcResult result;
    result.generation = generation;
    ASSERT_EQ(results_->try_send(result), SendStatus::kSent);
  }
  // Destroying this end closes the channel, which the pipeline sees as a disconnect.
  void close_results() { results_.reset(); }
  void close_requests() { requests_.reset(); }

  // Shared with the link, so tests can read the counters and store errors after the pipeline has
  // taken the link.
  std::shared_ptr<AsyncNcShared> shared = std::make_shared<AsyncNcShared>();
  Mode mode = Mode::kServe;
  bool answer_stale = false;
  float value = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint64_t> sent_hops;

 private:
  std::optional<HopReceiver<NcRequest>> requests_;
  std::optional<HopSender<NcResult>> results_;
  std::optional<AsyncNcLink> link_;
  std::vector<NcResult> withheld_;
};

// Couples a pipeline with its scripted detector, fake inference side and manual clock. The
// pipeline is declared after those three, so it is destroyed before them. Its clock captures this
// object, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(std::vector<SpeechDecision> decisions, std::size_t latency = 1,
               SpeechControlTuning tuning = kDefaultSpeechTuning) {
    // The last decision carries on once the list is used up, so a script of one speech hop means
    // speech throughout.
    script->decisions = std::move(decisions);
    pipeline = std::make_unique<SourcePipeline>(
        latency, tuning, std::make_unique<ScriptedDetector>(script), fake.take_link(),
        [this] { return std::chrono::steady_clock::time_point(now); });
  }

  // Feeds hop `next` (its marker), then lets the fake inference side answer.
  Result<float> hop() {
    input.fill(marker(next));
    auto value = pipeline->process(input, output);
    // Advances even when the hop failed, whereas the pipeline's own index stays put on an error.
    ++next;
    // Runs after process, so the answer to a hop can be collected on the next hop at the earliest.
    fake.step();
    return value;
  }
  // Runs hops until `next` == `end`; every hop must succeed.
  void run_to(std::uint64_t end) {
    while (next < end) {
      auto value = hop();
      ASSERT_TRUE(value.has_value()) << "hop " << next - 1 << ": " << value.error().message;
    }
  }
  bool output_silent() const {
    // Wants exact zeros, so the tail of a fade does not count as silence.
    return std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; });
  }
  PipelineStats stats() const { return *pipeline->stats(); }

  std::shared_ptr<DetectorScript> script = std::make_shared<DetectorScript>();
  FakeInference fake;
  std::chrono::steady_clock::duration now{};
  std::unique_ptr<SourcePipeline> pipeline;
  std::array<float, kHopSize> input{};
  std::array<float, kHopSize> output{};
  std::uint64_t next = 0;
};

// ---------------------------------------------------------------------------------------------
// Delay, pre-roll and admission.

struct DelayCase {
  const char* name;
  std::size_t latency;
  SpeechControlTuning tuning;
  std::size_t delay;
  std::size_t slots;
  // The attack time in samples: 10 ms at 48 samples per ms is 480, and 5 ms is 240.
  std::size_t attack_samples;  // samples until the gain reaches 1
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class SpeechFromTheFirstHop : public ::testing::TestWithParam<DelayCase> {};

// Hops 0 to D-1 have nothing old enough to show. Hop D shows hop 0 from a gain of 0.
TEST_P(SpeechFromTheFirstHop, OutputsSilenceForDHopsThenFadesTheProcessedHopIn) {
  const DelayCase& c = GetParam();
  Rig rig(runs({{1, kSpeech}}), c.latency, c.tuning);
  EXPECT_EQ(rig.pipeline->output_delay(), c.delay);
  EXPECT_EQ(rig.pipeline->timeline_length(), c.slots);
  for (std::size_t n = 0; n < c.delay; ++n) {
    ASSERT_TRUE(rig.hop().has_value());
    EXPECT_TRUE(rig.output_silent()) << "hop " << n;
  }
  ASSERT_TRUE(rig.hop().has_value());  // hop D shows hop 0
  const float processed = marker(0) * kProcessedGain;
  const float step = 1.0f / static_cast<float>(c.attack_samples);
  for (std::size_t k = 0; k < kHopSize; ++k) {
    // The gain is raised before it is applied, so sample 0 already has one step: 1/480 with the
    // default tuning.
    const float gain = std::min(static_cast<float>(k + 1) * step, 1.0f);
    ASSERT_NEAR(rig.output[k], processed * gain, 1e-6f) << "sample " << k;
  }
  ASSERT_TRUE(rig.hop().has_value());
  // The attack is over within one hop in both presets, so the next hop starts at full gain.
  EXPECT_FLOAT_EQ(rig.output[0], marker(1) * kProcessedGain);
}

// The delay is the larger of pre-roll and latency plus 1. In the last case 9 + 1 beats 8, giving
// 10, and the slots are 9 + 10 + 40 = 59.
INSTANTIATE_TEST_SUITE_P(
    Presets, SpeechFromTheFirstHop,
    ::testing::Values(DelayCase{"default_latency_1", 1, kDefaultSpeechTuning, 14, 55, 480},
                      DelayCase{"low_latency_1", 1, kLowLatencySpeechTuning, 8, 49, 240},
                      DelayCase{"default_latency_3", 3, kDefaultSpeechTuning, 14, 57, 480},
                      DelayCase{"low_latency_3", 3, kLowLatencySpeechTuning, 8, 51, 240},
                      DelayCase{"low_latency_9", 9, kLowLatencySpeechTuning, 10, 59, 240}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct AdmissionCase {
  const char* name;
  std::size_t latency;
  SpeechControlTuning tuning;
  int start;  // first speech hop
  // The start minus latency and delay, clamped at 0: 100 - 1 - 14 = 85, 100 - 3 - 14 = 83, and 100
  // - 1 - 8 = 91.
  std::uint64_t first_sent;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class AdmissionPreRoll : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionPreRoll, SendsTheHopsBeforeTheStartOfSpeech) {
  const AdmissionCase& c = GetParam();
  Rig rig(runs({{c.start, kSilence}, {1, kSpeech}}), c.latency, c.tuning);
  rig.run_to(c.start + 1);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t w = c.first_sent; w <= static_cast<std::uint64_t>(c.start); ++w) {
    expected.push_back(w);
  }
  EXPECT_EQ(rig.fake.sent_hops, expected);
  // Everything sent apart from the starting hop is pre-roll. For hop 100 with the default tuning,
  // that is 15 of 16 hops.
  EXPECT_EQ(rig.stats().pre_roll_samples, (expected.size() - 1) * kHopSize);
  // Silent hops count as skipped at the time they pass, even though some are sent afterwards as
  // pre-roll.
  EXPECT_EQ(rig.stats().nc_skipped_samples, static_cast<std::uint64_t>(c.start) * kHopSize);
  // The next speech hop sends only itself.
  rig.run_to(c.start + 2);
  EXPECT_EQ(rig.fake.sent_hops.back(), static_cast<std::uint64_t>(c.start + 1));
  EXPECT_EQ(rig.fake.sent_hops.size(), expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AdmissionPreRoll,
    ::testing::Values(AdmissionCase{"hop_3_clamped_at_0", 1, kDefaultSpeechTuning, 3, 0},
                      AdmissionCase{"hop_100", 1, kDefaultSpeechTuning, 100, 85},
                      AdmissionCase{"hop_100_latency_3", 3, kDefaultSpeechTuning, 100, 83},
                      AdmissionCase{"hop_100_low_latency", 1, kLowLatencySpeechTuning, 100, 91}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Holds the queue until the limit of 32 is reached, then frees it and checks that the refused hops
// go out later, in order and without gaps.
TEST(SourcePipelineAdmission, InFlightLimitRefusesThenRetriesFromLastSubmitted) {
  Rig rig(runs({{1, kSpeech}}));
  rig.fake.mode = FakeInference::Mode::kHold;
  rig.run_to(32);  // hops 0..31 are waiting in the inference queue
  EXPECT_EQ(rig.fake.shared->in_flight.load(), 32u);
  EXPECT_EQ(rig.stats().nc_admission_skipped_samples, 0u);
  rig.run_to(34);
  // Hops 32 and 33 each met one refusal. Hop 33's call stopped at the waiting hop 32, so it added
  // one hop and not two.
  EXPECT_EQ(rig.stats().nc_admission_skipped_samples, 2 * kHopSize);
  EXPECT_EQ(rig.fake.shared->in_flight.load(), 32u);

  rig.fake.mode = FakeInference::Mode::kServe;
  // Serves the whole backlog by hand, so the next hop finds room for itself and the two that were
  // refused.
  rig.fake.step();
  EXPECT_EQ(rig.fake.shared->in_flight.load(), 0u);
  rig.run_to(35);  // the backlog goes out in order with hop 34
  const std::vector<std::uint64_t> tail(rig.fake.sent_hops.end() - 3, rig.fake.sent_hops.end());
  EXPECT_EQ(tail, (std::vector<std::uint64_t>{32, 33, 34}));
  // The skipped count records refusals and is not taken back when the hops are sent in the end.
  EXPECT_EQ(rig.stats().nc_admission_skipped_samples, 2 * kHopSize);
}

// ---------------------------------------------------------------------------------------------
// Speech phases and gain ramps.

TEST(SourcePipelinePhases, HangoverFadesOutInTwoHops) {
  Rig rig(runs({{30, kSpeech}, {1, kSilence}}));
  rig.run_to(30);
  EXPECT_FLOAT_EQ(rig.pipeline->gain(), 1.0f);
  ASSERT_TRUE(rig.hop().has_value());  // hop 30: Hangover, showing hop 16
  EXPECT_EQ(rig.pipeline->phase(), SpeechPhase::kHangover);
  // Hop 30 minus the delay of 14.
  const float shown = marker(16) * kProcessedGain;
  for (std::size_t k = 0; k < kHopSize; ++k) {
    // The fast release of 1/960 per sample leaves half the gain after this hop.
    ASSERT_NEAR(rig.output[k], shown * (1.0f - static_cast<float>(k + 1) / 960.0f), 1e-6f);
  }
  ASSERT_TRUE(rig.hop().has_value());
  EXPECT_EQ(rig.pipeline->phase(), SpeechPhase::kHangover);
  EXPECT_NEAR(rig.pipeline->gain(), 0.0f, 1e-5f);  // 960 float steps of 1/960
  EXPECT_NEAR(rig.output[kHopSize - 1], 0.0f, 1e-6f);
  // Hop 32 finds the hangover count at 1 and goes back to idle.
  ASSERT_TRUE(rig.hop().has_value());
  EXPECT_EQ(rig.pipeline->phase(), SpeechPhase::kIdle);
  EXPECT_TRUE(rig.output_silent());
}

// Speech continues while the processed hops go missing, so the gain falls at the 40 ms release
// rate and not at the faster hangover rate.
TEST(SourcePipelinePhases, MissingOutputFadesWithTheReleaseRampAndRecovers) {
  Rig rig(runs({{1, kSpeech}}));
  rig.run_to(30);
  rig.fake.mode = FakeInference::Mode::kHold;  // hops from 30 on come back late
  // Ends with hop 43, which shows hop 29, the last one answered; nothing is missing yet.
  rig.run_to(44);
  EXPECT_FLOAT_EQ(rig.pipeline->gain(), 1.0f);
  EXPECT_EQ(rig.stats().nc_missing_samples, 0u);
  rig.run_to(45);  // hop 44 would show hop 30
  EXPECT_TRUE(rig.output_silent());
  // The output is already silent, but the gain still steps down: 480 steps of 1/1920 take it from
  // 1 to 0.75.
  EXPECT_NEAR(rig.pipeline->gain(), 1.0f - 480.0f / 1920.0f, 1e-5f);
  EXPECT_EQ(rig.stats().nc_missing_samples, kHopSize);
  rig.run_to(46);
  EXPECT_NEAR(rig.pipeline->gain(), 0.5f, 1e-5f);

  rig.fake.mode = FakeInference::Mode::kServe;
  // Answers the held requests now, so that hop 46 collects them before it shows its slot.
  rig.fake.step();
  rig.run_to(47);  // hop 46 shows hop 32, ramping up from 0.5 at 1/480 per sample
  // Hop 45 left the gain at 0.5, and the first sample gets one attack step on top of that.
  EXPECT_NEAR(rig.output[0], marker(32) * kProcessedGain * (0.5f + 1.0f / 480.0f), 1e-6f);
  EXPECT_NEAR(rig.pipeline->gain(), 1.0f, 1e-6f);
  // Only hops 44 and 45 were missing; hop 46 adds nothing.
  EXPECT_EQ(rig.stats().nc_missing_samples, 2 * kHopSize);
}

TEST(SourcePipelinePhases, UnconfirmedOnsetAdmits29HopsAndStaysSilent) {
  // 0.3 lies above the onset threshold of 0.2 without a speech decision, and 0.1 lies below it.
  const SpeechDecision maybe{0.3f, false};
  const SpeechDecision quiet{0.1f, false};
  Rig rig(runs({{40, maybe}, {1, quiet}, {1, maybe}}));
  std::vector<SpeechPhase> phases;
  for (int n = 0; n < 42; ++n) {
    ASSERT_TRUE(rig.hop().has_value());
    // An onset alone does not raise the gain target, so nothing is heard however many hops it
    // admits.
    EXPECT_TRUE(rig.output_silent()) << "hop " << n;
    phases.push_back(rig.pipeline->phase());
  }
  for (int n = 0; n < 29; ++n) EXPECT_EQ(phases[n], SpeechPhase::kOnset) << n;
  // Hop 29 is the 30th onset hop, one over the limit.
  EXPECT_EQ(phases[29], SpeechPhase::kHangover);
  EXPECT_EQ(phases[30], SpeechPhase::kHangover);
  // The probability is still 0.3 for most of these hops, so the latch is what prevents a new
  // onset.
  for (int n = 31; n < 41; ++n) EXPECT_EQ(phases[n], SpeechPhase::kIdle) << n;  // latched
  EXPECT_EQ(phases[41], SpeechPhase::kOnset);  // the latch cleared at hop 40
  // 29 onset hops, then the new onset at hop 41 with its pre-roll from hop 26.
  EXPECT_EQ(rig.fake.sent_hops.size(), 29u + 16u);
  EXPECT_EQ(rig.stats().nc_skipped_samples, 12 * kHopSize);  // hops 29..40
  EXPECT_FALSE(rig.stats().speech);
  EXPECT_FLOAT_EQ(rig.stats().probability, 0.3f);
}

struct DetectorFailureCase {
  const char* name;
  // Selects a NaN probability in place of an error result; the pipeline has to treat both as a
  // failed detector.
  bool by_nan;
};

void PrintTo(const DetectorFailureCase& c, std::ostream* os) { *os << c.name; }

class DetectorFailure : public ::testing::TestWithParam<DetectorFailureCase> {};

// After one failure the detector is left alone and each hop counts as speech until reset clears
// the latch.
TEST_P(DetectorFailure, LatchesAndTreatsEveryLaterHopAsSpeech) {
  Rig rig(runs({{1, kSilence}}));
  // Calls count from 1, so the fifth call is hop 4.
  rig.script->fail_on_call.store(5);
  rig.script->nan_on_fail.store(GetParam().by_nan);
  rig.run_to(4);
  EXPECT_FALSE(rig.stats().detector_failed);
  rig.run_to(5);
  EXPECT_TRUE(rig.stats().detector_failed);
  EXPECT_TRUE(rig.stats().speech);
  // Comes from the default reading, not from the detector.
  EXPECT_FLOAT_EQ(rig.stats().probability, 1.0f);
  // The last hop run is 19, which shows hop 5, admitted after the failure.
  rig.run_to(4 + 14 + 2);
  EXPECT_EQ(rig.script->calls.load(), 5u);  // no longer consulted
  EXPECT_FALSE(rig.output_silent());
  EXPECT_EQ(rig.pipeline->phase(), SpeechPhase::kSpeech);

  ASSERT_TRUE(rig.pipeline->reset().has_value());
  // Equality with fresh stats also proves that detector_failed has been cleared.
  EXPECT_EQ(rig.stats(), PipelineStats{});
  EXPECT_EQ(rig.script->resets.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DetectorFailure,
                         ::testing::Values(DetectorFailureCase{"error", false},
                                           DetectorFailureCase{"non_finite", true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Results: generations, values, errors.

TEST(SourcePipelineResults, StaleGenerationResultsAreDroppedAndCompleteNoSlot) {
  Rig rig(runs({{10, kSpeech}, {2, kSilence}, {1, kSpeech}}));
  rig.fake.mode = FakeInference::Mode::kHold;
  // Hop 10 closes the first admission and hop 12 opens the second. Each step advances the
  // generation, so the ten held requests are stale.
  rig.run_to(13);  // admission of hops 0..9, its end, and a new admission at hop 12
  rig.fake.mode = FakeInference::Mode::kServe;
  rig.fake.answer_stale = true;  // the old admission's results still arrive
  rig.fake.step();
  // Ten stale results, then the new admission's 13 (pre-roll 0..11 and hop 12).
  EXPECT_EQ(rig.fake.sent_hops.size(), 23u);
  // Gives the detector a new script that keeps answering speech for the remaining hops.
  rig.script->decisions = runs({{1, kSpeech}});
  rig.run_to(27);  // hop 26 shows hop 12; an unmatched result would have failed a hop
  EXPECT_NEAR(rig.output[kHopSize - 1], marker(12) * kProcessedGain, 1e-6f);
}

TEST(SourcePipelineResults, ReturnsTheLocalSnrOfTheHopsThatCollectedAResult) {
  Rig rig(runs({{6, kSpeech}, {1, kSilence}}));
  rig.fake.value = 12.5f;
  std::vector<float> values;
  for (int n = 0; n < 9; ++n) {
    auto value = rig.hop();
    ASSERT_TRUE(value.has_value());
    values.push_back(*value);
  }
  EXPECT_TRUE(std::isnan(values[0]));  // nothing sent back yet
  // Hop n collects the answer to hop n-1. Hop 6 is silent but still gets the value of hop 5,
  // because results are collected before the admission closes.
  for (int n = 1; n <= 6; ++n) EXPECT_FLOAT_EQ(values[n], 12.5f) << n;
  EXPECT_TRUE(std::isnan(values[7]));  // hop 6 was not admitted
  EXPECT_TRUE(std::isnan(values[8]));
}

struct LinkFailureCase {
  const char* name;
  // A plain function pointer, so the lambdas below capture nothing and work on the fake passed to
  // them.
  void (*arrange)(FakeInference&);
  const char* expected;
};

void PrintTo(const LinkFailureCase& c, std::ostream* os) { *os << c.name; }

class LinkFailure : public ::testing::TestWithParam<LinkFailureCase> {};

TEST_P(LinkFailure, IsReturnedFromProcess) {
  Rig rig(runs({{1, kSpeech}}));
  // Three good hops first, so the failure strikes in the middle of an open admission.
  rig.run_to(3);
  GetParam().arrange(rig.fake);
  auto value = rig.hop();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, GetParam().expected);
}

// In the unmatched case the answer to hop 2 is received first and empties the sent list, so the
// extra result of the current generation has no hop to go to.
INSTANTIATE_TEST_SUITE_P(
    Failures, LinkFailure,
    ::testing::Values(
        LinkFailureCase{
            "stored_error",
            [](FakeInference& f) { store_nc_error(*f.shared, "Invalid processed speech hop"); },
            "Invalid processed speech hop"},
        LinkFailureCase{"results_closed", [](FakeInference& f) { f.close_results(); },
                        "Noise cancellation worker disconnected"},
        LinkFailureCase{"requests_closed", [](FakeInference& f) { f.close_requests(); },
                        "Noise cancellation worker disconnected"},
        LinkFailureCase{"unmatched",
                        [](FakeInference& f) { f.send_result(f.shared->generation.load()); },
                        "Unmatched processing output"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// No hop is admitted here, yet the error surfaces, because each valid hop looks for one. Taking it
// empties the shared slot.
TEST(SourcePipelineResults, StoredErrorIsTakenOutOnce) {
  Rig rig(runs({{1, kSilence}}));
  store_nc_error(*rig.fake.shared, "Noise cancellation output queue overload");
  EXPECT_FALSE(rig.hop().has_value());
  EXPECT_FALSE(rig.fake.shared->error.lock().value()->has_value());
}

TEST(SourcePipelineInput, RejectsBadHops) {
  Rig rig(runs({{1, kSpeech}}));
  std::array<float, kHopSize> out{};
  // One sample short; long_out below is one too long, so both span sizes are tested.
  std::vector<float> short_hop(kHopSize - 1, 0.0f);
  std::array<float, kHopSize> with_nan{};
  with_nan[7] = std::numeric_limits<float>::quiet_NaN();
  std::array<float, kHopSize> with_inf{};
  with_inf[0] = std::numeric_limits<float>::infinity();
  std::array<float, kHopSize + 1> long_out{};
  const std::array<float, kHopSize> fine{};
  // The four process calls run while the list is built, before the first check in the loop.
  for (auto result :
       {rig.pipeline->process(short_hop, out), rig.pipeline->process(with_nan, out),
        rig.pipeline->process(with_inf, out), rig.pipeline->process(fine, long_out)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Invalid source audio hop");
  }
  // The checks come before the detector, so a rejected hop does not use up a scripted decision.
  EXPECT_EQ(rig.script->calls.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The cannot-keep-up rule. Results for hops from 20 on come back only when flushed; speech
// continues, so from hop 34 (showing hop 20) every output is missing and late.

class CannotKeepUp : public ::testing::Test {
 protected:
  CannotKeepUp() : rig(runs({{1, kSpeech}})) {
    rig.run_to(20);
    rig.fake.mode = FakeInference::Mode::kWithhold;
    // Hops 20 to 33 go out with their results kept back, while the output still shows hops 6 to
    // 19. The next hop is the first to miss.
    rig.run_to(34);
  }
  // Runs one hop at time `ms` (of the fake clock); true when it failed with the rule's text.
  bool hop_at(int ms) {
    rig.now = std::chrono::milliseconds(ms);
    auto value = rig.hop();
    if (value) return false;
    EXPECT_EQ(value.error().message, "Noise cancellation cannot keep up with microphone audio");
    return true;
  }
  Rig rig;
};

TEST_F(CannotKeepUp, FailsAtTheFirstCountedMissFrom320ms) {
  for (int miss = 0; miss < 32; ++miss) ASSERT_FALSE(hop_at(miss * 10)) << miss;  // 32 by 310 ms
  // The count of 32 was reached at 310 ms, short of the window. This 33rd miss meets both
  // conditions.
  EXPECT_TRUE(hop_at(320));
}

TEST_F(CannotKeepUp, QuickMissesWaitForTheWindow) {
  for (int miss = 0; miss < 32; ++miss) ASSERT_FALSE(hop_at(miss * 6)) << miss;  // 32 by 186 ms
  // The count has been high enough since 186 ms, so the window alone holds the failure back.
  EXPECT_FALSE(hop_at(319));
  EXPECT_TRUE(hop_at(320));
}

// The same misses, reaching 390 ms, would fail with live input. They still appear in the
// missing-samples statistic.
TEST_F(CannotKeepUp, NoCountWhileTheWorkerHasABacklog) {
  rig.pipeline->set_input_live(false);
  for (int miss = 0; miss < 40; ++miss) ASSERT_FALSE(hop_at(miss * 10)) << miss;
  EXPECT_EQ(rig.stats().nc_missing_samples, 40 * kHopSize);
}

// One shown hop must clear both the count and the start of the window, so the second run of misses
// gets its full 320 ms.
TEST_F(CannotKeepUp, AnOutputInBetweenStartsTheCountAgain) {
  for (int miss = 0; miss < 20; ++miss) ASSERT_FALSE(hop_at(miss * 10));
  // Delivers the results of hops 20 to 53. Later hops are withheld again, because the mode has not
  // changed.
  rig.fake.flush();  // everything late arrives; the next hop outputs processed speech
  int ms = 200;
  // Hops 54 to 67 show hops 40 to 53, which have all arrived.
  for (int hop = 0; hop < 14; ++hop) ASSERT_FALSE(hop_at(ms += 10));
  // The first new miss is hop 68, which would show hop 54. It falls at 350 ms and opens a new
  // window.
  const int restart = ms + 10;
  for (int miss = 0; miss < 32; ++miss) ASSERT_FALSE(hop_at(ms += 10)) << miss;
  EXPECT_EQ(ms, restart + 310);
  // Exactly 320 ms after the restart, at 670 ms.
  EXPECT_TRUE(hop_at(ms + 10));
}

TEST(SourcePipelineReset, StartsOverLikeANewPipeline) {
  Rig rig(runs({{1, kSpeech}}));
  rig.run_to(20);
  const std::uint64_t generation = rig.fake.shared->generation.load();
  ASSERT_TRUE(rig.pipeline->reset().has_value());
  // The generation has to move forward and not return to its first value, or results from before
  // the reset could pass as current.
  EXPECT_GT(rig.fake.shared->generation.load(), generation);
  EXPECT_EQ(rig.stats(), PipelineStats{});
  EXPECT_EQ(rig.pipeline->phase(), SpeechPhase::kIdle);
  EXPECT_EQ(rig.pipeline->gain(), 0.0f);
  // Puts the markers back in step with the pipeline's hop index, which reset has set to 0.
  rig.next = 0;
  // The full delay of 14 hops passes in silence again; hop 14 then shows the new hop 0.
  for (int n = 0; n < 14; ++n) {
    ASSERT_TRUE(rig.hop().has_value());
    EXPECT_TRUE(rig.output_silent()) << n;
  }
  ASSERT_TRUE(rig.hop().has_value());
  EXPECT_FALSE(rig.output_silent());
}

TEST(SpeechControlTuning, LowLatencyOnlyForAnOrdinaryMicrophone) {
  EXPECT_EQ(choose_speech_control_tuning(true, false), kLowLatencySpeechTuning);
  EXPECT_EQ(choose_speech_control_tuning(true, true), kDefaultSpeechTuning);
  EXPECT_EQ(choose_speech_control_tuning(false, false), kDefaultSpeechTuning);
  // Hands-free rules out the low-latency preset, whatever the other setting says.
  EXPECT_EQ(choose_speech_control_tuning(false, true), kDefaultSpeechTuning);
  // The pre-roll of 8 exceeds latency plus 1, so it sets the delay; the timeline is then 1 + 8 +
  // 40 = 49.
  EXPECT_EQ(source_output_delay(1, 8), 8u);
  EXPECT_EQ(source_timeline_length(1, 8), 49u);
}

}  // namespace
}  // namespace nyra
