// The "passthrough" mode behind the processor interface.
#pragma once

#include "src/processors/audio_processor.h"

namespace nyra {

// The "passthrough" mode: copies its input.
class PassthroughProcessor final : public AudioProcessor {
 public:
  std::size_t hop_size() const override { return kHopSize; }
  Result<float> process(std::span<const float> input, std::span<float> output) override;
  std::size_t latency_frames() const override { return 0; }
  Result<> reset() override { return {}; }
};

}  // namespace nyra
