// The "basic" noise mode: RNNoise on 480-sample hops, one hop of delay.
#pragma once

#include <array>

#include "rnnoise/rnnoise.h"
#include "src/processors/audio_processor.h"

namespace nyra {

class RnnoiseProcessor final : public AudioProcessor {
 public:
  // Makes a fresh denoiser and zeroed hop buffers. Thread: the one that will run it; real-time
  // safe: no.
  RnnoiseProcessor();

  std::size_t hop_size() const override { return kHopSize; }
  // Fails with "Invalid audio processing frame" unless input and output hold 480 samples and every
  // input sample is finite; the denoiser is then left untouched. Returns NaN (no SNR estimate).
  Result<float> process(std::span<const float> input, std::span<float> output) override;
  std::size_t latency_frames() const override { return 1; }
  // Returns the denoiser to its just-made state in place (the inference thread resets at every
  // speech onset, with one hop to answer). Allocates nothing; always succeeds.
  Result<> reset() override;

 private:
  RnnoiseDenoiserPtr denoiser_;
  std::array<float, kHopSize> frame_in_{};   // 16-bit sample scale
  std::array<float, kHopSize> frame_out_{};  // 16-bit sample scale
};

}  // namespace nyra
