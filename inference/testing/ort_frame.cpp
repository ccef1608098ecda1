/*
 * Builds a session and a fixed set of noise inputs for each graph once, so that run spends its
 * time on inference and not on set-up. Specs, sessions and inputs are parallel lists, where index
 * g means the same graph in all three.
 */
#include "inference/testing/ort_frame.h"

#include <cmath>
#include <random>

namespace nyra::inference::testing {

Result<OrtSingleFrame> OrtSingleFrame::open() {
  auto oracle = OrtOracle::load(ort_library());
  if (!oracle) return std::unexpected(oracle.error());
  OrtSingleFrame frame;
  frame.oracle_ = *oracle;
  frame.specs_ = dfn3_graphs();
  // The fixed seed gives the same inputs on each open, so timings compare like with like.
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto& spec : frame.specs_) {
    auto session = frame.oracle_->open(read_file(dfn3_dir() + "/" + spec.file));
    if (!session) return std::unexpected(session.error());
    frame.sessions_.push_back(std::move(*session));
    // The decoders read the encoder's outputs, most of which follow a Relu: non-negative inputs.
    std::vector<Tensor> inputs;
    for (const auto& shape : spec.input_shapes) {
      Tensor t{shape, {}};
      std::size_t n = 1;
      for (auto d : shape) n *= d;
      for (std::size_t i = 0; i < n; ++i)
        t.data.push_back(spec.file == "enc.onnx" ? u(rng) : std::abs(u(rng)));
      inputs.push_back(std::move(t));
    }
    frame.inputs_.push_back(std::move(inputs));
  }
  return frame;
}

// A graph that fails adds nothing to the sum, so an error shows only as a smaller count, down to 0
// when all fail.
std::size_t OrtSingleFrame::run() const {
  std::size_t values = 0;
  for (std::size_t g = 0; g < specs_.size(); ++g) {
    auto out = sessions_[g]->run(specs_[g].inputs, inputs_[g], specs_[g].outputs);
    if (out)
      for (const auto& t : *out) values += t.data.size();
  }
  return values;
}

}  // namespace nyra::inference::testing
