// Loads the speech detector that the speech-controlled pipeline consults on every hop.
#pragma once

#include <filesystem>
#include <memory>

#include "base/core/error.h"
#include "src/speech_vad/voice_activity.h"

namespace nyra {

// The detector of `nc_dir`/speech.onnx, or its load error. Thread: the worker; real-time safe: no.
Result<std::unique_ptr<VoiceActivity>> load_speech_detector(const std::filesystem::path& nc_dir);

}  // namespace nyra
