/*
 * Checks the model reader, the activations, the single layers and the whole network step against
 * values worked out by hand. Reader tests start from blocks that zero_block builds out of a list
 * of layer shapes, then damage or replace them. Layer tests use tiny integer weights whose sums
 * can be followed on paper. The network tests run once with zero weights, where each result is
 * known exactly, and once with the built-in weights, where only ranges and movement are checked.
 */
#include "rnnoise/internal/network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "rnnoise/internal/model.h"

namespace nyra {
namespace {

struct LayerShape {
  // Not written to the block; it only decides how many values follow the three header bytes.
  bool gru;
  std::uint8_t inputs, neurons, activation;
};

// The built-in network's shapes, in block order.
const std::vector<LayerShape> kShapes = {{false, 42, 24, 0}, {true, 24, 24, 2},  {true, 90, 48, 2},
                                         {true, 114, 96, 2}, {false, 96, 22, 1}, {false, 24, 1, 1}};

// A block of the given layers with every weight and bias zero.
std::vector<std::uint8_t> zero_block(const std::vector<LayerShape>& shapes) {
  std::vector<std::uint8_t> block;
  for (const LayerShape& s : shapes) {
    block.insert(block.end(), {s.inputs, s.neurons, s.activation});
    const std::size_t n = s.neurons, m = s.inputs;
    // A GRU has three blocks per neuron. For 24 inputs and 24 neurons that is 1728 input weights,
    // 1728 recurrent weights and 72 biases, 3528 values after the header.
    const std::size_t values = s.gru ? m * 3 * n + n * 3 * n + 3 * n : m * n + n;
    block.insert(block.end(), values, 0);
  }
  return block;
}

// Only meaningful when part points into block, so the layout test also relies on the reader
// returning views of the block and not copies.
std::ptrdiff_t offset_in(std::span<const std::uint8_t> block, std::span<const std::int8_t> part) {
  return reinterpret_cast<const std::uint8_t*>(part.data()) - block.data();
}

TEST(RnnoiseModel, BuiltInBlockReadsWithTheDocumentedLayout) {
  const auto block = rnn_builtin_weights();
  ASSERT_EQ(block.size(), 87521u);
  const auto model = rnn_model_read(block);
  ASSERT_TRUE(model.has_value());

  // Where each layer's data starts (header + 3) and how long its lists are.
  EXPECT_EQ(offset_in(block, model->input_dense.weights), 3);
  // 42 inputs times 24 neurons. With 24 biases and the 3 header bytes, the next layer's header
  // falls at 1035.
  EXPECT_EQ(model->input_dense.weights.size(), 1008u);
  EXPECT_EQ(model->input_dense.bias.size(), 24u);
  EXPECT_EQ(offset_in(block, model->voice_gru.input_weights), 1035 + 3);
  EXPECT_EQ(model->voice_gru.recurrent_weights.size(), 1728u);
  EXPECT_EQ(offset_in(block, model->noise_gru.input_weights), 4566 + 3);
  EXPECT_EQ(model->noise_gru.input_weights.size(), 12960u);
  EXPECT_EQ(model->noise_gru.recurrent_weights.size(), 6912u);
  EXPECT_EQ(offset_in(block, model->gain_gru.input_weights), 24585 + 3);
  EXPECT_EQ(model->gain_gru.input_weights.size(), 32832u);
  EXPECT_EQ(model->gain_gru.bias.size(), 288u);
  EXPECT_EQ(offset_in(block, model->gain_dense.weights), 85356 + 3);
  EXPECT_EQ(offset_in(block, model->voice_dense.weights), 87493 + 3);
  // The last bias is the last byte of the block, so nothing is left over.
  EXPECT_EQ(offset_in(block, model->voice_dense.bias) + 1, 87521);

  EXPECT_EQ(model->gain_gru.inputs, 114u);
  EXPECT_EQ(model->gain_gru.neurons, 96u);
  EXPECT_EQ(model->input_dense.activation, RnnoiseActivation::kTanh);
  EXPECT_EQ(model->noise_gru.activation, RnnoiseActivation::kRelu);
  EXPECT_EQ(model->gain_dense.activation, RnnoiseActivation::kSigmoid);
  EXPECT_EQ(model->voice_dense.neurons, 1u);
}

struct BlockCase {
  std::string name;
  // Receives a fresh valid block of zeros and may change it in place or replace it altogether.
  std::function<void(std::vector<std::uint8_t>&)> edit;
  bool reads;
};

// Lets a failing case show its name; GoogleTest finds the function through the argument's
// namespace.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class RnnoiseModelBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(RnnoiseModelBlocks, ReaderAcceptsOnlyWholeConsistentBlocks) {
  std::vector<std::uint8_t> block = zero_block(kShapes);
  GetParam().edit(block);
  EXPECT_EQ(rnn_model_read(block).has_value(), GetParam().reads);
}

// Both offsets hold only for blocks built from kShapes: 1035 for the first layer plus 3531 for the
// voice GRU gives 4566, and another 20019 for the noise GRU gives 24585.
const std::size_t kNoiseGruHeader = 4566;
const std::size_t kGainGruHeader = 24585;

INSTANTIATE_TEST_SUITE_P(
    Cases, RnnoiseModelBlocks,
    ::testing::Values(
        BlockCase{"ZeroWeightsOfTheRightShape", [](auto&) {}, true},
        BlockCase{"TrailingByte", [](auto& b) { b.push_back(0); }, false},
        BlockCase{"MissingByte", [](auto& b) { b.pop_back(); }, false},
        BlockCase{"Empty", [](auto& b) { b.clear(); }, false},
        BlockCase{"HeaderCutShort", [](auto& b) { b.resize(kNoiseGruHeader + 2); }, false},
        BlockCase{"ActivationThree", [](auto& b) { b[kNoiseGruHeader + 2] = 3; }, false},
        BlockCase{"ActivationTwoIsRelu", [](auto& b) { b[2] = 2; }, true},
        BlockCase{"Inputs128", [](auto& b) { b[0] = 128; }, false},
        BlockCase{"Neurons128", [](auto& b) { b[kGainGruHeader + 1] = 128; }, false},
        // 91 inputs with sizes that still fit exactly: only the shape check can refuse it.
        BlockCase{"NoiseGruWith91Inputs",
                  [](auto& b) {
                    auto shapes = kShapes;
                    shapes[2].inputs = 91;
                    b = zero_block(shapes);
                  },
                  false},
        BlockCase{"InputDenseWith41Inputs",
                  [](auto& b) {
                    auto shapes = kShapes;
                    // zero_block recomputes the sizes for the altered shape, so the block's length
                    // is right and the refusal has to come from the input count itself.
                    shapes[0].inputs = 41;
                    b = zero_block(shapes);
                  },
                  false},
        BlockCase{"GainDenseWith21Neurons",
                  [](auto& b) {
                    auto shapes = kShapes;
                    // Again the length fits. The smaller network further down changes the hidden
                    // sizes but keeps 42 inputs, 22 gains and one voice output, and is accepted.
                    shapes[4].neurons = 21;
                    b = zero_block(shapes);
                  },
                  false},
        BlockCase{"SmallerButConsistentNetwork",
                  [](auto& b) {
                    // 42 → 8 dense, voice 8, noise 8 + 8 + 42, gain 8 + 16 + 42 inputs.
                    b = zero_block({{false, 42, 8, 0},
                                    {true, 8, 8, 2},
                                    {true, 58, 16, 2},
                                    {true, 66, 32, 2},
                                    {false, 32, 22, 1},
                                    {false, 8, 1, 1}});
                  },
                  true}),
    [](const auto& test) { return test.param.name; });

// Activations: the clamp points, the table points and the approximation error.
TEST(RnnoiseActivations, TansigAndSigmoidValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, tansig;
  };
  const Case cases[] = {
      {0.0f, 0.0f},      {8.0f, 1.0f}, {16.0f, 1.0f},
      {1000.0f, 1.0f},   {nan, 1.0f},  {1.0f, 0.761594f},  // a table point: entry 25
      {4.0f, 0.999329f},                                   // entry 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // Exact equality works because the inputs are either clamped or lie on a table point, where d
    // is 0 and the table value comes back unchanged.
    EXPECT_EQ(rnn_tansig(c.x), c.tansig);
    // Negating NaN leaves it NaN, which takes the same first clamp and gives 1, so the odd
    // symmetry does not apply to it.
    EXPECT_EQ(rnn_tansig(-c.x), std::isnan(c.x) ? 1.0f : -c.tansig);
  }
  EXPECT_EQ(rnn_sigmoid(0.0f), 0.5f);
  EXPECT_EQ(rnn_sigmoid(16.0f), 1.0f);
  EXPECT_EQ(rnn_sigmoid(-16.0f), 0.0f);
  // The argument is halved first, so 2 reads the table at 1 and 8 reads it at 4.
  EXPECT_EQ(rnn_sigmoid(2.0f), 0.5f + 0.5f * 0.761594f);
  EXPECT_EQ(rnn_sigmoid(8.0f), 0.5f + 0.5f * 0.999329f);
  // Between table points the correction term keeps the error tiny.
  for (float x = -7.99f; x < 7.99f; x += 0.0137f) {
    ASSERT_NEAR(rnn_tansig(x), std::tanh(x), 1e-5f) << x;
  }
}

