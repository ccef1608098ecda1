// Running the generated "balanced" and "strongest" models the way the program does, for the tests
// and the benchmark that judge them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/processors/audio_processor.h"

namespace nyra::testing {

// The models hold back the spectrum they enhance by two hops (the networks' look-ahead); the engine
// adds its own hop on top of that.
inline constexpr std::size_t kModelLookaheadHops = 2;

struct GeneratedModel {
  std::string_view mode;  // "balanced" or "strongest"
  std::string_view file;
};
inline constexpr GeneratedModel kGeneratedModels[] = {{"balanced", "balanced.onnx"},
                                                      {"strongest", "strongest.onnx"}};

// The `nc` folder of the resource folder when both generated models are in it (scripts/setup
// writes them); none otherwise.
std::optional<std::filesystem::path> generated_models_folder();

// Warms `processor` up as the processor builder does (latency + 1 silent hops, then reset), runs
// `input` through it hop by hop and returns the output moved earlier by `delay_hops`, so that it
// lines up with the input. Whole hops only; a failed hop fails the calling test.
std::vector<float> run_aligned(AudioProcessor& processor, std::span<const float> input,
                               std::size_t delay_hops);

}  // namespace nyra::testing
