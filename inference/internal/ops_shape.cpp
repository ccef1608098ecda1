// Shape and data-movement operators: Shape, Gather, Concat, Slice, Reshape, Squeeze, Unsqueeze,
// Transpose, Pad, ConstantOfShape, and the identities and delay lines that pulsing makes.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "inference/internal/ops.h"
#include "inference/internal/strided.h"

namespace nyra::inference {
namespace {

// Bounds slice steps and marks slice ends that mean the edge of an axis. At 2^62 it is far above
// any real dimension, yet leaves headroom: adding a dimension to it, or negating it, still fits in
// 64 bits.
constexpr std::int64_t kHuge = std::int64_t{1} << 62;

// Calls f with the constant data vector of v (floats or integers).
template <typename F>
void with_data(Value& v, F&& f) {
  // Element types other than kF32 keep their data in i as SymInt, so f must compile for both
  // vectors. A value that depends on the stream length S can therefore be folded like a plain
  // integer.
  if (v.type == ElementType::kF32)
    f(v.f);
  else
    f(v.i);
}

// Lets a generic lambda that knows just the element type T pick the matching vector of another
// value. The primary template is declared without a body, so a T other than float or SymInt fails
// to link.
template <typename T>
std::vector<T>& data_of(Value& v);
template <>
std::vector<float>& data_of<float>(Value& v) {
  return v.f;
}
template <>
std::vector<SymInt>& data_of<SymInt>(Value& v) {
  return v.i;
}

// True when the first `count` inputs that are present are constant. A negative index marks an
// omitted optional input; it is skipped before input() is called and does not stop folding.
bool all_const(const Graph& g, const Node& n, std::size_t count) {
  for (std::size_t i = 0; i < count && i < n.inputs.size(); ++i)
    if (n.inputs[i] >= 0 && !input(g, n, i).is_const) return false;
  return true;
}

// Copies the constant data of the first input unchanged into the output.
void fold_same_data(Graph& g, const Node& n) {
  Value& in = input(g, n, 0);
  Value& out = output(g, n, 0);
  // Copying both vectors avoids a test of the element type. This suits operators such as Reshape
  // and Squeeze, which change the shape but leave the elements in the same order.
  out.is_const = true;
  out.f = in.f;
  out.i = in.i;
}

// Folds the constant data of the first input through `copy` into the output.
void fold_copy(Graph& g, const Node& n, const StridedCopy& copy) {
  Value& out = output(g, n, 0);
  out.is_const = true;
  with_data(input(g, n, 0), [&](auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    // The destination vector is chosen by the source's element type, so the output must have been
    // given the same type by set_output before the fold.
    auto& dst = data_of<T>(out);
    // Sizes the vector before its pointer is taken, because the copy writes through raw pointers
    // and does not grow it.
    dst.assign(copy.count(), T{});
    copy.run(src.data(), dst.data());
  });
}

// Axes from the attribute (older sets) or the second input (newer sets).
Result<std::vector<std::int64_t>> axes_of(const Graph& g, const Node& n) {
  // The attribute wins if both forms are present. With neither, the empty list makes Squeeze drop
  // its axes of size 1 and makes Unsqueeze insert nothing.
  if (n.attr("axes") != nullptr) return attr_ints(n, "axes");
  if (has_input(n, 1)) return const_ints(g, n, 1);
  return std::vector<std::int64_t>{};
}

// Slice parameters of one axis, resolved against a fixed dimension.
struct SliceAxis {
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::int64_t count = 0;
};

// Turns one axis's raw start and end into a first index and an element count. Negative positions
// count from the end. With dim 10, start -3, end kHuge and step 1, start becomes 7, end is clamped
// to 10 and count is 3.
SliceAxis resolve_slice(std::int64_t dim, std::int64_t start, std::int64_t end, std::int64_t step) {
  SliceAxis s;
  s.step = step;
  if (start < 0) start += dim;
  if (end < 0) end += dim;
  if (step > 0) {
    // Going forwards, both ends may equal dim, since end is exclusive and a start at dim gives an
    // empty slice.
    start = std::clamp<std::int64_t>(start, 0, dim);
    end = std::clamp<std::int64_t>(end, 0, dim);
    // Division rounds up so that a last partial step still yields its element: from 1 to 6 by 2
    // gives (5 + 2 - 1) / 2 = 3, for indices 1, 3 and 5. An end at or before start gives zero.
    s.count = end > start ? (end - start + step - 1) / step : 0;
  } else {
    start = std::clamp<std::int64_t>(start, 0, dim - 1);
    // Going backwards, the exclusive end may be -1, one place before element 0. A raw end of -1
    // means dim - 1, so a caller reaches element 0 with a value such as -dim - 1: with dim 5,
    // start 4, end -6 and step -2, end becomes -1 and count is 3, for indices 4, 2 and 0.
    end = std::clamp<std::int64_t>(end, -1, dim - 1);
    s.count = start > end ? (start - end + (-step) - 1) / (-step) : 0;
  }
  s.start = start;
  // With fewer than two elements the step is never taken; otherwise it is below the dimension.
  // Either way the stride it makes stays in range.
  if (s.count < 2) s.step = 1;
  return s;
}

// One entry per sliced axis, the four lists running in parallel. After slice_params the axes are
// non-negative and the steps non-zero, while starts and ends stay raw until the dimension is
// known.
struct SliceParams {
  std::vector<std::int64_t> starts, ends, axes, steps;
};

// Shared by shape inference and kernel construction, so both read the inputs under the same rules.
// Starts, ends, and the axes and steps when given, must be constants, as const_ints reports an
// error otherwise.
Result<SliceParams> slice_params(const Graph& g, const Node& n, std::size_t rank) {
  SliceParams p;
  auto starts = const_ints(g, n, 1);
  if (!starts) return std::unexpected(starts.error());
  auto ends = const_ints(g, n, 2);
  if (!ends) return std::unexpected(ends.error());
  p.starts = *starts;
  p.ends = *ends;
  if (has_input(n, 3)) {
    auto axes = const_ints(g, n, 3);
    if (!axes) return std::unexpected(axes.error());
    p.axes = *axes;
  } else {
    // Without an axes input the starts apply to the leading axes in order, so two starts slice
    // axes 0 and 1.
    for (std::size_t a = 0; a < p.starts.size(); ++a)
      p.axes.push_back(static_cast<std::int64_t>(a));
  }
  if (has_input(n, 4)) {
    auto steps = const_ints(g, n, 4);
    if (!steps) return std::unexpected(steps.error());
    p.steps = *steps;
  } else {
    p.steps.assign(p.starts.size(), 1);
  }
  // The loops over these lists index all four by one counter, so the lengths must agree before
  // anything is resolved.
  if (p.ends.size() != p.starts.size() || p.axes.size() != p.starts.size() ||
      p.steps.size() != p.starts.size())
    return fail(node_label(n) + " has starts, ends, axes and steps of different lengths.");
  for (auto& a : p.axes) {
    auto axis = normalise_axis(n, a, rank);
    if (!axis) return std::unexpected(axis.error());
    // The normalised axis is written back so that later code can index shapes with it directly.
    a = static_cast<std::int64_t>(*axis);
  }
  for (auto& s : p.steps) {
    // resolve_slice divides by the step, so zero has to be refused here.
    if (s == 0) return fail(node_label(n) + " has a step of zero.");
    // A step beyond any dimension takes one element, as does a step of kHuge.
    s = std::clamp(s, -kHuge, kHuge);
  }
  return p;
}

// Strided copy describing Slice on a fixed shape.
StridedCopy slice_copy(const std::vector<std::size_t>& dims, const SliceParams& p,
                       std::vector<std::size_t>& out_dims) {
  // Strides come from the full source shape, not the sliced one, because the skipped elements
  // still lie between those that are read.
  const auto strides = contiguous_strides(dims);
  StridedCopy c;
  c.rank = dims.size();
  out_dims = dims;
  // Axes that are not named keep start 0, step 1 and their whole length. If an axis is named
  // twice, the later entry replaces the earlier one, as it does in infer_slice.
  std::vector<std::int64_t> start(dims.size(), 0), step(dims.size(), 1);
  for (std::size_t k = 0; k < p.axes.size(); ++k) {
    const auto a = static_cast<std::size_t>(p.axes[k]);
    const SliceAxis s =
        resolve_slice(static_cast<std::int64_t>(dims[a]), p.starts[k], p.ends[k], p.steps[k]);
    start[a] = s.start;
    step[a] = s.step;
    out_dims[a] = static_cast<std::size_t>(s.count);
  }
  // Must wait until the loop above has set all the output dimensions, since the output is packed
  // to its new size.
  const auto out_strides = contiguous_strides(out_dims);
  for (std::size_t a = 0; a < dims.size(); ++a) {
    c.dims[a] = out_dims[a];
    // For dims {4, 6} and axis 1 sliced from 1 to 6 by 2, the source strides {6, 1} become {6, 2},
    // the base is 1 and the output dims are {4, 3} with strides {3, 1}. A negative step gives a
    // negative stride, which walks backwards from the base.
    c.src_strides[a] = strides[a] * step[a];
    c.dst_strides[a] = out_strides[a];
    c.src_base += strides[a] * start[a];
  }
  return c;
}

// Walks the output in order and reads the source through permuted strides. For dims {2, 3} and
// perm {1, 0} the output dims are {3, 2}, source strides {1, 3} and destination strides {2, 1}.
// The permutation must be valid, as it indexes dims unchecked.
StridedCopy transpose_copy(const std::vector<std::size_t>& dims,
                           const std::vector<std::size_t>& perm) {
  const auto strides = contiguous_strides(dims);
  std::vector<std::size_t> out_dims;
  for (auto p : perm) out_dims.push_back(dims[p]);
  const auto out_strides = contiguous_strides(out_dims);
  StridedCopy c;
  c.rank = dims.size();
  for (std::size_t a = 0; a < perm.size(); ++a) {
    c.dims[a] = out_dims[a];
    c.src_strides[a] = strides[perm[a]];
    c.dst_strides[a] = out_strides[a];
  }
  return c;
}

Result<std::vector<std::size_t>> transpose_perm(const Node& n, std::size_t rank) {
  auto perm64 = attr_ints(n, "perm");
  std::vector<std::size_t> perm;
  if (perm64.empty()) {
    // Without a perm attribute the axes are reversed. The decrement sits inside the test because
    // the index is unsigned and could not go below zero.
    for (std::size_t a = rank; a-- > 0;) perm.push_back(a);
    return perm;
  }
  if (perm64.size() != rank) return fail(node_label(n) + " has a permutation of the wrong length.");
  std::vector<bool> seen(rank, false);
  for (auto p : perm64) {
    // Together with the length check, being in range and free of repeats proves that each axis
    // appears exactly once. The range tests come first so that seen is not indexed out of bounds.
    if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)])
      return fail(node_label(n) + " has an invalid permutation.");
    seen[static_cast<std::size_t>(p)] = true;
    perm.push_back(static_cast<std::size_t>(p));
  }
  return perm;
}

