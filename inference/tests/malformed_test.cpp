// Damaged or unsupported models give an error with a description, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "inference/testing/dfn3_models.h"
#include "inference/testing/onnx_builder.h"
#include "testing/require.h"

namespace nyra::inference {
namespace {

using testing::AttrInts;
using testing::model_proto;
using testing::node_proto;
using testing::Proto;
using testing::tensor_proto;
using testing::value_info;

// Runs the whole set-up on `bytes`; returns the first error, or "" when everything succeeds.
std::string set_up(const std::vector<std::uint8_t>& bytes) {
  // The stages depend on each other in this order: SelectionAndFactsAreChecked expects pulse to
  // fail before analyse, and make_plan to fail before optimise. Returning at the first error keeps
  // a later stage from working on a model that an earlier one refused, and makes the message that
  // of the stage that noticed the damage.
  auto model = Model::read(bytes);
  if (!model) return model.error().message;
  // The test models give their streamed axis as -1, written S in the comments here. The name must
  // match the one passed to pulse below, which cuts that axis into single frames.
  model->add_symbol("S");
  if (auto r = model->analyse(); !r) return r.error().message;
  if (auto r = model->pulse("S", 1); !r) return r.error().message;
  if (auto r = model->optimise(); !r) return r.error().message;
  // The plan takes the model over, so nothing below may use `model` again.
  auto plan = make_plan(std::move(*model));
  if (!plan) return plan.error().message;
  auto runner = Runner::create(*plan);
  if (!runner) return runner.error().message;
  // Creating the runner is the last step and no frame is run, so success here says nothing about
  // the computed values; DegenerateModelsRun checks those.
  return "";
}

// A model that must fail to set up, with part of the message it must fail with.
struct RefusedCase {
  // Printed when a check fails, since the cases of one test share a single loop.
  const char* what;
  std::vector<std::uint8_t> bytes;
  // Matched as a case-sensitive substring anywhere in the message. It must not be empty, because
  // an empty text is found in every message and would accept any error.
  const char* expect;
};

// Checks both that set_up fails and that it fails for the intended reason; a model refused for
// something else would otherwise pass unnoticed. The EXPECT forms let the remaining cases run
// after a mismatch.
void expect_refused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    const std::string error = set_up(c.bytes);
    EXPECT_NE(error, "") << c.what;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
  }
}

// y = Relu(x) with x [1, 4, S].
std::vector<std::uint8_t> relu_model(const std::string& op = "Relu") {
  // `op` goes into the node unchecked, so relu_model("FancyOp") is a well-formed file whose only
  // defect is the operator name.
  return model_proto({node_proto(op, {"x"}, {"y"})}, {}, {value_info("x", {1, 4, -1})},
                     {value_info("y", {1, 4, -1})});
}

