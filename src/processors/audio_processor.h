// The interface every noise mode runs through: one hop of 48 kHz mono float samples in, one
// cleaned hop out.
//
// A processor is built, used and released by one thread (the worker or the inference thread); it
// needs no locking. Glossary: a sample is one 32-bit float of the mono 48 kHz stream; a hop is 480
// samples (10 ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/core/error.h"

namespace nyra {

inline constexpr std::size_t kHopSize = 480;
inline constexpr std::uint32_t kSampleRate = 48000;

// Statistics of the speech-controlled pipeline; counts are samples, cumulative since construction
// or the last reset.
struct PipelineStats {
  std::uint64_t nc_processed_samples = 0;
  std::uint64_t nc_skipped_samples = 0;
  std::uint64_t pre_roll_samples = 0;
  std::uint64_t max_processing_us = 0;
  std::uint64_t nc_missing_samples = 0;
  std::uint64_t nc_admission_skipped_samples = 0;
  float probability = 0.0f;
  bool speech = false;
  bool detector_failed = false;

  bool operator==(const PipelineStats&) const = default;
};

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;

  // Samples per hop that the processor expects and produces.
  virtual std::size_t hop_size() const = 0;
  // Cleans one hop into `output`; returns the local SNR in dB when the processor has one, else NaN.
  // Real-time safe: yes, for every implementation.
  virtual Result<float> process(std::span<const float> input, std::span<float> output) = 0;
  // Delay in hops between an input hop and the output hop that carries it.
  virtual std::size_t latency_frames() const = 0;
  // Returns to the state right after construction.
  virtual Result<> reset() = 0;
  // Notice from the worker: true when no further full hop waits in the capture ring.
  virtual void set_input_live(bool /*live*/) {}
  virtual std::optional<PipelineStats> stats() const { return std::nullopt; }
};

}  // namespace nyra
