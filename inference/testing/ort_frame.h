// ONNX Runtime running the three DeepFilterNet3 graphs on one frame each, as a cost reference for
// benchmarks: one session per graph (one thread), inputs of uniform noise made once.
#pragma once

#include <memory>
#include <vector>

#include "base/core/error.h"
#include "inference/testing/dfn3_models.h"
#include "inference/testing/ort_oracle.h"

namespace nyra::inference::testing {

class OrtSingleFrame {
 public:
  // Loads the runtime and opens the three graphs; fails when the runtime or a graph is missing.
  static Result<OrtSingleFrame> open();
  // Runs the encoder and both decoders once each; returns the number of output values, so that a
  // benchmark can keep the work from being dropped.
  std::size_t run() const;

 private:
  std::shared_ptr<OrtOracle> oracle_;
  std::vector<GraphSpec> specs_;
  std::vector<std::unique_ptr<OrtOracle::Session>> sessions_;
  std::vector<std::vector<Tensor>> inputs_;
};

}  // namespace nyra::inference::testing