// The layer refers to the caller's vectors, which must outlive it. The neuron count is taken from
// the number of biases.
RnnoiseDenseLayer dense(const std::vector<std::int8_t>& bias, const std::vector<std::int8_t>& w,
                        std::size_t inputs, RnnoiseActivation activation) {
  return RnnoiseDenseLayer{bias, w, inputs, bias.size(), activation};
}

TEST(RnnoiseLayers, DenseWeightsAreInputMajorAndScaledBy256) {
  const std::vector<std::int8_t> bias = {10, -5, -128};
  // weight[i * 3 + j]: input i to neuron j.
  const std::vector<std::int8_t> w = {1, 2, 127, 3, 4, -1};
  const std::vector<float> x = {2.0f, 1.0f};
  // The sums are 15, 3 and 125. Reading the weights neuron by neuron would give 10 + 1 * 2 + 2 * 1
  // = 14 for the first, so a swapped layout fails.
  const float sums[] = {10 + 1 * 2 + 3 * 1, -5 + 2 * 2 + 4 * 1, -128 + 127 * 2 - 1 * 1};
  struct Case {
    RnnoiseActivation activation;
    float (*f)(float);
  };
  const Case cases[] = {
      {RnnoiseActivation::kRelu, [](float v) { return v > 0.0f ? v : 0.0f; }},
      {RnnoiseActivation::kTanh, rnn_tansig},
      {RnnoiseActivation::kSigmoid, rnn_sigmoid},
  };
  for (const Case& c : cases) {
    // Prefilled with a value that none of the activations gives here, so an output left unwritten
    // shows up.
    std::vector<float> out(3, -9.0f);
    rnn_dense_layer(dense(bias, w, 2, c.activation), out, x);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(out[j], c.f(sums[j] / 256.0f)) << j;
  }
}

