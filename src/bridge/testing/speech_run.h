// Speech with long pauses, read back from a WAV file, run hop by hop through a worker, and the
// checks of what speech control promises: speech is let through with its pre-roll, pauses are
// silent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <span>
#include <vector>

#include "src/bridge/testing/worker_rig.h"
#include "base/wav/wav.h"
#include "testing/audio_fixtures.h"

namespace nyra::testing {

// Decides from the hop's level alone, `lag` hops late (as a real detector needs some context): a
// stand-in for the speech model that sees what is really in the audio. Speech is above -50 dBFS.
class LevelDetector final : public VoiceActivity {
 public:
  explicit LevelDetector(std::size_t lag = 0) : lag_(lag) {}
  Result<SpeechDecision> process(std::span<const float> hop) override {
    double sum = 0.0;
    for (float s : hop) sum += static_cast<double>(s) * s;
    history_[count_ % history_.size()] = sum / static_cast<double>(hop.size()) > 1e-5;
    const bool speech = count_ >= lag_ && history_[(count_ - lag_) % history_.size()];
    ++count_;
    return SpeechDecision{speech ? 0.9f : 0.05f, speech};
  }
  void reset() override { count_ = 0; }

 private:
  std::size_t lag_;
  std::size_t count_ = 0;
  std::array<bool, 8> history_{};
};

struct TestSpeech {
  std::vector<float> clean;
  std::vector<float> noisy;  // what the worker gets: the speech with a faint hiss throughout
};

// Three sentences, each after a pause of `pause_s` seconds, written to and read back from a WAV
// file, padded to whole hops.
inline Result<TestSpeech> speech_through_wav(double pause_s) {
  const char* sentences[] = {"The quick brown fox jumps over the lazy dog.",
                             "Please call me back when you are free this afternoon.",
                             "Seven bright stars appeared above the quiet harbour."};
  std::vector<float> clean;
  const auto pause = static_cast<std::size_t>(pause_s * kSampleRate);
  for (const char* sentence : sentences) {
    auto speech = speech_48k(sentence);
    if (!speech) return std::unexpected(speech.error());
    clean.insert(clean.end(), pause, 0.0f);
    clean.insert(clean.end(), speech->begin(), speech->end());
  }
  clean.insert(clean.end(), pause, 0.0f);
  clean.resize((clean.size() + kHopSize - 1) / kHopSize * kHopSize, 0.0f);
  // About -74 dBFS: below the speech detector's silence gate, far from silent for the pipeline.
  const auto hiss = scaled(white_noise(clean.size()), 0.002);
  WavAudio audio;
  audio.samples = clean;
  for (std::size_t i = 0; i < clean.size(); ++i) audio.samples[i] += hiss[i];
  const auto path = std::filesystem::temp_directory_path() /
                    ("nyra-speech-run-" + std::to_string(::getpid()) + ".wav");
  if (auto written = write_wav(path, audio); !written) return std::unexpected(written.error());
  auto read = read_wav(path);
  std::filesystem::remove(path);
  if (!read) return std::unexpected(read.error());
  return TestSpeech{std::move(clean), std::move(read->samples)};
}

// Which hops of the clean speech carry speech (lag 0).
inline std::vector<bool> speech_mask(std::span<const float> clean) {
  LevelDetector detector;
  std::vector<bool> mask;
  for (std::size_t at = 0; at < clean.size(); at += kHopSize) {
    mask.push_back(detector.process(clean.subspan(at, kHopSize))->speech);
  }
  return mask;
}

inline bool any_in(const std::vector<bool>& mask, std::ptrdiff_t from, std::ptrdiff_t to) {
  for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(from, 0);
       j <= to && j < static_cast<std::ptrdiff_t>(mask.size()); ++j) {
    if (mask[static_cast<std::size_t>(j)]) return true;
  }
  return false;
}

inline bool all_in(const std::vector<bool>& mask, std::ptrdiff_t from, std::ptrdiff_t to) {
  if (from < 0 || to >= static_cast<std::ptrdiff_t>(mask.size())) return false;
  for (std::ptrdiff_t j = from; j <= to; ++j) {
    if (!mask[static_cast<std::size_t>(j)]) return false;
  }
  return true;
}

// Feeds one hop at a time and takes its output; `settle` runs after every hop.
template <typename Settle>
std::vector<float> run_through(WorkerRig& rig, std::span<const float> input, Settle settle) {
  std::vector<float> output;
  output.reserve(input.size());
  for (std::size_t at = 0; at < input.size(); at += kHopSize) {
    EXPECT_EQ(rig.feed(input.subspan(at, kHopSize)), kHopSize);
    auto hop = rig.take(kHopSize);
    if (hop.size() != kHopSize) {
      ADD_FAILURE() << "no output for hop " << at / kHopSize << ": "
                    << rig.last_error().value_or("");
      break;
    }
    output.insert(output.end(), hop.begin(), hop.end());
    settle();
  }
  return output;
}

