// Speech from a WAV file through a real worker (and, with speech control, its inference thread),
// hop by hop as the bridge feeds it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <thread>

#include "src/nc_resources/nc_files.h"
#include "src/pipeline/processor_builder.h"
#include "src/pipeline/testing/worker_rig.h"
#include "src/source_pipeline/source_pipeline.h"
#include "src/wav/wav.h"
#include "testing/audio_fixtures.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;
using testing::WorkerRig;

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

constexpr std::size_t kDetectorLag = 3;

DetectorLoader lagging_level_detector() {
  return [](const std::filesystem::path&) -> Result<std::unique_ptr<VoiceActivity>> {
    return std::make_unique<LevelDetector>(kDetectorLag);
  };
}

struct TestSpeech {
  std::vector<float> clean;
  std::vector<float> noisy;  // what the worker gets: speech with a faint hiss in every pause
};

// The standard speech, written to and read back from a WAV file, padded to whole hops.
Result<TestSpeech> speech_from_wav() {
  auto speech = nyra::testing::standard_speech_48k();
  if (!speech) return std::unexpected(speech.error());
  speech->resize((speech->size() + kHopSize - 1) / kHopSize * kHopSize, 0.0f);
  const auto hiss = nyra::testing::scaled(nyra::testing::white_noise(speech->size()), 0.01);
  WavAudio audio;
  audio.samples = *speech;
  for (std::size_t i = 0; i < audio.samples.size(); ++i) audio.samples[i] += hiss[i];
  const auto path =
      std::filesystem::temp_directory_path() / ("nyra-e2e-" + std::to_string(::getpid()) + ".wav");
  if (auto written = write_wav(path, audio); !written) return std::unexpected(written.error());
  auto read = read_wav(path);
  std::filesystem::remove(path);
  if (!read) return std::unexpected(read.error());
  return TestSpeech{std::move(*speech), std::move(read->samples)};
}

std::vector<bool> speech_mask(std::span<const float> clean) {
  LevelDetector detector;
  std::vector<bool> mask;
  for (std::size_t at = 0; at < clean.size(); at += kHopSize) {
    mask.push_back(detector.process(clean.subspan(at, kHopSize))->speech);
  }
  return mask;
}

bool any_in(const std::vector<bool>& mask, std::size_t from, std::size_t to) {
  for (std::size_t j = from; j <= to && j < mask.size(); ++j) {
    if (mask[j]) return true;
  }
  return false;
}

bool all_in(const std::vector<bool>& mask, std::size_t from, std::size_t to) {
  for (std::size_t j = from; j <= to; ++j) {
    if (j >= mask.size() || !mask[j]) return false;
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

// What speech control promises: the pre-roll reaches back before the (late) detection, so the
// output opens no later than the speech starts; away from speech the output is exactly silent.
void expect_gated_speech(const TestSpeech& speech, std::span<const float> output,
                         std::size_t delay_hops) {
  const std::vector<bool> mask = speech_mask(speech.clean);
  const std::size_t delay = delay_hops * kHopSize;
  const auto& clean = speech.clean;
  const std::size_t speech_starts = static_cast<std::size_t>(
      std::find_if(clean.begin(), clean.end(), [](float s) { return std::abs(s) > 1e-3f; }) -
      clean.begin());
  const std::size_t output_opens = static_cast<std::size_t>(
      std::find_if(output.begin(), output.end(), [](float s) { return s != 0.0f; }) -
      output.begin());
  ASSERT_LT(output_opens, output.size()) << "nothing came out";
  EXPECT_LE(output_opens, speech_starts + delay) << "the output opened after the speech began";

  // Output hop n is open only while a speech decision (made kDetectorLag hops late) is at most two
  // hops old; it shows input hop n - D.
  std::size_t pause_hops = 0;
  for (std::size_t i = 0; i + delay_hops < mask.size(); ++i) {
    const std::size_t n = i + delay_hops;
    if (any_in(mask, n - kDetectorLag - 2, n - kDetectorLag + 1)) continue;
    ++pause_hops;
    const auto shown = output.subspan(n * kHopSize, kHopSize);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](float s) { return s == 0.0f; }))
        << "output hop " << n << " is not silent";
  }
  EXPECT_GT(pause_hops, 50u);  // the audio has real pauses to check
}