// Padding per axis, before and after it; negative amounts crop. The value is zero unless the third
// input supplies one.
struct PadParams {
  std::vector<std::int64_t> begin, end;
  float value = 0;
};

Result<PadParams> pad_params(const Graph& g, const Node& n, std::size_t rank) {
  const Attribute* mode = n.attr("mode");
  if (mode != nullptr && mode->s != "constant")
    return fail(node_label(n) + " uses mode " + mode->s + "; only constant padding is supported.");
  // Pads come from the second input when present, otherwise from the attribute. A missing pads
  // attribute is caught by the length check below for any rank above zero.
  auto pads = has_input(n, 1) ? const_ints(g, n, 1)
                              : Result<std::vector<std::int64_t>>(attr_ints(n, "pads"));
  if (!pads) return std::unexpected(pads.error());
  if (pads->size() != 2 * rank)
    return fail(node_label(n) + " has " + std::to_string(pads->size()) + " pads for rank " +
                std::to_string(rank) + ".");
  // Bounding each amount keeps the later negations and sums in make_shape_kernel well inside 64
  // bits.
  for (auto v : *pads)
    if (v > kMaxDim || v < -kMaxDim)
      return fail(node_label(n) + " pads by more than " + std::to_string(kMaxDim) + ".");
  PadParams p;
  // The list holds the begin amounts of all axes and then the end amounts, not pairs: for rank 2,
  // {0, 1, 0, 2} puts one element before axis 1 and two after it.
  p.begin.assign(pads->begin(), pads->begin() + static_cast<std::ptrdiff_t>(rank));
  p.end.assign(pads->begin() + static_cast<std::ptrdiff_t>(rank), pads->end());
  if (has_input(n, 2)) {
    const Value& v = input(g, n, 2);
    if (!v.is_const || v.type != ElementType::kF32 || v.f.size() != 1)
      return fail(node_label(n) + " needs a constant scalar pad value.");
    p.value = v.f[0];
  }
  return p;
}