// Wraps a detector and writes down its decision for every hop (room for `hops` hops).
class RecordingDetector final : public VoiceActivity {
 public:
  RecordingDetector(std::unique_ptr<VoiceActivity> inner, std::shared_ptr<std::vector<bool>> log,
                    std::size_t hops)
      : inner_(std::move(inner)), log_(std::move(log)) {
    log_->reserve(hops);
  }
  Result<SpeechDecision> process(std::span<const float> hop) override {
    auto decision = inner_->process(hop);
    log_->push_back(decision.has_value() && decision->speech);
    return decision;
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<VoiceActivity> inner_;
  std::shared_ptr<std::vector<bool>> log_;  // read by the test once the worker has stopped
};

struct GateExpectation {
  std::size_t delay_hops = 14;  // D
  // Hops a model may take to let an onset through (it may swallow the first partial hop).
  std::size_t onset_slack_hops = 0;
  // The detector's decisions, when the test recorded them: its lag is then not assumed but known.
  const std::vector<bool>* decisions = nullptr;
  // The model passes the hiss of the pre-roll (a real denoiser may clean it to exact silence).
  bool hiss_audible = true;
  // Output hop n must be silent when the clean speech has no speech hop in
  // [n - decided_within, n + 1]: the detector's lag plus how long it holds speech, plus Hangover.
  std::size_t decided_within = 5;
};

inline bool hop_silent(std::span<const float> output, std::size_t hop) {
  const auto shown = output.subspan(hop * kHopSize, kHopSize);
  return std::all_of(shown.begin(), shown.end(), [](float s) { return s == 0.0f; });
}

// The pre-roll reaches back before the (late) detection, so each sentence's output opens no later
// than the sentence starts (output time minus D); away from speech the output is exactly silent.
inline void expect_gated_speech(const TestSpeech& speech, std::span<const float> output,
                                const GateExpectation& expect) {
  ASSERT_EQ(output.size(), speech.clean.size());
  const std::vector<bool> mask = speech_mask(speech.clean);
  const std::size_t d = expect.delay_hops;
  std::size_t onsets = 0;
  for (std::size_t s = 1; s < mask.size(); ++s) {
    if (!mask[s] ||
        any_in(mask, static_cast<std::ptrdiff_t>(s) - 50, static_cast<std::ptrdiff_t>(s) - 1)) {
      continue;
    }
    ++onsets;
    // The first sound of this sentence in the input, and the first sound the output shows of it.
    const auto clean = std::span<const float>(speech.clean).subspan(s * kHopSize);
    const std::size_t starts =
        s * kHopSize +
        static_cast<std::size_t>(
            std::find_if(clean.begin(), clean.end(), [](float x) { return std::abs(x) > 1e-3f; }) -
            clean.begin());
    const auto from = (s - 20 + d) * kHopSize;  // well before the sentence, still in its pause
    const auto shown = output.subspan(from);
    const std::size_t opens =
        from + static_cast<std::size_t>(
                   std::find_if(shown.begin(), shown.end(), [](float x) { return x != 0.0f; }) -
                   shown.begin());
    if (expect.decisions == nullptr) {
      EXPECT_LE(opens, starts + (d + expect.onset_slack_hops) * kHopSize)
          << "sentence at hop " << s << ": the output opened after the speech began";
      continue;
    }
    // With the detector's own decisions: the output opens right after the admission, showing the
    // hops from before the decision (the pre-roll), and no later than the speech starts whenever
    // the decision came within the pre-roll's reach.
    const auto& decided = *expect.decisions;
    std::size_t a = s - 10;
    while (a < decided.size() && !decided[a]) ++a;
    ASSERT_LT(a, decided.size()) << "sentence at hop " << s << " was never detected";
    if (expect.hiss_audible) {
      EXPECT_LE(opens, (a + 2 + expect.onset_slack_hops) * kHopSize)
          << "sentence at hop " << s << " detected at hop " << a;
      EXPECT_LT(opens / kHopSize - d, a) << "the output shows no hop from before the decision";
    }
    if (a + 2 <= s + d) {
      EXPECT_LE(opens, starts + (d + expect.onset_slack_hops) * kHopSize)
          << "sentence at hop " << s << " detected at hop " << a
          << ": the output opened after the speech began";
    }
  }
  EXPECT_EQ(onsets, 3u);

  std::size_t pause_hops = 0;
  for (std::size_t n = d; n < mask.size(); ++n) {
    if (any_in(mask,
               static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(expect.decided_within),
               static_cast<std::ptrdiff_t>(n) + 1)) {
      continue;
    }
    ++pause_hops;
    EXPECT_TRUE(hop_silent(output, n)) << "output hop " << n << " is not silent";
  }
  EXPECT_GT(pause_hops, 150u);  // the audio has real pauses to check
}

// After every hop, waits until the inference thread has finished everything the pipeline sent, as
// it would within a real 10 ms hop; results are then back before the pipeline looks for them.
inline auto settle_inference(WorkerRig& rig) {
  return [&rig] {
    ASSERT_NE(rig.inference, nullptr);
    ASSERT_TRUE(eventually([&] { return rig.inference->in_flight.load() == 0; }));
  };
}

}  // namespace nyra::testing
