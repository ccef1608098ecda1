// Operators: shape inference with constant folding, and run-time kernels, one file per family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "inference/internal/graph.h"

namespace nyra::inference {

// What one kernel call sees. Pointers are fixed for a runner's life; `warm` is false while the
// node's stream input still carries frames from before the stream's start (its delay).
struct KernelIo {
  const float* const* in;
  float* const* out;
  float* state;
  float* scratch;
  bool warm;
  std::int64_t frame;  // frames the runner consumed before this run
  const float** rows;  // row_pointers() entries of per-run scratch
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Memory carried from run to run (floats), its initial content, and per-run scratch.
  virtual std::size_t state_floats() const { return 0; }
  virtual void init_state(float* state) const { (void)state; }
  virtual std::size_t scratch_floats() const { return 0; }
  virtual std::size_t row_pointers() const { return 0; }
  // Multiply-adds of one run, for the kernels whose cost is not linear in their tensors.
  virtual std::size_t multiply_adds() const { return 0; }
  // Whether run() reads input `i`; a kernel that keeps its own (packed) copy of a constant input
  // says no, and the plan then holds no second copy of it.
  virtual bool reads_input(std::size_t i) const {
    (void)i;
    return true;
  }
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
// Sets an output's type and shape; fails when the shape is beyond the engine's limits.
[[nodiscard]] Result<> set_output(Graph& g, const Node& n, std::size_t i, ElementType type,
                                  SymShape shape);

// Attributes of a Conv or ConvTranspose with their defaults, checked against its inputs.
struct ConvAttrs {
  std::vector<std::int64_t> kernel, pads, strides, dilations, output_padding;
  std::int64_t group = 1;
};
Result<ConvAttrs> conv_attrs(const Graph& g, const Node& n);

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
bool is_alias_op(const Node& n);

// Dense strided helpers used by several families.
// y[0..rows) += W^T x where Wt is [cols][rows] (column-major W): y += sum_j x[j] * Wt[j].
using GemvFn = void (*)(float* y, const float* wt, const float* x, std::size_t rows,
                        std::size_t cols);
// y[0..rows) += W x with W [rows][cols] packed by pack_matrix.
using GemvRowsFn = void (*)(float* y, const float* packed, const float* x, std::size_t rows,
                            std::size_t cols);
using ReluFn = void (*)(float* y, std::size_t n);
// Y[m][n] = bias[m] + W[m][k] · X[k][n] (no bias: null); Y and W row-major, X given by its k
// row pointers.
using GemmFn = void (*)(float* y, const float* w, const float* const* x, const float* bias,
                        std::size_t m, std::size_t k, std::size_t n);
// One row of a depthwise convolution: y[o] = bias + Σ_k a[k] · x[o · stride + k · dilation] for
// o < n, the taps added in order; `x` is the row with its padding written out as zeros.
using DepthwiseFn = void (*)(float* y, const float* x, const float* a, float bias, std::size_t n,
                             std::size_t taps, std::size_t stride, std::size_t dilation);
// In place: y = 1 / (1 + e^-y) and y = tanh(y).
using ActivationFn = void (*)(float* y, std::size_t n);
// y[i][k] = x[k · stride + i] for i < m, k < n: y row-major [m][n] from m columns of a matrix
// whose rows are `stride` apart.
using TransposeFn = void (*)(float* y, const float* x, std::size_t m, std::size_t n,
                             std::size_t stride);
// The variant (wide or portable) is chosen when planning.
struct Vec {
  GemvFn gemv_t;
  GemvRowsFn gemv;
  ReluFn relu;
  GemmFn gemm;
  ActivationFn sigmoid;
  ActivationFn tanh;
  DepthwiseFn depthwise;
  TransposeFn transpose;
};
Vec vector_kernels(bool wide);
// Packs a row-major [rows][cols] matrix for Vec::gemv: panels of four rows (the last one padded
// with zero rows), each stored as [cols/8][4 rows][8 columns] followed by [4 rows][cols%8], so a
// panel is read as one sequential stream.
std::vector<float> pack_matrix(const float* w, std::size_t rows, std::size_t cols);
bool wide_vectors_available();

// A constant matrix W [rows][cols] for y[0..rows) += W x, kept in the chosen precision and packed
// for the chosen kernels (wide or portable).
class MatrixWeights {
 public:
  // Adds the products of columns [from, from + count) of the 8-bit rows with the vector in 16-bit
  // steps `xq` (entries from..from+count of the vector) of size `step`.
  using PassFn = void (*)(float* y, const void* q, const float* scale, const std::int16_t* xq,
                          float step, std::size_t rows, std::size_t cols, std::size_t from,
                          std::size_t count);
  // Rounds n entries (a multiple of sixteen) of a vector to 16-bit steps; returns the step, 0 for
  // a zero vector, NaN when an entry is not finite.
  using RoundFn = float (*)(const float* x, std::int16_t* xq, std::size_t n);

  MatrixWeights() = default;
  // `wide`: the AVX2 kernels when the processor has them, and for 8-bit weights AVX-VNNI's
  // dot products where it has those too, unless `dot_products` is false (tests compare both).
  MatrixWeights(const float* w, std::size_t rows, std::size_t cols, WeightPrecision precision,
                bool wide, bool dot_products = true);
  void gemv(float* y, const float* x) const;

 private:
  // The same products in f32 over the 8-bit weights, for what the integer passes leave.
  void sum_in_f32(float* y, const float* x, std::size_t from, std::size_t count) const;

  std::size_t rows_ = 0, cols_ = 0;
  std::vector<float> f32_;  // pack_matrix's layout
  // Panels of four rows in blocks of sixteen columns, in 8 or in 16 bits (one of them is empty).
  std::vector<std::int8_t> q8_;
  std::vector<std::int16_t> q16_;
  std::vector<float> scale_;  // per row
  GemvRowsFn gemv_f32_ = nullptr;
  PassFn pass_ = nullptr;
  RoundFn round_ = nullptr;
};

// A constant matrix W [m][k] for the 1×1 convolution Y[m][n] = bias + W·X, multiplied in 16-bit
// integers by AVX-VNNI's dot products of pairs: two input channels side by side in each 32-bit
// lane, one lane per position, so that one instruction takes sixteen products where an f32
// multiply-add takes eight. X is rounded to 16 bits with one scale (as MatrixWeights does), each
// row of W to the widest range that keeps the k products of a position within 32 bits, with one
// scale per row. Not usable where the processor lacks the instruction or X is too large for the
// fixed buffer; the caller then multiplies in f32.
class PointwiseWeights {
 public:
  PointwiseWeights() = default;
  // `sixteen_wide`: AVX-512's dot products, sixteen positions per register, where the processor
  // has them (tests compare both widths).
  PointwiseWeights(const float* w, std::size_t m, std::size_t k, std::size_t n, bool wide,
                   bool sixteen_wide = true);
  bool usable() const { return usable_; }
  // Y (row-major [m][n]) = bias + W·X, X given by its k rows, bias null for none, with the
  // negative sums set to zero when `relu`. Returns false, writing nothing, when X holds a value
  // that is not finite.
  bool run(float* y, const float* const* x, const float* bias, bool relu) const;

 private:
  std::size_t m_ = 0, k_ = 0, n_ = 0;
  bool usable_ = false;
  bool sixteen_ = false;  // AVX-512's sixteen positions per register
  // Per block of up to six rows: [k/2 pairs][rows of the block], each lane the weights of
  // channels 2i (low half) and 2i + 1 (high half).
  std::vector<std::int32_t> pairs_;
  std::vector<float> scale_;  // per row
};

}  // namespace nyra::inference