TEST(EndToEnd, SpeechControlWithAScriptedModel) {
  auto input = speech_from_wav();
  if (!input) GTEST_SKIP() << "no test speech: " << input.error().message;
  WorkerRig rig;
  rig.control->gain = 1.0f;
  rig.control->latency = 1;  // like the streaming models and RNNoise
  rig.hooks.load_detector = lagging_level_detector();
  rig.start(NoiseMode::kBalanced, true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value() && reply->has_value());

  // After every hop, wait until the inference thread has processed everything sent so far, so
  // results are back before the pipeline looks for them and the run is exact.
  std::uint64_t hops = 0;
  auto settle = [&] {
    ++hops;
    const auto& s = *rig.shared;
    const std::uint64_t sent =
        hops - s.nc_skipped_frames.load() / kHopSize + s.pre_roll_frames.load() / kHopSize;
    ASSERT_TRUE(testing::eventually([&] { return rig.control->process_calls.load() >= sent; }));
  };
  const std::vector<float> output = run_through(rig, input->noisy, settle);
  ASSERT_EQ(output.size(), input->noisy.size());
  const std::size_t delay = source_output_delay(1, kDefaultSpeechTuning.pre_roll_hops);
  expect_gated_speech(*input, output, delay);
  EXPECT_EQ(rig.shared->nc_admission_skipped_frames.load(), 0u);
  EXPECT_GT(rig.shared->pre_roll_frames.load(), 0u);

  // Inside speech, with the gain settled, the output is the model's output D hops later.
  const std::vector<bool> mask = speech_mask(input->clean);
  std::size_t compared = 0;
  for (std::size_t i = 0; i + delay < mask.size(); ++i) {
    const std::size_t n = i + delay;
    if (!all_in(mask, n - kDetectorLag - 6, n - kDetectorLag)) continue;
    ++compared;
    for (std::size_t k = 0; k < kHopSize; ++k) {
      ASSERT_NEAR(output[n * kHopSize + k], input->noisy[i * kHopSize + k], 1e-6f) << "hop " << i;
    }
  }
  EXPECT_GT(compared, 20u);
}

struct ModeCase {
  const char* name;
  NoiseMode mode;
  bool speech_control;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class EndToEndModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EndToEndModes, WavThroughTheWorker) {
  const ModeCase& c = GetParam();
  const auto resources = find_resource_folder();
  if (!resources) GTEST_SKIP() << "no resource folder";
  // Modes that are not built here, or whose model files are absent, are skipped with the reason.
  auto probe = build_noise_processor(*resources, c.mode);
  if (!probe) GTEST_SKIP() << to_string(c.mode) << ": " << probe.error().message;
  probe.value().reset();  // released before the worker builds its own
  auto input = speech_from_wav();
  if (!input) GTEST_SKIP() << "no test speech: " << input.error().message;

  WorkerRig rig;
  rig.hooks.build_processor = {};  // the real builder
  rig.hooks.load_detector = lagging_level_detector();
  rig.resource_folder = *resources;
  rig.start(c.mode, c.speech_control);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().message;
  const std::vector<float>& noisy = input->noisy;
  const std::vector<float> output =
      run_through(rig, noisy, [] { std::this_thread::sleep_for(1ms); });
  ASSERT_EQ(output.size(), noisy.size());
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return std::isfinite(s); }));
  if (c.mode == NoiseMode::kPassthrough) {
    EXPECT_EQ(output, noisy);
  } else if (c.speech_control) {
    expect_gated_speech(*input, output, kDefaultSpeechTuning.pre_roll_hops);
  } else {
    EXPECT_GT(nyra::testing::energy_db(output), nyra::testing::energy_db(noisy) - 20.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EndToEndModes,
    ::testing::Values(ModeCase{"passthrough_off", NoiseMode::kPassthrough, false},
                      ModeCase{"passthrough_on", NoiseMode::kPassthrough, true},
                      ModeCase{"basic_off", NoiseMode::kBasic, false},
                      ModeCase{"basic_on", NoiseMode::kBasic, true},
                      ModeCase{"balanced_off", NoiseMode::kBalanced, false},
                      ModeCase{"balanced_on", NoiseMode::kBalanced, true},
                      ModeCase{"strongest_off", NoiseMode::kStrongest, false},
                      ModeCase{"strongest_on", NoiseMode::kStrongest, true},
                      ModeCase{"proven_off", NoiseMode::kProven, false},
                      ModeCase{"proven_on", NoiseMode::kProven, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace nyra
