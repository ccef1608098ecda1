/*
 * Passes sound through a noise-reduction engine one hop at a time and returns the engine's
 * estimate for that hop. The live engine changes as it processes, while the pristine one serves
 * only as the source for a reset. Results land in a one-hop scratch buffer first and are clamped
 * on their way to the caller.
 */
#include "src/bridge/deepfilter_processor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace nyra {

// The buffer is sized from the member because the parameter has been moved from; this needs
// `engine_` declared before `enhanced_`.
DeepFilterProcessor::DeepFilterProcessor(deepfilter::DfTract engine, deepfilter::DfTract pristine)
    : engine_(std::move(engine)), pristine_(std::move(pristine)), enhanced_(engine_.hop_size) {}

std::unique_ptr<DeepFilterProcessor> DeepFilterProcessor::load_default() {
  deepfilter::DfTract engine = deepfilter::df_tract_load_default();
  deepfilter::DfTract pristine = deepfilter::df_tract_clone(engine);
  return std::make_unique<DeepFilterProcessor>(std::move(engine), std::move(pristine));
}

Result<float> DeepFilterProcessor::process(std::span<const float> input, std::span<float> output) {
  const std::size_t hop = engine_.hop_size;
  if (input.size() < hop) {
    return fail("Audio processing input: out of bounds: a hop of " + std::to_string(hop) +
                " samples does not fit in an input of " + std::to_string(input.size()));
  }
  const auto noisy = input.first(hop);
  // One non-finite sample would poison the running means and recurrent states for good.
  if (!std::all_of(noisy.begin(), noisy.end(), [](float x) { return std::isfinite(x); })) {
    return fail("Invalid audio processing frame");
  }
  auto lsnr = deepfilter::df_tract_process(engine_, noisy, enhanced_);
  if (!lsnr) return fail("Audio processing failed: " + lsnr.error().full_text());
  // A short output gets only what fits; a longer one keeps its old values past the hop.
  const std::size_t n = std::min(output.size(), enhanced_.size());
  for (std::size_t i = 0; i < n; ++i) output[i] = std::clamp(enhanced_[i], -1.0f, 1.0f);
  return *lsnr;
}

std::size_t DeepFilterProcessor::latency_frames() const {
  // Counted in hops, not samples: an FFT size of 960, a hop of 480 and a lookahead of 2 give 480 /
  // 480 + 2 = 3.
  return (engine_.fft_size - engine_.hop_size) / engine_.hop_size + engine_.lookahead;
}

Result<> DeepFilterProcessor::reset() {
  deepfilter::df_tract_restore(engine_, pristine_);
  std::fill(enhanced_.begin(), enhanced_.end(), 0.0f);
  return {};
}

}  // namespace nyra
