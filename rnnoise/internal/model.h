// The RNNoise weight block and its reader.
//
// A block is six layers back to back (input dense, voice GRU, noise GRU, gain GRU, gain dense,
// voice dense), each a 3-byte header (inputs, neurons, activation) followed by signed 8-bit weights
// and biases. The parsed layers borrow the block's bytes; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nyra {

inline constexpr std::size_t kRnnoiseInputs = 42;  // features per frame
inline constexpr std::size_t kRnnoiseBands = 22;   // band gains per frame
inline constexpr std::size_t kRnnoiseMaxNeurons = 128;

enum class RnnoiseActivation : std::uint8_t { kTanh = 0, kSigmoid = 1, kRelu = 2 };

struct RnnoiseDenseLayer {
  std::span<const std::int8_t> bias;     // neurons
  std::span<const std::int8_t> weights;  // input-major: weight[i * neurons + j]
  std::size_t inputs = 0;
  std::size_t neurons = 0;
  RnnoiseActivation activation = RnnoiseActivation::kTanh;
};

struct RnnoiseGruLayer {
  std::span<const std::int8_t> bias;               // 3 × neurons: update, reset, candidate
  std::span<const std::int8_t> input_weights;      // inputs rows of 3 × neurons
  std::span<const std::int8_t> recurrent_weights;  // neurons rows of 3 × neurons
  std::size_t inputs = 0;
  std::size_t neurons = 0;
  RnnoiseActivation activation = RnnoiseActivation::kTanh;
};

struct RnnoiseModel {
  RnnoiseDenseLayer input_dense;
  RnnoiseGruLayer voice_gru;
  RnnoiseGruLayer noise_gru;
  RnnoiseGruLayer gain_gru;
  RnnoiseDenseLayer gain_dense;
  RnnoiseDenseLayer voice_dense;
};

// Parses a whole block; nothing when a layer is cut short, a header is out of range, bytes remain
// after the last layer or the layer shapes do not fit together. The model borrows `bytes`.
std::optional<RnnoiseModel> rnn_model_read(std::span<const std::uint8_t> bytes);

// The weight block compiled into the program (87,521 bytes).
std::span<const std::uint8_t> rnn_builtin_weights();

}  // namespace nyra
