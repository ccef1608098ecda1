// The RNNoise network: activations, dense and GRU layers, and one step over the six layers.
//
// Arithmetic is single precision with 8-bit weights scaled by 1/256 once per sum; every sum adds
// the bias first, then the input terms in input order, then the recurrent terms in state order.
#pragma once

#include <span>
#include <vector>

#include "rnnoise/internal/model.h"

namespace nyra {

// RNNoise's table-driven tanh approximation: exactly ±1 from |x| ≥ 8 on (NaN gives 1).
float rnn_tansig(float x);
// 0.5 + 0.5 · tansig(x / 2).
float rnn_sigmoid(float x);

// One GRU state per recurrent layer, zero at creation; owns the model it runs.
struct RnnoiseNetworkState {
  RnnoiseModel model;
  std::vector<float> voice_state;  // voice_gru neurons
  std::vector<float> noise_state;  // noise_gru neurons
  std::vector<float> gain_state;   // gain_gru neurons
};

RnnoiseNetworkState rnn_state_new(const RnnoiseModel& model);

// output[j] = activation((bias[j] + Σ weight[i · neurons + j] · input[i]) / 256).
void rnn_dense_layer(const RnnoiseDenseLayer& layer, std::span<float> output,
                     std::span<const float> input);
// Advances `state` (layer.neurons values) by one step on `input` (layer.inputs values).
void rnn_gru_layer(const RnnoiseGruLayer& layer, std::span<float> state,
                   std::span<const float> input);

// One frame: 42 features in, 22 band gains and the voice probability out. Real-time safe: yes.
void rnn_network_step(RnnoiseNetworkState& state, std::span<const float> features,
                      std::span<float> gains, float& voice_probability);

}  // namespace nyra
