// Products: MatMul with a two-dimensional right operand, and two-operand Einsum (the grouped
// linear layer "…gi,gih->…gh" runs as packed matrix-vector products; other equations run a
// general loop).
#include <algorithm>
#include <array>
#include <map>

#include "inference/internal/ops.h"

namespace nyra::inference {
namespace {

// Multiplies two tensors, either as a matrix product or as a contraction spelled out by an
// equation. Shape inference parses the equation, ties each letter to one size and derives the
// output shape; kernel creation repeats the parse and picks the kernel. Constant weights are
// transposed and packed up front so that the matrix-vector kernels can use them, while equations
// outside the grouped linear pattern run as nested loops driven by strides. A stride of 0 marks a
// letter that an operand or the output lacks.
struct Equation {
  std::string a, b, out;
};

Result<Equation> parse_equation(const Node& n) {
  const Attribute* e = n.attr("equation");
  if (e == nullptr) return fail(node_label(n) + " has no equation.");
  std::string text;
  for (char ch : e->s)
    if (ch != ' ') text += ch;
  // Exactly one comma is accepted, and it must come before the arrow. In "gi,gih->gh" the comma is
  // at 2 and the arrow at 6, which gives "gi", "gih" and "gh".
  const auto arrow = text.find("->");
  const auto comma = text.find(',');
  if (arrow == std::string::npos || comma == std::string::npos || comma > arrow ||
      text.find(',', comma + 1) != std::string::npos)
    return fail(node_label(n) + " has equation " + e->s +
                "; only explicit two-operand equations are supported.");
  Equation eq{text.substr(0, comma), text.substr(comma + 1, arrow - comma - 1),
              text.substr(arrow + 2)};
  for (const std::string* part : {&eq.a, &eq.b, &eq.out}) {
    for (std::size_t k = 0; k < part->size(); ++k) {
      const char ch = (*part)[k];
      // Letters alone are allowed, so an ellipsis is rejected here.
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')))
        return fail(node_label(n) + " has equation " + e->s + " with unsupported symbols.");
      // A letter repeated within one part would mean a diagonal, which a single stride per letter
      // in stride_in does not cover.
      if (part->find(ch, k + 1) != std::string::npos)
        return fail(node_label(n) + " repeats a letter within one operand.");
    }
  }
  for (char ch : eq.out)
    if (eq.a.find(ch) == std::string::npos && eq.b.find(ch) == std::string::npos)
      return fail(node_label(n) + " has an output letter found in no operand.");
  return eq;
}

// Maps each letter to its size and requires operands that share a letter to agree on it exactly; a
// size of 1 is not broadcast. Streaming sizes are compared symbolically.
Result<std::map<char, SymInt>> letter_sizes(const Graph& g, const Node& n, const Equation& eq) {
  std::map<char, SymInt> sizes;
  const Value& a = input(g, n, 0);
  const Value& b = input(g, n, 1);
  if (a.shape.size() != eq.a.size() || b.shape.size() != eq.b.size())
    return fail(node_label(n) + " has operands whose ranks differ from its equation.");
  for (const auto& [letters, shape] : {std::pair{eq.a, a.shape}, std::pair{eq.b, b.shape}})
    for (std::size_t k = 0; k < letters.size(); ++k) {
      auto [it, fresh] = sizes.emplace(letters[k], shape[k]);
      if (!fresh && !(it->second == shape[k]))
        return fail(node_label(n) + " has letter " + std::string(1, letters[k]) +
                    " with two different sizes.");
    }
  return sizes;
}

// Per block of `blocks`, [rows][cols] → [cols][rows].
std::vector<float> transposed(const std::vector<float>& m, std::size_t blocks, std::size_t rows,
                              std::size_t cols) {
  // With one block of 2 rows and 3 columns, the element at row 0, column 1 moves from index 1 to
  // index 2. Blocks keep their place, as both layouts have rows * cols elements.
  std::vector<float> t(m.size());
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        t[b * rows * cols + c * rows + r] = m[b * rows * cols + r * cols + c];
  return t;
}

// out[r, g, :] = sum_i a[r, g, i] * w[g, i, :] for every leading row r.
class GroupedLinearKernel final : public Kernel {
 public:
  // `w` per group [in][out], as in the graph; kept per group as [out][in], packed.
  GroupedLinearKernel(std::size_t rows, std::size_t groups, std::size_t in, std::size_t out,
                      const std::vector<float>& w, bool relu, WeightPrecision precision, bool wide)
      : rows_(rows), groups_(groups), in_(in), out_(out), relu_(relu), vec_(vector_kernels(wide)) {
    // The graph stores each group as [in][out], but gemv wants one row per output value, hence the
    // transpose before packing.
    const auto t = transposed(w, groups, in, out);
    for (std::size_t g = 0; g < groups; ++g)
      w_.emplace_back(t.data() + g * in * out, out, in, precision, wide);
  }
  std::size_t multiply_adds() const override { return rows_ * groups_ * in_ * out_; }
  bool reads_input(std::size_t i) const override { return i == 0; }