TEST(MalformedModelTest, SmallModelsFailWithADescription) {
  const auto good = relu_model();
  // The truncated and unknown-operator cases are variations of this model. It has to set up
  // cleanly first, or their errors could come from the model itself and not from the damage.
  ASSERT_EQ(set_up(good), "");
  // In protobuf a key is field · 8 + wire type, so 0x0B is field 1 with wire type 3, and 0x3A is
  // field 7 with a length. That length, FF FF FF 0F, reads as 2^25 - 1 while one byte follows.
  // Twelve 0xFF bytes exceed the ten that a varint may take. Among the graphs, the wrong-size
  // initializer declares 4 values and holds 2, the Conv weights expect 3 channels where x has 4,
  // and Gather asks for entry 9 of a shape with 3 entries.
  expect_refused({
      {"empty", {}, "empty"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "not valid ONNX"},
      {"wire type 3", {0x0B, 0x00}, "wire type"},
      {"length past end", {0x3A, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, "longer than the data"},
      {"overlong number", std::vector<std::uint8_t>(12, 0xFF), "not valid ONNX"},
      {"no graph", {0x08, 0x07}, "no graph"},
      {"unknown operator", relu_model("FancyOp"), "FancyOp"},
      {"undefined input",
       model_proto({node_proto("Relu", {"nowhere"}, {"y"})}, {}, {value_info("x", {1, 4, -1})},
                   {value_info("y", {1, 4, -1})}),
       "nowhere"},
      {"output nobody makes",
       model_proto({node_proto("Relu", {"x"}, {"y"})}, {}, {value_info("x", {1, 4, -1})},
                   {value_info("z", {1, 4, -1})}),
       "z"},
      {"initializer of wrong size",
       model_proto({node_proto("Add", {"x", "b"}, {"y"})}, {tensor_proto("b", {4}, {1, 2})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {1, 4, -1})}),
       "different number of values"},
      {"broadcast mismatch",
       model_proto({node_proto("Add", {"x", "b"}, {"y"})}, {tensor_proto("b", {3}, {1, 2, 3})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {1, 4, -1})}),
       "broadcast"},
      {"conv weights that do not fit",
       model_proto({node_proto("Conv", {"x", "w"}, {"y"})},
                   {tensor_proto("w", {2, 3, 1, 1}, std::vector<float>(6, 1.0f))},
                   {value_info("x", {1, 4, -1, 5})}, {value_info("y", {1, 2, -1, 5})}),
       "do not fit"},
      {"reshape that cannot be",
       model_proto({node_proto("Reshape", {"x", "s"}, {"y"})},
                   {tensor_proto("s", {2}, {}, {3, -1})}, {value_info("x", {1, 4, -1})},
                   {value_info("y", {1, 4, -1})}),
       "Reshape"},
      {"gather out of range",
       model_proto({node_proto("Shape", {"x"}, {"s"}), node_proto("Gather", {"s", "i"}, {"y"})},
                   {tensor_proto("i", {}, {}, {9})}, {value_info("x", {1, 4, -1})},
                   {value_info("y", {})}),
       "outside"},
      {"empty packed float list",
       model_proto({node_proto("Add", {"x", "b"}, {"y"})},
                   {Proto().packed_ints(1, {}).varint(2, 1).bytes(8, "b").bytes(4, "")},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {1, 4, -1})}),
       "different number of values"},
      {"gather without indices",
       model_proto({node_proto("Gather", {"x"}, {"y"})}, {}, {value_info("x", {1, 4, -1})},
                   {value_info("y", {})}),
       "lacks its input 1"},
      {"attribute set twice",
       model_proto({node_proto("Conv", {"x", "w"}, {"y"}, {{"pads", {0, 0, 0, 0}}, {"pads", {}}})},
                   {tensor_proto("w", {1, 1, 3, 1}, {0, 0, 1})}, {value_info("x", {1, 1, -1, 4})},
                   {value_info("y", {})}),
       "twice"},
      {"input size unknown",
       model_proto({node_proto("Relu", {"x"}, {"y"})}, {}, {value_info("x", {1, 0, -1})},
                   {value_info("y", {1, 4, -1})}),
       "unknown size"},
  });
}

