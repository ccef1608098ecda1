// Writes small ONNX models for tests: just enough protobuf to describe a graph of a few nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nyra::inference::testing {

// Append-only writer of protobuf wire format. Each call adds one field at the end of the buffer
// and returns the object, so calls chain and fields appear in call order. Repeated fields are
// written by calling again with the same number. A nested message must be complete before it is
// added, because its bytes are copied with their length in front.
class Proto {
 public:
  Proto& varint(std::uint32_t field, std::uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  Proto& bytes(std::uint32_t field, const std::string& s) {
    key(field, 2);
    raw_varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Proto& message(std::uint32_t field, const Proto& m) { return bytes(field, m.str()); }
  // Wire type 5 is four raw bytes in little-endian order. The bytes are copied as they lie in
  // memory, so this relies on a little-endian host.
  Proto& f32(std::uint32_t field, float v) {
    key(field, 5);
    const auto* p = reinterpret_cast<const char*>(&v);
    out_.insert(out_.end(), p, p + 4);
    return *this;
  }
  // Packed elements carry no key of their own, only one key and a total length for the list. A
  // negative value becomes a large unsigned one and takes ten bytes.
  Proto& packed_ints(std::uint32_t field, const std::vector<std::int64_t>& v) {
    Proto inner;
    for (auto x : v) inner.raw_varint(static_cast<std::uint64_t>(x));
    return bytes(field, inner.str());
  }
  std::string str() const { return std::string(out_.begin(), out_.end()); }
  std::vector<std::uint8_t> data() const {
    return std::vector<std::uint8_t>(out_.begin(), out_.end());
  }

 private:
  // Field 1 with wire type 2 gives the single byte 0x0A. Field 20 with type 0 gives 160, which no
  // longer fits seven bits and takes two bytes, so the key is itself a varint.
  void key(std::uint32_t field, std::uint32_t type) { raw_varint((field << 3) | type); }
  void raw_varint(std::uint64_t v) {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
    // 0x02. The do-while makes zero still write one byte.
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out_.push_back(static_cast<char>(b));
    } while (v != 0);
  }
  std::vector<char> out_;
};

// TensorProto of f32 values (or i64 when `ints` is given).
inline Proto tensor_proto(const std::string& name, const std::vector<std::int64_t>& dims,
                          const std::vector<float>& values,
                          const std::vector<std::int64_t>& ints = {}) {
  Proto t;
  // Element type 1 is f32 and 7 is i64. An empty `ints` selects f32, so a zero-length i64 tensor
  // can't be written this way, and `values` is ignored once `ints` has entries.
  t.packed_ints(1, dims).varint(2, ints.empty() ? 1 : 7).bytes(8, name);
  std::string raw;
  if (ints.empty())
    raw.assign(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  else
    raw.assign(reinterpret_cast<const char*>(ints.data()), ints.size() * 8);
  t.bytes(9, raw);
  return t;
}

// ValueInfoProto of an f32 tensor; a negative dim is written as the symbol "S".
inline Proto value_info(const std::string& name, const std::vector<std::int64_t>& dims) {
  Proto shape;
  for (auto d : dims) {
    Proto dim;
    // Only negative sizes become symbolic; zero is written as a fixed size of 0. All symbolic
    // dimensions share one name and so stand for the same length.
    if (d < 0)
      dim.bytes(2, "S");
    else
      dim.varint(1, static_cast<std::uint64_t>(d));
    shape.message(1, dim);
  }
  Proto tensor;
  tensor.varint(1, 1).message(2, shape);
  Proto type;
  type.message(1, tensor);
  Proto info;
  info.bytes(1, name).message(2, type);
  return info;
}

struct AttrInts {
  std::string name;
  std::vector<std::int64_t> values;
};

inline Proto node_proto(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs,
                        const std::vector<AttrInts>& ints = {}) {
  Proto n;
  for (const auto& i : inputs) n.bytes(1, i);
  for (const auto& o : outputs) n.bytes(2, o);
  // The node name is built from the first output, which is unique within a valid graph. at(0)
  // throws when a node has no outputs.
  n.bytes(3, op + "_" + outputs.at(0)).bytes(4, op);
  for (const auto& a : ints) {
    // Attributes that ONNX defines as one integer; the rest are integer lists.
    const bool scalar = a.name == "group" || a.name == "hidden_size" || a.name == "axis";
    Proto attr;
    // The type tag must agree with the field that holds the value: 2 goes with the single integer
    // in field 3, 7 with the list in field 8. A scalar attribute needs at least one value, as
    // values[0] is read unchecked.
    attr.bytes(1, a.name).varint(20, scalar ? 2 : 7);
    if (scalar)
      attr.varint(3, static_cast<std::uint64_t>(a.values[0]));
    else
      attr.packed_ints(8, a.values);
    n.message(5, attr);
  }
  return n;
}

inline std::vector<std::uint8_t> model_proto(const std::vector<Proto>& nodes,
                                             const std::vector<Proto>& initializers,
                                             const std::vector<Proto>& inputs,
                                             const std::vector<Proto>& outputs) {
  Proto graph;
  // Nodes keep the caller's order, and ONNX requires that a node comes after those that produce
  // its inputs.
  for (const auto& n : nodes) graph.message(1, n);
  graph.bytes(2, "test");
  for (const auto& t : initializers) graph.message(5, t);
  for (const auto& i : inputs) graph.message(11, i);
  for (const auto& o : outputs) graph.message(12, o);
  Proto opset;
  opset.bytes(1, "").varint(2, 12);
  Proto model;
  model.varint(1, 7).message(8, opset).message(7, graph);
  return model.data();
}

}  // namespace nyra::inference::testing
