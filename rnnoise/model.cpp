/*
 * Turns a weight block into a model whose layers are spans into the caller's bytes, so those bytes
 * must outlive the model. A reader holds the unread rest of the block and hands out pieces from
 * its front; the layer readers take a header, then the sizes it implies. The first piece that does
 * not fit ends the whole parse with nothing. Leftover bytes and the fit between layers are checked
 * after the sixth layer.
 */
#include "rnnoise/internal/model.h"

namespace nyra {

namespace {

// Walks the block front to back; every take checks that the bytes are there.
class BlockReader {
 public:
  explicit BlockReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return bytes_.empty(); }

  // A failed take leaves the position unchanged; a count equal to the remaining size is allowed.
  std::optional<std::span<const std::int8_t>> take(std::size_t count) {
    if (count > bytes_.size()) return std::nullopt;
    // Weights are signed bytes; reading them through a signed char view is allowed aliasing.
    std::span<const std::int8_t> out(reinterpret_cast<const std::int8_t*>(bytes_.data()), count);
    bytes_ = bytes_.subspan(count);
    return out;
  }

  struct Header {
    std::size_t inputs;
    std::size_t neurons;
    RnnoiseActivation activation;
  };

  std::optional<Header> header() {
    if (bytes_.size() < 3) return std::nullopt;
    const std::uint8_t inputs = bytes_[0], neurons = bytes_[1], activation = bytes_[2];
    // Both sizes can be at most 127. The activation is checked before the cast, so the enum holds
    // one of its three named values.
    if (inputs >= kRnnoiseMaxNeurons || neurons >= kRnnoiseMaxNeurons || activation > 2) {
      return std::nullopt;
    }
    bytes_ = bytes_.subspan(3);
    return Header{inputs, neurons, static_cast<RnnoiseActivation>(activation)};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::optional<RnnoiseDenseLayer> read_dense(BlockReader& reader) {
  auto head = reader.header();
  if (!head) return std::nullopt;
  // The block stores weights before bias, while the struct lists bias first. With 42 inputs and 10
  // neurons, 420 + 10 bytes follow the header.
  auto weights = reader.take(head->inputs * head->neurons);
  if (!weights) return std::nullopt;
  auto bias = reader.take(head->neurons);
  if (!bias) return std::nullopt;
  return RnnoiseDenseLayer{*bias, *weights, head->inputs, head->neurons, head->activation};
}

std::optional<RnnoiseGruLayer> rnn_gru_layer_read(BlockReader& reader) {
  auto head = reader.header();
  if (!head) return std::nullopt;
  // With 10 inputs and 4 neurons the stride is 12, so 120 input weights, 48 recurrent weights and
  // 12 biases follow, in that order.
  const std::size_t stride = 3 * head->neurons;
  auto input_weights = reader.take(head->inputs * stride);
  if (!input_weights) return std::nullopt;
  auto recurrent_weights = reader.take(head->neurons * stride);
  if (!recurrent_weights) return std::nullopt;
  auto bias = reader.take(stride);
  if (!bias) return std::nullopt;
  return RnnoiseGruLayer{*bias,        *input_weights, *recurrent_weights,
                         head->inputs, head->neurons,  head->activation};
}

// The noise and gain GRUs take earlier layers' outputs together with the 42 features, so their
// input counts are sums. As a header allows at most 127 inputs, the other two terms of each sum
// can total at most 85.
bool shapes_fit(const RnnoiseModel& m) {
  return m.input_dense.inputs == kRnnoiseInputs && m.gain_dense.neurons == kRnnoiseBands &&
         m.voice_dense.neurons == 1 && m.voice_gru.inputs == m.input_dense.neurons &&
         m.voice_dense.inputs == m.voice_gru.neurons &&
         m.noise_gru.inputs == m.input_dense.neurons + m.voice_gru.neurons + kRnnoiseInputs &&
         m.gain_gru.inputs == m.voice_gru.neurons + m.noise_gru.neurons + kRnnoiseInputs &&
         m.gain_dense.inputs == m.gain_gru.neurons;
}

}  // namespace

std::optional<RnnoiseModel> rnn_model_read(std::span<const std::uint8_t> bytes) {
  BlockReader reader(bytes);
  auto input_dense = read_dense(reader);
  if (!input_dense) return std::nullopt;
  auto voice_gru = rnn_gru_layer_read(reader);
  if (!voice_gru) return std::nullopt;
  auto noise_gru = rnn_gru_layer_read(reader);
  if (!noise_gru) return std::nullopt;
  auto gain_gru = rnn_gru_layer_read(reader);
  if (!gain_gru) return std::nullopt;
  auto gain_dense = read_dense(reader);
  if (!gain_dense) return std::nullopt;
  auto voice_dense = read_dense(reader);
  if (!voice_dense) return std::nullopt;
  if (!reader.at_end()) return std::nullopt;
  const RnnoiseModel model{*input_dense, *voice_gru,  *noise_gru,
                           *gain_gru,    *gain_dense, *voice_dense};
  if (!shapes_fit(model)) return std::nullopt;
  return model;
}

}  // namespace nyra
