// The noise modes the measurement tool can run, and how it builds each one's processor.
#pragma once

#include <filesystem>
#include <memory>

#include "base/core/error.h"
#include "src/bridge/noise_mode.h"
#include "src/processors/audio_processor.h"

namespace nyra::bench {

struct MeasureOptions {
  NoiseMode mode = kDefaultNoiseMode;
  std::filesystem::path resource_folder;
  bool speech_control = false;
};

// The processor for the mode, or a sentence saying why it cannot run here.
Result<std::unique_ptr<AudioProcessor>> make_measure_processor(const MeasureOptions& options);

}  // namespace nyra::bench