// Resolves the target shape by comparing element counts in which the stream length S may appear as
// a factor. An input {1, S, 80} counts as coef 80, power 1, so a target {1, -1, 80} resolves to
// {1, S, 80} and {1, S, -1} to the same shape.
Result<> infer_reshape(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  if (!has_input(n, 1) || !input(g, n, 1).is_const || input(g, n, 1).type == ElementType::kF32)
    return fail(node_label(n) + " needs a constant integer shape.");
  const std::vector<SymInt> target = input(g, n, 1).i;
  // Element count as coefficient · S^power; the symbol may appear only as a plain S factor.
  struct Count {
    std::int64_t coef = 1;
    int power = 0;
  };
  bool overflow = false;
  auto count_of = [&](const SymInt& d, Count& c) -> bool {
    if (d.fixed()) {
      // The flag is sticky: once a product has overflowed, later successful products do not clear
      // it.
      overflow = !mul_checked(c.coef, d.c, c.coef) || overflow;
      return true;
    }
    // Accepts exactly S. A dimension such as 2S or S + 1 makes the count unknown, because it
    // cannot be written as one coefficient times a power of S.
    if (d.k == 1 && d.c == 0) {
      ++c.power;
      return true;
    }
    return false;
  };
  Count total;
  bool total_known = true;
  // count_of stands on the left of && so that it still runs after an unknown dimension, which
  // keeps the overflow check over the whole shape.
  for (const auto& d : in.shape) total_known = count_of(d, total) && total_known;
  SymShape out;
  int infer_at = -1;
  Count known;
  bool known_ok = true;
  for (std::size_t a = 0; a < target.size(); ++a) {
    SymInt d = target[a];
    // A target of 0 copies the input dimension at the same position, unless allowzero is set; then
    // it falls through and stays a real dimension of size 0.
    if (d == SymInt{0, 0} && !(attr_int(n, "allowzero", 0) != 0)) {
      if (a >= in.shape.size()) return fail(node_label(n) + " copies a dimension that is absent.");
      d = in.shape[a];
    } else if (d == SymInt{0, -1}) {
      if (infer_at >= 0) return fail(node_label(n) + " has two inferred dimensions.");
      infer_at = static_cast<int>(a);
      // The -1 is stored as a placeholder to keep positions aligned, and is left out of the known
      // count. It is replaced once that count is complete.
      out.push_back(d);
      continue;
    } else if (d.fixed() && d.c < 0) {
      return fail(node_label(n) + " has a negative dimension.");
    } else if (d.c > kMaxDim || d.c < -kMaxDim || d.k > kMaxDim || d.k < -kMaxDim) {
      return fail(node_label(n) + " has a dimension beyond " + std::to_string(kMaxDim) + ".");
    }
    known_ok = count_of(d, known) && known_ok;
    out.push_back(d);
  }
  // Has to come before the counts are used below, since a coefficient that overflowed has no
  // meaning.
  if (overflow) return fail(node_label(n) + " has too many elements.");
  if (infer_at >= 0) {
    // The inferred dimension must be a whole number times S^0 or S^1. A known count of zero is
    // refused before the remainder is taken, which would otherwise divide by zero.
    if (!total_known || !known_ok || known.coef == 0 || total.coef % known.coef != 0 ||
        total.power - known.power < 0 || total.power - known.power > 1)
      return fail(node_label(n) + " cannot infer its dimension from " + shape_text(in.shape) + ".");
    const std::int64_t rest = total.coef / known.coef;
    out[static_cast<std::size_t>(infer_at)] =
        total.power - known.power == 1 ? SymInt{rest, 0} : SymInt{0, rest};
    // For input {1, S, 80} and target {1, -1, 40} the remainder is 2S: stream frames would be
    // interleaved with another axis, so the reshape is refused.
    if (!out[static_cast<std::size_t>(infer_at)].fixed() && rest != 1)
      return fail(node_label(n) + " would merge the streaming axis with another axis.");
  } else if (total_known && known_ok && (total.coef != known.coef || total.power != known.power)) {
    return fail(node_label(n) + " cannot reshape " + shape_text(in.shape) + " to " +
                shape_text(out) + ".");
  }
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  if (in.is_const) fold_same_data(g, n);
  return {};
}

