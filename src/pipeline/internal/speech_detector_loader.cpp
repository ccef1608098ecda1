/*
 * Stands in for a speech detector by refusing every load with a fixed error.
 */
#include "src/pipeline/internal/speech_detector_loader.h"

namespace nyra {

Result<std::unique_ptr<VoiceActivity>> load_speech_detector(
    const std::filesystem::path& /*nc_dir*/) {
  return fail("The speech detector is not available in this build");
}

}  // namespace nyra
