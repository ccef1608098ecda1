/*
 * Loads the speech model and hands it on as the `VoiceActivity` interface, passing a load error
 * through unchanged.
 */
#include "src/bridge/internal/speech_detector_loader.h"

#include "src/speech_vad/speech_detector.h"

namespace nyra {

Result<std::unique_ptr<VoiceActivity>> load_speech_detector(const std::filesystem::path& nc_dir) {
  auto detector = load_speech_model(nc_dir);
  if (!detector) return std::unexpected(std::move(detector.error()));
  return std::unique_ptr<VoiceActivity>(std::move(*detector));
}

}  // namespace nyra
