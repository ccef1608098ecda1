/*
 * Evaluates one time step of a small recurrent network with 8-bit weights, turning a feature
 * vector into gains and a voice probability. Both layer kinds follow one pattern: float sums start
 * from the integer biases, accumulate adds the weighted inputs, and the finished sums are scaled
 * and put through an activation. rnn_network_step chains the layers, and each GRU overwrites its
 * own vector in RnnoiseNetworkState, so a state belongs to one stream and its steps must run in
 * time order. Accumulation has an AVX2 path and a portable path that add in the same order.
 */
#include "rnnoise/internal/network.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/core/fault.h"
#include "base/dsp/vector_clones.h"

#if NYRA_HAS_VECTOR_CLONES
#include <immintrin.h>
#endif

namespace nyra {
namespace {

// tanh(0.04 · i) for i = 0..200, rounded to six decimals.
constexpr std::array<float, 201> kTansigTable = {
    0.000000f, 0.039979f, 0.079830f, 0.119427f, 0.158649f, 0.197375f, 0.235496f, 0.272905f,
    0.309507f, 0.345214f, 0.379949f, 0.413644f, 0.446244f, 0.477700f, 0.507977f, 0.537050f,
    0.564900f, 0.591519f, 0.616909f, 0.641077f, 0.664037f, 0.685809f, 0.706419f, 0.725897f,
    0.744277f, 0.761594f, 0.777888f, 0.793199f, 0.807569f, 0.821040f, 0.833655f, 0.845456f,
    0.856485f, 0.866784f, 0.876393f, 0.885352f, 0.893698f, 0.901468f, 0.908698f, 0.915420f,
    0.921669f, 0.927473f, 0.932862f, 0.937863f, 0.942503f, 0.946806f, 0.950795f, 0.954492f,
    0.957917f, 0.961090f, 0.964028f, 0.966747f, 0.969265f, 0.971594f, 0.973749f, 0.975743f,
    0.977587f, 0.979293f, 0.980869f, 0.982327f, 0.983675f, 0.984921f, 0.986072f, 0.987136f,
    0.988119f, 0.989027f, 0.989867f, 0.990642f, 0.991359f, 0.992020f, 0.992632f, 0.993196f,
    0.993718f, 0.994199f, 0.994644f, 0.995055f, 0.995434f, 0.995784f, 0.996108f, 0.996407f,
    0.996682f, 0.996937f, 0.997172f, 0.997389f, 0.997590f, 0.997775f, 0.997946f, 0.998104f,
    0.998249f, 0.998384f, 0.998508f, 0.998623f, 0.998728f, 0.998826f, 0.998916f, 0.999000f,
    0.999076f, 0.999147f, 0.999213f, 0.999273f, 0.999329f, 0.999381f, 0.999428f, 0.999472f,
    0.999513f, 0.999550f, 0.999585f, 0.999617f, 0.999646f, 0.999673f, 0.999699f, 0.999722f,
    0.999743f, 0.999763f, 0.999781f, 0.999798f, 0.999813f, 0.999828f, 0.999841f, 0.999853f,
    0.999865f, 0.999875f, 0.999885f, 0.999893f, 0.999902f, 0.999909f, 0.999916f, 0.999923f,
    0.999929f, 0.999934f, 0.999939f, 0.999944f, 0.999948f, 0.999952f, 0.999956f, 0.999959f,
    0.999962f, 0.999965f, 0.999968f, 0.999970f, 0.999973f, 0.999975f, 0.999977f, 0.999978f,
    0.999980f, 0.999982f, 0.999983f, 0.999984f, 0.999986f, 0.999987f, 0.999988f, 0.999989f,
    0.999990f, 0.999990f, 0.999991f, 0.999992f, 0.999992f, 0.999993f, 0.999994f, 0.999994f,
    0.999994f, 0.999995f, 0.999995f, 0.999996f, 0.999996f, 0.999996f, 0.999997f, 0.999997f,
    0.999997f, 0.999997f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f,
    0.999998f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 1.000000f,
    1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f,
    1.000000f,
};

// Biases and weights share one integer unit, so a layer sums them unscaled and applies the factor
// once at the end: bias 10 plus weights 1 and 3 on inputs 2 and 1 sums to 15 and gives 15/256.
constexpr float kWeightScale = 1.0f / 256.0f;

float activate(RnnoiseActivation activation, float x) {
  switch (activation) {
    case RnnoiseActivation::kTanh:
      return rnn_tansig(x);
    case RnnoiseActivation::kSigmoid:
      return rnn_sigmoid(x);
    case RnnoiseActivation::kRelu:
      // A NaN fails the comparison and becomes 0 here, whereas rnn_tansig turns it into 1.
      return x > 0.0f ? x : 0.0f;
  }
  return 0.0f;
}

// Adds input rows 0..m of the weights (`stride` apart) into `Block` sums, which stay in registers.
template <std::size_t Block>
inline void accumulate_block(float* out, const std::int8_t* w, std::size_t stride,
                             const float* input, std::size_t m) {
  float acc[Block];
  // Starting from the values in out rather than from zero lets a caller add several matrices into
  // one set of sums, as the GRU does with its input and recurrent weights.
  for (std::size_t k = 0; k < Block; ++k) acc[k] = out[k];
  for (std::size_t i = 0; i < m; ++i) {
    const std::int8_t* row = w + i * stride;
    const float x = input[i];
    for (std::size_t k = 0; k < Block; ++k) acc[k] += static_cast<float>(row[k]) * x;
  }
  for (std::size_t k = 0; k < Block; ++k) out[k] = acc[k];
}

using BlockSums = void (*)(float* out, const std::int8_t* w, std::size_t stride, const float* input,
                           std::size_t m);

// sums[j] += Σ_i weights[i · stride + offset + j] · input[i], in input order for every j: `Wide`
// takes blocks of 32 sums, `Narrow` blocks of 8 and plain loops the rest. Each block of sums stays
// in registers over all the inputs, so every sum keeps its order whatever the vector width.
template <BlockSums Wide, BlockSums Narrow>
inline void accumulate_with(std::span<float> sums, std::span<const std::int8_t> weights,
                            std::size_t stride, std::size_t offset, std::span<const float> input) {
  const std::size_t n = sums.size(), m = input.size();
  float* out = sums.data();
  // offset picks a column range inside each row, so offset + sums.size() must not exceed stride,
  // and weights needs a row of stride entries per input. The GRU candidate block uses offset 2n
  // with n sums and ends exactly at its stride of 3n.
  const std::int8_t* w = weights.data() + offset;
  std::size_t j = 0;
  // With 144 sums, as for a GRU of 48 neurons, four wide blocks cover 128 and two narrow ones the
  // last 16. With 22 sums, two narrow blocks cover 16 and the scalar loop the last 6.
  for (; j + 32 <= n; j += 32) Wide(out + j, w + j, stride, input.data(), m);
  for (; j + 8 <= n; j += 8) Narrow(out + j, w + j, stride, input.data(), m);
  for (; j < n; ++j) {
    float sum = out[j];
    for (std::size_t i = 0; i < m; ++i) sum += static_cast<float>(w[i * stride + j]) * input[i];
    out[j] = sum;
  }
}

constexpr auto accumulate_portable = accumulate_with<accumulate_block<32>, accumulate_block<8>>;

#if NYRA_HAS_VECTOR_CLONES
// Eight weights widened and converted straight from memory; the same products and sums, in the same
// order, as the portable copy.
__attribute__((target("avx2"))) inline __m256 weights8(const std::int8_t* row) {
  // The load takes exactly eight bytes and needs no alignment, so the last block of the last row
  // does not read past the weights.
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row))));
}

