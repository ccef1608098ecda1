// The "proven" noise mode: the DeepFilterNet3 engine behind the hop interface. Reports the
// engine's local SNR estimate (dB) per hop; output delay 3 hops with the built-in model.
//
// Thread: used by the one thread that built it. Real-time safe: `process` and `reset` (it copies
// the pristine engine's memory into the live one's buffers).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "deepfilter/df_tract.h"
#include "src/processors/audio_processor.h"

namespace nyra {

class DeepFilterProcessor final : public AudioProcessor {
 public:
  // `pristine` is a copy of `engine` taken right after loading; every reset restores from it.
  DeepFilterProcessor(deepfilter::DfTract engine, deepfilter::DfTract pristine);

  // The engine from the built-in archive with its pristine copy (a fault if it does not load).
  static std::unique_ptr<DeepFilterProcessor> load_default();

  std::size_t hop_size() const override { return engine_.hop_size; }
  // Fails with "Invalid audio processing frame" on a non-finite sample (nothing changes), with
  // "Audio processing input: …" on a short input, "Audio processing failed: …" on an engine error.
  Result<float> process(std::span<const float> input, std::span<float> output) override;
  std::size_t latency_frames() const override;
  Result<> reset() override;

  // The live engine, for diagnostics and tests.
  const deepfilter::DfTract& engine() const { return engine_; }

 private:
  deepfilter::DfTract engine_;
  deepfilter::DfTract pristine_;
  std::vector<float> enhanced_;  // [1, hop_size]
};

}  // namespace nyra
