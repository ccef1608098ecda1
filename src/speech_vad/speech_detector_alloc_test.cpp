// In a binary of its own: the allocation counter replaces operator new for the whole process.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "src/speech_vad/speech_detector.h"
#include "testing/alloc_counter.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;

std::vector<float> tone_hop(float amplitude, std::size_t index) {
  std::vector<float> hop(480);
  for (std::size_t i = 0; i < hop.size(); ++i) {
    hop[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 *
                                                static_cast<double>(index * 480 + i) / 48000.0));
  }
  return hop;
}

const std::vector<float> kSilence(480, 0.0f);

// Hops that do not run the model (level gates, averaging) allocate nothing.
TEST(SpeechDetector, HopsWithoutAModelRunDoNotAllocate) {
  NcFolder nc;
  nc.with_runtime().with("speech.onnx", test_model("speech_ramp.onnx"));
  auto detector = load_speech_model(nc.path());
  ASSERT_TRUE(detector) << detector.error().message;
  // At hop 45 this click follows the quiet tone of hops 40 to 44, so its single loud sample reads
  // as a transient, and that hop and the next two are skipped.
  auto click = tone_hop(0.01f, 0);
  click[100] = 0.9f;
  std::size_t checked = 0;
  for (std::size_t hop = 1; hop <= 60; ++hop) {
    // True when this hop's 160 model-rate samples complete another block of 512. Hop 4 gives 640 /
    // 512 = 1 against 480 / 512 = 0, so it runs. The formula counts from hop 1, so it is used only
    // up to hop 30, before silence disturbs the schedule.
    const bool runs = hop * 160 / 512 != (hop - 1) * 160 / 512;
    const auto input = hop == 45              ? click
                       : hop > 30 && hop < 40 ? kSilence
                       : hop >= 40            ? tone_hop(0.01f, hop)
                                              : tone_hop(0.1f, hop);
    // The input vector is built before this count, so its own allocation is not charged to the
    // detector.
    const auto before = nyra::testing::thread_allocations();
    ASSERT_TRUE((*detector)->process(input));
    const bool silent_or_skipped = (hop > 30 && hop < 40) || (hop >= 45 && hop <= 47);
    if ((hop <= 30 && !runs) || silent_or_skipped) {
      EXPECT_EQ(nyra::testing::thread_allocations() - before, 0u) << hop;
      ++checked;
    }
  }
  // Guards against a vacuous pass: 21 hops without a run, 9 silent ones and 3 skipped ones give
  // 33.
  EXPECT_GT(checked, 30u);
}

}  // namespace
}  // namespace nyra