  void run(const KernelIo& io) const override {
    const float* a = io.in[0];
    float* y = io.out[0];
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t g = 0; g < groups_; ++g) {
        float* yg = y + (r * groups_ + g) * out_;
        // gemv accumulates into its destination, so old contents of the output buffer have to be
        // cleared first.
        std::fill(yg, yg + out_, 0.0f);
        w_[g].gemv(yg, a + (r * groups_ + g) * in_);
      }
    if (relu_) vec_.relu(y, rows_ * groups_ * out_);
  }

 private:
  std::size_t rows_, groups_, in_, out_;
  std::vector<MatrixWeights> w_;  // per group, [out][in]
  bool relu_;
  Vec vec_;
};

// A general two-operand contraction over fixed sizes.
class EinsumKernel final : public Kernel {
 public:
  // This sizes the index array on the stack in run, so make_matmul_kernel must reject longer
  // letter lists.
  static constexpr std::size_t kMaxLetters = 12;
  // One loop level: how often it runs and how far one step moves in a, b and y.
  struct Loop {
    std::size_t size;
    std::int64_t sa, sb, sy;
  };
  explicit EinsumKernel(std::vector<Loop> loops, std::size_t out_count)
      : loops_(std::move(loops)), out_count_(out_count) {
    // A level of size 0 is recorded apart from the step count, because run has to test for it
    // before its first product.
    for (const auto& l : loops_) empty_ = empty_ || l.size == 0;
    // Saturating: each size is bounded, their product over a dozen letters is not.
    for (const auto& l : loops_)
      if (__builtin_mul_overflow(steps_, l.size, &steps_)) steps_ = SIZE_MAX;
  }
  // The count may be saturated at SIZE_MAX, so callers that add to it have to allow for that.
  std::size_t multiply_adds() const override { return empty_ ? 0 : steps_; }

  void run(const KernelIo& io) const override {
    const float* a = io.in[0];
    const float* b = io.in[1];
    float* y = io.out[0];
    std::fill(y, y + out_count_, 0.0f);
    if (empty_) return;  // a sum over nothing; the loop below takes at least one step
    std::array<std::size_t, kMaxLetters> idx{};
    std::int64_t pa = 0, pb = 0, py = 0;
    const std::size_t depth = loops_.size();
    // Without letters both operands are scalars and the result is their single product.
    if (depth == 0) {
      y[0] = a[0] * b[0];
      return;
    }
    // Counts through the levels like an odometer, the last level fastest. Offsets are updated by
    // steps rather than recomputed from the indices.
    for (;;) {
      y[py] += a[pa] * b[pb];
      std::size_t l = depth;
      for (;;) {
        // A carry out of the outermost level means that all combinations have been visited.
        if (l == 0) return;
        --l;
        ++idx[l];
        pa += loops_[l].sa;
        pb += loops_[l].sb;
        py += loops_[l].sy;
        if (idx[l] < loops_[l].size) break;
        const auto s = static_cast<std::int64_t>(loops_[l].size);
        // A level that reaches its size takes back its full advance and carries outwards. With
        // sizes 2 and 3, index (0, 2) becomes (0, 3), is rewound to (0, 0) and then goes on to (1,
        // 0).
        pa -= loops_[l].sa * s;
        pb -= loops_[l].sb * s;
        py -= loops_[l].sy * s;
        idx[l] = 0;
      }
    }
  }

