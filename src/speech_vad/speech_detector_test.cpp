/*
 * Checks the speech gate alone, then the whole detector with small scripted models, and finally
 * with the real speech model. The scripted models return known readings, so the probability of
 * each hop shows whether the model ran and whether its state was kept or cleared. The gate script
 * and its flags serve both the gate test and the detector test, which must agree reading by
 * reading. Most expectations rest on one schedule: a hop adds 160 samples to a buffer and the
 * model takes 512 at a time, so hops must be fed in order and without gaps.
 */
#include "src/speech_vad/speech_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "testing/audio_fixtures.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;

// The gate script of make_test_models.py, and its expected walk.
std::vector<float> gate_script() {
  // The script has 96 readings. Indexes 2 to 7 are the first lows and 8 to 81 the 74 middling
  // ones, and the checks at 7 and 81 in the gate test rely on these positions.
  std::vector<float> s = {0.7f, 0.7f};
  s.insert(s.end(), 6, 0.3f);
  s.insert(s.end(), 74, 0.5f);
  s.insert(s.end(), {0.7f, 0.7f});
  s.insert(s.end(), 6, 0.3f);
  s.push_back(0.65f);
  s.insert(s.end(), 5, 0.3f);
  return s;
}

// Must stay as long as gate_script(), one flag for each reading. The first high of a pair gives
// false because speech starts only on the second high in a row.
std::vector<bool> gate_script_flags() {
  std::vector<bool> f = {false, true};
  f.insert(f.end(), 6, true);   // six lows: hold, still speech
  f.insert(f.end(), 73, true);  // 73 readings in hold
  f.push_back(false);           // the 74th ends it
  f.insert(f.end(), {false, true});
  f.insert(f.end(), 6, true);
  f.push_back(true);           // 0.65 in hold: back to active
  f.insert(f.end(), 5, true);  // five lows are not enough to hold again
  return f;
}

// Returns null after recording a failure, because ASSERT macros cannot be used in a function that
// returns a value. Callers therefore assert the pointer before using it. The NcFolder is local and
// is destroyed on return, so the detector must work without that object.
std::unique_ptr<SpeechDetector> detector_with(std::string_view model) {
  NcFolder nc;
  nc.with_runtime().with("speech.onnx", test_model(model));
  auto detector = load_speech_model(nc.path());
  EXPECT_TRUE(detector) << detector.error().message;
  return detector ? std::move(*detector) : nullptr;
}

std::unique_ptr<SpeechDetector> real_detector() {
  auto detector = load_speech_model(nyra::testing::real_nc_folder());
  EXPECT_TRUE(detector) << detector.error().message;
  return detector ? std::move(*detector) : nullptr;
}

// A steady tone hop (crest 3 dB): never silent, never a transient.
std::vector<float> tone_hop(float amplitude, std::size_t index = 0, double hz = 440.0) {
  std::vector<float> hop(480);
  for (std::size_t i = 0; i < hop.size(); ++i) {
    // The sample position runs on through `index`, so hops with consecutive indexes join into one
    // sine without a phase jump at the border.
    hop[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                static_cast<double>(index * 480 + i) / 48000.0));
  }
  return hop;
}

const std::vector<float> kSilence(480, 0.0f);

// For hops that must succeed. On an error it records a failure and returns -1, a probability the
// detector does not accept from a model, so the calling test can go on without mistaking it for a
// real reading.
SpeechDecision must_process(SpeechDetector& detector, std::span<const float> hop) {
  auto decision = detector.process(hop);
  EXPECT_TRUE(decision) << decision.error().message;
  return decision.value_or(SpeechDecision{-1.0f, false});
}

