// In-process ONNX inference for streaming models.
//
// Reads an ONNX model from bytes, fixes its input facts (shapes may name a streaming symbol such as
// "S"), analyses types and shapes, folds constants, pulses the streaming axis to a fixed number of
// frames per run, and plans it. A `Runner` then runs the plan one pulse at a time, carrying the
// memory the graph needs between pulses (convolution look-back, recurrent states, delay lines),
// with no heap allocation per run. Plans are immutable and shared; runners are copied with their
// memory.
//
// Order of use: Model::read → add_symbol → set_input_fact… → select_inputs / select_outputs →
// analyse → pulse → [append_reduce / add_const / append_mul / select_outputs] → optimise →
// make_plan → Runner::create → run…
//
// Thread: a Model and a Runner are used by one thread at a time; a Plan may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra::inference {

enum class ElementType { kF32, kI64, kI32, kBool };

// One dimension of a fact: a fixed size, or a named symbol (the streaming axis).
struct Dim {
  std::int64_t size = 0;
  std::string symbol;  // non-empty for a symbolic dimension

  static Dim fixed(std::int64_t n) { return Dim{n, {}}; }
  static Dim named(std::string name) { return Dim{0, std::move(name)}; }
};

struct InputFact {
  ElementType type = ElementType::kF32;
  std::vector<Dim> shape;
};

// A dense f32 tensor, row-major.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

enum class ReduceOp { kMax, kSum };

// How the constant matrices of the GRUs' and grouped linear layers' products are kept: f32 as in
// the model, or integers with one f32 scale per row, multiplied by the vector rounded to 16 bits: 8
// bits (a quarter of the bytes each run reads; each weight rounded to 1/254 of its row's largest
// magnitude) or 16 bits (half of the bytes; 1/32766).
enum class WeightPrecision { kF32, kInt8, kInt16 };

struct OptimiseOptions {
  // Use AVX2/FMA kernels when the processor has them; false forces the portable loops.
  bool wide_vectors = true;
  WeightPrecision weights = WeightPrecision::kF32;
  // 1×1 convolutions multiply in 16-bit integers where the processor has their dot products
  // (AVX-VNNI): the input rounded to 16 bits with one scale, each output channel's weights to as
  // many bits as keep the sums in 32 bits (±1024 for 64 input channels). Elsewhere they stay f32.
  bool pointwise_integers = false;
};

class Graph;  // internal representation

class Model {
 public:
  // Parses an ONNX ModelProto. Fails with a description on malformed or unsupported input.
  static Result<Model> read(std::span<const std::uint8_t> bytes);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  // Declares a symbol usable in input facts.
  void add_symbol(const std::string& name);
  // Fixes the fact of the input at `position` (in the model's input order).
  Result<> set_input_fact(std::size_t position, const InputFact& fact);
  // Keeps these inputs and outputs, in this order (node or tensor names).
  Result<> select_inputs(const std::vector<std::string>& names);
  Result<> select_outputs(const std::vector<std::string>& names);
  // Type and shape analysis, conversion to a typed graph and simplification (constant folding).
  Result<> analyse();
  // Fixes `symbol` to `pulse` frames per run; the graph becomes a streaming one.
  Result<> pulse(const std::string& symbol, std::size_t pulse);

  std::size_t output_count() const;
  std::string output_name(std::size_t index) const;
  // Delay in pulses between an input frame and the output frame that first reflects it, per output.
  std::vector<std::size_t> output_delays() const;

  // Appends a reduction over `axes` (kept with length 1) of the tensor `input`; returns its name.
  Result<std::string> append_reduce(const std::string& name, ReduceOp op,
                                    const std::vector<std::size_t>& axes, const std::string& input);
  // Adds a named constant tensor.
  void add_const(const std::string& name, Tensor value);
  // Appends the element-wise (broadcasting) product of `a` and `b`; returns its name.
  Result<std::string> append_mul(const std::string& name, const std::string& a,
                                 const std::string& b);
  // Pre-packs weights and fuses what pays.
  Result<> optimise();
  Result<> optimise(const OptimiseOptions& options);

 private:
  friend class Plan;
  explicit Model(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> graph_;
};

class Plan;
// Turns an optimised model into an immutable plan.
Result<std::shared_ptr<const Plan>> make_plan(Model&& model);

class RunnerState;  // internal: buffers and memory

class Runner {
 public:
  static Result<Runner> create(std::shared_ptr<const Plan> plan);

  Runner(Runner&&) noexcept;
  Runner& operator=(Runner&&) noexcept;
  ~Runner();

  // Runs one pulse. `inputs` in selected order, each exactly the planned element count.
  // Real-time safe: yes (no allocation).
  Result<> run(std::span<const std::span<const float>> inputs);
  // Outputs of the last run, in selected order; valid until the next run.
  std::span<const float> output(std::size_t index) const;
  const std::vector<std::size_t>& output_shape(std::size_t index) const;
  std::size_t output_count() const;
  std::size_t input_count() const;
  const std::vector<std::size_t>& input_shape(std::size_t index) const;

  // A copy with the same memory, sharing the plan.
  Result<Runner> clone() const;
  // Makes this runner's memory a copy of `source`'s, in place. Both must run the same plan.
  // Real-time safe: yes (no allocation).
  Result<> restore_from(const Runner& source);

 private:
  explicit Runner(std::unique_ptr<RunnerState> state);
  std::unique_ptr<RunnerState> state_;
};

}  // namespace nyra::inference
