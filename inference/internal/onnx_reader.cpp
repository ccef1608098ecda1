/*
 * Decodes the protobuf bytes of an ONNX model straight into the engine's Graph. A cursor walks the
 * fields of one message; a nested message is cut out as a sub-view and walked by a cursor of its
 * own, while a callback picks the field numbers it knows and skips the rest. Names are resolved to
 * value ids through the graph as it grows, so constants and inputs must be entered before the
 * nodes, and a node before its readers. The first error ends the load and travels back up as a
 * Result. A table at the end decides which operators get in and how many leading inputs each must
 * have.
 */
#include "inference/internal/onnx_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace nyra::inference {
namespace {

// Upper bound on elements of one tensor: far above any model we run, well below overflow.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 24;

// One protobuf message: a view over its bytes.
class Wire {
 public:
  // The bytes are borrowed, not copied: they must outlive this object and also the spans that
  // bytes() hands out.
  explicit Wire(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return pos_ >= bytes_.size(); }

  // Reads the next field's key; false with an error on damaged bytes.
  bool next(std::uint32_t& field, std::uint32_t& wire_type) {
    // The key packs the field number above three bits of wire type. Key byte 0x3A is 58: 58 >> 3
    // gives field 7 and 58 & 7 gives wire type 2, which model() takes as the graph.
    std::uint64_t key = 0;
    if (!varint(key)) return false;
    field = static_cast<std::uint32_t>(key >> 3);
    wire_type = static_cast<std::uint32_t>(key & 7);
    if (field == 0) return bad("a field number of zero");
    return true;
  }

  // Seven bits per byte, lowest group first, with the top bit set while more follow. Bytes AC 02
  // give 44 | (2 << 7) = 300. The shift runs from 0 to 63, so at most ten bytes are read, which is
  // what a negative 64-bit number takes.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return bad("a truncated number");
      const std::uint8_t byte = bytes_[pos_++];
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return bad("an overlong number");
  }

