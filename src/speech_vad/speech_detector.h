// The speech detector: decides hop by hop whether the microphone carries speech.
//
// Cheap level gates (silence, transients) run on every raw 480-sample hop at 48 kHz; the hops
// that pass are averaged down to 16 kHz, and every 512 new samples a small recurrent speech model
// (`speech.onnx`, on ONNX Runtime) gives a probability that a hysteresis gate turns into the
// speech flag. Between model runs the detector repeats its last answer.
//
// Thread: built, used and released by the worker that owns the speech pipeline; no locks.
// Real-time safe: `process` allocates only what ONNX Runtime allocates inside a model run (inputs
// and outputs are tensors over buffers made once).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/core/error.h"
#include "src/onnx_runtime/onnx_runtime.h"
#include "src/speech_vad/voice_activity.h"

namespace nyra {

// The detector's level reading for silence, in dBFS.
inline constexpr float kLevelFloorDb = -96.0f;

enum class GateState : std::uint8_t { kIdle = 0, kActive = 1, kHold = 2 };

// Hysteresis over model readings: speech starts on the second reading >= 0.65 in a row and ends
// after six readings <= 0.35 in a row followed by a hold of 73 more readings below 0.65.
struct SpeechGate {
  std::uint64_t consecutive_high = 0;
  std::uint64_t consecutive_low = 0;
  std::uint64_t hold = 0;
  GateState state = GateState::kIdle;

  bool operator==(const SpeechGate&) const = default;
};

struct GateStep {
  bool speech = false;
  float reading = 0.0f;
};

// One reading through the gate; a hop without speech steps it with a reading of 0.
GateStep speech_gate_update(SpeechGate& gate, float reading);

class SpeechDetector final : public VoiceActivity {
 public:
  static constexpr std::size_t kHop48k = 480;
  static constexpr std::size_t kHop16k = kHop48k / 3;
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kStateSize = 256;
  static constexpr std::size_t kModelBlock = kContext + kBlock + kStateSize;  // 832
  static constexpr std::size_t kBufferSize =
      kBlock + kHop16k;  // 672: at most 511 waiting + one hop

  explicit SpeechDetector(onnx::Session session);
  // The input tensors point into this object, so it stays where it was built.
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  Result<SpeechDecision> process(std::span<const float> hop) override;
  void reset() override;

 private:
  SpeechDecision silent_hop(float rms_db);
  SpeechDecision skipped_hop();
  Result<SpeechDecision> run_model();

  onnx::Session session_;
  float probability_ = 0.0f;
  bool speech_ = false;
  SpeechGate gate_;
  // [0, 64) context, [64, 576) the next model input's new samples, [576, 832) recurrent state.
  std::array<float, kModelBlock> model_block_{};
  std::array<float, kBufferSize> buffer_{};  // 16 kHz samples waiting for the model
  std::uint64_t fill_ = 0;
  std::uint64_t skip_hops_ = 0;
  std::uint64_t silence_count_ = 0;  // +10 per silent hop
  float previous_level_db_ = kLevelFloorDb;
  bool silent_ = false;
  bool state_cleared_ = false;
  std::array<std::int64_t, 1> sample_rate_{16000};
  std::optional<std::size_t> output_index_;
  std::optional<std::size_t> state_index_;
  // The model's inputs over `model_block_` and `sample_rate_`, made once; a failure is reported
  // by each run.
  Result<onnx::Tensor> input_tensor_;
  Result<onnx::Tensor> state_tensor_;
  Result<onnx::Tensor> sample_rate_tensor_;
};

// Loads ONNX Runtime (once per process) and `speech.onnx` from the `nc` folder. Error: the
// runtime's or the options' own text, or "Speech detection files are missing or invalid.
// Reinstall the complete app." for a model that is missing or does not load. Load time only.
Result<std::unique_ptr<SpeechDetector>> load_speech_model(const std::filesystem::path& nc_folder);

}  // namespace nyra