TEST(SpeechGate, WalksTheHysteresisTable) {
  SpeechGate gate;
  const auto script = gate_script();
  const auto flags = gate_script_flags();
  ASSERT_EQ(script.size(), flags.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    const GateStep step = speech_gate_update(gate, script[i]);
    EXPECT_EQ(step.speech, flags[i]) << "reading " << i;
    EXPECT_EQ(step.reading, script[i]);
    if (i == 7) {
      EXPECT_EQ(gate.state, GateState::kHold) << "after six lows";
    }
    // Index 81 is the 74th middling reading (2 + 6 + 74 - 1). Comparing the whole gate also
    // catches a count left over from the hold, which would shift the second half of the script.
    if (i == 81) {
      EXPECT_EQ(gate, SpeechGate{}) << "back to idle, counts cleared";
    }
  }
  EXPECT_EQ(gate.state, GateState::kActive);

  // Middling readings keep an active gate active and break a run of lows.
  SpeechGate active{0, 0, 0, GateState::kActive};
  for (float r : {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.5f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}) {
    EXPECT_TRUE(speech_gate_update(active, r).speech);
  }
  // Speech is also true in hold, so the loop alone cannot tell the two states apart. Had the 0.5
  // not broken the run, the sixth low would have moved the gate to hold.
  EXPECT_EQ(active.state, GateState::kActive);
  // A high reading between two highs resets the idle count.
  SpeechGate idle;
  EXPECT_FALSE(speech_gate_update(idle, 0.9f).speech);
  EXPECT_FALSE(speech_gate_update(idle, 0.64f).speech);
  EXPECT_FALSE(speech_gate_update(idle, 0.9f).speech);
  // 0.65 is just enough to count as high, and together with the 0.9 before it makes two in a row.
  // The 0.64 was not, so the first 0.9 led to nothing.
  EXPECT_TRUE(speech_gate_update(idle, 0.65f).speech);
}

// With steady input the model runs on hops 4, 7, 10, 13, 16, 20, ... and the detector repeats
// its last answer in between.
TEST(SpeechDetector, RunsTheModelOncePer512Samples) {
  auto detector = detector_with("speech_ramp.onnx");
  ASSERT_TRUE(detector);
  std::vector<std::size_t> run_hops;
  float last = 0.0f;
  for (std::size_t hop = 1; hop <= 20; ++hop) {
    const SpeechDecision d = must_process(*detector, tone_hop(0.1f, hop));
    // The ramp model's reading grows by 0.001 with each run, so a changed probability marks a run.
    // Hop 4 brings the buffer to 640 samples and leaves 128, and hop 7 brings it to 608. The
    // remainder shrinks by 32 each time until hop 16 uses up exactly 512, which is why the next
    // run takes four hops again, at 20.
    if (d.probability != last) run_hops.push_back(hop);
    last = d.probability;
    EXPECT_FALSE(d.speech);
  }
  EXPECT_EQ(run_hops, (std::vector<std::size_t>{4, 7, 10, 13, 16, 20}));
  EXPECT_FLOAT_EQ(last, 0.006f);
}

TEST(SpeechDetector, GateFollowsTheModelReadings) {
  auto detector = detector_with("speech_gate_script.onnx");
  ASSERT_TRUE(detector);
  const auto script = gate_script();
  const auto flags = gate_script_flags();
  std::vector<float> readings;
  std::vector<bool> speech;
  // A hop adds fewer samples than a block holds, so it causes at most one run and yields at most
  // one reading. The 96 readings take 308 hops (96 * 512 / 160 = 307.2).
  for (std::size_t hop = 1; readings.size() < script.size(); ++hop) {
    const bool runs = hop * 160 / 512 != (hop - 1) * 160 / 512;
    const SpeechDecision d = must_process(*detector, tone_hop(0.1f, hop));
    if (runs) {
      readings.push_back(d.probability);
      speech.push_back(d.speech);
    }
  }
  // Exact equality is intended: the detector must pass on the model's value unchanged.
  EXPECT_EQ(readings, script);
  EXPECT_EQ(speech, flags);
}

TEST(SpeechDetector, DigitalSilenceIsSilentAndIdle) {
  auto detector = detector_with("speech_gate_script.onnx");
  ASSERT_TRUE(detector);
  // Ten hops would hold three full blocks, and this model's first reading is 0.7. A probability of
  // 0 throughout therefore shows that silent hops do not reach the model.
  for (int i = 0; i < 10; ++i) {
    const SpeechDecision d = must_process(*detector, kSilence);
    EXPECT_EQ(d.probability, 0.0f);
    EXPECT_FALSE(d.speech);
  }
}

// The ramp model's reading tells how many runs the state has seen since it was last zero.
class SilenceClearTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detector_ = detector_with("speech_ramp.onnx");
    // A fatal failure here makes the test framework skip the test body, so the tests can use
    // detector_ without checking it again.
    ASSERT_TRUE(detector_);
  }
  // Feeds tone until the next model run and returns its reading.
  float next_reading() {
    // Four hops are always enough: they add 640 samples, more than one block, even to an empty
    // buffer. A run is recognised by a changed reading, which works after silence too because
    // silent hops set last_ to 0.
    for (int i = 0; i < 4; ++i) {
      const float before = last_;
      last_ = must_process(*detector_, tone_hop(0.1f, ++t_)).probability;
      if (last_ != before) return last_;
    }
    ADD_FAILURE() << "no model run within four hops";
    return -1.0f;
  }
  void silence(int hops) {
    for (int i = 0; i < hops; ++i) last_ = must_process(*detector_, kSilence).probability;
  }
  std::unique_ptr<SpeechDetector> detector_;
  float last_ = 0.0f;
  // Index of the last tone hop. It is incremented before each use, so the sine continues where it
  // stopped, even across silence.
  std::size_t t_ = 0;
};

