// The live state of the audio bridge and its status record.
//
// One `BridgeShared` exists per `BridgeManager`, shared by the manager, the bridge thread, the
// render output and the noise-suppression worker. Every number and flag is an independent atomic;
// each text slot sits behind a lock of its own, held only to copy or replace the text. A poisoned
// text lock is a programming fault that carries the lock's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/core/mutex.h"
#include "src/bridge/noise_mode.h"

namespace nyra {

using TextSlot = Mutex<std::optional<std::string>>;

// The meters' reading for silence or no signal, in dBFS.
inline constexpr float kNoLevelDb = -120.0f;

// The names the fault of a poisoned lock carries.
inline constexpr const char* kInputNameLock = "input name lock";
inline constexpr const char* kOutputNameLock = "output name lock";
inline constexpr const char* kInternalOutputNameLock = "internal output name lock";
inline constexpr const char* kVirtualMicrophoneNameLock = "virtual microphone name lock";
inline constexpr const char* kBackendLock = "virtual microphone backend lock";
inline constexpr const char* kStatusErrorLock = "status error lock";

struct BridgeShared {
  // Text slots. Writers: the bridge thread (names), set-error (last error).
  TextSlot input_name;               // "input name lock"
  TextSlot output_name;              // "output name lock"; always none
  TextSlot internal_output_name;     // "internal output name lock"
  TextSlot virtual_microphone_name;  // "virtual microphone name lock"
  TextSlot last_error;               // "status error lock"
  Mutex<std::optional<VirtualMicrophoneBackend>>
      virtual_microphone_backend;  // "virtual microphone backend lock"

  // Counters in samples of the 48 kHz mono stream (max processing time in microseconds).
  std::atomic<std::uint64_t> nc_processed_frames{0};           // worker
  std::atomic<std::uint64_t> nc_skipped_frames{0};             // worker
  std::atomic<std::uint64_t> pre_roll_frames{0};               // worker
  std::atomic<std::uint64_t> nc_missing_frames{0};             // worker
  std::atomic<std::uint64_t> nc_admission_skipped_frames{0};   // worker
  std::atomic<std::uint64_t> processed_frames{0};              // worker
  std::atomic<std::uint64_t> underrun_frames{0};               // render output
  std::atomic<std::uint64_t> startup_silence_frames{0};        // render output
  std::atomic<std::uint64_t> capture_discontinuity_frames{0};  // bridge thread
  std::atomic<std::uint64_t> max_processing_us{0};             // worker, raised by CAS
  std::atomic<std::uint64_t> dropped_frames{0};                // bridge thread
  std::atomic<std::uint64_t> queued_frames{0};                 // bridge thread

  // Meters, dBFS. Writers: the worker; the bridge thread while waiting for an application.
  std::atomic<float> input_level_db{kNoLevelDb};
  std::atomic<float> output_level_db{kNoLevelDb};
  std::atomic<float> local_snr_db{std::numeric_limits<float>::quiet_NaN()};
  std::atomic<float> vad_probability{0.0f};

  std::atomic<bool> enabled{false};
  std::atomic<bool> waiting_for_app{false};
  std::atomic<bool> running{false};
  std::atomic<bool> mirror_enabled{false};  // always false; the interface reads it
  std::atomic<bool> virtual_microphone_available{false};
  std::atomic<bool> speech_active{false};
  std::atomic<bool> speech_control_active{false};
  std::atomic<bool> speech_detection_warning{false};
};

// The snapshot sent to the interface.
struct BridgeStatus {
  bool enabled = false;
  bool waiting_for_app = false;
  bool running = false;
  std::optional<std::string> input_name;
  std::optional<std::string> output_name;
  std::optional<std::string> internal_output_name;
  std::optional<VirtualMicrophoneBackend> virtual_microphone_backend;
  std::optional<std::string> virtual_microphone_name;
  bool mirror_enabled = false;
  bool virtual_microphone_available = false;
  float input_level_db = kNoLevelDb;
  float output_level_db = kNoLevelDb;
  std::optional<float> local_snr_db;  // present only when finite
  bool speech_active = false;
  bool speech_control_active = false;
  float vad_probability = 0.0f;
  std::uint64_t nc_processed_frames = 0;
  std::uint64_t nc_skipped_frames = 0;
  std::uint64_t pre_roll_frames = 0;
  bool speech_detection_warning = false;
  std::uint64_t nc_missing_frames = 0;
  std::uint64_t nc_admission_skipped_frames = 0;
  std::uint64_t processed_frames = 0;
  std::uint64_t underrun_frames = 0;
  std::uint64_t startup_silence_frames = 0;
  std::uint64_t capture_discontinuity_frames = 0;
  float max_processing_ms = 0.0f;
  std::uint64_t dropped_frames = 0;
  std::uint64_t queued_frames = 0;
  std::optional<std::string> last_error;

  bool operator==(const BridgeStatus&) const = default;
};

// The processing options of one start request, copied into every worker the bridge starts.
struct BridgeOptions {
  std::filesystem::path resource_folder;
  bool speech_control = true;
  bool low_latency = false;
  NoiseMode noise_mode = kDefaultNoiseMode;
};

// Clears the flags and every value before an accepted start. Thread: the manager's caller.
void reset_for_start(BridgeShared& shared);
// Clears `enabled`, `waitingForApp` and `running`. Thread: any.
void clear_running_flags(BridgeShared& shared);
// Clears `enabled`, `waitingForApp` and `running`, then replaces the last error. Thread: any.
void bridge_set_error(BridgeShared& shared, std::string message);
BridgeStatus bridge_status_snapshot(BridgeShared& shared);

// Raises the maximum processing time to `micros` if it is larger. Thread: the worker; real-time
// safe.
void raise_max_processing_us(BridgeShared& shared, std::uint64_t micros);

// Stores `value` in a text slot; a poisoned slot is a fault naming `lock_name`.
void store_text(TextSlot& slot, const char* lock_name, std::optional<std::string> value);

}  // namespace nyra
