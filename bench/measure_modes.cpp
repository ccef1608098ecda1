#include "bench/measure_modes.h"

#include "src/processors/rnnoise_processor.h"

namespace nyra::bench {

Result<std::unique_ptr<AudioProcessor>> make_measure_processor(const MeasureOptions& options) {
  if (options.speech_control) return fail("Speech control is not built yet.");
  switch (options.mode) {
    case NoiseMode::kPassthrough:
      return std::make_unique<PassthroughProcessor>();
    case NoiseMode::kBasic:
      return std::make_unique<RnnoiseProcessor>();
    default:
      return fail("The noise mode \"" + std::string(to_string(options.mode)) +
                  "\" is not built yet.");
  }
}

}  // namespace nyra::bench
