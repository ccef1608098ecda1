/*
 * Locates the folder holding both generated models and plays a signal through a processor hop by
 * hop, after a warm-up, so that a test can compare output with input sample by sample.
 */
#include "tools/models_quality/model_runs.h"

#include <gtest/gtest.h>

#include "base/nc_resources/nc_files.h"
#include "testing/audio_fixtures.h"
#include "src/processors/warm_up.h"

// ONNX Runtime keeps a few bytes for the life of the process; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace nyra::testing {

std::optional<std::filesystem::path> generated_models_folder() {
  const auto resources = find_resource_folder();
  if (!resources) return std::nullopt;
  const auto nc = *resources / kNcFolder;
  for (const auto& model : kGeneratedModels) {
    if (!is_present_file(nc / model.file)) return std::nullopt;
  }
  return nc;
}

std::vector<float> run_aligned(AudioProcessor& processor, std::span<const float> input,
                               std::size_t delay_hops) {
  EXPECT_TRUE(warm_up(processor).has_value());

  // Integer division drops a trailing partial hop: with a hop of 480, 1000 input samples give 960
  // output samples.
  std::vector<float> out(input.size() / kHopSize * kHopSize, 0.0f);
  for (std::size_t start = 0; start < out.size(); start += kHopSize) {
    auto result = processor.process(input.subspan(start, kHopSize),
                                    std::span<float>(out).subspan(start, kHopSize));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    // Hops after a failure stay zero, so the result keeps its length and callers can still index
    // it.
    if (!result) break;
  }
  return testing::advance(out, delay_hops * kHopSize);
}

}  // namespace nyra::testing
