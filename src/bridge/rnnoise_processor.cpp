/*
 * Adapts RNNoise to the hop-based processor interface: each hop is checked, scaled from ±1 to the
 * 16-bit sample range, denoised and scaled back. The denoiser carries state between hops, so a
 * stream must be fed in order and reset before an unrelated one.
 */
#include "src/bridge/rnnoise_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nyra {
namespace {

constexpr float kToSampleScale = 32768.0f;
constexpr float kFromSampleScale = 1.0f / 32768.0f;  // 2^-15

}  // namespace

static_assert(kRnnoiseFrameSize == kHopSize);

RnnoiseProcessor::RnnoiseProcessor() : denoiser_(rnn_denoiser_new()) {}

Result<float> RnnoiseProcessor::process(std::span<const float> input, std::span<float> output) {
  // Checked before any state changes, because a NaN could linger in the recurrent state and spoil
  // later hops.
  if (input.size() != kHopSize || output.size() != kHopSize ||
      !std::all_of(input.begin(), input.end(), [](float x) { return std::isfinite(x); })) {
    return fail("Invalid audio processing frame");
  }
  for (std::size_t i = 0; i < kHopSize; ++i) {
    frame_in_[i] = std::clamp(input[i], -1.0f, 1.0f) * kToSampleScale;
  }
  rnn_process_frame(*denoiser_, frame_out_, frame_in_);
  for (std::size_t i = 0; i < kHopSize; ++i) {
    output[i] = std::clamp(frame_out_[i] * kFromSampleScale, -1.0f, 1.0f);
  }
  return std::numeric_limits<float>::quiet_NaN();
}

Result<> RnnoiseProcessor::reset() {
  rnn_denoiser_reset(*denoiser_);
  frame_in_.fill(0.0f);
  frame_out_.fill(0.0f);
  return {};
}

}  // namespace nyra