// Fixed axes are resolved with the kernel's own clamping, whereas the streaming axis is computed
// symbolically, since its length S is not known here and cannot be clamped against.
Result<> infer_slice(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  auto p = slice_params(g, n, in.shape.size());
  if (!p) return std::unexpected(p.error());
  SymShape out = in.shape;
  for (std::size_t k = 0; k < p->axes.size(); ++k) {
    const auto a = static_cast<std::size_t>(p->axes[k]);
    const SymInt d = in.shape[a];
    if (d.fixed()) {
      out[a] = SymInt{0, resolve_slice(d.c, p->starts[k], p->ends[k], p->steps[k]).count};
      continue;
    }
    if (p->steps[k] != 1)
      return fail(node_label(n) + " steps along the streaming axis, which is not supported.");
    // Beyond ±kHuge means "the edge". Other values beyond ±kFar give a dimension out of range
    // either way; clamped there, the arithmetic below cannot overflow.
    constexpr std::int64_t kFar = std::int64_t{1} << 32;
    const std::int64_t s = p->starts[k], e = p->ends[k];
    // A non-negative position counts from the beginning and is fixed; a negative one counts from
    // the end and so carries S.
    const SymInt start = s >= 0        ? SymInt{0, std::min(s, kFar)}
                         : s <= -kHuge ? SymInt{0, 0}
                                       : d + SymInt{0, std::max(s, -kFar)};
    const SymInt end = e >= kHuge ? d
                       : e < 0    ? d + SymInt{0, std::max(e, -kFar)}
                                  : SymInt{0, std::min(e, kFar)};
    // For d = S, start 2 with an open end gives S - 2. Start -3 with an open end gives S - (S -
    // 3), in which the symbol cancels and leaves a fixed 3.
    out[a] = end - start;
  }
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  if (in.is_const && shape_fixed(in.shape)) {
    std::vector<std::size_t> out_dims;
    fold_copy(g, n, slice_copy(fixed_dims(in.shape), *p, out_dims));
  }
  return {};
}

// Checks that the inputs agree everywhere but on the joined axis, sums that axis symbolically, so
// 3 and S give S + 3, and joins the data at once when it is all constant and of fixed shape.
Result<> infer_concat(Graph& g, Node& n) {
  if (n.inputs.empty()) return fail(node_label(n) + " has no inputs.");
  const Value& first = input(g, n, 0);
  auto axis = normalise_axis(n, attr_int(n, "axis", 0), first.shape.size());
  if (!axis) return std::unexpected(axis.error());
  SymShape out = first.shape;
  // The joined axis starts from zero because the loop adds every input, the first one included.
  out[*axis] = SymInt{};
  bool fixed = true;
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    if (!has_input(n, i)) return fail(node_label(n) + " has an empty input.");
    const Value& v = input(g, n, i);
    if (v.shape.size() != first.shape.size() || v.type != first.type)
      return fail(node_label(n) + " joins inputs of different ranks or types.");
    for (std::size_t a = 0; a < out.size(); ++a)
      if (a != *axis && !(v.shape[a] == first.shape[a]))
        return fail(node_label(n) + " joins " + shape_text(first.shape) + " and " +
                    shape_text(v.shape) + ".");
    out[*axis] = out[*axis] + v.shape[*axis];
    fixed = fixed && shape_fixed(v.shape);
  }
  if (auto r = set_output(g, n, 0, first.type, out); !r) return r;
  if (all_const(g, n, n.inputs.size()) && fixed) {
    Value& o = output(g, n, 0);
    o.is_const = true;
    const auto out_dims = fixed_dims(out);
    // The data is seen as outer blocks, each made of one chunk per input. Joining {2, 3} and {2,
    // 1} on axis 1 gives outer 2 and inner 1, so each block takes 3 elements from the first input
    // and 1 from the second.
    std::size_t outer = 1, inner = 1;
    for (std::size_t a = 0; a < *axis; ++a) outer *= out_dims[a];
    for (std::size_t a = *axis + 1; a < out_dims.size(); ++a) inner *= out_dims[a];
    with_data(o, [&](auto& dst) {
      using T = typename std::decay_t<decltype(dst)>::value_type;
      dst.clear();
      for (std::size_t o2 = 0; o2 < outer; ++o2)
        for (std::size_t i = 0; i < n.inputs.size(); ++i) {
          Value& v = input(g, n, i);
          const std::size_t chunk = static_cast<std::size_t>(v.shape[*axis].c) * inner;
          const auto& src = data_of<T>(v);
          dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(o2 * chunk),
                     src.begin() + static_cast<std::ptrdiff_t>((o2 + 1) * chunk));
        }
    });
  }
  return {};
}

