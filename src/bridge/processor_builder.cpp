/*
 * Picks a bare processor for the requested mode, then passes it through warm-up unless it is the
 * passthrough. Failures to load, a wrong sample rate and warm-up errors travel back as Result
 * values with their message untouched. Ownership moves along with the processor from step to step,
 * so one that fails on the way is destroyed instead of reaching the caller.
 */
#include "src/bridge/processor_builder.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/bridge/deepfilter_processor.h"
#include "src/bridge/passthrough_processor.h"
#include "src/bridge/rnnoise_processor.h"
#include "src/processors/warm_up.h"
#include "src/streaming_onnx/streaming_onnx.h"

namespace nyra {

namespace {

using Built = Result<std::unique_ptr<AudioProcessor>>;

// One constructor per mode; each returns the bare processor, before its warm-up.

Built make_passthrough() { return std::make_unique<PassthroughProcessor>(); }

Built make_streaming(const std::filesystem::path& nc_dir, std::string_view model_file) {
  auto engine = streaming_onnx_load(nc_dir, model_file);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<AudioProcessor>(std::move(*engine));
}

// The built-in model; one that does not load is a fault that ends the calling thread.
Built make_proven() {
  auto processor = DeepFilterProcessor::load_default();
  const auto rate = processor->engine().sr;
  // Checked while the pointer still has its concrete type, through which engine() is reached. A
  // mismatch is returned as an ordinary error, and the loaded processor is destroyed on the way
  // out.
  if (rate != kSampleRate) {
    return fail("Noise cancellation expects " + std::to_string(rate) +
                " Hz, but the audio bridge uses " + std::to_string(kSampleRate) + " Hz");
  }
  return std::unique_ptr<AudioProcessor>(std::move(processor));
}

Built make_basic() { return std::make_unique<RnnoiseProcessor>(); }

}  // namespace

Result<std::unique_ptr<AudioProcessor>> warm_up_noise_processor(
    std::unique_ptr<AudioProcessor> processor) {
  // The by-value parameter owns the processor, which is why this early return also destroys it.
  if (auto warmed = warm_up(*processor); !warmed) return std::unexpected(std::move(warmed.error()));
  return processor;
}

Result<std::unique_ptr<AudioProcessor>> build_noise_processor(
    const std::filesystem::path& resource_dir, NoiseMode mode) {
  const std::filesystem::path nc_dir = resource_dir / kNcFolder;
  // Called on the spot, so that each case can return its own Result while failure and warm-up are
  // handled once, below.
  Built built = [&]() -> Built {
    switch (mode) {
      case NoiseMode::kPassthrough:
        return make_passthrough();
      case NoiseMode::kBalanced:
        return make_streaming(nc_dir, kNcFiles.balanced_model);
      case NoiseMode::kStrongest:
        return make_streaming(nc_dir, kNcFiles.strongest_model);
      case NoiseMode::kProven:
        return make_proven();
      case NoiseMode::kBasic:
        return make_basic();
    }
    // Reached when the value matches none of the cases.
    return fail("Unknown noise mode");
  }();
  // A failed build has to leave here, because the next line dereferences the result.
  if (!built || mode == NoiseMode::kPassthrough) return built;  // passthrough needs no warm-up
  return warm_up_noise_processor(std::move(*built));
}

}  // namespace nyra