// Vectors counts groups of eight sums: 4 matches the step of 32 that accumulate_with uses for
// Wide, 1 the step of 8 for Narrow. A different count would skip sums or add to them twice.
template <std::size_t Vectors>
__attribute__((target("avx2"))) inline void accumulate_block_avx2(float* out, const std::int8_t* w,
                                                                  std::size_t stride,
                                                                  const float* input,
                                                                  std::size_t m) {
  __m256 acc[Vectors];
  for (std::size_t v = 0; v < Vectors; ++v) acc[v] = _mm256_loadu_ps(out + 8 * v);
  for (std::size_t i = 0; i < m; ++i) {
    const std::int8_t* row = w + i * stride;
    const __m256 x = _mm256_set1_ps(input[i]);
    for (std::size_t v = 0; v < Vectors; ++v) {
      // Multiply and add stay two separate roundings. A fused multiply-add would round once and
      // could make results differ from the portable path.
      acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(weights8(row + 8 * v), x));
    }
  }
  for (std::size_t v = 0; v < Vectors; ++v) _mm256_storeu_ps(out + 8 * v, acc[v]);
}

// Has the same signature as the default version below; the choice between them is made at run time
// from what the processor supports, so callers simply call accumulate.
__attribute__((target("avx2"))) void accumulate(std::span<float> sums,
                                                std::span<const std::int8_t> weights,
                                                std::size_t stride, std::size_t offset,
                                                std::span<const float> input) {
  accumulate_with<accumulate_block_avx2<4>, accumulate_block_avx2<1>>(sums, weights, stride, offset,
                                                                      input);
}

