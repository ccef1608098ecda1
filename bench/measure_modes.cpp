#include "bench/measure_modes.h"

#include <string>
#include <vector>

#include "src/processors/deepfilter_processor.h"

namespace nyra::bench {

Result<std::unique_ptr<AudioProcessor>> make_measure_processor(const MeasureOptions& options) {
  if (options.speech_control) return fail("Speech control is not built yet.");
  switch (options.mode) {
    case NoiseMode::kPassthrough:
      return std::make_unique<PassthroughProcessor>();
    case NoiseMode::kProven: {
      auto processor = DeepFilterProcessor::load_default();
      if (processor->engine().sr != kSampleRate) {
        return fail("Noise cancellation expects " + std::to_string(processor->engine().sr) +
                    " Hz, but the audio bridge uses " + std::to_string(kSampleRate) + " Hz");
      }
      // Warm up as the processor builder does, so the delay counts from the first real hop.
      std::vector<float> zeros(processor->hop_size()), scratch(processor->hop_size());
      for (std::size_t i = 0; i <= processor->latency_frames(); ++i) {
        if (auto r = processor->process(zeros, scratch); !r) return std::unexpected(r.error());
      }
      if (auto r = processor->reset(); !r) return std::unexpected(r.error());
      return processor;
    }
    default:
      return fail("The noise mode \"" + std::string(to_string(options.mode)) +
                  "\" is not built yet.");
  }
}

}  // namespace nyra::bench
