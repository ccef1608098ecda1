// Element-wise operators: Add, Mul (broadcasting), Relu, Sigmoid, Tanh, Cast, and the appended
// reduction over axes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "inference/internal/ops.h"
#include "inference/internal/strided.h"

namespace nyra::inference {
namespace {

// Settles output types and shapes for element-wise and reducing operators and builds kernels for
// all of them but Cast. Work goes in two steps: infer_elementwise writes the output shape into the
// graph and folds constant inputs where it can, then make_elementwise_kernel turns the shapes,
// fixed by then, into strides held by a kernel. Add and Mul use one index walk for both folding
// and running, so broadcasting works the same in both. A broadcast or reduced axis is a stride of
// 0, which brings up the same element again along that axis.
Result<SymShape> broadcast(const Node& n, const SymShape& a, const SymShape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  SymShape out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // Shapes are aligned at their last axis and the shorter one is padded in front with ones. [5,
    // 3, 1] with [4] has rank 3, so b reads as [1, 1, 4] and the result is [5, 3, 4].
    const SymInt da = k + a.size() >= rank ? a[k + a.size() - rank] : SymInt{0, 1};
    const SymInt db = k + b.size() >= rank ? b[k + b.size() - rank] : SymInt{0, 1};
    // Sizes are compared as symbolic values, so a streaming axis matches an equal one or a 1 and
    // fails against a fixed size such as 8. An axis of 1 gives way to the other even if that one
    // is 0.
    if (da == db || db == SymInt{0, 1}) {
      out[k] = da;
    } else if (da == SymInt{0, 1}) {
      out[k] = db;
    } else {
      return fail(node_label(n) + " cannot broadcast " + shape_text(a) + " with " + shape_text(b) +
                  ".");
    }
  }
  return out;
}

// Strides of an operand seen through the output's shape (0 on broadcast axes).
std::array<std::int64_t, kMaxRank> operand_strides(const std::vector<std::size_t>& in,
                                                   const std::vector<std::size_t>& out) {
  // Starts at zero so that leading axes the operand lacks keep stride 0 and repeat the whole
  // operand.
  std::array<std::int64_t, kMaxRank> strides{};
  const auto own = contiguous_strides(in);
  // The subtraction is unsigned, so the operand's rank must not exceed the output's; a shape from
  // broadcast guarantees that.
  const std::size_t shift = out.size() - in.size();
  // For in [3, 1] and out [3, 4] the own strides are [1, 1] and the result is [1, 0], so each row
  // reuses one element. An axis of 1 on both sides keeps its own stride, which has no effect
  // because its index stays at 0.
  for (std::size_t k = 0; k < in.size(); ++k)
    strides[k + shift] = in[k] == 1 && out[k + shift] != 1 ? 0 : own[k];
  return strides;
}

enum class Binary { kAdd, kMul };

// The index walk of a broadcasting binary operation on fixed shapes.
struct BroadcastWalk {
  std::size_t rank = 0;
  std::array<std::size_t, kMaxRank> dims{};
  std::array<std::int64_t, kMaxRank> sa{}, sb{};

  template <typename F>
  void each_row(F&& row) const {
    // row(offset_a, offset_b, offset_out, inner_count, inner_stride_a, inner_stride_b)
    const std::size_t n = rank == 0 ? 1 : dims[rank - 1];
    // A scalar result has no last axis, so it is handled as one row of one element with strides 0.
    const std::int64_t ia = rank == 0 ? 0 : sa[rank - 1];
    const std::int64_t ib = rank == 0 ? 0 : sb[rank - 1];
    // The output offset is counted rather than computed from strides: it grows by one row per
    // call, which relies on walk_rows visiting rows in the output's row-major order.
    std::size_t o = 0;
    walk_rows(rank, dims, sa, sb, 0, 0, [&](std::int64_t a, std::int64_t b) {
      row(a, b, o, n, ia, ib);
      o += n;
    });
  }
};

// Callers compare out.size() with kMaxRank first, because dims has a fixed number of slots. Both
// operands must already be known to broadcast to out.
BroadcastWalk make_walk(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
                        const std::vector<std::size_t>& out) {
  BroadcastWalk w;
  w.rank = out.size();
  for (std::size_t k = 0; k < out.size(); ++k) w.dims[k] = out[k];
  w.sa = operand_strides(a, out);
  w.sb = operand_strides(b, out);
  return w;
}

class BinaryKernel final : public Kernel {
 public:
  BinaryKernel(Binary op, BroadcastWalk walk, std::size_t count, bool flat, bool relu, Vec vec)
      : op_(op), walk_(walk), count_(count), flat_(flat), relu_(relu), vec_(vec) {}