TEST(RnnoiseLayers, GruGatesBlocksAndResetOnTheRecurrentCandidate) {
  // Two neurons, one input; rows hold [update ×2, reset ×2, candidate ×2].
  const std::vector<std::int8_t> input_w = {10, -20, 30, 40, -50, 60};
  const std::vector<std::int8_t> recurrent_w = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<std::int8_t> bias = {-3, 4, 5, -6, 127, 7};
  const RnnoiseGruLayer layer{bias, input_w, recurrent_w, 1, 2, RnnoiseActivation::kRelu};
  std::vector<float> h = {8.0f, -4.0f};
  const std::vector<float> x = {2.0f};
  rnn_gru_layer(layer, h, x);

  // Bias -3, input 10 * 2, then the state 8 and -4 through weights 1 and 7, the first entries of
  // the two recurrent rows: -3 in total.
  const float z0 = rnn_sigmoid((-3 + 20 + 8 - 28) / 256.0f);
  const float z1 = rnn_sigmoid((4 - 40 + 16 - 32) / 256.0f);
  const float r0 = rnn_sigmoid((5 + 60 + 24 - 36) / 256.0f);
  const float r1 = rnn_sigmoid((-6 + 80 + 32 - 40) / 256.0f);
  // The reset gates scale the old state before the recurrent weights apply, while the input part
  // 127 - 100 is not gated.
  const float c0 = (127.0f - 100.0f + 5.0f * (r0 * 8.0f) + 11.0f * (r1 * -4.0f)) / 256.0f;
  const float c1 = (7.0f + 120.0f + 6.0f * (r0 * 8.0f) + 12.0f * (r1 * -4.0f)) / 256.0f;
  // The expected values leave out the ReLU, which is only right while the candidate is positive.
  ASSERT_GT(c0, 0.0f);
  // Compared within a few units in the last place, since the expected sum is not built in the same
  // steps as the layer's.
  EXPECT_FLOAT_EQ(h[0], (1.0f - z0) * c0 + z0 * 8.0f);
  EXPECT_FLOAT_EQ(h[1], (1.0f - z1) * c1 + z1 * -4.0f);
}

