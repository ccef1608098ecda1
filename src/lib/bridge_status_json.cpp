#include "src/lib/bridge_status_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace nyra {
namespace {

void append_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? nlohmann::json(*text).dump() : "null";
}

}  // namespace

std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string serialize_bridge_status(const BridgeStatus& s) {
  std::string out;
  out.reserve(900);
  auto key = [&out](const char* name) {
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
  };
  auto flag = [&](const char* name, bool v) {
    key(name);
    out += v ? "true" : "false";
  };
  auto count = [&](const char* name, std::uint64_t v) {
    key(name);
    out += std::to_string(v);
  };
  auto number = [&](const char* name, float v) {
    key(name);
    out += json_float(v);
  };
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    key(name);
    append_text(out, v);
  };
  flag("enabled", s.enabled);
  flag("waitingForApp", s.waiting_for_app);
  flag("running", s.running);
  text("inputName", s.input_name);
  text("outputName", s.output_name);
  text("internalOutputName", s.internal_output_name);
  key("virtualMicrophoneBackend");
  out += s.virtual_microphone_backend ? "\"vbCable\"" : "null";
  text("virtualMicrophoneName", s.virtual_microphone_name);
  flag("mirrorEnabled", s.mirror_enabled);
  flag("virtualMicrophoneAvailable", s.virtual_microphone_available);
  number("inputLevelDb", s.input_level_db);
  number("outputLevelDb", s.output_level_db);
  key("localSnrDb");
  out += s.local_snr_db ? json_float(*s.local_snr_db) : "null";
  flag("speechActive", s.speech_active);
  flag("speechControlActive", s.speech_control_active);
  number("vadProbability", s.vad_probability);
  count("ncProcessedFrames", s.nc_processed_frames);
  count("ncSkippedFrames", s.nc_skipped_frames);
  count("preRollFrames", s.pre_roll_frames);
  flag("speechDetectionWarning", s.speech_detection_warning);
  count("ncMissingFrames", s.nc_missing_frames);
  count("ncAdmissionSkippedFrames", s.nc_admission_skipped_frames);
  count("processedFrames", s.processed_frames);
  count("underrunFrames", s.underrun_frames);
  count("startupSilenceFrames", s.startup_silence_frames);
  count("captureDiscontinuityFrames", s.capture_discontinuity_frames);
  number("maxProcessingMs", s.max_processing_ms);
  count("droppedFrames", s.dropped_frames);
  count("queuedFrames", s.queued_frames);
  text("lastError", s.last_error);
  out += '}';
  return out;
}

}  // namespace nyra