__attribute__((target("default"))) void accumulate(std::span<float> sums,
                                                   std::span<const std::int8_t> weights,
                                                   std::size_t stride, std::size_t offset,
                                                   std::span<const float> input) {
  accumulate_portable(sums, weights, stride, offset, input);
}
#else
void accumulate(std::span<float> sums, std::span<const std::int8_t> weights, std::size_t stride,
                std::size_t offset, std::span<const float> input) {
  accumulate_portable(sums, weights, stride, offset, input);
}
#endif

}  // namespace

// Takes the nearest table point and corrects it with a second-order Taylor step. For x = 1.01 the
// index is int(25.75) = 25, y is 0.761594 and d is 0.01, which gives about 0.765762.
float rnn_tansig(float x) {
  // The negated comparison also catches NaN, which must not reach the integer conversion below.
  // Together the two clamps keep a under 8, so i is at most 200, the last table entry.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  const float sign = x < 0.0f ? -1.0f : 1.0f;
  const float a = std::fabs(x);
  // a ≥ 0, so truncation rounds down as floor would, without a library call.
  const int i = static_cast<int>(0.5f + 25.0f * a);
  // Signed distance to the table point, at most about 0.02 either way because i was rounded to the
  // nearest entry.
  const float d = a - 0.04f * static_cast<float>(i);
  const float y = kTansigTable[static_cast<std::size_t>(i)];
  // The slope of tanh where its value is y. The second-order term is -y · dy · d², which the
  // factor (1 - y · d) below folds in.
  const float dy = 1.0f - y * y;
  return sign * (y + d * dy * (1.0f - y * d));
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so the result is exactly 1 from x = 16 upwards and
// exactly 0 from -16 downwards.
float rnn_sigmoid(float x) { return 0.5f + 0.5f * rnn_tansig(0.5f * x); }

// Zero vectors stand for having no past. Their lengths must equal the neuron counts, which
// rnn_gru_layer asserts on each step.
RnnoiseNetworkState rnn_state_new(const RnnoiseModel& model) {
  return RnnoiseNetworkState{model, std::vector<float>(model.voice_gru.neurons, 0.0f),
                             std::vector<float>(model.noise_gru.neurons, 0.0f),
                             std::vector<float>(model.gain_gru.neurons, 0.0f)};
}

void rnn_dense_layer(const RnnoiseDenseLayer& layer, std::span<float> output,
                     std::span<const float> input) {
  NYRA_ASSERT(input.size() == layer.inputs && output.size() >= layer.neurons);
  NYRA_ASSERT(layer.neurons <= kRnnoiseMaxNeurons);
  std::array<float, kRnnoiseMaxNeurons> sums;
  const std::span<float> sum(sums.data(), layer.neurons);
  for (std::size_t j = 0; j < layer.neurons; ++j) sum[j] = static_cast<float>(layer.bias[j]);
  accumulate(sum, layer.weights, layer.neurons, 0, input);
  for (std::size_t j = 0; j < layer.neurons; ++j) {
    output[j] = activate(layer.activation, sum[j] * kWeightScale);
  }
}

void rnn_gru_layer(const RnnoiseGruLayer& layer, std::span<float> state,
                   std::span<const float> input) {
  const std::size_t n = layer.neurons;
  // The state doubles as the recurrent input, with one weight row per entry, so its length must
  // match exactly and not merely suffice.
  NYRA_ASSERT(input.size() == layer.inputs && state.size() == n);
  NYRA_ASSERT(n <= kRnnoiseMaxNeurons);
  const std::size_t stride = 3 * n;
  // Sums of the update, reset and candidate blocks side by side, as the weight rows hold them.
  std::array<float, 3 * kRnnoiseMaxNeurons> sums;
  const std::span<float> all(sums.data(), stride);
  for (std::size_t j = 0; j < stride; ++j) all[j] = static_cast<float>(layer.bias[j]);
  const std::span<float> z = all.first(n), r = all.subspan(n, n), c = all.subspan(2 * n, n);

  // Every block sees the input; the update and reset blocks see the state as it is.
  accumulate(all, layer.input_weights, stride, 0, input);
  // Stops after 2n sums because the candidate's recurrent part has to wait until the reset gate is
  // known.
  accumulate(all.first(2 * n), layer.recurrent_weights, stride, 0, state);
  std::array<float, kRnnoiseMaxNeurons> gated_state;
  for (std::size_t j = 0; j < n; ++j) {
    z[j] = rnn_sigmoid(z[j] * kWeightScale);
    r[j] = rnn_sigmoid(r[j] * kWeightScale);
    // Goes to a separate buffer because the final blend still needs the ungated state.
    gated_state[j] = r[j] * state[j];
  }
  // The candidate sees the state through the reset gate.
  accumulate(c, layer.recurrent_weights, stride, 2 * n,
             std::span<const float>(gated_state.data(), n));
  for (std::size_t j = 0; j < n; ++j) {
    const float candidate = activate(layer.activation, c[j] * kWeightScale);
    // z is the share of the old state that is kept: with z = 0.5, candidate 0 and state 1, the new
    // state is 0.5.
    state[j] = (1.0f - z[j]) * candidate + z[j] * state[j];
  }
}

void rnn_network_step(RnnoiseNetworkState& state, std::span<const float> features,
                      std::span<float> gains, float& voice_probability) {
  NYRA_ASSERT(features.size() == kRnnoiseInputs);
  const RnnoiseModel& m = state.model;
  NYRA_ASSERT(gains.size() >= m.gain_dense.neurons);
  std::array<float, kRnnoiseMaxNeurons> dense;
  // Has to hold the longer of the two joined lists; with the built-in shapes they are 24 + 24 + 42
  // = 90 and 24 + 48 + 42 = 114 entries.
  std::array<float, 3 * kRnnoiseMaxNeurons> concat;
  const std::size_t nd = m.input_dense.neurons;

  rnn_dense_layer(m.input_dense, std::span<float>(dense.data(), nd), features);
  rnn_gru_layer(m.voice_gru, state.voice_state, std::span<const float>(dense.data(), nd));
  // The one-element span means voice_dense may have only one neuron, as the size assertion in
  // rnn_dense_layer demands.
  rnn_dense_layer(m.voice_dense, std::span<float>(&voice_probability, 1), state.voice_state);

  // noise_gru sees [dense, voice state, features].
  auto out = std::copy_n(dense.data(), nd, concat.data());
  // voice_state already holds this step's values here, so the order of the layer calls is part of
  // the result. The order of the copies must match the weight rows too.
  out = std::copy(state.voice_state.begin(), state.voice_state.end(), out);
  out = std::copy(features.begin(), features.end(), out);
  rnn_gru_layer(
      m.noise_gru, state.noise_state,
      std::span<const float>(concat.data(), static_cast<std::size_t>(out - concat.data())));

  // gain_gru sees [voice state, noise state, features].
  out = std::copy(state.voice_state.begin(), state.voice_state.end(), concat.data());
  out = std::copy(state.noise_state.begin(), state.noise_state.end(), out);
  out = std::copy(features.begin(), features.end(), out);
  rnn_gru_layer(
      m.gain_gru, state.gain_state,
      std::span<const float>(concat.data(), static_cast<std::size_t>(out - concat.data())));

  rnn_dense_layer(m.gain_dense, gains.first(m.gain_dense.neurons), state.gain_state);
}

}  // namespace nyra