TEST(RnnoiseNetwork, AllZeroWeightsGiveHalfGatesAndHalfGains) {
  const std::vector<std::uint8_t> block = zero_block(kShapes);
  const auto model = rnn_model_read(block);
  ASSERT_TRUE(model.has_value());
  RnnoiseNetworkState state = rnn_state_new(*model);
  ASSERT_EQ(state.voice_state.size(), 24u);
  ASSERT_EQ(state.noise_state.size(), 48u);
  ASSERT_EQ(state.gain_state.size(), 96u);

  const std::vector<float> features(42, 1.5f);
  // Starts at -1, outside the sigmoid's range, so a gain that was never written cannot pass.
  std::vector<float> gains(22, -1.0f);
  float voice = -1.0f;
  rnn_network_step(state, features, gains, voice);
  EXPECT_EQ(voice, 0.5f);
  for (float g : gains) EXPECT_EQ(g, 0.5f);
  // States that start at zero stay there, as both the candidate and the old state in the blend are
  // 0.
  for (float s : state.gain_state) EXPECT_EQ(s, 0.0f);

  // Gates of 0.5 and candidates of relu(0) = 0 halve every state each step.
  for (auto* s : {&state.voice_state, &state.noise_state, &state.gain_state})
    s->assign(s->size(), 1.0f);
  // The second pass continues from the state the first one left, so 1 becomes 0.5 and then 0.25.
  // Powers of two keep the comparison exact.
  for (float expected : {0.5f, 0.25f}) {
    rnn_network_step(state, features, gains, voice);
    for (auto* s : {&state.voice_state, &state.noise_state, &state.gain_state}) {
      for (float v : *s) ASSERT_EQ(v, expected);
    }
    // The gains stay at 0.5 despite non-zero states because the dense weights are zero too.
    for (float g : gains) EXPECT_EQ(g, 0.5f);
  }
}

TEST(RnnoiseNetwork, BuiltInWeightsGiveGainsAndProbabilityInRange) {
  const auto model = rnn_model_read(rnn_builtin_weights());
  ASSERT_TRUE(model.has_value());
  RnnoiseNetworkState state = rnn_state_new(*model);
  std::vector<float> features(42), gains(22);
  float voice = 0.0f;
  bool moved = false;
  for (int step = 0; step < 5; ++step) {
    for (std::size_t i = 0; i < features.size(); ++i) {
      // Shifts the phase on each step so that the network sees changing input.
      features[i] = std::sin(0.7f * static_cast<float>(i + 3 * step));
    }
    rnn_network_step(state, features, gains, voice);
    // The bounds follow from the sigmoid, whose tanh part is clamped to ±1.
    EXPECT_GE(voice, 0.0f);
    EXPECT_LE(voice, 1.0f);
    for (float g : gains) {
      EXPECT_GE(g, 0.0f);
      EXPECT_LE(g, 1.0f);
    }
    // Guards against a network that does nothing: if the gain states stayed zero, the range checks
    // alone would still pass.
    for (float s : state.gain_state) moved = moved || s != 0.0f;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace nyra