// Sizes far beyond any real model: each must be refused with an error before arithmetic on it
// wraps around or the planner allocates for it.
TEST(MalformedModelTest, HugeSizesAreRefused) {
  // Refused as a single dimension, whatever the other axes are.
  constexpr std::int64_t kBig = std::int64_t{1} << 40;
  // Passes as a single dimension, so only products of it are refused: two give 2^40 elements, and
  // four give 2^80, which no longer fits in 64 bits. The cases using it therefore test the element
  // count and not the limit on one axis.
  constexpr std::int64_t k20 = std::int64_t{1} << 20;
  // Declares y without dimensions, so the sizes under test come from the node, the initializers
  // and x.
  auto one_node = [](const Proto& node, const std::vector<Proto>& inits,
                     const std::vector<std::int64_t>& x) {
    return model_proto({node}, inits, {value_info("x", x)}, {value_info("y", {})});
  };
  // Writes the equation as a raw attribute, because node_proto is given integer lists for its
  // attributes. In ONNX, field 5 of a node is an attribute, whose field 1 is the name, field 20
  // the type (3 for a string) and field 4 the string.
  auto einsum = [](const std::string& equation) {
    Proto n = node_proto("Einsum", {"x", "z"}, {"y"});
    n.message(5, Proto().bytes(1, "equation").varint(20, 3).bytes(4, equation));
    return n;
  };
  // A chain of five tensors of 2^24 elements each: each one allowed, the plan not.
  std::vector<Proto> chain;
  // Links x to t1, t1 to t2 and so on up to t4 to y. The values depend on the input x, so they
  // can't be folded as constants and the refusal has to come from planning.
  for (int k = 0; k < 5; ++k)
    chain.push_back(node_proto("Sigmoid", {k == 0 ? "x" : "t" + std::to_string(k)},
                               {k == 4 ? "y" : "t" + std::to_string(k + 1)}));
  // The numbers are picked to slip past a careless check. An axis of 0 makes the element count 0
  // even beside 2^40, so the other axes need their own limit. Pads of 2^62 at both ends of the
  // last axis add up to 2^63, one more than a signed 64-bit number holds. The contraction has a =
  // 1 frame and b = c = d = 4096, hence 4096^3 = 2^36 products. In the folding case c0 to c4 hold
  // 4096 · 4096 = 2^24 floats each, so it is their sum that goes over the limit.
  expect_refused({
      {"reshape target whose element count overflows",
       one_node(node_proto("Reshape", {"x", "s"}, {"y"}),
                {tensor_proto("s", {5}, {}, {k20, k20, k20, k20, -1})}, {1, 4, -1}),
       "too many elements"},
      {"reshape target beyond the dimension limit",
       one_node(node_proto("Reshape", {"x", "s"}, {"y"}),
                {tensor_proto("s", {2}, {}, {std::int64_t{1} << 62, 64})}, {1, 4, -1}),
       "beyond"},
      {"empty initializer with a huge dimension",
       one_node(node_proto("Add", {"x", "b"}, {"y"}), {tensor_proto("b", {0, kBig}, {})},
                {1, 4, -1}),
       "too large"},
      {"input with a huge dimension", one_node(node_proto("Relu", {"x"}, {"y"}), {}, {1, kBig, -1}),
       "beyond the limit"},
      {"input of too many elements", one_node(node_proto("Relu", {"x"}, {"y"}), {}, {k20, k20, -1}),
       "too many elements"},
      {"pad of 2^40",
       one_node(node_proto("Pad", {"x", "p"}, {"y"}),
                {tensor_proto("p", {6}, {}, {0, 0, 0, 0, 0, kBig})}, {1, 4, -1}),
       "pads by more than"},
      {"pads that cancel out to overflow",
       one_node(
           node_proto("Pad", {"x", "p"}, {"y"}),
           {tensor_proto("p", {6}, {}, {0, 0, std::int64_t{1} << 62, 0, 0, std::int64_t{1} << 62})},
           {1, 4, -1}),
       "pads by more than"},
      {"slice that starts 2^62 frames into the stream",
       one_node(node_proto("Slice", {"x", "b", "e", "a"}, {"y"}),
                {tensor_proto("b", {1}, {}, {std::int64_t{1} << 62}),
                 tensor_proto("e", {1}, {}, {INT64_MAX}), tensor_proto("a", {1}, {}, {2})},
                {1, 4, -1}),
       "beyond"},
      {"slice of [1, 4, S-2] from -2^62 + 1 to 2^62 - 1",
       model_proto({node_proto("Slice", {"x", "one", "end", "a"}, {"t"}),
                    node_proto("Slice", {"t", "b", "e", "a"}, {"y"})},
                   {tensor_proto("one", {1}, {}, {2}), tensor_proto("end", {1}, {}, {INT64_MAX}),
                    tensor_proto("b", {1}, {}, {-(std::int64_t{1} << 62) + 1}),
                    tensor_proto("e", {1}, {}, {(std::int64_t{1} << 62) - 1}),
                    tensor_proto("a", {1}, {}, {2})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {})}),
       "beyond"},
      {"GRU hidden size of 2^62",
       one_node(
           node_proto("GRU", {"x", "w", "r"}, {"y"}, {{"hidden_size", {std::int64_t{1} << 62}}}),
           {tensor_proto("w", {1, 3, 4}, std::vector<float>(12, 0.0f)),
            tensor_proto("r", {1, 3, 1}, std::vector<float>(3, 0.0f))},
           {-1, 1, 4}),
       "hidden size"},
      {"conv dilation of 2^62",
       one_node(node_proto("Conv", {"x", "w"}, {"y"}, {{"dilations", {std::int64_t{1} << 62, 1}}}),
                {tensor_proto("w", {1, 1, 3, 1}, std::vector<float>(3, 1.0f))}, {1, 1, -1, 4}),
       "beyond"},
      {"empty initializer whose other axes multiply beyond the limit",
       one_node(node_proto("Add", {"x", "b"}, {"y"}), {tensor_proto("b", {0, k20, k20}, {})},
                {1, 4, -1}),
       "too large"},
      {"conv with an empty kernel",
       one_node(node_proto("Conv", {"x", "w"}, {"y"}), {tensor_proto("w", {1, 1, 1, 0}, {})},
                {1, 1, -1, 4}),
       "empty kernel"},
      {"contraction of 2^36 multiply-adds per frame",
       model_proto({einsum("ab,cd->ac")}, {},
                   {value_info("x", {-1, 4096}), value_info("z", {4096, 4096})},
                   {value_info("y", {})}),
       "multiply-adds"},
      {"integer product beyond 64 bits",
       model_proto({node_proto("Mul", {"i", "i"}, {"p"}), node_proto("Reshape", {"x", "p"}, {"y"})},
                   {tensor_proto("i", {1}, {}, {std::int64_t{1} << 62})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {})}),
       "overflows"},
      {"folding 5 · 2^24 floats of constants",
       model_proto(
           {node_proto("ConstantOfShape", {"s"}, {"c0"}), node_proto("Add", {"c0", "c0"}, {"c1"}),
            node_proto("Add", {"c1", "c1"}, {"c2"}), node_proto("Add", {"c2", "c2"}, {"c3"}),
            node_proto("Add", {"c3", "c3"}, {"c4"}), node_proto("Add", {"x", "c4"}, {"y"})},
           {tensor_proto("s", {2}, {}, {4096, 4096})}, {value_info("x", {1, 4, -1})},
           {value_info("y", {})}),
       "Folding constants"},
      {"plan of 5 · 2^24 floats",
       model_proto(chain, {}, {value_info("x", {4096, 4096, -1})}, {value_info("y", {})}),
       "floats of memory"},
  });
}