// Replaces the gathered axis by the shape of the indices: data {4, 5, 6} with indices of shape {2,
// 3} on axis 1 gives {4, 2, 3, 6}. A scalar index removes the axis.
Result<> infer_gather(Graph& g, Node& n) {
  const Value& data = input(g, n, 0);
  const Value& idx = input(g, n, 1);
  if (!idx.is_const || idx.type == ElementType::kF32)
    return fail(node_label(n) + " needs constant integer indices.");
  auto axis = normalise_axis(n, attr_int(n, "axis", 0), data.shape.size());
  if (!axis) return std::unexpected(axis.error());
  const SymInt dim = data.shape[*axis];
  if (!dim.fixed()) return fail(node_label(n) + " gathers along the streaming axis.");
  SymShape out(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis));
  out.insert(out.end(), idx.shape.begin(), idx.shape.end());
  out.insert(out.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1,
             data.shape.end());
  std::vector<std::int64_t> indices;
  for (const auto& x : idx.i) {
    std::int64_t k = x.c < 0 ? x.c + dim.c : x.c;
    // make_shape_kernel shifts negative indices in the same way but does not test their range, so
    // its reads rely on this check. With dim 5, -1 becomes 4, while -6 and 5 are refused.
    if (!x.fixed() || k < 0 || k >= dim.c)
      return fail(node_label(n) + " has an index outside its data.");
    indices.push_back(k);
  }
  if (auto r = set_output(g, n, 0, data.type, out); !r) return r;
  if (data.is_const && shape_fixed(data.shape)) {
    const auto dims = fixed_dims(data.shape);
    std::size_t outer = 1, inner = 1;
    for (std::size_t a = 0; a < *axis; ++a) outer *= dims[a];
    for (std::size_t a = *axis + 1; a < dims.size(); ++a) inner *= dims[a];
    Value& o = output(g, n, 0);
    o.is_const = true;
    with_data(input(g, n, 0), [&](auto& src) {
      using T = typename std::decay_t<decltype(src)>::value_type;
      auto& dst = data_of<T>(o);
      dst.clear();
      for (std::size_t o2 = 0; o2 < outer; ++o2)
        for (auto k : indices) {
          // Offset of slice k within outer block o2. For dims {2, 3, 4} on axis 1, block 1 and
          // index 2 give (1 * 3 + 2) * 4 = 20.
          const auto base =
              static_cast<std::ptrdiff_t>((o2 * dims[*axis] + static_cast<std::size_t>(k)) * inner);
          dst.insert(dst.end(), src.begin() + base,
                     src.begin() + base + static_cast<std::ptrdiff_t>(inner));
        }
    });
  }
  return {};
}

// Axes refer to the output, so they are normalised against the enlarged rank: {3, 4} with axes {0,
// 3} becomes {1, 3, 4, 1}.
Result<> infer_unsqueeze(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  auto axes = axes_of(g, n);
  if (!axes) return std::unexpected(axes.error());
  const std::size_t rank = in.shape.size() + axes->size();
  std::vector<bool> inserted(rank, false);
  for (auto a : *axes) {
    auto axis = normalise_axis(n, a, rank);
    if (!axis) return std::unexpected(axis.error());
    // Besides rejecting bad input, this keeps the number of unmarked positions equal to the input
    // rank, so that k below stays inside in.shape.
    if (inserted[*axis]) return fail(node_label(n) + " repeats an axis.");
    inserted[*axis] = true;
  }
  SymShape out;
  std::size_t k = 0;
  for (std::size_t a = 0; a < rank; ++a) out.push_back(inserted[a] ? SymInt{0, 1} : in.shape[k++]);
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  if (in.is_const) fold_same_data(g, n);
  return {};
}

Result<> infer_squeeze(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  auto axes = axes_of(g, n);
  if (!axes) return std::unexpected(axes.error());
  std::vector<bool> removed(in.shape.size(), false);
  if (axes->empty()) {
    // With no axes given, dimensions known to be 1 are removed. The streaming axis is symbolic,
    // does not compare equal to a fixed 1, and is kept.
    for (std::size_t a = 0; a < in.shape.size(); ++a) removed[a] = in.shape[a] == SymInt{0, 1};
  }
  for (auto a : *axes) {
    auto axis = normalise_axis(n, a, in.shape.size());
    if (!axis) return std::unexpected(axis.error());
    if (!(in.shape[*axis] == SymInt{0, 1}))
      return fail(node_label(n) + " squeezes an axis of size other than 1.");
    // Marking instead of erasing keeps the remaining axis numbers valid and makes a repeated axis
    // count once.
    removed[*axis] = true;
  }
  SymShape out;
  for (std::size_t a = 0; a < in.shape.size(); ++a)
    if (!removed[a]) out.push_back(in.shape[a]);
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  if (in.is_const) fold_same_data(g, n);
  return {};
}

// Permutes the symbolic shape in all cases, but moves constant data only when the shape is fixed,
// because strides need real numbers.
Result<> infer_transpose(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  auto perm = transpose_perm(n, in.shape.size());
  if (!perm) return std::unexpected(perm.error());
  SymShape out;
  for (auto p : *perm) out.push_back(in.shape[p]);
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  if (in.is_const && shape_fixed(in.shape))
    fold_copy(g, n, transpose_copy(fixed_dims(in.shape), *perm));
  return {};
}

