// Operators: shape inference with constant folding, and run-time kernels, one file per family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/internal/graph.h"
#include "src/core/error.h"

namespace nyra::inference {

// What one kernel call sees. Pointers are fixed for a runner's life; `warm` is false while the
// node's stream input still carries frames from before the stream's start (its delay).
struct KernelIo {
  const float* const* in;
  float* const* out;
  float* state;
  float* scratch;
  bool warm;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Memory carried from run to run (floats), its initial content, and per-run scratch.
  virtual std::size_t state_floats() const { return 0; }
  virtual void init_state(float* state) const { (void)state; }
  virtual std::size_t scratch_floats() const { return 0; }
  virtual void run(const KernelIo& io) const = 0;
};
using KernelPtr = std::unique_ptr<Kernel>;

// --- helpers shared by the families ---
std::string node_label(const Node& node);
Value& input(Graph& g, const Node& n, std::size_t i);
const Value& input(const Graph& g, const Node& n, std::size_t i);
Value& output(Graph& g, const Node& n, std::size_t i);
const Value& output(const Graph& g, const Node& n, std::size_t i);
bool has_input(const Node& n, std::size_t i);
bool shape_fixed(const SymShape& shape);
std::vector<std::size_t> fixed_dims(const SymShape& shape);
// Integer constant input as plain numbers; fails if absent, not constant or symbolic.
Result<std::vector<std::int64_t>> const_ints(const Graph& g, const Node& n, std::size_t i);
std::int64_t attr_int(const Node& n, const std::string& key, std::int64_t fallback);
std::vector<std::int64_t> attr_ints(const Node& n, const std::string& key);
// Normalises a possibly negative axis; fails when out of range.
Result<std::size_t> normalise_axis(const Node& n, std::int64_t axis, std::size_t rank);
void set_output(Graph& g, const Node& n, std::size_t i, ElementType type, SymShape shape);

// --- families ---
Result<> infer_shape_op(Graph& g, Node& n);
Result<> infer_elementwise(Graph& g, Node& n);
Result<> infer_conv(Graph& g, Node& n);
Result<> infer_gru(Graph& g, Node& n);
Result<> infer_matmul(Graph& g, Node& n);

Result<KernelPtr> make_shape_kernel(const Graph& g, const Node& n, bool wide);
Result<KernelPtr> make_elementwise_kernel(const Graph& g, const Node& n, bool wide);
Result<KernelPtr> make_conv_kernel(const Graph& g, const Node& n, bool wide);
Result<KernelPtr> make_gru_kernel(const Graph& g, const Node& n, bool wide);
Result<KernelPtr> make_matmul_kernel(const Graph& g, const Node& n, bool wide);

// Ops that only relabel memory (the output is the input's buffer).
bool is_alias_op(const Graph& g, const Node& n);

// Dense strided helpers used by several families.
// y[i] += a * x[i] over n floats; the wide variant is chosen when planning.
using AxpyFn = void (*)(float* y, const float* x, float a, std::size_t n);
// y[0..rows) += W^T x where Wt is [cols][rows] (column-major W): y += sum_j x[j] * Wt[j].
using GemvFn = void (*)(float* y, const float* wt, const float* x, std::size_t rows,
                        std::size_t cols);
// y[0..rows) += W x where W is row-major [rows][cols].
using GemvRowsFn = void (*)(float* y, const float* w, const float* x, std::size_t rows,
                            std::size_t cols);
using ReluFn = void (*)(float* y, std::size_t n);
struct Vec {
  AxpyFn axpy;
  GemvFn gemv_t;
  GemvRowsFn gemv;
  ReluFn relu;
};
Vec vector_kernels(bool wide);
bool wide_vectors_available();

}  // namespace nyra::inference