 private:
  std::vector<Loop> loops_;
  std::size_t out_count_;
  bool empty_ = false;
  std::size_t steps_ = 1;
};

// out[r, :] = a[r, :] · B with B [K, N].
class MatMulKernel final : public Kernel {
 public:
  MatMulKernel(std::size_t rows, std::size_t k, std::size_t n, std::vector<float> b, bool relu,
               Vec vec)
      : rows_(rows), k_(k), n_(n), b_(std::move(b)), relu_(relu), vec_(vec) {}
  std::size_t multiply_adds() const override { return rows_ * k_ * n_; }
  // An empty b_ stands for a right operand that comes at run time, and only then is input 1 read.
  bool reads_input(std::size_t i) const override { return i == 0 || b_.empty(); }
  void run(const KernelIo& io) const override {
    for (std::size_t r = 0; r < rows_; ++r) {
      float* y = io.out[0] + r * n_;
      std::fill(y, y + n_, 0.0f);
      // Both calls add a[r, :] · B to the cleared row. They differ in layout: the run-time operand
      // is used as it lies in the graph, the constant one in its packed transpose.
      if (b_.empty())
        vec_.gemv_t(y, io.in[1], io.in[0] + r * k_, n_, k_);  // run-time B, [K][N]
      else
        vec_.gemv(y, b_.data(), io.in[0] + r * k_, n_, k_);  // packed B, [N][K]
      if (relu_) vec_.relu(y, n_);
    }
  }

 private:
  std::size_t rows_, k_, n_;
  std::vector<float> b_;
  bool relu_;
  Vec vec_;
};

}  // namespace

Result<> infer_matmul(Graph& g, Node& n) {
  if (n.inputs.size() != 2 || !has_input(n, 0) || !has_input(n, 1))
    return fail(node_label(n) + " needs two inputs.");
  const Value& a = input(g, n, 0);
  const Value& b = input(g, n, 1);
  if (a.type != ElementType::kF32 || b.type != ElementType::kF32)
    return fail(node_label(n) + " needs f32 operands.");
  if (n.op == "MatMul") {
    if (a.shape.size() < 2 || b.shape.size() != 2)
      return fail(node_label(n) + " supports only a matrix as right operand and rank ≥ 2 left.");
    // The inner sizes are compared symbolically and have to match. [T, 8, 16] by [16, 32] gives
    // [T, 8, 32], since just the last axis is replaced below.
    if (!(a.shape.back() == b.shape[0]))
      return fail(node_label(n) + " multiplies " + shape_text(a.shape) + " by " +
                  shape_text(b.shape) + ".");
    if (!b.shape[1].fixed()) return fail(node_label(n) + " has a streaming right operand.");
    SymShape out = a.shape;
    out.back() = b.shape[1];
    if (auto r = set_output(g, n, 0, ElementType::kF32, out); !r) return r;
    return {};
  }
  auto eq = parse_equation(n);
  if (!eq) return std::unexpected(eq.error());
  auto sizes = letter_sizes(g, n, *eq);
  if (!sizes) return std::unexpected(sizes.error());
  SymShape out;
  // The lookup finds each letter, because parse_equation rejects output letters that occur in no
  // operand; otherwise operator[] would insert a default size.
  for (char ch : eq->out) out.push_back((*sizes)[ch]);
  // A letter missing from the output is summed over, which needs a known number of terms, so a
  // streaming letter must survive into the output.
  for (const auto& [ch, size] : *sizes)
    if (!size.fixed() && eq->out.find(ch) == std::string::npos)
      return fail(node_label(n) + " sums over the streaming axis.");
  if (auto r = set_output(g, n, 0, ElementType::kF32, out); !r) return r;
  return {};
}