// Works out the shape alone and does not fold constant input; the data is padded by PadKernel. A
// pad of 3 on the streaming axis turns S into S + 3.
Result<> infer_pad(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  auto p = pad_params(g, n, in.shape.size());
  if (!p) return std::unexpected(p.error());
  SymShape out = in.shape;
  for (std::size_t a = 0; a < out.size(); ++a) {
    std::int64_t grow = 0;
    if (!add_checked(p->begin[a], p->end[a], grow) || grow > kMaxDim || grow < -kMaxDim)
      return fail(node_label(n) + " pads by more than " + std::to_string(kMaxDim) + ".");
    out[a] = out[a] + SymInt{0, grow};
    // Cropping may reduce a fixed axis to zero but not below. A symbolic axis cannot be judged
    // here, as its sign depends on S.
    if (out[a].fixed() && out[a].c < 0) return fail(node_label(n) + " crops below zero.");
  }
  if (auto r = set_output(g, n, 0, in.type, out); !r) return r;
  return {};
}

// The output becomes a constant only when its shape is fixed. A shape containing S passes
// inference without data, and make_shape_kernel has no kernel for it.
Result<> infer_constant_of_shape(Graph& g, Node& n) {
  const Value& shape = input(g, n, 0);
  if (!shape.is_const || shape.type == ElementType::kF32)
    return fail(node_label(n) + " needs a constant integer shape.");
  SymShape out = shape.i;
  ElementType type = ElementType::kF32;
  float fv = 0;
  SymInt iv{};
  // The attribute refers to a tensor by its index in the graph's values. Its first element alone
  // is used, and its type becomes the output type; without it the output is float zeros.
  if (const Attribute* a = n.attr("value"); a != nullptr && a->tensor >= 0) {
    const Value& v = g.values[static_cast<std::size_t>(a->tensor)];
    type = v.type;
    if (v.type == ElementType::kF32 && !v.f.empty()) fv = v.f[0];
    if (v.type != ElementType::kF32 && !v.i.empty()) iv = v.i[0];
  }
  for (const auto& d : out)
    if (d.fixed() && d.c < 0) return fail(node_label(n) + " has a negative dimension.");
  if (auto r = set_output(g, n, 0, type, out); !r) return r;
  if (shape_fixed(out)) {
    const std::size_t count = element_count(out);
    // Tested before the vector is allocated, so that a huge requested shape ends in an error
    // instead of an enormous allocation.
    if (count > kMaxTensorElements) return fail(node_label(n) + " is too large.");
    Value& o = output(g, n, 0);
    o.is_const = true;
    if (type == ElementType::kF32)
      o.f.assign(count, fv);
    else
      o.i.assign(count, iv);
  }
  return {};
}

// The result is a constant even for a streaming input, as its elements are the symbolic dimensions
// themselves. That lets a chain such as Shape, Gather, Concat and Reshape be resolved during
// inference with S carried along.
Result<> infer_shape(Graph& g, Node& n) {
  const Value& in = input(g, n, 0);
  const SymShape dims = in.shape;
  if (auto r = set_output(g, n, 0, ElementType::kI64,
                          SymShape{SymInt{0, static_cast<std::int64_t>(dims.size())}});
      !r)
    return r;
  Value& o = output(g, n, 0);
  o.is_const = true;
  o.i = dims;
  return {};
}

// ---- kernels ----

class CopyKernel final : public Kernel {
 public:
  explicit CopyKernel(StridedCopy copy) : copy_(copy) {}
  void run(const KernelIo& io) const override { copy_.run(io.in[0], io.out[0]); }

 private:
  StridedCopy copy_;
};

// A transpose whose last two output axes read the source across its rows (the innermost output
// axis strided in the source, the one before it contiguous): one matrix transpose per position of
// the outer axes, in blocks rather than element by element.
class TransposeKernel final : public Kernel {
 public:
  TransposeKernel(StridedCopy copy, Vec vec) : copy_(copy), vec_(vec) {}
  // Must hold before the kernel is built, since run relies on this layout without testing it. Dims
  // {2, 3} with perm {1, 0} fit: source strides {1, 3}, destination strides {2, 1}, last dimension
  // 2. A permutation that leaves the last axis in place does not, its innermost source stride
  // being 1.
  static bool fits(const StridedCopy& c) {
    if (c.rank < 2) return false;
    const std::size_t last = c.rank - 1;
    return c.dst_strides[last] == 1 && c.src_strides[last] != 1 && c.src_strides[last - 1] == 1 &&
           c.dst_strides[last - 1] == static_cast<std::int64_t>(c.dims[last]);
  }
  void run(const KernelIo& io) const override {
    const std::size_t last = copy_.rank - 1;
    const std::size_t m = copy_.dims[last - 1], n = copy_.dims[last];
    // The cast to unsigned is sound because transpose_copy just reorders contiguous strides, which
    // are not negative.
    const auto stride = static_cast<std::size_t>(copy_.src_strides[last]);
    // The last two axes are left to the matrix transpose; s and d are the offsets at which each
    // matrix begins.
    walk_rows(copy_.rank - 2, copy_.dims, copy_.src_strides, copy_.dst_strides, copy_.src_base,
              copy_.dst_base, [&](std::int64_t s, std::int64_t d) {
                if (m > 0 && n > 0) vec_.transpose(io.out[0] + d, io.in[0] + s, m, n, stride);
              });
  }

 private:
  StridedCopy copy_;
  Vec vec_;
};

// Writes the padding value everywhere and then lays the surviving input over it, so no border
// regions need to be worked out.
class PadKernel final : public Kernel {
 public:
  PadKernel(StridedCopy copy, std::size_t out_count, float value)
      : copy_(copy), out_count_(out_count), value_(value) {}
  void run(const KernelIo& io) const override {
    // Must precede the copy, or it would overwrite the copied data.
    std::fill(io.out[0], io.out[0] + out_count_, value_);
    copy_.run(io.in[0], io.out[0]);
  }

 private:
  StridedCopy copy_;
  std::size_t out_count_;
  float value_;
};

