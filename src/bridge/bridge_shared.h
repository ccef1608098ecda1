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

// The record's 30 fields in interface order, one row each:
// X(kind, shared member, status member, "jsonKey", lock name or nullptr).
// The shared record, the snapshot, the clearing before a start and the JSON writer all expand this
// one table; the kinds below say how a field is kept. Writers: the bridge thread (names, flags,
// capture and queue counters), the render output (underrun and start-up silence), the worker
// (meters, speech state, processing counters), set-error (last error). `mirrorEnabled` and
// `outputName` always stay false and none; the interface reads them.
#define NYRA_BRIDGE_FIELDS(X)                                                                    \
  X(Flag, enabled, enabled, "enabled", nullptr)                                                  \
  X(Flag, waiting_for_app, waiting_for_app, "waitingForApp", nullptr)                            \
  X(Flag, running, running, "running", nullptr)                                                  \
  X(Text, input_name, input_name, "inputName", kInputNameLock)                                   \
  X(Text, output_name, output_name, "outputName", kOutputNameLock)                               \
  X(Text, internal_output_name, internal_output_name, "internalOutputName",                      \
    kInternalOutputNameLock)                                                                     \
  X(Backend, virtual_microphone_backend, virtual_microphone_backend, "virtualMicrophoneBackend", \
    kBackendLock)                                                                                \
  X(Text, virtual_microphone_name, virtual_microphone_name, "virtualMicrophoneName",             \
    kVirtualMicrophoneNameLock)                                                                  \
  X(Flag, mirror_enabled, mirror_enabled, "mirrorEnabled", nullptr)                              \
  X(Flag, virtual_microphone_available, virtual_microphone_available,                            \
    "virtualMicrophoneAvailable", nullptr)                                                       \
  X(Level, input_level_db, input_level_db, "inputLevelDb", nullptr)                              \
  X(Level, output_level_db, output_level_db, "outputLevelDb", nullptr)                           \
  X(Snr, local_snr_db, local_snr_db, "localSnrDb", nullptr)                                      \
  X(Flag, speech_active, speech_active, "speechActive", nullptr)                                 \
  X(Flag, speech_control_active, speech_control_active, "speechControlActive", nullptr)          \
  X(Probability, vad_probability, vad_probability, "vadProbability", nullptr)                    \
  X(Count, nc_processed_frames, nc_processed_frames, "ncProcessedFrames", nullptr)               \
  X(Count, nc_skipped_frames, nc_skipped_frames, "ncSkippedFrames", nullptr)                     \
  X(Count, pre_roll_frames, pre_roll_frames, "preRollFrames", nullptr)                           \
  X(Flag, speech_detection_warning, speech_detection_warning, "speechDetectionWarning", nullptr) \
  X(Count, nc_missing_frames, nc_missing_frames, "ncMissingFrames", nullptr)                     \
  X(Count, nc_admission_skipped_frames, nc_admission_skipped_frames, "ncAdmissionSkippedFrames", \
    nullptr)                                                                                     \
  X(Count, processed_frames, processed_frames, "processedFrames", nullptr)                       \
  X(Count, underrun_frames, underrun_frames, "underrunFrames", nullptr)                          \
  X(Count, startup_silence_frames, startup_silence_frames, "startupSilenceFrames", nullptr)      \
  X(Count, capture_discontinuity_frames, capture_discontinuity_frames,                           \
    "captureDiscontinuityFrames", nullptr)                                                       \
  X(MaxMs, max_processing_us, max_processing_ms, "maxProcessingMs", nullptr)                     \
  X(Count, dropped_frames, dropped_frames, "droppedFrames", nullptr)                             \
  X(Count, queued_frames, queued_frames, "queuedFrames", nullptr)                                \
  X(Text, last_error, last_error, "lastError", kStatusErrorLock)

// How each kind of field is kept in the shared record (`Shared`, starting at `kStart`) and in the
// snapshot (`Status`). Counters count samples of the 48 kHz mono stream; meters are dBFS; the
// longest processing time is kept in microseconds and reported in milliseconds.
namespace bridge_field {
// One kind: Shared and Status types, the shared start value, the snapshot's start value.
#define NYRA_BRIDGE_FIELD_KIND(name, shared, status, start, status_start) \
  struct name {                                                           \
    using Shared = shared;                                                \
    using Status = status;                                                \
    static constexpr auto kStart = start;                                 \
    static constexpr auto kStatusStart = status_start;                    \
  };
NYRA_BRIDGE_FIELD_KIND(Flag, std::atomic<bool>, bool, false, false)
NYRA_BRIDGE_FIELD_KIND(Count, std::atomic<std::uint64_t>, std::uint64_t, std::uint64_t{0},
                       std::uint64_t{0})
// Raised by compare-and-swap; microseconds in the record, milliseconds in the snapshot.
NYRA_BRIDGE_FIELD_KIND(MaxMs, std::atomic<std::uint64_t>, float, std::uint64_t{0}, 0.0f)
NYRA_BRIDGE_FIELD_KIND(Level, std::atomic<float>, float, kNoLevelDb, kNoLevelDb)
NYRA_BRIDGE_FIELD_KIND(Probability, std::atomic<float>, float, 0.0f, 0.0f)
// Not a number until the processor reports one; in the snapshot only when finite.
NYRA_BRIDGE_FIELD_KIND(Snr, std::atomic<float>, std::optional<float>,
                       std::numeric_limits<float>::quiet_NaN(), std::nullopt)
NYRA_BRIDGE_FIELD_KIND(Text, TextSlot, std::optional<std::string>, std::nullopt, std::nullopt)
NYRA_BRIDGE_FIELD_KIND(Backend, Mutex<std::optional<VirtualMicrophoneBackend>>,
                       std::optional<VirtualMicrophoneBackend>, std::nullopt, std::nullopt)
#undef NYRA_BRIDGE_FIELD_KIND
}  // namespace bridge_field

struct BridgeShared {
#define NYRA_SHARED_MEMBER(kind, shared_name, status_name, key, lock) \
  bridge_field::kind::Shared shared_name{bridge_field::kind::kStart};
  NYRA_BRIDGE_FIELDS(NYRA_SHARED_MEMBER)
#undef NYRA_SHARED_MEMBER
};

// The snapshot sent to the interface.
struct BridgeStatus {
#define NYRA_STATUS_MEMBER(kind, shared_name, status_name, key, lock) \
  bridge_field::kind::Status status_name{bridge_field::kind::kStatusStart};
  NYRA_BRIDGE_FIELDS(NYRA_STATUS_MEMBER)
#undef NYRA_STATUS_MEMBER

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