Result<KernelPtr> make_matmul_kernel(const Graph& g, const Node& n, bool wide) {
  const Value& a = input(g, n, 0);
  const Value& b = input(g, n, 1);
  const bool relu = n.attr("fused_relu") != nullptr;
  const Vec vec = vector_kernels(wide);
  if (n.op == "MatMul") {
    const auto ad = fixed_dims(a.shape);
    const auto bd = fixed_dims(b.shape);
    std::size_t rows = 1;
    // All axes but the last are flattened into rows, so the kernel sees a plain matrix whatever
    // the rank on the left.
    for (std::size_t k = 0; k + 1 < ad.size(); ++k) rows *= ad[k];
    // A constant B is kept as [N][K], packed.
    std::vector<float> packed;
    if (b.is_const) packed = pack_matrix(transposed(b.f, 1, bd[0], bd[1]).data(), bd[1], bd[0]);
    return KernelPtr(new MatMulKernel(rows, bd[0], bd[1], std::move(packed), relu, vec));
  }
  auto eq = parse_equation(n);
  if (!eq) return std::unexpected(eq.error());
  auto sizes = letter_sizes(g, n, *eq);
  if (!sizes) return std::unexpected(sizes.error());
  auto size = [&](char ch) { return static_cast<std::size_t>((*sizes)[ch].c); };
  // Grouped linear layer: a = P g i, b = g i h, out = P g h, with b constant.
  const std::size_t la = eq->a.size();
  // The length tests come first because the letters are then picked by position from the end of a.
  if (b.is_const && la >= 2 && eq->b.size() == 3 && eq->out.size() == la) {
    const char gl = eq->a[la - 2], il = eq->a[la - 1], hl = eq->b[2];
    const std::string prefix = eq->a.substr(0, la - 2);
    // The order of letters matters as well as their presence: the kernel steps through a and the
    // output group by group as contiguous runs. "bgi,gih->bgh" fits with prefix "b", whereas
    // "big,gih->bgh" goes to the general loop.
    if (eq->b[0] == gl && eq->b[1] == il && eq->out == prefix + gl + hl &&
        prefix.find(hl) == std::string::npos) {
      std::size_t rows = 1;
      for (char ch : prefix) rows *= size(ch);
      return KernelPtr(
          new GroupedLinearKernel(rows, size(gl), size(il), size(hl), b.f, relu, g.weights, wide));
    }
  }
  // The general kernel has no activation step, so a fused one must fail here rather than be
  // dropped.
  if (relu) return fail(node_label(n) + " cannot carry a fused activation.");
  // General loop: output letters outermost, then the summed letters.
  std::string order = eq->out;
  // Summed letters go innermost, so all terms of one output element are added before the output
  // offset moves on. The map is sorted, which makes their order repeatable.
  for (const auto& [ch, s] : *sizes)
    if (order.find(ch) == std::string::npos) order += ch;
  if (order.size() > EinsumKernel::kMaxLetters)
    return fail(node_label(n) + " has too many letters.");
  auto stride_in = [&](const std::string& letters, const SymShape& shape, char ch) {
    const auto pos = letters.find(ch);
    if (pos == std::string::npos) return std::int64_t{0};
    // The stride is the product of the sizes to the right of the letter: in "ij" with shape [3,
    // 4], i gets 4 and j gets 1.
    std::int64_t s = 1;
    for (std::size_t k = pos + 1; k < shape.size(); ++k) s *= shape[k].c;
    return s;
  };
  SymShape out_shape;
  for (char ch : eq->out) out_shape.push_back((*sizes)[ch]);
  // For "ij,jk->ik" with [2, 3] and [3, 4] the order is i, k, j. The strides are 3, 0, 1 in a,
  // then 0, 1, 4 in b, and 4, 1, 0 in the output.
  std::vector<EinsumKernel::Loop> loops;
  for (char ch : order)
    loops.push_back({size(ch), stride_in(eq->a, a.shape, ch), stride_in(eq->b, b.shape, ch),
                     stride_in(eq->out, out_shape, ch)});
  return KernelPtr(new EinsumKernel(std::move(loops), element_count(out_shape)));
}

}  // namespace nyra::inference