// Several copies into one output: copy i reads input i (Concat), or every copy reads input 0
// (Gather, a concatenation of single slices).
class CopiesKernel final : public Kernel {
 public:
  CopiesKernel(std::vector<StridedCopy> copies, bool one_input)
      : copies_(std::move(copies)), one_input_(one_input) {}
  void run(const KernelIo& io) const override {
    for (std::size_t i = 0; i < copies_.size(); ++i)
      copies_[i].run(io.in[one_input_ ? 0 : i], io.out[0]);
  }

 private:
  std::vector<StridedCopy> copies_;
  bool one_input_;
};

// Delays the stream by window_.kept frames. Those frames live in io.state, one block per outer
// position, so the const kernel object holds no stream data and init_state must run before the
// first pulse.
class DelayKernel final : public Kernel {
 public:
  DelayKernel(TimeWindow window, float fill) : window_(window), fill_(fill) {}
  std::size_t state_floats() const override { return window_.state_floats(); }
  void init_state(float* state) const override {
    // The first kept frames of output come from this memory, so they carry the fill value.
    std::fill(state, state + window_.state_floats(), fill_);
  }
  // Of the kept frames followed by the pulse, the output takes the oldest `pulse` frames and the
  // memory the newest `kept`; copied straight from their sources, without assembling the window.
  void run(const KernelIo& io) const override {
    const std::size_t k = window_.kept * window_.inner;
    const std::size_t p = window_.pulse * window_.inner;
    for (std::size_t o = 0; o < window_.outer; ++o) {
      float* kept = io.state + o * k;
      const float* x = io.in[0] + o * p;
      float* y = io.out[0] + o * p;
      // The pulse fits in the memory. With kept 3 and pulse 2, memory [a b c] and input [d e] give
      // output [a b] and memory [c d e].
      if (p <= k) {
        std::memcpy(y, kept, p * sizeof(float));
        // The ranges overlap when more than one pulse is kept, hence memmove. The oldest frames
        // must already have been copied out, because this overwrites them.
        std::memmove(kept, kept + p, (k - p) * sizeof(float));
        std::memcpy(kept + (k - p), x, p * sizeof(float));
      } else {
        // The pulse is longer than the memory: with kept 1 and pulse 3, memory [a] and input [b c
        // d] give output [a b c] and memory [d]. The tests for zero matter because memcpy needs
        // valid pointers even for a length of zero.
        if (k != 0) std::memcpy(y, kept, k * sizeof(float));
        std::memcpy(y + k, x, (p - k) * sizeof(float));
        if (k != 0) std::memcpy(kept, x + (p - k), k * sizeof(float));
      }
    }
  }

 private:
  TimeWindow window_;
  float fill_;
};

}  // namespace

// Chooses the inference function by operator name, after making sure that input 0 exists, which
// those functions read without checking. Delay keeps its input's shape, since it shifts frames
// without adding any.
Result<> infer_shape_op(Graph& g, Node& n) {
  if (n.inputs.empty() || !has_input(n, 0)) return fail(node_label(n) + " lacks its input.");
  if (n.op == "Shape") return infer_shape(g, n);
  if (n.op == "Gather") return infer_gather(g, n);
  if (n.op == "Concat") return infer_concat(g, n);
  if (n.op == "Slice") return infer_slice(g, n);
  if (n.op == "Reshape") return infer_reshape(g, n);
  if (n.op == "Squeeze") return infer_squeeze(g, n);
  if (n.op == "Unsqueeze") return infer_unsqueeze(g, n);
  if (n.op == "Transpose") return infer_transpose(g, n);
  if (n.op == "Pad") return infer_pad(g, n);
  if (n.op == "ConstantOfShape") return infer_constant_of_shape(g, n);
  if (n.op == "Delay" || n.op == "Identity") {
    const Value& in = input(g, n, 0);
    if (auto r = set_output(g, n, 0, in.type, in.shape); !r) return r;
    // An identity of a constant stays constant.
    if (n.op == "Identity" && in.is_const) fold_same_data(g, n);
    return {};
  }
  return fail(node_label(n) + " is not a shape operator.");
}

// Operators whose output holds the same elements in the same order as the input. make_shape_kernel
// has no branch for them and returns an error, so they have to be recognised before a kernel is
// requested.
bool is_alias_op(const Node& n) {
  return n.op == "Reshape" || n.op == "Squeeze" || n.op == "Unsqueeze" || n.op == "Cast" ||
         n.op == "Identity";
}

