// The three DeepFilterNet3 graphs for tests and benchmarks: bytes, and runners set up the way the
// engine uses them (batch fixed, time axis "S" pulsed to one hop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "inference/inference.h"

namespace nyra::inference::testing {

struct GraphSpec {
  std::string file;  // enc.onnx, erb_dec.onnx, df_dec.onnx
  std::vector<std::string> inputs;
  std::vector<std::vector<std::size_t>> input_shapes;  // with the time axis at 1 frame
  std::vector<std::size_t> input_time_axes;
  std::vector<std::string> outputs;
  std::vector<std::size_t> output_time_axes;
};

// Encoder, ERB decoder and deep-filter decoder with channels C = `channels`.
std::vector<GraphSpec> dfn3_graphs(std::size_t channels = 1);

std::vector<std::uint8_t> read_file(const std::string& path);
std::string dfn3_dir();
std::string ort_library();

// Read, facts, select, analyse, pulse (1 frame); stops before optimisation.
Result<Model> prepare(const GraphSpec& spec);
// prepare + optimise + plan + runner.
Result<Runner> make_runner(const GraphSpec& spec, bool wide_vectors = true,
                           WeightPrecision weights = WeightPrecision::kF32);
Result<Runner> make_runner(const GraphSpec& spec, const OptimiseOptions& options);
// optimise + plan + runner of a prepared model.
Result<Runner> finish(Model model, bool wide_vectors = true,
                      WeightPrecision weights = WeightPrecision::kF32);
Result<Runner> finish(Model model, const OptimiseOptions& options);

// Frame `t` along `axis` of a tensor, and the inverse (write one frame into a full tensor).
std::vector<float> frame_of(const Tensor& t, std::size_t axis, std::size_t frame);

}  // namespace nyra::inference::testing
