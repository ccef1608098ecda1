// The engine's graph: values (typed, shaped, possibly constant) and the nodes between them.
//
// Dimensions and integer constants are affine in the streaming symbol: k·S + c. That keeps shape
// arithmetic (Shape → Gather → Concat → Reshape chains) foldable before the symbol has a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/inference.h"

namespace nyra::inference {

struct SymInt {
  std::int64_t k = 0;  // coefficient of the symbol
  std::int64_t c = 0;  // constant part

  bool fixed() const { return k == 0; }
  bool operator==(const SymInt&) const = default;
};

inline SymInt operator+(SymInt a, SymInt b) { return {a.k + b.k, a.c + b.c}; }
inline SymInt operator-(SymInt a, SymInt b) { return {a.k - b.k, a.c - b.c}; }

using SymShape = std::vector<SymInt>;

struct Attribute {
  std::string name;
  int type = 0;  // ONNX AttributeType: 1 float, 2 int, 3 string, 4 tensor, 6 floats, 7 ints
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  int tensor = -1;  // index of a value holding the tensor attribute
};

struct Value {
  std::string name;
  bool typed = false;
  ElementType type = ElementType::kF32;
  SymShape shape;
  bool is_const = false;
  std::vector<float> f;   // constant data, f32
  std::vector<SymInt> i;  // constant data, integers and booleans
  // Streaming: the axis that carries the symbol (-1: none) and the delay in frames.
  int stream_axis = -1;
  std::int64_t delay = 0;
};

struct Node {
  std::string name;
  std::string op;
  std::vector<int> inputs;  // -1 for an omitted optional input
  std::vector<int> outputs;
  std::vector<Attribute> attrs;
  // Appended reduction.
  ReduceOp reduce_op = ReduceOp::kSum;
  std::vector<std::size_t> reduce_axes;
  // Pulsed form: a convolution that keeps `kept_frames` frames of look-back along time (its time
  // padding is then carried by that memory), or a delay line of `kept_frames` frames (op "Delay").
  bool streaming = false;
  std::int64_t kept_frames = 0;
  float fill = 0;  // initial content of a delay line

  const Attribute* attr(const std::string& key) const {
    for (const auto& a : attrs)
      if (a.name == key) return &a;
    return nullptr;
  }
};

enum class Stage { kRead, kAnalysed, kPulsed, kOptimised };

struct Graph {
  std::vector<Value> values;
  std::unordered_map<std::string, int> by_name;
  std::vector<Node> nodes;
  std::vector<int> model_inputs;  // declared inputs without initializers, in model order
  std::vector<int> inputs;        // selected
  std::vector<int> outputs;       // selected
  std::vector<InputFact> facts;   // per model input: declared in the file or set by the caller
  std::vector<std::string> symbols;
  Stage stage = Stage::kRead;
  std::string pulse_symbol;
  std::size_t pulse = 0;
  bool wide_vectors = true;
  WeightPrecision weights = WeightPrecision::kF32;
  bool pointwise_integers = false;

  int find(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? -1 : it->second;
  }
  int add_value(const std::string& name) {
    values.push_back(Value{});
    values.back().name = name;
    const int id = static_cast<int>(values.size()) - 1;
    if (!name.empty()) by_name[name] = id;
    return id;
  }
};

// The element type of an ONNX data type code (TensorProto.DataType); none for the types the
// engine lacks.
inline std::optional<ElementType> element_type_of(std::int64_t onnx_type) {
  switch (onnx_type) {
    case 1:
      return ElementType::kF32;
    case 6:
      return ElementType::kI32;
    case 7:
      return ElementType::kI64;
    case 9:
      return ElementType::kBool;
    default:
      return std::nullopt;
  }
}

// Largest tensor the engine makes (elements): far above any streaming model, far below overflow.
constexpr std::size_t kMaxTensorElements = std::size_t{1} << 24;
// Largest dimension, symbol coefficient or size-like attribute the engine accepts. With every
// factor at most 2^24, products of two of them stay far inside 64 bits.
constexpr std::int64_t kMaxDim = std::int64_t{1} << 24;
// Most axes a tensor may have during analysis.
constexpr std::size_t kMaxShapeRank = 32;
// Largest plan (floats of run-time tensors, scratch, memory and constants together): a malformed
// model must fail, not make the planner allocate gigabytes.
constexpr std::size_t kMaxPlanFloats = std::size_t{1} << 26;
// Most multiply-adds a plan may take per run: a hundred times a large streaming model, so that a
// malformed model fails instead of hanging its first run.
constexpr std::size_t kMaxPlanMultiplyAdds = std::size_t{1} << 30;
// Most constant data that folding may make in one pass over the graph, in floats (an integer,
// held symbolically, counts as four): tiny shape operators must not fill the memory.
constexpr std::size_t kMaxFoldedFloats = std::size_t{1} << 26;

// Checked arithmetic for sizes read from a model: false instead of wrapping around.
inline bool mul_checked(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Number of elements of a fixed shape (every k must be 0), saturated just above the limit so that
// absurd shapes are caught instead of wrapping around.
inline std::size_t element_count(const SymShape& shape) {
  std::size_t n = 1;
  for (const auto& d : shape) {
    if (d.c <= 0) return 0;
    const auto v = static_cast<std::size_t>(d.c);
    if (v > kMaxTensorElements || n > kMaxTensorElements / v) return kMaxTensorElements + 1;
    n *= v;
  }
  return n;
}

std::string shape_text(const SymShape& shape);

// Empty when every dimension is a size within limits (fixed ones not negative, symbolic ones
// with small terms) and the product of the dimensions (each symbolic one as its largest term,
// each empty one as 1) fits one tensor; otherwise what is wrong, as a phrase.
std::string shape_problem(const SymShape& shape);

}  // namespace nyra::inference