  void run(const KernelIo& io) const override {
    const float* a = io.in[0];
    const float* b = io.in[1];
    float* y = io.out[0];
    // When both operands have exactly the output's shape, one offset serves all three buffers and
    // a single loop replaces the row walk.
    if (flat_) {
      if (op_ == Binary::kAdd)
        for (std::size_t k = 0; k < count_; ++k) y[k] = a[k] + b[k];
      else
        for (std::size_t k = 0; k < count_; ++k) y[k] = a[k] * b[k];
    } else {
      walk_.each_row([&](std::int64_t oa, std::int64_t ob, std::size_t oy, std::size_t n,
                         std::int64_t sa, std::int64_t sb) {
        const float* pa = a + oa;
        const float* pb = b + ob;
        float* py = y + oy;
        if (op_ == Binary::kAdd) {
          // Strides 1/1 and 1/0 get loops with plain indexing; the second adds one value of b to a
          // whole row, as in [8, 16] + [8, 1]. The mirrored 0/1 case takes the strided loop below.
          if (sa == 1 && sb == 1)
            for (std::size_t k = 0; k < n; ++k) py[k] = pa[k] + pb[k];
          else if (sa == 1 && sb == 0)
            for (std::size_t k = 0; k < n; ++k) py[k] = pa[k] + pb[0];
          else
            for (std::size_t k = 0; k < n; ++k)
              py[k] = pa[static_cast<std::int64_t>(k) * sa] + pb[static_cast<std::int64_t>(k) * sb];
        } else {
          if (sa == 1 && sb == 1)
            for (std::size_t k = 0; k < n; ++k) py[k] = pa[k] * pb[k];
          else if (sa == 1 && sb == 0)
            for (std::size_t k = 0; k < n; ++k) py[k] = pa[k] * pb[0];
          else
            for (std::size_t k = 0; k < n; ++k)
              py[k] = pa[static_cast<std::int64_t>(k) * sa] * pb[static_cast<std::int64_t>(k) * sb];
        }
      });
    }
    // The fused activation works in place on finished sums or products, so it has to come after
    // both branches.
    if (relu_) vec_.relu(y, count_);
  }

 private:
  Binary op_;
  BroadcastWalk walk_;
  std::size_t count_;
  bool flat_;
  bool relu_;
  Vec vec_;
};

// Relu, Sigmoid or Tanh: the vector kernel is chosen when planning.
class UnaryKernel final : public Kernel {
 public:
  UnaryKernel(ActivationFn fn, std::size_t count) : fn_(fn), count_(count) {}
  void run(const KernelIo& io) const override {
    const float* x = io.in[0];
    float* y = io.out[0];
    // The activation rewrites its buffer in place, so the input must be in y first. If output and
    // input share a buffer, there is nothing to copy.
    if (y != x) std::copy(x, x + count_, y);
    fn_(y, count_);
  }

 private:
  ActivationFn fn_;
  std::size_t count_;
};

// Folds each input element into the output cell its strides lead to, in one pass over the input.
// Output cells are revisited, so they hold partial results until the walk ends.
class ReduceKernel final : public Kernel {
 public:
  ReduceKernel(ReduceOp op, StridedCopy walk, std::size_t out_count)
      : op_(op), walk_(walk), out_count_(out_count) {}
  void run(const KernelIo& io) const override {
    float* y = io.out[0];
    // Negative infinity is the neutral start for a maximum, 0 for a sum. The fill is needed
    // because the loop only accumulates into y.
    const float init = op_ == ReduceOp::kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
    std::fill(y, y + out_count_, init);
    // Walk the input contiguously; dst strides are 0 on reduced axes.
    const float* x = io.in[0];
    const std::size_t n = walk_.rank == 0 ? 1 : walk_.dims[walk_.rank - 1];
    const std::int64_t dy = walk_.rank == 0 ? 0 : walk_.dst_strides[walk_.rank - 1];
    // Reducing [2, 3] over axis 1 gives dst strides [1, 0]: three elements land in y[0], the next
    // three in y[1]. Over axis 0 they are [0, 1] and both rows land on y[0] to y[2].
    walk_rows(walk_.rank, walk_.dims, walk_.src_strides, walk_.dst_strides, 0, 0,
              [&](std::int64_t s, std::int64_t d) {
                for (std::size_t k = 0; k < n; ++k) {
                  float& out = y[d + static_cast<std::int64_t>(k) * dy];
                  const float v = x[s + static_cast<std::int64_t>(k)];
                  // std::max keeps its first argument when v is NaN, so a maximum skips NaN
                  // inputs, while a sum passes them on.
                  out = op_ == ReduceOp::kMax ? std::max(out, v) : out + v;
                }
              });
  }

