// The RNNoise denoiser of the "basic" noise mode: 480-sample frames at 48 kHz in 16-bit sample
// scale (floats of about ±32768) in, the cleaned previous frame out.
//
// One denoiser per stream, used by one thread at a time; it keeps its histories, pitch state and
// network state from frame to frame until it is reset.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace nyra {

inline constexpr std::size_t kRnnoiseFrameSize = 480;

struct RnnoiseDenoiser;
struct RnnoiseDenoiserDeleter {
  void operator()(RnnoiseDenoiser* denoiser) const noexcept;
};
using RnnoiseDenoiserPtr = std::unique_ptr<RnnoiseDenoiser, RnnoiseDenoiserDeleter>;

// Reads the built-in weights and allocates every buffer, so frames allocate nothing; the shared
// transform tables are built on first use. Thread: any; real-time safe: no.
RnnoiseDenoiserPtr rnn_denoiser_new();

// Returns the denoiser to the state `rnn_denoiser_new` gives, in place: every history and
// network state zeroed, the weights kept. Real-time safe: yes.
void rnn_denoiser_reset(RnnoiseDenoiser& denoiser);

// Cleans one frame: `input` must hold exactly 480 samples and `output` at least 480 (anything else
// is a programming fault). Writes the cleaned previous frame to output[0..480) and returns the
// frame's voice probability (0 for a silent frame). Real-time safe: yes.
float rnn_process_frame(RnnoiseDenoiser& denoiser, std::span<float> output,
                        std::span<const float> input);

}  // namespace nyra