// Degenerate but valid models set up and run one frame with the right result: a sum over an
// empty axis gives zeros, a step far beyond the data takes its first element only, a broadcast
// against an empty axis gives an empty output.
TEST(MalformedModelTest, DegenerateModelsRun) {
  // Axis b has size 0 in both operands, t [1, 0, S] and w [0, 3]. Each output element is thus a
  // sum of no terms, and the result keeps the shape [1, 3, 1] with zeros in it.
  Proto einsum = node_proto("Einsum", {"t", "w"}, {"y"});
  einsum.message(5, Proto().bytes(1, "equation").varint(20, 3).bytes(4, "abc,bd->adc"));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t input_size;  // at one frame; the input counts 1, 2, 3…
    std::vector<std::size_t> shape;
    // Compared exactly, which works because the expected results are small whole numbers that a
    // float holds without rounding.
    std::vector<float> expect;
  };
  // In the step case, axis 0 has indices 0 to 3 and the step leads from 0 straight past the end,
  // so only the first row, 1 and 2, remains; an index advanced by that step once more would
  // overflow. In the Conv case the kernel spans three frames with weights 0, 0, 1, so the output
  // equals the newest frame and is right from the first run, whatever the two earlier frames hold.
  const std::vector<Case> cases = {
      // x [1, 4, S] sliced to [1, 0, S], then contracted over that empty axis.
      {"contraction over an empty axis",
       model_proto({node_proto("Slice", {"x", "b", "e", "a"}, {"t"}), einsum},
                   {tensor_proto("b", {1}, {}, {4}), tensor_proto("e", {1}, {}, {4}),
                    tensor_proto("a", {1}, {}, {1}), tensor_proto("w", {0, 3}, {})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {})}),
       4,
       {1, 3, 1},
       {0, 0, 0}},
      {"slice with a step of 2^63 - 1",
       model_proto({node_proto("Slice", {"x", "b", "e", "a", "s"}, {"y"})},
                   {tensor_proto("b", {1}, {}, {0}), tensor_proto("e", {1}, {}, {4}),
                    tensor_proto("a", {1}, {}, {0}), tensor_proto("s", {1}, {}, {INT64_MAX})},
                   {value_info("x", {4, 2, -1})}, {value_info("y", {})}),
       8,
       {1, 2, 1},
       {1, 2}},
      {"streaming conv with an empty pads list",
       model_proto({node_proto("Conv", {"x", "w"}, {"y"}, {{"pads", {}}})},
                   {tensor_proto("w", {1, 1, 3, 1}, {0, 0, 1})}, {value_info("x", {1, 1, -1, 4})},
                   {value_info("y", {})}),
       4,
       {1, 1, 1, 4},
       {1, 2, 3, 4}},
      // An empty axis through a folded product and a run-time broadcast: no element to touch.
      {"broadcast against an empty axis",
       model_proto({node_proto("Mul", {"b", "two"}, {"e"}), node_proto("Add", {"x", "e"}, {"y"})},
                   {tensor_proto("b", {0, 1, 1}, {}), tensor_proto("two", {1, 1, 1}, {2})},
                   {value_info("x", {1, 4, -1})}, {value_info("y", {})}),
       4,
       {0, 4, 1},
       {}},
  };
  // Repeats the stages of set_up because that function drops the runner, which is needed here to
  // run a frame and read its output.
  for (const auto& c : cases) {
    auto model = Model::read(c.bytes);
    // The message after << is evaluated only when the assertion fails, so error() is called only
    // when there is an error. A failed ASSERT also ends the test, leaving the later cases unrun.
    ASSERT_TRUE(model.has_value()) << c.what << ": " << model.error().message;
    model->add_symbol("S");
    ASSERT_TRUE(model->analyse().has_value()) << c.what;
    ASSERT_TRUE(model->pulse("S", 1).has_value()) << c.what;
    ASSERT_TRUE(model->optimise().has_value()) << c.what;
    auto plan = make_plan(std::move(*model));
    ASSERT_TRUE(plan.has_value()) << c.what << ": " << plan.error().message;
    auto runner = Runner::create(*plan);
    ASSERT_TRUE(runner.has_value()) << c.what;
    std::vector<float> x(c.input_size);
    // Counting from 1 keeps zero out of the input, so an element that was skipped and left at zero
    // can't pass for a copied one.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k + 1);
    // The span only views x, so x must stay alive and keep its size until run returns.
    const std::vector<std::span<const float>> inputs = {x};
    ASSERT_TRUE(runner->run(inputs).has_value()) << c.what;
    // The shape needs its own check: for the empty output the values are an empty list, which
    // would look the same for [0, 4, 1] and for any other shape with a zero axis.
    EXPECT_EQ(runner->output_shape(0), c.shape) << c.what;
    const auto y = runner->output(0);
    EXPECT_EQ(std::vector<float>(y.begin(), y.end()), c.expect) << c.what;
  }
}

