#include "src/bridge/bridge_shared.h"

#include <cmath>
#include <utility>

#include "base/core/atomic_max.h"
#include "base/core/fault.h"

namespace nyra {
namespace {

template <typename T>
MutexGuard<T> lock_or_fault(Mutex<T>& slot, const char* lock_name) {
  auto guard = slot.lock();
  if (!guard) raise_fault(lock_name);
  return std::move(*guard);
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
  shared.input_level_db.store(kNoLevelDb);
  shared.output_level_db.store(kNoLevelDb);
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

}  // namespace nyra
