// Operator forms that the DeepFilterNet3 graphs do not use, each streamed one frame at a time and
// compared with ONNX Runtime on the whole sequence, with the wide and with the portable kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "inference/testing/dfn3_models.h"
#include "inference/testing/onnx_builder.h"
#include "inference/testing/ort_oracle.h"
#include "testing/require.h"

namespace nyra::inference {
namespace {

using testing::model_proto;
using testing::node_proto;
using testing::Proto;
using testing::tensor_proto;
using testing::value_info;

constexpr std::size_t kFrames = 12;

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = scale * std::sin(0.7f * static_cast<float>(k) + 0.3f);
  return v;
}

Proto string_attr(const std::string& name, const std::string& value) {
  Proto a;
  a.bytes(1, name).varint(20, 3).bytes(4, value);
  return a;
}

struct OperatorCase {
  const char* what;
  std::vector<std::uint8_t> model;
  std::vector<std::size_t> input_shape;  // with the time axis at kFrames
  std::size_t input_time_axis;
  std::vector<std::size_t> output_time_axes;
  std::vector<std::string> outputs;
};

std::vector<OperatorCase> cases() {
  std::vector<OperatorCase> out;
  {
    // GRU with reset applied before the recurrent product, biases and an initial state.
    Proto gru = node_proto("GRU", {"x", "w", "r", "b", "", "h0"}, {"y"}, {{"hidden_size", {3}}});
    out.push_back({"GRU, reset before the product",
                   model_proto({gru},
                               {tensor_proto("w", {1, 9, 2}, ramp(18, 0.8f)),
                                tensor_proto("r", {1, 9, 3}, ramp(27, 0.6f)),
                                tensor_proto("b", {1, 18}, ramp(18, 0.2f)),
                                tensor_proto("h0", {1, 1, 3}, {0.1f, -0.2f, 0.3f})},
                               {value_info("x", {-1, 1, 2})}, {value_info("y", {-1, 1, 1, 3})}),
                   {kFrames, 1, 2},
                   0,
                   {0},
                   {"y"}});
  }
  {
    // A general contraction: time stays, features mix through a matrix.
    Proto einsum = node_proto("Einsum", {"x", "w"}, {"y"});
    einsum.message(5, string_attr("equation", "btc,cd->bdt"));
    out.push_back({"Einsum, general equation",
                   model_proto({einsum}, {tensor_proto("w", {4, 5}, ramp(20, 1.0f))},
                               {value_info("x", {1, -1, 4})}, {value_info("y", {1, 5, -1})}),
                   {1, kFrames, 4},
                   1,
                   {2},
                   {"y"}});
  }
  {
    // Dilated time convolution, causal through its own pads, and a strided ConvTranspose.
    Proto conv = node_proto(
        "Conv", {"x", "w", "b"}, {"c"},
        {{"kernel_shape", {2, 3}}, {"dilations", {2, 1}}, {"pads", {2, 1, 0, 1}}, {"group", {1}}});
    Proto convt = node_proto("ConvTranspose", {"c", "wt"}, {"y"},
                             {{"kernel_shape", {1, 3}},
                              {"strides", {1, 2}},
                              {"pads", {0, 1, 0, 0}},
                              {"output_padding", {0, 1}},
                              {"group", {2}}});
    out.push_back({"dilated Conv and strided ConvTranspose",
                   model_proto({conv, convt},
                               {tensor_proto("w", {2, 1, 2, 3}, ramp(12, 0.9f)),
                                tensor_proto("b", {2}, {0.05f, -0.1f}),
                                tensor_proto("wt", {2, 1, 1, 3}, ramp(6, 1.1f))},
                               {value_info("x", {1, 1, -1, 5})}, {value_info("y", {1, 2, -1, 10})}),
                   {1, 1, kFrames, 5},
                   2,
                   {2},
                   {"y"}});
  }
  {
    // Depthwise Conv, strided and padded along the row, on two batch entries: every channel of an
    // entry takes its own weight and bias.
    Proto conv = node_proto(
        "Conv", {"x", "w", "b"}, {"y"},
        {{"kernel_shape", {1, 3}}, {"strides", {1, 2}}, {"pads", {0, 1, 0, 1}}, {"group", {3}}});
    out.push_back({"depthwise strided Conv over a batch",
                   model_proto({conv},
                               {tensor_proto("w", {3, 1, 1, 3}, ramp(9, 1.2f)),
                                tensor_proto("b", {3}, {0.1f, -0.2f, 0.3f})},
                               {value_info("x", {2, 3, -1, 7})}, {value_info("y", {2, 3, -1, 4})}),
                   {2, 3, kFrames, 7},
                   2,
                   {2},
                   {"y"}});
  }
  {
    // MatMul, Tanh, Sigmoid and a broadcasting Mul.
    out.push_back(
        {"MatMul with activations",
         model_proto({node_proto("MatMul", {"x", "w"}, {"m"}), node_proto("Tanh", {"m"}, {"t"}),
                      node_proto("Sigmoid", {"m"}, {"s"}), node_proto("Mul", {"t", "s"}, {"y"})},
                     {tensor_proto("w", {3, 4}, ramp(12, 2.0f))}, {value_info("x", {1, -1, 3})},
                     {value_info("y", {1, -1, 4})}),
         {1, kFrames, 3},
         1,
         {1},
         {"y"}});
  }
  {
    // A GRU behind cut frames: the stream lags by two frames, and the GRU must not take the two
    // frames from before the cut into its state.
    out.push_back(
        {"GRU after a cut of the first frames",
         model_proto(
             {node_proto("Slice", {"x", "starts", "ends", "axes"}, {"cut"}),
              node_proto("GRU", {"cut", "w", "r"}, {"y"},
                         {{"hidden_size", {3}}, {"linear_before_reset", {1}}})},
             {tensor_proto("starts", {1}, {}, {2}),
              tensor_proto("ends", {1}, {}, {std::numeric_limits<std::int64_t>::max()}),
              tensor_proto("axes", {1}, {}, {0}), tensor_proto("w", {1, 9, 2}, ramp(18, 0.8f)),
              tensor_proto("r", {1, 9, 3}, ramp(27, 0.6f))},
             {value_info("x", {-1, 1, 2})}, {value_info("y", {-1, 1, 1, 3})}),
         {kFrames, 1, 2},
         0,
         {0},
         {"y"}});
  }
  {
    // A transpose that turns channels into the innermost axis, in 8×8 blocks with rows and columns
    // left over, over a batch of two.
    out.push_back(
        {"Transpose of channels behind features",
         model_proto({node_proto("Transpose", {"x"}, {"y"}, {{"perm", {0, 2, 3, 1}}})}, {},
                     {value_info("x", {2, 19, -1, 21})}, {value_info("y", {2, -1, 21, 19})}),
         {2, 19, kFrames, 21},
         2,
         {1},
         {"y"}});
  }
  {
    // MatMul whose right operand is computed at run time.
    out.push_back(
        {"MatMul with a computed right operand",
         model_proto({node_proto("Relu", {"w"}, {"wr"}), node_proto("MatMul", {"x", "wr"}, {"y"})},
                     {tensor_proto("w", {5, 6}, ramp(30, 1.0f))}, {value_info("x", {1, -1, 5})},
                     {value_info("y", {1, -1, 6})}),
         {1, kFrames, 5},
         1,
         {1},
         {"y"}});
  }
  return out;
}

TEST(OperatorTest, StreamedOperatorsMatchWholeSequenceRun) {
  auto oracle = testing::OrtOracle::load(testing::ort_library());
  NYRA_REQUIRE_OR_SKIP(oracle, "ONNX Runtime is not in the nc folder");
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  for (const auto& c : cases())
    for (bool wide : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (wide ? "" : ", portable kernels"));
      auto model = Model::read(c.model);
      ASSERT_TRUE(model.has_value()) << model.error().message;
      model->add_symbol("S");
      ASSERT_TRUE(model->analyse().has_value());
      auto pulsed = model->pulse("S", 1);
      ASSERT_TRUE(pulsed.has_value()) << pulsed.error().message;
      const auto delays = model->output_delays();
      std::size_t compared = 0;
      ASSERT_TRUE(model->optimise(OptimiseOptions{wide}).has_value());
      auto plan = make_plan(std::move(*model));
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      auto runner = Runner::create(*plan);
      ASSERT_TRUE(runner.has_value());

      Tensor x{c.input_shape, {}};
      std::size_t n = 1;
      for (auto d : c.input_shape) n *= d;
      for (std::size_t k = 0; k < n; ++k) x.data.push_back(u(rng));
      auto session = (*oracle)->open(c.model);
      ASSERT_TRUE(session.has_value()) << session.error().message;
      auto want = (*session)->run({"x"}, {x}, c.outputs);
      ASSERT_TRUE(want.has_value()) << want.error().message;
      for (std::size_t t = 0; t < kFrames; ++t) {
        const auto frame = testing::frame_of(x, c.input_time_axis, t);
        std::vector<std::span<const float>> in = {frame};
        ASSERT_TRUE(runner->run(in).has_value());
        for (std::size_t o = 0; o < c.outputs.size(); ++o) {
          if (t < delays[o]) continue;
          const auto expect = testing::frame_of((*want)[o], c.output_time_axes[o], t - delays[o]);
          const auto got = runner->output(o);
          ASSERT_EQ(got.size(), expect.size());
          for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_NEAR(got[k], expect[k], 1e-5) << "frame " << t << " value " << k;
          ++compared;
        }
      }
      EXPECT_GE(compared, kFrames - 2);
    }
}

}  // namespace
}  // namespace nyra::inference
