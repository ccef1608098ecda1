// The worker with the real speech detector and the real noise modes, from a WAV file, hop by hop.
// Modes that are not built here or whose model files are absent are skipped with the reason.
#include <gtest/gtest.h>

#include <thread>

#include "base/nc_resources/nc_files.h"
#include "src/bridge/processor_builder.h"
#include "src/bridge/testing/speech_run.h"
#include "src/lib/command_records.h"
#include "src/source_pipeline/source_pipeline.h"
#include "src/speech_vad/speech_detector.h"
#include "testing/require.h"

namespace nyra {
namespace {

using namespace nyra::testing;
using namespace std::chrono_literals;

// The detector answers after two model readings (a model run per 512 samples at 16 kHz) and holds
// speech for 79 readings after it ends; with Hangover, an output hop is open at most this many hops
// after the last speech hop.
constexpr std::size_t kRealDetectorWithin = 110;

// The real detector of speech.onnx, with its decisions written down.
DetectorLoader recorded_speech_model(std::shared_ptr<std::vector<bool>> log, std::size_t hops) {
  return [log, hops](const std::filesystem::path& nc) -> Result<std::unique_ptr<VoiceActivity>> {
    auto detector = load_speech_model(nc);
    if (!detector) return std::unexpected(detector.error());
    return std::make_unique<RecordingDetector>(std::move(*detector), log, hops);
  };
}

TEST(RealDetector, GatesSpeechWithItsPreRoll) {
  const auto resources = find_resource_folder();
  NYRA_REQUIRE_OR_SKIP(resources, "no resource folder");
  auto input = speech_through_wav(2.5);
  NYRA_REQUIRE_OR_SKIP(input, "no test speech: " << input.error().message);
  WorkerRig rig;
  rig.resource_folder = *resources;
  auto decisions = std::make_shared<std::vector<bool>>();
  rig.hooks.load_detector = recorded_speech_model(decisions, input->noisy.size() / kHopSize);
  rig.control->gain = 1.0f;
  rig.control->latency = 1;
  rig.start(NoiseMode::kBalanced, true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().message;
  const std::vector<float> output = run_through(rig, input->noisy, settle_inference(rig));
  rig.stop_and_join();
  expect_gated_speech(*input, output,
                      {.delay_hops = source_output_delay(1, kDefaultSpeechTuning.pre_roll_hops),
                       .decisions = decisions.get(),
                       .decided_within = kRealDetectorWithin});
  EXPECT_FALSE(rig.shared->speech_detection_warning.load());
  EXPECT_EQ(rig.shared->nc_admission_skipped_frames.load(), 0u);
}

struct ModeCase {
  const char* name;
  NoiseMode mode;
  bool speech_control;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RealModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RealModes, WavThroughTheWorker) {
  const ModeCase& c = GetParam();
  const auto resources = find_resource_folder();
  NYRA_REQUIRE_OR_SKIP(resources, "no resource folder");
  auto probe = build_noise_processor(*resources, c.mode);
  NYRA_ASSERT_LOADED_OR_SKIP(noise_mode_availability(c.mode, resources), probe, to_string(c.mode),
                             testing::absent_nc_files(resources));
  const std::size_t latency = (*probe)->latency_frames();
  probe.value().reset();  // released before the worker builds its own
  auto input = speech_through_wav(2.5);
  NYRA_REQUIRE_OR_SKIP(input, "no test speech: " << input.error().message);

  WorkerRig rig;
  rig.resource_folder = *resources;
  rig.use_real_engines();
  auto decisions = std::make_shared<std::vector<bool>>();
  rig.hooks.load_detector = recorded_speech_model(decisions, input->noisy.size() / kHopSize);
  rig.start(c.mode, c.speech_control);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().message;
  // With speech control each hop waits for the inference thread, as a 10 ms hop would.
  const std::vector<float> output = c.speech_control
                                        ? run_through(rig, input->noisy, settle_inference(rig))
                                        : run_through(rig, input->noisy, [] {});
  ASSERT_EQ(output.size(), input->noisy.size());
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return std::isfinite(s); }));
  EXPECT_FALSE(rig.last_error().has_value()) << *rig.last_error();
  rig.stop_and_join();
  if (c.speech_control) {
    // A model may swallow the first partial hop of an onset.
    expect_gated_speech(
        *input, output,
        {.delay_hops = source_output_delay(latency, kDefaultSpeechTuning.pre_roll_hops),
         .onset_slack_hops = 1,
         .decisions = decisions.get(),
         .hiss_audible = false,
         .decided_within = kRealDetectorWithin});
    EXPECT_TRUE(rig.shared->speech_control_active.load());
  } else {
    // The cleaned speech keeps most of its energy.
    EXPECT_GT(energy_db(output), energy_db(input->clean) - 10.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RealModes,
                         ::testing::Values(ModeCase{"basic_off", NoiseMode::kBasic, false},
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

// ONNX Runtime keeps a few bytes of its process-wide environment for good; they are the library's,
// not ours, and every allocation of our own code stays checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
