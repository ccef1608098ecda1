#include "src/bridge/bridge_shared.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/core/atomic_max.h"
#include "base/core/fault.h"
#include "base/core/json_text.h"

namespace nyra {
namespace {

template <typename T>
MutexGuard<T> lock_or_fault(Mutex<T>& slot, const char* lock_name) {
  auto guard = slot.lock();
  if (!guard) raise_fault(lock_name);
  return std::move(*guard);
}

void append_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? json_text(nlohmann::json(*text)) : "null";
}

}  // namespace

void clear_running_flags(BridgeShared& shared) {
  shared.enabled.store(false);
  shared.waiting_for_app.store(false);
  shared.running.store(false);
}

void store_text(TextSlot& slot, const char* lock_name, std::optional<std::string> value) {
  auto guard = lock_or_fault(slot, lock_name);
  *guard = std::move(value);
}

void reset_for_start(BridgeShared& shared) {
  clear_running_flags(shared);
  store_text(shared.input_name, kInputNameLock, std::nullopt);
  store_text(shared.output_name, kOutputNameLock, std::nullopt);
  store_text(shared.internal_output_name, kInternalOutputNameLock, std::nullopt);
  *lock_or_fault(shared.virtual_microphone_backend, kBackendLock) = std::nullopt;
  store_text(shared.virtual_microphone_name, kVirtualMicrophoneNameLock, std::nullopt);
  shared.mirror_enabled.store(false);
  shared.virtual_microphone_available.store(false);
  shared.input_level_db.store(-120.0f);
  shared.output_level_db.store(-120.0f);
  shared.local_snr_db.store(std::numeric_limits<float>::quiet_NaN());
  shared.speech_active.store(false);
  shared.speech_control_active.store(false);
  shared.vad_probability.store(0.0f);
  for (auto* counter :
       {&shared.nc_processed_frames, &shared.nc_skipped_frames, &shared.pre_roll_frames,
        &shared.nc_missing_frames, &shared.nc_admission_skipped_frames, &shared.processed_frames,
        &shared.underrun_frames, &shared.startup_silence_frames,
        &shared.capture_discontinuity_frames, &shared.max_processing_us, &shared.dropped_frames,
        &shared.queued_frames}) {
    counter->store(0);
  }
  shared.speech_detection_warning.store(false);
  store_text(shared.last_error, kStatusErrorLock, std::nullopt);
}

void bridge_set_error(BridgeShared& shared, std::string message) {
  clear_running_flags(shared);
  store_text(shared.last_error, kStatusErrorLock, std::move(message));
}

void raise_max_processing_us(BridgeShared& shared, std::uint64_t micros) {
  raise_atomic_max(shared.max_processing_us, micros);
}

BridgeStatus bridge_status_snapshot(BridgeShared& shared) {
  BridgeStatus s;
  s.enabled = shared.enabled.load();
  s.waiting_for_app = shared.waiting_for_app.load();
  s.running = shared.running.load();
  // The text locks are taken in one fixed order and held together, so each slot is consistent.
  auto input = lock_or_fault(shared.input_name, kInputNameLock);
  auto output = lock_or_fault(shared.output_name, kOutputNameLock);
  auto internal = lock_or_fault(shared.internal_output_name, kInternalOutputNameLock);
  auto backend = lock_or_fault(shared.virtual_microphone_backend, kBackendLock);
  auto microphone = lock_or_fault(shared.virtual_microphone_name, kVirtualMicrophoneNameLock);
  s.input_name = *input;
  s.output_name = *output;
  s.internal_output_name = *internal;
  s.virtual_microphone_backend = *backend;
  s.virtual_microphone_name = *microphone;
  s.mirror_enabled = shared.mirror_enabled.load();
  s.virtual_microphone_available = shared.virtual_microphone_available.load();
  s.input_level_db = shared.input_level_db.load();
  s.output_level_db = shared.output_level_db.load();
  if (float snr = shared.local_snr_db.load(); std::isfinite(snr)) s.local_snr_db = snr;
  s.speech_active = shared.speech_active.load();
  s.speech_control_active = shared.speech_control_active.load();
  s.speech_detection_warning = shared.speech_detection_warning.load();
  s.vad_probability = shared.vad_probability.load();
  s.nc_processed_frames = shared.nc_processed_frames.load();
  s.nc_skipped_frames = shared.nc_skipped_frames.load();
  s.pre_roll_frames = shared.pre_roll_frames.load();
  s.nc_missing_frames = shared.nc_missing_frames.load();
  s.nc_admission_skipped_frames = shared.nc_admission_skipped_frames.load();
  s.processed_frames = shared.processed_frames.load();
  s.underrun_frames = shared.underrun_frames.load();
  s.startup_silence_frames = shared.startup_silence_frames.load();
  s.capture_discontinuity_frames = shared.capture_discontinuity_frames.load();
  s.max_processing_ms = static_cast<float>(shared.max_processing_us.load()) / 1000.0f;
  s.dropped_frames = shared.dropped_frames.load();
  s.queued_frames = shared.queued_frames.load();
  auto error = lock_or_fault(shared.last_error, kStatusErrorLock);
  s.last_error = *error;
  return s;  // guards release in reverse order: status error first, input name last
}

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