// One model goes through every call, so this also checks that a refused call leaves it usable:
// after the failed selections, facts and early pulse, analyse must still succeed.
TEST(MalformedModelTest, SelectionAndFactsAreChecked) {
  auto model = Model::read(relu_model());
  ASSERT_TRUE(model.has_value());
  model->add_symbol("S");
  EXPECT_FALSE(model->select_inputs({"missing"}).has_value());
  EXPECT_FALSE(model->select_outputs({"missing"}).has_value());
  // The Relu model has one input, at index 0, so 1 is the first index out of range.
  EXPECT_FALSE(model->set_input_fact(1, InputFact{}).has_value());
  // A fact of another rank, one with an undeclared symbol, one with a zero size.
  EXPECT_FALSE(model->set_input_fact(0, InputFact{ElementType::kF32, {Dim::fixed(1)}}).has_value());
  // Rank and fixed sizes agree with x here, which leaves the symbol T, not added to the model, as
  // the reason to refuse.
  EXPECT_FALSE(model
                   ->set_input_fact(0, InputFact{ElementType::kF32,
                                                 {Dim::fixed(1), Dim::fixed(4), Dim::named("T")}})
                   .has_value());
  EXPECT_FALSE(model
                   ->set_input_fact(0, InputFact{ElementType::kF32,
                                                 {Dim::fixed(1), Dim::fixed(0), Dim::named("S")}})
                   .has_value());
  EXPECT_FALSE(model->pulse("S", 1).has_value());  // not analysed yet
  ASSERT_TRUE(model->analyse().has_value());
  // Analysis is accepted once per model; a repeat is an error and not a silent no-op.
  EXPECT_FALSE(model->analyse().has_value());
  // Now that the model is analysed, these three fail because of their arguments: an undeclared
  // symbol, a pulse of no frames and one of 2^40 frames.
  EXPECT_FALSE(model->pulse("T", 1).has_value());
  EXPECT_FALSE(model->pulse("S", 0).has_value());
  EXPECT_FALSE(model->pulse("S", std::size_t{1} << 40).has_value());
  // The pulses above were refused and optimise was not called, so the model is analysed and
  // nothing more. The move makes this the last use of it.
  EXPECT_FALSE(make_plan(std::move(*model)).has_value());  // not optimised
}