  // Reads a length and then returns a view of that many bytes, leaving the cursor behind them. An
  // empty field is valid and gives an empty span; on failure `out` keeps its old content.
  bool bytes(std::span<const std::uint8_t>& out) {
    std::uint64_t length = 0;
    if (!varint(length)) return false;
    // Compared in 64 bits against what is left, before the narrowing cast and before pos_ moves;
    // adding the length to pos_ first could wrap around and pass the test.
    if (length > bytes_.size() - pos_) return bad("a field longer than the data");
    out = bytes_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  bool fixed32(std::uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return bad("a truncated number");
    // Copied with memcpy because the position need not be aligned for a 32-bit load. The bytes are
    // taken in the order they stand, so the value is right on a little-endian host.
    std::memcpy(&out, bytes_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }

  // Moves past a value by the size its wire type implies, so unknown fields do no harm. The value
  // has to be consumed even when unwanted, or the next key would be read from its middle. Types
  // outside 0, 1, 2 and 5 have no size known here and end the load.
  bool skip(std::uint32_t wire_type) {
    std::uint64_t v = 0;
    std::span<const std::uint8_t> s;
    std::uint32_t f32 = 0;
    switch (wire_type) {
      case 0:
        return varint(v);
      case 1:
        if (bytes_.size() - pos_ < 8) return bad("a truncated number");
        pos_ += 8;
        return true;
      case 2:
        return bytes(s);
      case 5:
        return fixed32(f32);
      default:
        return bad("an unknown wire type");
    }
  }

  // Keeps the first message, since a later one would only be a consequence of it. It returns false
  // so that a failing read can report and return in one statement.
  bool bad(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::span<const std::uint8_t> bytes_;
  // Never exceeds bytes_.size(): each advance is checked first. The subtractions `bytes_.size() -
  // pos_` rely on this, as they are unsigned and would wrap.
  std::size_t pos_ = 0;
  std::string error_;
};

std::string text(std::span<const std::uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A tensor as the file spells it, with no check yet that its parts agree; to_value() does that and
// makes the engine's value from it.
struct RawTensor {
  std::vector<std::int64_t> dims;
  int data_type = 0;
  std::string name;
  // A view into the model's bytes, valid only while they live; to_value() copies the numbers out.
  std::span<const std::uint8_t> raw;
  // Kept apart from `raw` because a tensor with a zero dimension may have raw data of no bytes,
  // which an empty span alone could not tell from absent data.
  bool has_raw = false;
  std::vector<float> floats;
  // Takes both the 32-bit and the 64-bit integer lists; data_type later tells which width applies.
  std::vector<std::int64_t> ints;
  bool external = false;
};

class Reader {
 public:
  // The graph is filled in place as messages are read, so after an error it may hold part of the
  // model.
  explicit Reader(Graph& graph) : graph_(graph) {}

  Result<> model(std::span<const std::uint8_t> bytes) {
    bool have_graph = false;
    std::span<const std::uint8_t> graph_bytes;
    // Stays -1 when the model names no version for the default domain; the range check below is
    // then passed over.
    std::int64_t opset = -1;
    auto fields =
        each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
          if (field == 7 && type == 2) {
            // Only noted here and read after the loop, because the operator set may follow the
            // graph in the file and must be checked before any node is.
            if (!w.bytes(graph_bytes)) return wire_error(w);
            have_graph = true;
            return {};
          }
          if (field == 8 && type == 2) {
            std::span<const std::uint8_t> s;
            if (!w.bytes(s)) return wire_error(w);
            std::string domain;
            std::int64_t version = 0;
            if (auto r = opset_id(s, domain, version); !r) return r;
            // Versions of other domains are ignored here; node() rejects a node that really uses
            // such a domain.
            if (domain.empty() || domain == "ai.onnx") opset = version;
            return {};
          }
          return skip(w, type);
        });
    if (!fields) return fields;
    if (!have_graph) return fail("The model holds no graph.");
    if (opset >= 0 && (opset < 11 || opset > 13))
      return fail("The model uses operator set " + std::to_string(opset) +
                  ", but only sets 11 to 13 are supported.");
    return graph(graph_bytes);
  }

 private:
  static Result<> wire_error(const Wire& w) {
    return fail("The model is not valid ONNX: " + w.error() + ".");
  }

  // Calls on_field(wire, field, wire_type) for each field of the message in `bytes`; the callback
  // reads or skips the field's value.
  template <typename F>
  static Result<> each_field(std::span<const std::uint8_t> bytes, F&& on_field) {
    // The callback must consume exactly the value of its field, as the next key is read from
    // wherever it leaves the cursor. Empty bytes are a valid message without fields: no call is
    // made and the result is success.
    Wire w(bytes);
    while (!w.done()) {
      std::uint32_t field = 0, type = 0;
      if (!w.next(field, type)) return wire_error(w);
      if (auto r = on_field(w, field, type); !r) return r;
    }
    return {};
  }

  static Result<> skip(Wire& w, std::uint32_t type) {
    if (!w.skip(type)) return wire_error(w);
    return {};
  }

  // A length-delimited field as text.
  static Result<> string_field(Wire& w, std::string& out) {
    std::span<const std::uint8_t> s;
    if (!w.bytes(s)) return wire_error(w);
    out = text(s);
    return {};
  }

  // An entry without a version leaves the caller's 0 in place, so for the default domain model()
  // sees set 0 and refuses it as below 11.
  Result<> opset_id(std::span<const std::uint8_t> bytes, std::string& domain,
                    std::int64_t& version) {
    return each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
      if (field == 1 && type == 2) return string_field(w, domain);
      if (field == 2 && type == 0) {
        std::uint64_t v = 0;
        if (!w.varint(v)) return wire_error(w);
        version = static_cast<std::int64_t>(v);
        return {};
      }
      return skip(w, type);
    });
  }