 private:
  ReduceOp op_;
  StridedCopy walk_;
  std::size_t out_count_;
};

Result<> infer_binary(Graph& g, Node& n) {
  if (n.inputs.size() != 2 || !has_input(n, 0) || !has_input(n, 1))
    return fail(node_label(n) + " needs two inputs.");
  const Value& a = input(g, n, 0);
  const Value& b = input(g, n, 1);
  if (a.type != b.type) return fail(node_label(n) + " mixes element types.");
  auto shape = broadcast(n, a.shape, b.shape);
  if (!shape) return std::unexpected(shape.error());
  if (auto r = set_output(g, n, 0, a.type, *shape); !r) return r;
  // Without two constants and fully fixed shapes, the type and shape are all that can be settled;
  // this is not an error.
  if (!a.is_const || !b.is_const || !shape_fixed(*shape) || !shape_fixed(a.shape) ||
      !shape_fixed(b.shape))
    return {};
  const auto out_dims = fixed_dims(*shape);
  // A result beyond the rank or element limit is left non-constant. The test precedes make_walk,
  // which fills arrays of kMaxRank entries.
  if (out_dims.size() > kMaxRank || element_count(*shape) > kMaxTensorElements) return {};
  const BroadcastWalk walk = make_walk(fixed_dims(a.shape), fixed_dims(b.shape), out_dims);
  const bool add = n.op == "Add";
  Value& o = output(g, n, 0);
  if (a.type == ElementType::kF32) {
    std::vector<float> y(element_count(*shape));
    walk.each_row([&](std::int64_t oa, std::int64_t ob, std::size_t oy, std::size_t cnt,
                      std::int64_t sa, std::int64_t sb) {
      for (std::size_t k = 0; k < cnt; ++k) {
        const float x1 = a.f[static_cast<std::size_t>(oa + static_cast<std::int64_t>(k) * sa)];
        const float x2 = b.f[static_cast<std::size_t>(ob + static_cast<std::int64_t>(k) * sb)];
        y[oy + k] = add ? x1 + x2 : x1 * x2;
      }
    });
    o.f = std::move(y);
  } else {
    std::vector<SymInt> y(element_count(*shape));
    // The row callback cannot return an error from this function, so failures are kept in flags
    // and tested after the walk, before any values are stored in the output.
    bool squared = false, overflow = false;
    walk.each_row([&](std::int64_t oa, std::int64_t ob, std::size_t oy, std::size_t cnt,
                      std::int64_t sa, std::int64_t sb) {
      for (std::size_t k = 0; k < cnt; ++k) {
        const SymInt x1 = a.i[static_cast<std::size_t>(oa + static_cast<std::int64_t>(k) * sa)];
        const SymInt x2 = b.i[static_cast<std::size_t>(ob + static_cast<std::int64_t>(k) * sb)];
        SymInt& r = y[oy + k];
        if (add) {
          // The two parts are added separately. Once overflow is set, the || chain skips further
          // arithmetic and leaves entries unset, which is harmless because y is dropped on
          // failure.
          overflow = overflow || !add_checked(x1.k, x2.k, r.k) || !add_checked(x1.c, x2.c, r.c);
        } else if (x1.fixed()) {
          // A fixed factor scales both parts of the other one: {0, 4} times {2, 3} gives {8, 12}.
          overflow = overflow || !mul_checked(x2.k, x1.c, r.k) || !mul_checked(x2.c, x1.c, r.c);
        } else if (x2.fixed()) {
          overflow = overflow || !mul_checked(x1.k, x2.c, r.k) || !mul_checked(x1.c, x2.c, r.c);
        } else {
          // Two streaming factors would need a squared term, which a SymInt cannot hold.
          squared = true;
        }
      }
    });
    if (squared) return fail(node_label(n) + " multiplies the streaming symbol by itself.");
    if (overflow) return fail(node_label(n) + " overflows 64-bit integers.");
    o.i = std::move(y);
  }
  o.is_const = true;
  return {};
}

}  // namespace

