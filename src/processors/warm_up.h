// The warm-up every cleaning processor gets before its first real hop: latency + 1 silent hops,
// then a reset, so that plans and buffers are touched and its delay counts from the first real hop.
#pragma once

#include <utility>
#include <vector>

#include "src/processors/audio_processor.h"

namespace nyra {

// Returns the first error of a hop or of the reset unchanged. Thread: the processor's; real-time
// safe: no (allocates its silence).
inline Result<> warm_up(AudioProcessor& processor) {
  const std::size_t hops = processor.latency_frames() + 1;
  std::vector<float> silence(kHopSize, 0.0f);
  std::vector<float> scratch(kHopSize, 0.0f);
  for (std::size_t i = 0; i < hops; ++i) {
    if (auto done = processor.process(silence, scratch); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return processor.reset();
}

}  // namespace nyra