  Result<> graph(std::span<const std::uint8_t> bytes) {
    // Initializers and inputs first, nodes after, whatever the order in the file.
    std::vector<std::span<const std::uint8_t>> nodes, inits, inputs, outputs;
    auto fields =
        each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
          if (type == 2 && (field == 1 || field == 5 || field == 11 || field == 12)) {
            std::span<const std::uint8_t> s;
            if (!w.bytes(s)) return wire_error(w);
            (field == 1 ? nodes : field == 5 ? inits : field == 11 ? inputs : outputs).push_back(s);
            return {};
          }
          if (field == 15) return fail("Sparse initializers are not supported.");
          return skip(w, type);
        });
    if (!fields) return fields;
    // The value is entered under its name first and then filled in place. Names must be present
    // and unique because nodes find their inputs by name alone.
    for (auto s : inits) {
      RawTensor t;
      if (auto r = tensor(s, t); !r) return r;
      if (t.name.empty()) return fail("The model has an initializer without a name.");
      if (graph_.find(t.name) >= 0) return fail("The model defines " + t.name + " twice.");
      const int id = graph_.add_value(t.name);
      if (auto r = to_value(t, graph_.values[static_cast<std::size_t>(id)]); !r) return r;
    }
    for (auto s : inputs) {
      InputFact fact;
      std::string name;
      if (auto r = value_info(s, name, fact); !r) return r;
      if (graph_.find(name) >= 0) continue;  // an initializer listed as input is a constant
      // model_inputs and facts grow together, so entry k of one belongs to entry k of the other.
      graph_.model_inputs.push_back(graph_.add_value(name));
      graph_.facts.push_back(std::move(fact));
    }
    // Taken in file order. A node can read only what is already in the graph, so the file has to
    // list nodes with producers before consumers.
    for (auto s : nodes) {
      if (auto r = node(s); !r) return r;
    }
    // Only the name matters here; the declared type and shape are parsed and dropped. The name may
    // also be that of an input or an initializer, since find() covers every value entered so far.
    for (auto s : outputs) {
      InputFact fact;
      std::string name;
      if (auto r = value_info(s, name, fact); !r) return r;
      const int id = graph_.find(name);
      if (id < 0) return fail("The model's output " + name + " is not produced by any node.");
      graph_.outputs.push_back(id);
    }
    graph_.inputs = graph_.model_inputs;
    return {};
  }

  Result<> value_info(std::span<const std::uint8_t> bytes, std::string& name, InputFact& fact) {
    auto fields =
        each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
          if (field == 1 && type == 2) return string_field(w, name);
          if (field == 2 && type == 2) {
            std::span<const std::uint8_t> s;
            if (!w.bytes(s)) return wire_error(w);
            return type_proto(s, fact);
          }
          return skip(w, type);
        });
    if (!fields) return fields;
    if (name.empty()) return fail("The model has an input or output without a name.");
    return {};
  }

  // TypeProto → its tensor_type: element type and shape.
  Result<> type_proto(std::span<const std::uint8_t> bytes, InputFact& fact) {
    return each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
      // Only the tensor kind is read. For another kind the fact keeps the defaults it came with.
      if (field != 1 || type != 2) return skip(w, type);
      std::span<const std::uint8_t> s;
      if (!w.bytes(s)) return wire_error(w);
      return each_field(s, [&](Wire& t, std::uint32_t f2, std::uint32_t t2) -> Result<> {
        if (f2 == 1 && t2 == 0) {
          std::uint64_t v = 0;
          if (!t.varint(v)) return wire_error(t);
          fact.type = element_type_of(static_cast<std::int64_t>(v)).value_or(ElementType::kF32);
          return {};
        }
        if (f2 == 2 && t2 == 2) {
          std::span<const std::uint8_t> shape;
          if (!t.bytes(shape)) return wire_error(t);
          return shape_proto(shape, fact.shape);
        }
        return skip(t, t2);
      });
    });
  }

  Result<> shape_proto(std::span<const std::uint8_t> bytes, std::vector<Dim>& dims) {
    return each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
      if (field != 1 || type != 2) return skip(w, type);
      std::span<const std::uint8_t> s;
      if (!w.bytes(s)) return wire_error(w);
      // One entry is added per dimension, even when it carries neither a size nor a symbol, so
      // that the number of axes stays right.
      Dim dim;
      auto fields = each_field(s, [&](Wire& d, std::uint32_t f2, std::uint32_t t2) -> Result<> {
        if (f2 == 1 && t2 == 0) {
          std::uint64_t v = 0;
          if (!d.varint(v)) return wire_error(d);
          dim.size = static_cast<std::int64_t>(v);
          return {};
        }
        if (f2 == 2 && t2 == 2) return string_field(d, dim.symbol);
        return skip(d, t2);
      });
      if (!fields) return fields;
      dims.push_back(std::move(dim));
      return {};
    });
  }

  // Reads a packed (or single) repeated varint field.
  static bool repeated_varint(Wire& w, std::uint32_t type, std::vector<std::int64_t>& out) {
    // Values are appended, not replaced, because a repeated field may arrive in several pieces,
    // packed and single ones mixed.
    std::uint64_t v = 0;
    if (type == 0) {
      if (!w.varint(v)) return false;
      out.push_back(static_cast<std::int64_t>(v));
      return true;
    }
    if (type != 2) return w.bad("a repeated number of the wrong wire type");
    std::span<const std::uint8_t> s;
    if (!w.bytes(s)) return false;
    // The packed payload gets its own cursor, but its failures are recorded on `w`, as that is the
    // one whose error the caller reports.
    Wire p(s);
    while (!p.done()) {
      if (out.size() >= kMaxElements) return w.bad("too many numbers");
      if (!p.varint(v)) return w.bad("a truncated number");
      out.push_back(static_cast<std::int64_t>(v));
    }
    return true;
  }

  // Same contract as repeated_varint() for 32-bit floats. The size needs no separate cap, since
  // the payload holds four bytes for each float it adds.
  static bool repeated_float(Wire& w, std::uint32_t type, std::vector<float>& out) {
    std::uint32_t bits = 0;
    float f = 0;
    if (type == 5) {
      if (!w.fixed32(bits)) return false;
      std::memcpy(&f, &bits, 4);
      out.push_back(f);
      return true;
    }
    if (type != 2) return w.bad("a repeated float of the wrong wire type");
    std::span<const std::uint8_t> s;
    if (!w.bytes(s)) return false;
    if (s.size() % 4 != 0) return w.bad("a float list of odd length");
    const std::size_t n = s.size() / 4;
    if (n == 0) return true;  // memcpy from an empty span's null data is undefined
    // Appends behind what earlier pieces left: with 2 floats present and a payload of 12 bytes, n
    // is 3, the list grows to 5 and the copy starts at index 2.
    const std::size_t start = out.size();
    out.resize(start + n);
    std::memcpy(out.data() + start, s.data(), s.size());
    return true;
  }

  Result<> tensor(std::span<const std::uint8_t> bytes, RawTensor& t) {
    return each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
      std::span<const std::uint8_t> s;
      std::uint64_t v = 0;
      // The cases store their value before `ok` is tested. A failed read ends the whole load, so
      // what they stored then is never used.
      bool ok = true;
      switch (field) {
        case 1:
          ok = repeated_varint(w, type, t.dims);
          break;
        case 2:
          ok = type == 0 ? w.varint(v) : w.bad("a tensor type of the wrong wire type");
          t.data_type = static_cast<int>(v);
          break;
        case 4:
          ok = repeated_float(w, type, t.floats);
          break;
        case 5:
        case 7:
          ok = repeated_varint(w, type, t.ints);
          break;
        case 8:
          ok = type == 2 ? w.bytes(s) : w.bad("a name of the wrong wire type");
          t.name = text(s);
          break;
        case 9:
          ok = type == 2 ? w.bytes(t.raw) : w.bad("raw data of the wrong wire type");
          t.has_raw = true;
          break;
        case 13:
          // The entry's content is not needed: its mere presence makes to_value() refuse the
          // tensor.
          t.external = true;
          ok = w.skip(type);
          break;
        default:
          ok = w.skip(type);
      }
      if (!ok) return wire_error(w);
      return {};
    });
  }

  // Checks the decoded tensor against its own shape and copies it into `value` as a typed
  // constant. With dims {2, 3} and type 1 the count is 6, so raw data must be 24 bytes or the
  // float list 6 long. No dims means a scalar with count 1; a zero dimension gives count 0 and
  // needs empty data.
  Result<> to_value(const RawTensor& t, Value& value) {
    const std::string label = t.name.empty() ? std::string("a constant") : t.name;
    if (t.external) return fail("Tensor " + label + " keeps its data outside the model.");
    std::uint64_t count = 1;
    value.shape.clear();
    if (t.dims.size() > kMaxShapeRank) return fail("Tensor " + label + " has too many axes.");
    for (auto d : t.dims) {
      if (d < 0) return fail("Tensor " + label + " has a negative dimension.");
      value.shape.push_back(SymInt{0, d});
    }
    // Bounded as every shape is (an empty axis counting as 1) before anything multiplies it.
    if (!shape_problem(value.shape).empty()) return fail("Tensor " + label + " is too large.");
    for (auto d : t.dims) count *= static_cast<std::uint64_t>(d);
    value.typed = true;
    value.is_const = true;
    const auto n = static_cast<std::size_t>(count);
    auto size_error = [&] {
      return fail("Tensor " + label + " holds a different number of values than its shape.");
    };
    switch (t.data_type) {
      case 1:  // float
        value.type = ElementType::kF32;
        // Raw data wins over the typed list when a tensor has both; the list is then not even
        // looked at.
        if (t.has_raw) {
          if (t.raw.size() != n * 4) return size_error();
          value.f.resize(n);
          if (n != 0) std::memcpy(value.f.data(), t.raw.data(), n * 4);
        } else {
          if (t.floats.size() != n) return size_error();
          value.f = t.floats;
        }
        return {};
      // The three integer types share one storage, the SymInt entries that shapes use too, so
      // shape arithmetic can work on them. value.type remembers which type it was.
      case 6:  // int32
      case 7:  // int64
      case 9:  // bool
      {
        value.type = *element_type_of(t.data_type);
        // Bytes per element in raw data: 8 for int64, 4 for int32, 1 for bool.
        const std::size_t width = t.data_type == 7 ? 8 : t.data_type == 6 ? 4 : 1;
        value.i.resize(n);
        if (t.has_raw) {
          if (t.raw.size() != n * width) return size_error();
          for (std::size_t k = 0; k < n; ++k) {
            std::int64_t x = 0;
            if (width == 8) {
              std::memcpy(&x, t.raw.data() + k * 8, 8);
            } else if (width == 4) {
              // Read through a 32-bit integer so that the sign carries over: bytes FF FF FF FF
              // become -1, while copying them into the 64-bit `x` would give 4294967295.
              std::int32_t y = 0;
              std::memcpy(&y, t.raw.data() + k * 4, 4);
              x = y;
            } else {
              // Any nonzero byte counts as true and is stored as 1.
              x = t.raw[k] != 0;
            }
            value.i[k] = SymInt{0, x};
          }
        } else {
          if (t.ints.size() != n) return size_error();
          for (std::size_t k = 0; k < n; ++k) {
            std::int64_t x = t.ints[k];
            // List entries were decoded as 64-bit numbers. Narrowing brings a value written as
            // 4294967295 back to -1, in line with the raw path.
            if (width == 4) x = static_cast<std::int32_t>(x);
            value.i[k] = SymInt{0, x};
          }
        }
        return {};
      }
      default:
        return fail("Tensor " + label + " has element type " + std::to_string(t.data_type) +
                    ", which is not supported.");
    }
  }

  // Fills whichever member the field belongs to. The declared type is stored but not compared with
  // the member that was set.
  Result<> attribute(std::span<const std::uint8_t> bytes, Attribute& a) {
    return each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
      std::span<const std::uint8_t> s;
      std::uint64_t v = 0;
      std::uint32_t bits = 0;
      bool ok = true;
      switch (field) {
        case 1:
          ok = type == 2 ? w.bytes(s) : w.bad("an attribute name of the wrong wire type");
          a.name = text(s);
          break;
        case 20:
          ok = type == 0 ? w.varint(v) : w.bad("an attribute type of the wrong wire type");
          a.type = static_cast<int>(v);
          break;
        case 2:
          ok = type == 5 ? w.fixed32(bits) : w.bad("a float of the wrong wire type");
          std::memcpy(&a.f, &bits, 4);
          break;
        case 3:
          ok = type == 0 ? w.varint(v) : w.bad("an integer of the wrong wire type");
          a.i = static_cast<std::int64_t>(v);
          break;
        case 4:
          ok = type == 2 ? w.bytes(s) : w.bad("a string of the wrong wire type");
          a.s = text(s);
          break;
        case 5: {
          ok = type == 2 ? w.bytes(s) : w.bad("a tensor of the wrong wire type");
          if (!ok) break;
          RawTensor t;
          if (auto r = tensor(s, t); !r) return r;
          // The tensor becomes a nameless constant in the graph and the attribute keeps its id, so
          // the data lives with the other values.
          a.tensor = graph_.add_value("");
          if (auto r = to_value(t, graph_.values[static_cast<std::size_t>(a.tensor)]); !r) return r;
          break;
        }
        case 7:
          ok = repeated_float(w, type, a.floats);
          break;
        case 8:
          ok = repeated_varint(w, type, a.ints);
          break;
        case 6:
        case 11:
          // Refused rather than skipped: without its nested graph the node would load but mean
          // something else.
          return fail("Attributes holding graphs are not supported.");
        default:
          ok = w.skip(type);
      }
      if (!ok) return wire_error(w);
      return {};
    });
  }

  // Gathers all fields first and judges them afterwards, since name, operator and domain may come
  // in any order. Then inputs are resolved, outputs entered and the node appended.
  Result<> node(std::span<const std::uint8_t> bytes) {
    Node n;
    std::vector<std::string> ins, outs;
    std::string domain;
    auto fields =
        each_field(bytes, [&](Wire& w, std::uint32_t field, std::uint32_t type) -> Result<> {
          if (type == 2 && (field == 1 || field == 2 || field == 3 || field == 4 || field == 7)) {
            std::string value;
            if (auto r = string_field(w, value); !r) return r;
            if (field == 1) ins.push_back(std::move(value));
            if (field == 2) outs.push_back(std::move(value));
            if (field == 3) n.name = std::move(value);
            if (field == 4) n.op = std::move(value);
            if (field == 7) domain = std::move(value);
            return {};
          }
          if (field == 5 && type == 2) {
            std::span<const std::uint8_t> s;
            if (!w.bytes(s)) return wire_error(w);
            Attribute a;
            if (auto r = attribute(s, a); !r) return r;
            n.attrs.push_back(std::move(a));
            return {};
          }
          return skip(w, type);
        });
    if (!fields) return fields;
    // For messages only: many models leave nodes unnamed, and the operator then stands in.
    const std::string label = n.name.empty() ? n.op : n.name;
    if (!domain.empty() && domain != "ai.onnx")
      return fail("Node " + label + " uses operator domain " + domain +
                  ", which is not supported.");
    if (!is_supported_op(n.op))
      return fail("Operator " + n.op + " (node " + label + ") is not supported.");
    // Done before the outputs are entered, so a node that names its own output as input fails like
    // one that reads a later node.
    for (const auto& name : ins) {
      if (name.empty()) {
        // An empty name marks an optional input left out. The -1 keeps the later inputs at their
        // positions, and whoever reads inputs by index must expect it.
        n.inputs.push_back(-1);
        continue;
      }
      const int id = graph_.find(name);
      if (id < 0)
        return fail("Node " + label + " reads " + name + ", which is defined by no earlier node.");
      n.inputs.push_back(id);
    }
    // Operators read their required inputs without looking; check them here once.
    const std::size_t required = required_inputs(n.op);
    // Covers both a list that is too short and a gap inside it: Slice needs 3, so ids 5, -1, 7
    // fail at input 1. Optional inputs beyond `required` may still be -1.
    for (std::size_t i = 0; i < required; ++i)
      if (i >= n.inputs.size() || n.inputs[i] < 0)
        return fail("Node " + label + " lacks its input " + std::to_string(i) + ".");
    // Compares each pair once. Attributes are looked up by name, so a second one of the same name
    // would make the answer depend on their order.
    for (std::size_t a = 0; a < n.attrs.size(); ++a)
      for (std::size_t b = 0; b < a; ++b)
        if (n.attrs[a].name == n.attrs[b].name)
          return fail("Node " + label + " sets attribute " + n.attrs[a].name + " twice.");
    if (outs.empty()) return fail("Node " + label + " has no output.");
    for (const auto& name : outs) {
      if (name.empty()) {
        // An unused output still gets a value, which keeps output positions intact. No node can
        // read it, because an empty input name turns into -1.
        n.outputs.push_back(graph_.add_value(""));
        continue;
      }
      // Each name is defined once across initializers, inputs and node outputs, so an id stands
      // for one value throughout the graph. A name repeated within this node is caught too, as the
      // first is already entered.
      if (graph_.find(name) >= 0) return fail("The model defines " + name + " twice.");
      n.outputs.push_back(graph_.add_value(name));
    }
    // A Constant never becomes a node: its tensor is written into the output value here, and later
    // nodes see it just like an initializer.
    if (n.op == "Constant") {
      const Attribute* a = n.attr("value");
      if (a == nullptr || a->tensor < 0 || n.outputs.size() != 1)
        return fail("Constant node " + label + " has no tensor value.");
      Value copy = graph_.values[static_cast<std::size_t>(a->tensor)];
      // The attribute's tensor is nameless, so the output's own name is put into the copy first;
      // otherwise the assignment below would erase it.
      copy.name = graph_.values[static_cast<std::size_t>(n.outputs[0])].name;
      graph_.values[static_cast<std::size_t>(n.outputs[0])] = std::move(copy);
      return {};
    }
    graph_.nodes.push_back(std::move(n));
    return {};
  }

  Graph& graph_;
};

}  // namespace

