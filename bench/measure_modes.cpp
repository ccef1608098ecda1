/*
 * Turns the measuring options into a ready audio processor, or an error that says why the mode
 * cannot run. Passthrough and basic are simply constructed, balanced and strongest share a helper
 * that loads a model file from the resource folder, and proven is checked against the sample rate
 * and warmed up first. Callers see just the AudioProcessor interface.
 */
#include "bench/measure_modes.h"

#include <string>
#include <vector>

#include "src/nc_resources/nc_files.h"
#include "src/processors/deepfilter_processor.h"
#include "src/processors/rnnoise_processor.h"
#include "src/streaming_onnx/streaming_onnx.h"

namespace nyra::bench {
namespace {

// The streaming ONNX modes; says plainly which model file is missing before the engine's own
// (deliberately general) sentence could.
Result<std::unique_ptr<AudioProcessor>> make_streaming(const MeasureOptions& options,
                                                       std::string_view model_file) {
  const auto nc = options.resource_folder / kNcFolder;
  // Checked before loading so that the error can give the full path and the mode.
  if (!is_present_file(nc / model_file)) {
    return fail("The model file " + (nc / model_file).string() + " is missing: the \"" +
                std::string(to_string(options.mode)) + "\" mode cannot run here.");
  }
  auto engine = streaming_onnx_load(nc, model_file);
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<AudioProcessor>(std::move(*engine));
}

}  // namespace

Result<std::unique_ptr<AudioProcessor>> make_measure_processor(const MeasureOptions& options) {
  // Tested before the mode, so asking for speech control fails even with passthrough.
  if (options.speech_control) return fail("Speech control is not built yet.");
  switch (options.mode) {
    case NoiseMode::kPassthrough:
      return std::make_unique<PassthroughProcessor>();
    case NoiseMode::kBasic:
      return std::make_unique<RnnoiseProcessor>();
    case NoiseMode::kBalanced:
      return make_streaming(options, kNcFiles.balanced_model);
    case NoiseMode::kStrongest:
      return make_streaming(options, kNcFiles.strongest_model);
    case NoiseMode::kProven: {
      auto processor = DeepFilterProcessor::load_default();
      // The engine brings its own sample rate; a mismatch is refused here, before any audio is
      // processed.
      if (processor->engine().sr != kSampleRate) {
        return fail("Noise cancellation expects " + std::to_string(processor->engine().sr) +
                    " Hz, but the audio bridge uses " + std::to_string(kSampleRate) + " Hz");
      }
      // Warm up as the processor builder does, so the delay counts from the first real hop.
      std::vector<float> zeros(processor->hop_size()), scratch(processor->hop_size());
      // The bound is inclusive, so one hop more than latency_frames() is run: a value of 2 gives
      // three hops of silence. The output lands in scratch and is dropped.
      for (std::size_t i = 0; i <= processor->latency_frames(); ++i) {
        if (auto r = processor->process(zeros, scratch); !r) return std::unexpected(r.error());
      }
      // Must come after the warm-up, so that the first real hop does not start from state left by
      // the silent ones.
      if (auto r = processor->reset(); !r) return std::unexpected(r.error());
      return processor;
    }
    // A mode without a case above ends in an error naming it, not in a null processor.
    default:
      return fail("The noise mode \"" + std::string(to_string(options.mode)) +
                  "\" is not built yet.");
  }
}

}  // namespace nyra::bench