// Builds the run-time kernel from shapes that are now fixed, so inference must have filled in the
// output shapes and all dimensions must be numbers. Parameters are read again through the helpers
// that inference uses.
Result<KernelPtr> make_shape_kernel(const Graph& g, const Node& n, bool wide) {
  const Value& in = input(g, n, 0);
  const auto dims = fixed_dims(in.shape);
  // Checked before the branches below fill a StridedCopy axis by axis.
  if (in.shape.size() > kMaxRank) return fail(node_label(n) + " has too many axes.");
  if (n.op == "Transpose") {
    auto perm = transpose_perm(n, dims.size());
    if (!perm) return std::unexpected(perm.error());
    const StridedCopy copy = transpose_copy(dims, *perm);
    if (TransposeKernel::fits(copy))
      return KernelPtr(new TransposeKernel(copy, vector_kernels(wide)));
    return KernelPtr(new CopyKernel(copy));
  }
  if (n.op == "Slice") {
    auto p = slice_params(g, n, dims.size());
    if (!p) return std::unexpected(p.error());
    std::vector<std::size_t> out_dims;
    // The dimensions are returned because slice_copy's interface includes them; the copy already
    // holds what the kernel needs.
    return KernelPtr(new CopyKernel(slice_copy(dims, *p, out_dims)));
  }
  if (n.op == "Pad") {
    auto p = pad_params(g, n, dims.size());
    if (!p) return std::unexpected(p.error());
    const auto out_dims = fixed_dims(output(g, n, 0).shape);
    const auto in_strides = contiguous_strides(dims);
    const auto out_strides = contiguous_strides(out_dims);
    StridedCopy c;
    c.rank = dims.size();
    for (std::size_t a = 0; a < dims.size(); ++a) {
      // A negative pad crops: skip that many source elements.
      const std::int64_t b = p->begin[a];
      const std::int64_t crop_begin = b < 0 ? -b : 0;
      const std::int64_t crop_end = p->end[a] < 0 ? -p->end[a] : 0;
      // For dim 10 with pads -2 and 3, 8 elements are copied from source index 2 to output index
      // 0, and the last 3 of 11 outputs keep the pad value. The floor of zero covers crops larger
      // than the axis, where the output is padding alone.
      c.dims[a] = static_cast<std::size_t>(
          std::max<std::int64_t>(0, static_cast<std::int64_t>(dims[a]) - crop_begin - crop_end));
      c.src_strides[a] = in_strides[a];
      c.dst_strides[a] = out_strides[a];
      c.src_base += crop_begin * in_strides[a];
      c.dst_base += (b > 0 ? b : 0) * out_strides[a];
    }
    // The fill needs the size of the whole output, which differs from the number of elements
    // copied.
    std::size_t out_count = 1;
    for (auto d : out_dims) out_count *= d;
    return KernelPtr(new PadKernel(c, out_count, p->value));
  }
  if (n.op == "Concat") {
    const auto out_dims = fixed_dims(output(g, n, 0).shape);
    auto axis = normalise_axis(n, attr_int(n, "axis", 0), out_dims.size());
    if (!axis) return std::unexpected(axis.error());
    const auto out_strides = contiguous_strides(out_dims);
    std::vector<StridedCopy> copies;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
      const auto in_dims = fixed_dims(input(g, n, i).shape);
      const auto in_strides = contiguous_strides(in_dims);
      StridedCopy c;
      c.rank = in_dims.size();
      for (std::size_t a = 0; a < in_dims.size(); ++a) {
        c.dims[a] = in_dims[a];
        c.src_strides[a] = in_strides[a];
        c.dst_strides[a] = out_strides[a];
      }
      // Each input begins where the previous one ended on the joined axis: lengths 3 and 2 give
      // offsets 0 and 3, scaled by the output stride of that axis. Output strides are used for
      // writing, so the pieces interleave correctly.
      c.dst_base = offset * out_strides[*axis];
      offset += static_cast<std::int64_t>(in_dims[*axis]);
      copies.push_back(c);
    }
    return KernelPtr(new CopiesKernel(std::move(copies), false));
  }
  if (n.op == "Gather") {
    // Gather of run-time data along a fixed axis: a concatenation of single slices.
    auto axis = normalise_axis(n, attr_int(n, "axis", 0), dims.size());
    if (!axis) return std::unexpected(axis.error());
    auto idx = const_ints(g, n, 1);
    if (!idx) return std::unexpected(idx.error());
    std::vector<StridedCopy> copies;
    std::size_t inner = 1;
    for (std::size_t a = *axis + 1; a < dims.size(); ++a) inner *= dims[a];
    std::size_t outer = 1;
    for (std::size_t a = 0; a < *axis; ++a) outer *= dims[a];
    // Makes one two-axis copy per index, whatever the rank of the data. The indices are taken as a
    // flat list, since their own shape does not affect where elements go. For dims {2, 5, 4}, axis
    // 1 and indices {4, 1}, the source bases are 16 and 4, the destination bases 0 and 4, and the
    // outer strides 20 and 8.
    for (std::size_t k = 0; k < idx->size(); ++k) {
      std::int64_t at =
          (*idx)[k] < 0 ? (*idx)[k] + static_cast<std::int64_t>(dims[*axis]) : (*idx)[k];
      StridedCopy c;
      c.rank = 2;
      c.dims[0] = outer;
      c.dims[1] = inner;
      c.src_strides[0] = static_cast<std::int64_t>(dims[*axis] * inner);
      c.src_strides[1] = 1;
      c.dst_strides[0] = static_cast<std::int64_t>(idx->size() * inner);
      c.dst_strides[1] = 1;
      c.src_base = at * static_cast<std::int64_t>(inner);
      c.dst_base = static_cast<std::int64_t>(k * inner);
      copies.push_back(c);
    }
    return KernelPtr(new CopiesKernel(std::move(copies), true));
  }
  if (n.op == "Delay") {
    const Value& v = input(g, n, 0);
    TimeWindow w;
    // The streaming axis must have been set on the input, as it is used as an index here. Axes
    // before it multiply into outer and those after it into inner, so a frame is inner consecutive
    // floats.
    const auto axis = static_cast<std::size_t>(v.stream_axis);
    for (std::size_t a = 0; a < axis; ++a) w.outer *= dims[a];
    for (std::size_t a = axis + 1; a < dims.size(); ++a) w.inner *= dims[a];
    w.pulse = dims[axis];
    w.kept = static_cast<std::size_t>(n.kept_frames);
    return KernelPtr(new DelayKernel(w, n.fill));
  }
  return fail(node_label(n) + " cannot run at run time.");
}

}  // namespace nyra::inference