// Loads the encoder file afresh for each test and holds the tests back when it is not there.
// GoogleTest does not run a test body after a skip or a fatal failure in SetUp, so the bodies can
// rely on non-empty bytes.
class DamagedGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = testing::read_file(testing::dfn3_dir() + "/enc.onnx");
    NYRA_REQUIRE_OR_SKIP(!bytes_.empty(), "the DeepFilterNet3 graphs are not unpacked");
  }
  // The intact file; tests damage copies of it, so one round of damage does not add to the next.
  std::vector<std::uint8_t> bytes_;
};

TEST_F(DamagedGraphTest, FactThatContradictsTheGraphIsAnError) {
  // A copy of the encoder's description, so the changes below stay inside this test.
  auto spec = testing::dfn3_graphs()[0];
  spec.input_shapes[1][1] = 3;  // feat_spec with three channels: the grouped conv needs two
  auto model = testing::prepare(spec);
  ASSERT_FALSE(model.has_value());
  // Looks for the operator's name, so that the error points to the node where the wrong channel
  // count shows up.
  EXPECT_NE(model.error().message.find("Conv"), std::string::npos) << model.error().message;
  // Starts again from an unchanged description; otherwise the three channels could cause the next
  // failure as well.
  spec = testing::dfn3_graphs()[0];
  spec.inputs = {"feat_erb"};  // c0 needs feat_spec
  auto partial = testing::prepare(spec);
  ASSERT_FALSE(partial.has_value());
  // The message has to name the input that was left out, not just report that something is
  // undefined.
  EXPECT_NE(partial.error().message.find("feat_spec"), std::string::npos)
      << partial.error().message;
}

TEST_F(DamagedGraphTest, TruncatedAndCorruptedEncoderNeverCrashes) {
  // A fixed seed repeats the same damage on every run with the same standard library, so a crash
  // can be reproduced.
  std::mt19937 rng(2024);
  std::size_t failures = 0;
  // Cuts from the first byte to one byte short of the end. The fixed positions need a file of at
  // least 50,000 bytes.
  const std::vector<std::size_t> cuts = {
      1, 2, 17, 100, 1000, 50000, bytes_.size() / 2, bytes_.size() - 1};
  for (auto cut : cuts) {
    // Copies only the first `cut` bytes, so the reader gets a buffer that really ends there.
    const std::string error = set_up({bytes_.begin(), bytes_.begin() + static_cast<long>(cut)});
    EXPECT_NE(error, "") << "cut at " << cut;
    // Counts refused cuts only. The random damage below is left out, since a changed byte may
    // still give a valid model.
    failures += error.empty() ? 0 : 1;
  }
  // Corrupt bytes in the structural head (names, attributes, shapes), where damage matters.
  std::uniform_int_distribution<std::size_t> where(0, 40000);
  std::uniform_int_distribution<int> value(0, 255);
  for (int k = 0; k < 150; ++k) {
    auto damaged = bytes_;
    // The range of positions includes 40000, so the file needs at least 40,001 bytes. Positions
    // may coincide and a drawn value may equal the old one, so a round changes at most three
    // bytes. The right side is evaluated first, drawing the value before the position; swapping
    // the draws would change the damage that the seed gives.
    for (int j = 0; j < 3; ++j) damaged[where(rng)] = static_cast<std::uint8_t>(value(rng));
    (void)set_up(damaged);  // an error or a working model; never a crash
  }
  EXPECT_EQ(failures, cuts.size());
}

}  // namespace
}  // namespace nyra::inference