Result<> infer_elementwise(Graph& g, Node& n) {
  if (n.op == "Add" || n.op == "Mul") return infer_binary(g, n);
  if (n.inputs.empty() || !has_input(n, 0)) return fail(node_label(n) + " lacks its input.");
  const Value& in = input(g, n, 0);
  if (n.op == "Relu" || n.op == "Sigmoid" || n.op == "Tanh") {
    if (in.type != ElementType::kF32) return fail(node_label(n) + " needs f32 input.");
    if (auto r = set_output(g, n, 0, in.type, in.shape); !r) return r;
    return {};
  }
  if (n.op == "Cast") {
    const std::int64_t to = attr_int(n, "to", 0);
    const std::optional<ElementType> to_type = element_type_of(to);
    if (!to_type)
      return fail(node_label(n) + " casts to unsupported type " + std::to_string(to) + ".");
    const ElementType type = *to_type;
    if (auto r = set_output(g, n, 0, type, in.shape); !r) return r;
    if (!in.is_const) {
      // Run-time data passes only if the type stays the same; actual conversions are done on
      // constants alone.
      if (type != in.type) return fail(node_label(n) + " converts run-time data between types.");
      return {};
    }
    Value& o = output(g, n, 0);
    const Value& src = input(g, n, 0);
    o.is_const = true;
    if (type == ElementType::kF32 && src.type == ElementType::kF32) {
      o.f = src.f;
    } else if (type == ElementType::kF32) {
      o.f.clear();
      for (const auto& x : src.i) {
        if (!x.fixed()) return fail(node_label(n) + " converts the streaming symbol to f32.");
        o.f.push_back(static_cast<float>(x.c));
      }
    } else if (src.type == ElementType::kF32) {
      o.i.clear();
      for (float x : src.f) {
        // The bound lies just under 2^63, about 9.22e18, so the cast to int64 below stays defined.
        // NaN and infinities have no integer value and fail too.
        if (!std::isfinite(x) || std::fabs(x) > 9.2e18f)
          return fail(node_label(n) + " converts a value out of integer range.");
        // For bool, a nonzero value becomes 1, so 0.5 gives 1, while an integer target truncates
        // it to 0.
        o.i.push_back(
            SymInt{0, type == ElementType::kBool ? (x != 0.0f) : static_cast<std::int64_t>(x)});
      }
    } else {
      o.i = src.i;
      // A value with a streaming part counts as true, whatever its constant part.
      if (type == ElementType::kBool)
        for (auto& x : o.i) x = SymInt{0, x.c != 0 || x.k != 0};
      // Fixed values wrap to 32 bits, so 2^32 + 5 becomes 5; streaming values stay as they are.
      if (type == ElementType::kI32)
        for (auto& x : o.i)
          if (x.fixed()) x.c = static_cast<std::int32_t>(x.c);
    }
    return {};
  }
  if (n.op == "Reduce") {
    SymShape out = in.shape;
    // Reduced axes stay in the shape with size 1, which keeps the rank, so the kernel factory can
    // use one axis index for input and output. A repeated axis changes nothing, since it is
    // already a fixed 1 the second time.
    for (auto a : n.reduce_axes) {
      if (a >= out.size()) return fail(node_label(n) + " reduces an axis beyond rank.");
      if (!out[a].fixed()) return fail(node_label(n) + " reduces the streaming axis.");
      out[a] = SymInt{0, 1};
    }
    if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
    return {};
  }
  return fail(node_label(n) + " is not an element-wise operator.");
}

Result<KernelPtr> make_elementwise_kernel(const Graph& g, const Node& n, bool wide) {
  const Value& out = output(g, n, 0);
  const std::size_t count = element_count(out.shape);
  if (n.op == "Add" || n.op == "Mul") {
    const auto a = fixed_dims(input(g, n, 0).shape);
    const auto b = fixed_dims(input(g, n, 1).shape);
    const auto y = fixed_dims(out.shape);
    if (y.size() > kMaxRank) return fail(node_label(n) + " has too many axes.");
    const bool relu = n.attr("fused_relu") != nullptr;
    return KernelPtr(new BinaryKernel(n.op == "Add" ? Binary::kAdd : Binary::kMul,
                                      make_walk(a, b, y), count, a == y && b == y, relu,
                                      vector_kernels(wide)));
  }
  const Vec vec = vector_kernels(wide);
  if (n.op == "Relu") return KernelPtr(new UnaryKernel(vec.relu, count));
  if (n.op == "Sigmoid") return KernelPtr(new UnaryKernel(vec.sigmoid, count));
  if (n.op == "Tanh") return KernelPtr(new UnaryKernel(vec.tanh, count));
  if (n.op == "Reduce") {
    const auto in_dims = fixed_dims(input(g, n, 0).shape);
    if (in_dims.size() > kMaxRank) return fail(node_label(n) + " has too many axes.");
    const auto out_dims = fixed_dims(out.shape);
    const auto in_strides = contiguous_strides(in_dims);
    const auto out_strides = contiguous_strides(out_dims);
    StridedCopy walk;
    walk.rank = in_dims.size();
    for (std::size_t a = 0; a < in_dims.size(); ++a) {
      walk.dims[a] = in_dims[a];
      walk.src_strides[a] = in_strides[a];
      const bool reduced =
          std::find(n.reduce_axes.begin(), n.reduce_axes.end(), a) != n.reduce_axes.end();
      // For [2, 3, 4] reduced over axis 1, the output [2, 1, 4] has strides [4, 4, 1] and the
      // destination strides become [4, 0, 1].
      walk.dst_strides[a] = reduced ? 0 : out_strides[a];
    }
    return KernelPtr(new ReduceKernel(n.reduce_op, walk, count));
  }
  return fail(node_label(n) + " cannot run at run time.");
}

}  // namespace nyra::inference
