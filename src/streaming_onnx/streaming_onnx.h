// The noise processor of the "balanced" and "strongest" modes: a streaming noise-suppression
// model run on ONNX Runtime, one 960-point frame per 480-sample hop.
//
// Every hop windows the last two input hops (Vorbis), takes the 481 non-negative bins of a
// 960-point real FFT, hands them with the recurrent state to the model, and rebuilds the output
// from the enhanced bins by inverse FFT and overlap-add. The output is the cleaned previous hop
// (one hop of latency); the first hop after load or reset is silence. The transforms, window and
// overlap-add run in single precision: their rounding stays some 120 dB below the signal, far under
// what the model itself changes.
//
// Thread: built, used and released by one thread. Real-time safe: `process` allocates only what
// ONNX Runtime allocates inside its run (inputs and outputs are tensors over buffers made once);
// no locks, no I/O.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/dsp/real_fft_960.h"
#include "src/onnx_runtime/onnx_runtime.h"
#include "src/processors/audio_processor.h"

namespace nyra {

class StreamingOnnx final : public AudioProcessor {
 public:
  static constexpr std::size_t kWindowLength = 960;
  static constexpr std::size_t kBins = 481;

  StreamingOnnx(onnx::Session session, std::vector<float> initial_state);
  // The input tensors point into this object, so it stays where it was built.
  StreamingOnnx(const StreamingOnnx&) = delete;
  StreamingOnnx& operator=(const StreamingOnnx&) = delete;

  std::size_t hop_size() const override { return kHopSize; }
  // Returns NaN: this engine reports no local SNR.
  Result<float> process(std::span<const float> input, std::span<float> output) override;
  std::size_t latency_frames() const override { return 1; }
  // Back to the loaded state with the model's initial recurrent state; cannot fail.
  Result<> reset() override;

 private:
  onnx::Session session_;
  std::vector<float> state_;
  std::vector<float> initial_state_;
  std::array<float, kHopSize> previous_input_{};  // the older of the frame's two hops
  std::vector<float> window_;
  // The window divided by the transform length: the unnormalised inverse's scale folded in.
  std::array<float, kWindowLength> synthesis_window_{};
  std::array<float, kWindowLength> frame_{};       // the windowed input, then the inverse's output
  std::array<std::complex<float>, kBins> spec_{};  // the model's "spec": (re, im) of bins 0..480
  std::array<std::complex<float>, kBins> enhanced_{};  // "spec_e", as the inverse reads it
  std::array<float, kHopSize> overlap_{};  // the previous frame's second half, to be added
  RealFft960Tables fft_tables_;
  RealFft960Scratch fft_scratch_;
  bool primed_ = false;
  std::optional<std::size_t> spec_e_index_;
  std::optional<std::size_t> state_out_index_;
  std::array<std::int64_t, 4> spec_shape_{1, 1, kBins, 2};
  std::array<std::int64_t, 1> state_shape_{};
  // The model's inputs over `spec_` and `state_`, made once; a failure is reported by each run.
  Result<onnx::Tensor> spec_tensor_;
  Result<onnx::Tensor> state_tensor_;
};

// Loads `model_file` from the `nc` folder: existence of the runtime, the model and the runtime's
// companion (where the platform has one), ONNX Runtime (once per process), the session and its
// `AudioProfile`. Error: one sentence for the user. Load time only.
Result<std::unique_ptr<StreamingOnnx>> streaming_onnx_load(const std::filesystem::path& nc_folder,
                                                           std::string_view model_file);

}  // namespace nyra