namespace {

// Supported operators and how many leading inputs each one needs present.
struct OpInputs {
  // Compared exactly, including case, with the operator type in the model.
  std::string_view op;
  std::size_t required;
};
// The size must equal the number of entries. A larger one would leave entries with an empty name
// and no required inputs, which a node without an operator type would match. An entry only lets
// nodes into the graph; shape inference and a kernel have to handle the operator as well.
constexpr std::array<OpInputs, 22> kOps = {
    {{"Add", 2},       {"Cast", 1},          {"Concat", 1}, {"Constant", 0}, {"ConstantOfShape", 1},
     {"Conv", 2},      {"ConvTranspose", 2}, {"Einsum", 2}, {"GRU", 3},      {"Gather", 2},
     {"MatMul", 2},    {"Mul", 2},           {"Pad", 1},    {"Relu", 1},     {"Reshape", 2},
     {"Shape", 1},     {"Sigmoid", 1},       {"Slice", 3},  {"Squeeze", 1},  {"Tanh", 1},
     {"Transpose", 1}, {"Unsqueeze", 1}}};

// The result points into the constant table and stays valid for the whole program; null means the
// operator is not listed.
const OpInputs* find_op(const std::string& op) {
  for (const auto& o : kOps)
    if (o.op == op) return &o;
  return nullptr;
}

}  // namespace

// Looks at the name only; the domain is checked by node() before it asks.
bool is_supported_op(const std::string& op) { return find_op(op) != nullptr; }

std::size_t required_inputs(const std::string& op) {
  const OpInputs* o = find_op(op);
  return o == nullptr ? 0 : o->required;
}

// The bytes are needed only during the call, as names and numbers are copied into the graph. After
// a failure `graph` may be partly filled and should be thrown away.
Result<> read_onnx(std::span<const std::uint8_t> bytes, Graph& graph) {
  if (bytes.empty()) return fail("The model is empty.");
  Reader reader(graph);
  return reader.model(bytes);
}

}  // namespace nyra::inference