TEST_F(SilenceClearTest, ClearsTheModelOncePerSilencePeriod) {
  EXPECT_FLOAT_EQ(next_reading(), 0.001f);
  EXPECT_FLOAT_EQ(next_reading(), 0.002f);
  // At 10 ms a hop, 199 hops are 1.99 s and 200 are exactly 2 s, so these two calls pin the limit
  // from both sides.
  silence(199);  // short of 2 s: the model keeps its state
  EXPECT_FLOAT_EQ(next_reading(), 0.003f);
  silence(200);  // cleared on the 200th silent hop
  EXPECT_FLOAT_EQ(next_reading(), 0.001f);
  EXPECT_FLOAT_EQ(next_reading(), 0.002f);
  silence(400);
  EXPECT_FLOAT_EQ(next_reading(), 0.001f);
  EXPECT_FLOAT_EQ(next_reading(), 0.002f);
  silence(200);  // a new silence period clears again
  EXPECT_FLOAT_EQ(next_reading(), 0.001f);
}

TEST_F(SilenceClearTest, FirstRunAfterSilenceWaitsForFourHops) {
  next_reading();
  silence(3);
  // The run inside next_reading() left 128 samples in the buffer. Had they survived the silence,
  // the third hop would reach 128 + 480 = 608 and run the model. Zeros on all three hops show that
  // silence empties the buffer.
  for (int i = 1; i <= 3; ++i) {
    const SpeechDecision d = must_process(*detector_, tone_hop(0.1f, ++t_));
    EXPECT_EQ(d.probability, 0.0f) << "hop " << i;
  }
  // The second reading of the ramp, not the first: three silent hops empty the buffer but are too
  // short to clear the model state.
  EXPECT_FLOAT_EQ(must_process(*detector_, tone_hop(0.1f, ++t_)).probability, 0.002f);
}

TEST_F(SilenceClearTest, SilenceHasHysteresis) {
  const float quiet = 0.001f;  // a sine at -63 dB RMS: between the two thresholds
  EXPECT_FLOAT_EQ(next_reading(), 0.001f);
  float reading = 0.0f;
  // These hops add 1280 samples to the 128 left over, enough for two more runs, so the reading
  // climbs to 0.003.
  for (int i = 0; i < 8; ++i) reading = must_process(*detector_, tone_hop(quiet, ++t_)).probability;
  EXPECT_GT(reading, 0.001f) << "-63 dB does not enter silence: the model still runs";
  silence(1);
  // The same signal that was processed above now gives 0, since one silent hop has put the
  // detector in silence. Eight hops would include two runs if it had left that state.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(must_process(*detector_, tone_hop(quiet, ++t_)).probability, 0.0f)
        << "silent: stays silent below -60 dB";
  }
}

TEST_F(SilenceClearTest, TransientSkipsThreeHopsAndRestartsTheModel) {
  const float quiet = 0.01f;  // -43 dB RMS
  // Runs fall on hops 4 and 7, so the ramp stands at 0.002, and hop 8 leaves part of a block in
  // the buffer for the transient to discard.
  for (int i = 0; i < 8; ++i) last_ = must_process(*detector_, tone_hop(quiet, ++t_)).probability;
  EXPECT_FLOAT_EQ(last_, 0.002f);
  auto click = tone_hop(quiet, ++t_);
  click[100] = 0.9f;  // 15 dB louder than the hop before, crest 27 dB
  for (int i = 0; i < 3; ++i) {
    const SpeechDecision d = must_process(*detector_, i == 0 ? click : tone_hop(quiet, ++t_));
    EXPECT_EQ(d.probability, 0.0f) << i;
    EXPECT_FALSE(d.speech) << i;
  }
  // The three skipped hops add nothing to the buffer, so three more pass before the fourth
  // completes a block. A buffer kept from before the click would have run the model earlier.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(must_process(*detector_, tone_hop(quiet, ++t_)).probability, 0.0f) << i;
  }
  EXPECT_FLOAT_EQ(must_process(*detector_, tone_hop(quiet, ++t_)).probability, 0.001f)
      << "restarted from zero state with an empty buffer";
}

