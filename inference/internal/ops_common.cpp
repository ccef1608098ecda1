/*
 * Shared helpers that let operator code read a node's operands, validate them and record its
 * results. Nodes hold indices into the graph's value table, and the accessors turn an operand
 * position into a reference there. Dimensions are linear terms in one streaming symbol, k·S + c,
 * so a dimension is plain only when k is zero. Checks return a failure carrying the node's label,
 * and set_output is where an inferred shape is tested before it is stored.
 */
#include <algorithm>
#include <string>

#include "inference/internal/ops.h"

namespace nyra::inference {

// A dimension {2, -3} prints as "2S-3", since the minus comes from the number itself, and {1, 0}
// prints as "S".
std::string shape_text(const SymShape& shape) {
  std::string out = "[";
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (a != 0) out += ",";
    const SymInt& d = shape[a];
    if (d.k == 0) {
      out += std::to_string(d.c);
    } else {
      out += (d.k == 1 ? std::string() : std::to_string(d.k)) + "S";
      if (d.c > 0) out += "+" + std::to_string(d.c);
      if (d.c < 0) out += std::to_string(d.c);
    }
  }
  return out + "]";
}

std::string node_label(const Node& node) {
  return node.op + " node " + (node.name.empty() ? std::string("(unnamed)") : node.name);
}

Value& input(Graph& g, const Node& n, std::size_t i) {
  return g.values[static_cast<std::size_t>(n.inputs[i])];
}
const Value& input(const Graph& g, const Node& n, std::size_t i) {
  return g.values[static_cast<std::size_t>(n.inputs[i])];
}
Value& output(Graph& g, const Node& n, std::size_t i) {
  return g.values[static_cast<std::size_t>(n.outputs[i])];
}
const Value& output(const Graph& g, const Node& n, std::size_t i) {
  return g.values[static_cast<std::size_t>(n.outputs[i])];
}
// A negative index marks an omitted optional input. Ask here first, because input() indexes
// without checking.
bool has_input(const Node& n, std::size_t i) { return i < n.inputs.size() && n.inputs[i] >= 0; }

bool shape_fixed(const SymShape& shape) {
  for (const auto& d : shape)
    if (!d.fixed()) return false;
  return true;
}

// Drops the symbolic term, so the shape must already be fixed and non-negative; a negative size
// would wrap to a huge one.
std::vector<std::size_t> fixed_dims(const SymShape& shape) {
  std::vector<std::size_t> dims;
  dims.reserve(shape.size());
  for (const auto& d : shape) dims.push_back(static_cast<std::size_t>(d.c));
  return dims;
}

Result<std::vector<std::int64_t>> const_ints(const Graph& g, const Node& n, std::size_t i) {
  if (!has_input(n, i)) return fail(node_label(n) + " lacks input " + std::to_string(i) + ".");
  const Value& v = input(g, n, i);
  if (!v.is_const || v.type == ElementType::kF32)
    return fail(node_label(n) + " needs a constant integer input " + std::to_string(i) + ".");
  std::vector<std::int64_t> out;
  for (const auto& x : v.i) {
    if (!x.fixed())
      return fail(node_label(n) + " needs input " + std::to_string(i) +
                  " without the streaming symbol.");
    out.push_back(x.c);
  }
  return out;
}

std::int64_t attr_int(const Node& n, const std::string& key, std::int64_t fallback) {
  const Attribute* a = n.attr(key);
  return a == nullptr ? fallback : a->i;
}

std::vector<std::int64_t> attr_ints(const Node& n, const std::string& key) {
  const Attribute* a = n.attr(key);
  return a == nullptr ? std::vector<std::int64_t>{} : a->ints;
}

// With rank 4, axis -1 becomes 3 and axis 4 fails. Rank 0 accepts no axis.
Result<std::size_t> normalise_axis(const Node& n, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r)
    return fail(node_label(n) + " has axis " + std::to_string(axis) + " outside rank " +
                std::to_string(rank) + ".");
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

std::string shape_problem(const SymShape& shape) {
  if (shape.size() > kMaxShapeRank) return "has too many axes";
  std::size_t count = 1;
  for (const auto& d : shape) {
    if (d.k < -kMaxDim || d.k > kMaxDim || d.c < -kMaxDim || d.c > kMaxDim)
      return "has a dimension beyond " + std::to_string(kMaxDim);
    if (d.fixed() && d.c < 0) return "has a negative dimension";
    // A symbolic dimension counts as its largest term: the shape must fit at a pulse of 1. An
    // empty axis counts as 1, so that the other axes cannot multiply out of range either.
    const auto v = static_cast<std::size_t>(std::max({d.k, d.c, -d.c, std::int64_t{1}}));
    // Dividing the limit tests the product before it is formed, so count cannot overflow.
    if (count > kMaxTensorElements / v) return "has too many elements";
    count *= v;
  }
  return {};
}

// The shape is checked first, so a failure leaves the output value untouched.
Result<> set_output(Graph& g, const Node& n, std::size_t i, ElementType type, SymShape shape) {
  if (const std::string problem = shape_problem(shape); !problem.empty())
    return fail(node_label(n) + " would give an output " + shape_text(shape) + ", which " +
                problem + ".");
  Value& v = output(g, n, i);
  v.typed = true;
  v.type = type;
  v.shape = std::move(shape);
  return {};
}

}  // namespace nyra::inference
