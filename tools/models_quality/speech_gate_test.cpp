// The speech gate with the generated models: their networks look two hops ahead, so the cleaned
// speech comes out two hops later than the one hop of latency the engine reports. The gate is
// placed by the reported latency; every sentence must still come through whole, first and last
// syllable included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/nc_resources/nc_files.h"
#include "src/bridge/processor_builder.h"
#include "src/bridge/testing/speech_run.h"
#include "src/lib/command_records.h"
#include "src/source_pipeline/source_pipeline.h"
#include "testing/require.h"
#include "tools/models_quality/model_runs.h"

namespace nyra {
namespace {

using namespace nyra::testing;

double window_db(std::span<const float> x, std::size_t from, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = from; i < from + count && i < x.size(); ++i) sum += double{x[i]} * x[i];
  return 10.0 * std::log10(sum / static_cast<double>(count) + 1e-20);
}

class GeneratedModelGate : public ::testing::TestWithParam<NoiseMode> {};

TEST_P(GeneratedModelGate, KeepsEverySentenceWhole) {
  const auto resources = find_resource_folder();
  NYRA_REQUIRE_OR_SKIP(resources, "no resource folder");
  auto probe = build_noise_processor(*resources, GetParam());
  NYRA_ASSERT_LOADED_OR_SKIP(noise_mode_availability(GetParam(), resources), probe,
                             to_string(GetParam()), absent_nc_files(resources));
  const std::size_t latency = (*probe)->latency_frames();
  probe.value().reset();
  ASSERT_EQ(latency, 1u);
  auto input = speech_through_wav(2.5);
  NYRA_REQUIRE_OR_SKIP(input, "no test speech: " << input.error().message);

  WorkerRig rig;
  rig.resource_folder = *resources;
  rig.use_real_engines();
  rig.start(GetParam(), true);
  auto reply = rig.wait_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().message;
  const std::vector<float> output = run_through(rig, input->noisy, settle_inference(rig));
  rig.stop_and_join();
  ASSERT_EQ(output.size(), input->clean.size());

  // Where the speech really is in the output: the pipeline's delay plus the models' look-ahead.
  const std::size_t shift =
      (source_output_delay(latency, kDefaultSpeechTuning.pre_roll_hops) + kModelLookaheadHops) *
      kHopSize;
  const std::span<const float> clean(input->clean);
  constexpr std::size_t kEdge = 2400;  // the first and the last 50 ms of each sentence
  std::size_t sentences = 0;
  for (std::size_t i = 0; i < clean.size();) {
    const auto sounding = [](float x) { return std::abs(x) > 1e-3f; };
    const auto first =
        std::find_if(clean.begin() + static_cast<std::ptrdiff_t>(i), clean.end(), sounding);
    if (first == clean.end()) break;
    // A sentence ends where 0.3 s of silence follows.
    std::size_t end = static_cast<std::size_t>(first - clean.begin());
    for (std::size_t j = end; j < clean.size() && j < end + 14400; ++j) {
      if (sounding(clean[j])) end = j;
    }
    const std::size_t start = static_cast<std::size_t>(first - clean.begin());
    const std::size_t last = end + 1 - kEdge;
    ++sentences;
    SCOPED_TRACE("sentence " + std::to_string(sentences));
    ASSERT_LE(last + shift + kEdge, output.size());
    // A cut would leave silence (−200 dB); the cleaned edges keep their level within a few dB.
    EXPECT_GT(window_db(output, start + shift, kEdge), window_db(clean, start, kEdge) - 6.0);
    EXPECT_GT(window_db(output, last + shift, kEdge), window_db(clean, last, kEdge) - 6.0);
    i = end + 14400;
  }
  EXPECT_EQ(sentences, 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, GeneratedModelGate,
                         ::testing::Values(NoiseMode::kBalanced, NoiseMode::kStrongest),
                         [](const auto& mode) { return std::string(to_string(mode.param)); });

}  // namespace
}  // namespace nyra