TEST(SpeechDetector, RejectsBadHopsWithoutChange) {
  auto detector = detector_with("speech_ramp.onnx");
  auto reference = detector_with("speech_ramp.onnx");
  ASSERT_TRUE(detector && reference);
  const std::vector<float> short_hop(479, 0.1f), long_hop(481, 0.1f);
  std::vector<float> inf_hop = tone_hop(0.1f, 3), nan_hop = tone_hop(0.1f, 3);
  // Holds pointers, so the infinity and NaN written just below are seen through it. The vectors
  // must outlive the loop.
  const std::vector<float>* bad_hops[] = {&short_hop, &long_hop, &inf_hop, &nan_hop};
  inf_hop[200] = std::numeric_limits<float>::infinity();
  nan_hop[0] = std::numeric_limits<float>::quiet_NaN();
  // The bad hops go in before hops 3, 6, 9 and 12, with runs due on 4, 7 and 10. Any sample taken
  // from a bad hop would move a run or alter the model's input, and the two detectors could then
  // drift apart. The reference never sees a bad hop.
  for (std::size_t hop = 1; hop <= 12; ++hop) {
    if (hop % 3 == 0) {
      for (const auto* bad : bad_hops) {
        auto result = detector->process(*bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Invalid speech detection hop");
      }
    }
    const SpeechDecision a = must_process(*detector, tone_hop(0.1f, hop));
    const SpeechDecision b = must_process(*reference, tone_hop(0.1f, hop));
    EXPECT_EQ(a.probability, b.probability) << hop;
  }
}

TEST(SpeechDetector, RejectsInvalidModelOutputs) {
  struct OutputCase {
    const char* model;
    const char* error;
  };
  const OutputCase cases[] = {
      {"speech_above_one.onnx", "Invalid speech detection output"},
      {"speech_below_zero.onnx", "Invalid speech detection output"},
      {"speech_nan_probability.onnx", "Invalid speech detection output"},
      {"speech_two_probabilities.onnx", "Invalid speech detection output"},
      {"speech_state_255.onnx", "Invalid speech detection output"},
      {"speech_state_nan.onnx", "Invalid speech detection output"},
      {"speech_missing_state.onnx", "Speech detection model has no output \"stateN\""},
      {"speech_missing_output.onnx", "Speech detection model has no output \"output\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto detector = detector_with(c.model);
    // Loading succeeds even for the models that lack an output. The fault is reported by the first
    // run.
    ASSERT_TRUE(detector);
    // Three hops give 480 samples, less than a block, so they must succeed. The fourth triggers
    // the first run and with it the error.
    for (std::size_t hop = 1; hop <= 3; ++hop) must_process(*detector, tone_hop(0.1f, hop));
    auto result = detector->process(tone_hop(0.1f, 4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
}

// After a failed run the block stays in the buffer; the next hop drops it before adding its own
// samples, so the buffer never overflows and the runs keep their schedule.
TEST(SpeechDetector, FailedRunNeverOverrunsTheBuffer) {
  auto detector = detector_with("speech_above_one.onnx");
  ASSERT_TRUE(detector);
  std::vector<std::size_t> failed_hops;
  for (std::size_t hop = 1; hop <= 40; ++hop) {
    auto result = detector->process(tone_hop(0.1f, hop));
    if (!result) {
      EXPECT_EQ(result.error().message, "Invalid speech detection output");
      failed_hops.push_back(hop);
    } else {
      // No run ever succeeds here, so the answer repeated between failures is still the initial
      // one.
      EXPECT_EQ(result->probability, 0.0f);
      EXPECT_FALSE(result->speech);
    }
  }
  EXPECT_EQ(failed_hops, (std::vector<std::size_t>{4, 7, 10, 13, 16, 20, 23, 26, 29, 32, 36, 39}));
}

TEST(SpeechDetector, ResetReturnsToTheLoadedState) {
  auto detector = detector_with("speech_gate_script.onnx");
  auto fresh = detector_with("speech_gate_script.onnx");
  ASSERT_TRUE(detector && fresh);
  // Thirty hops make nine runs, which take the script through two highs, six lows and one 0.5.
  // Without a full reset the second pass would go on from there, while the fresh detector starts
  // again at 0.7.
  for (std::size_t hop = 1; hop <= 30; ++hop) must_process(*detector, tone_hop(0.1f, hop));
  must_process(*detector, kSilence);  // inside a silence period
  detector->reset();
  for (std::size_t hop = 1; hop <= 30; ++hop) {
    const SpeechDecision a = must_process(*detector, tone_hop(0.1f, hop));
    const SpeechDecision b = must_process(*fresh, tone_hop(0.1f, hop));
    EXPECT_EQ(a.probability, b.probability) << hop;
    EXPECT_EQ(a.speech, b.speech) << hop;
  }
}

// --- the real speech model -------------------------------------------------------------------

std::vector<SpeechDecision> run_all(SpeechDetector& detector, std::span<const float> audio) {
  std::vector<SpeechDecision> decisions;
  // Samples after the last full hop are dropped. Decision h thus covers the samples from h * 480,
  // which lets the tests below compare hop numbers with sample positions.
  for (std::size_t start = 0; start + 480 <= audio.size(); start += 480) {
    decisions.push_back(must_process(detector, audio.subspan(start, 480)));
  }
  return decisions;
}

TEST(SpeechDetectorRealModel, FollowsSpokenWords) {
  auto speech = nyra::testing::speech_48k("Hello there, this is a quick test of the detector.");
  ASSERT_TRUE(speech) << speech.error().message;
  // Faint noise around the words, as a real microphone has: not silent, never speech.
  auto noise = nyra::testing::white_noise(48000 * 4, 11);
  std::vector<float> audio = nyra::testing::scaled(noise, 0.002);
  audio.resize(48000 / 2);
  audio.insert(audio.end(), speech->begin(), speech->end());
  const std::size_t speech_end = audio.size();
  audio.insert(audio.end(), noise.begin(), noise.end());
  for (std::size_t i = 48000 / 2; i < speech_end; ++i) audio[i] += 0.002f * noise[i % noise.size()];

  auto detector = real_detector();
  ASSERT_TRUE(detector);
  const auto decisions = run_all(*detector, audio);
  // The mask gives the first word's hop from the audio itself, a reference that does not depend on
  // the detector.
  const auto mask = nyra::testing::speech_hops(audio);
  std::size_t first_word = 0;
  while (first_word < mask.size() && !mask[first_word]) ++first_word;
  ASSERT_LT(first_word, mask.size());
  std::size_t first_on = 0;
  while (first_on < decisions.size() && !decisions[first_on].speech) ++first_on;
  EXPECT_GE(first_on, first_word) << "no speech before the first word";
  EXPECT_LE(first_on, first_word + 30) << "speech within the first word (300 ms)";

  // Sample position to hop number; the hop holding the end of the speech is left out of the 90%
  // check below.
  const std::size_t last_speech_hop = speech_end / 480;
  std::size_t on_during = 0;
  for (std::size_t h = first_on; h < last_speech_hop; ++h) on_during += decisions[h].speech;
  EXPECT_GT(on_during, (last_speech_hop - first_on) * 9 / 10) << "held through the sentence";
  // Off only after the hold (six lows and 73 more readings, at 3.2 hops a reading), and off
  // well before the 4 s of noise end.
  std::size_t off = last_speech_hop;
  while (off < decisions.size() && decisions[off].speech) ++off;
  // The hold alone lasts (6 + 73) * 3.2 = 252.8 hops, which is more than the 200 asked for here.
  EXPECT_GT(off, last_speech_hop + 200);
  EXPECT_LT(off, decisions.size() - 50);
  for (std::size_t h = off; h < decisions.size(); ++h) EXPECT_FALSE(decisions[h].speech) << h;
}

TEST(SpeechDetectorRealModel, StaysOffWithoutSpeech) {
  auto detector = real_detector();
  ASSERT_TRUE(detector);
  std::vector<float> tone(48000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
  }
  const std::vector<std::pair<const char*, std::vector<float>>> inputs = {
      {"silence", std::vector<float>(48000 * 3, 0.0f)},
      {"white noise", nyra::testing::scaled(nyra::testing::white_noise(48000 * 3, 5), 0.1)},
      {"440 Hz tone", tone},
  };
  for (const auto& [name, audio] : inputs) {
    SCOPED_TRACE(name);
    // One detector serves all inputs, so each must start from the loaded state and not from the
    // previous signal's.
    detector->reset();
    float highest = 0.0f;
    for (const SpeechDecision& d : run_all(*detector, audio)) {
      EXPECT_FALSE(d.speech);
      highest = std::max(highest, d.probability);
    }
    // Stricter than the speech flag: a single reading of 0.65 would leave the flag false, since
    // speech needs two in a row, but it fails here.
    EXPECT_LT(highest, 0.65f);
  }
}

}  // namespace
}  // namespace nyra
