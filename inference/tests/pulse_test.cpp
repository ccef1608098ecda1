// Pulsing beyond the DeepFilterNet3 graphs: look-ahead padding, cut frames and leading pads along
// time become delays, and branches of different delays are aligned. Checked against ONNX Runtime.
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

using testing::AttrInts;
using testing::model_proto;
using testing::node_proto;
using testing::tensor_proto;
using testing::value_info;

// With 30 hops, y, z and s each give 28 comparable frames and q gives 30, 114 in all, enough for
// the count check at the end of the test.
constexpr std::size_t kFrames = 30;
// ONNX clamps a Slice end to the axis length, so this cuts to the last frame whatever the sequence
// length.
constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

// x [1,1,S,3]:
//   y = Conv(Pad(x, 2 frames after), kernel 3 along time)   — looks 2 frames ahead: delay 2
//   z = y + Relu(x)                                          — Relu(x) delayed to match: delay 2
//   s = Relu(x[:, :, 2:, :])                                 — first 2 frames cut: delay 2
//   q = Relu(Pad(x, 3 frames before))                        — a delay line: delay 0
std::vector<std::uint8_t> streaming_model() {
  // Two output channels of three taps along time. Channel 0 at frame t is 0.5 x[t] - x[t+1] + 2
  // x[t+2] + 0.1, so it cannot be known before frame t+2 arrives.
  std::vector<float> w = {0.5f, -1.0f, 2.0f, 1.5f, 0.25f, -0.75f};
  // ONNX pads list the starts of all four axes, then the ends: index 6 of "ahead" is the end of
  // the time axis, index 2 of "before" its start. In the Add, the single channel of r broadcasts
  // over the two of y.
  return model_proto(
      {node_proto("Pad", {"x", "ahead"}, {"p"}),
       node_proto("Conv", {"p", "w", "b"}, {"y"}, {{"kernel_shape", {3, 1}}}),
       node_proto("Relu", {"x"}, {"r"}), node_proto("Add", {"y", "r"}, {"z"}),
       node_proto("Slice", {"x", "starts", "ends", "axes"}, {"cut"}),
       node_proto("Relu", {"cut"}, {"s"}), node_proto("Pad", {"x", "before"}, {"pq"}),
       node_proto("Relu", {"pq"}, {"q"})},
      {tensor_proto("ahead", {8}, {}, {0, 0, 0, 0, 0, 0, 2, 0}),
       tensor_proto("before", {8}, {}, {0, 0, 3, 0, 0, 0, 0, 0}),
       tensor_proto("w", {2, 1, 3, 1}, w), tensor_proto("b", {2}, {0.1f, -0.2f}),
       tensor_proto("starts", {1}, {}, {2}), tensor_proto("ends", {1}, {}, {kEnd}),
       tensor_proto("axes", {1}, {}, {2})},
      {value_info("x", {1, 1, -1, 3})},
      {value_info("y", {1, 2, -1, 3}), value_info("z", {1, 2, -1, 3}),
       value_info("s", {1, 1, -1, 3}), value_info("q", {1, 1, -1, 3})});
}

// Streams the model one frame per run and compares each hop with ONNX Runtime's result for the
// whole sequence, shifted by that output's delay.
TEST(PulseTest, TimePadsAndSlicesBecomeDelays) {
  const auto bytes = streaming_model();
  auto model = Model::read(bytes);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  model->add_symbol("S");
  ASSERT_TRUE(model->analyse().has_value());
  auto pulsed = model->pulse("S", 1);
  ASSERT_TRUE(pulsed.has_value()) << pulsed.error().message;
  // Read before the model is moved into make_plan, because the comparison loop still needs the
  // delays.
  const auto delays = model->output_delays();
  EXPECT_EQ(delays, (std::vector<std::size_t>{2, 2, 2, 0}));
  ASSERT_TRUE(model->optimise().has_value());
  auto plan = make_plan(std::move(*model));
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  auto runner = Runner::create(*plan);
  ASSERT_TRUE(runner.has_value());

  auto oracle = testing::OrtOracle::load(testing::ort_library());
  // The delay checks above need no reference, so they have already run if a missing library ends
  // the test here.
  NYRA_REQUIRE_OR_SKIP(oracle, "ONNX Runtime is not in the nc folder");
  auto session = (*oracle)->open(bytes);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Tensor x{{1, 1, kFrames, 3}, std::vector<float>(kFrames * 3)};
  for (auto& v : x.data) v = u(rng);
  auto want = (*session)->run({"x"}, {x}, {"y", "z", "s", "q"});
  ASSERT_TRUE(want.has_value()) << want.error().message;
  std::size_t compared = 0;
  for (std::size_t t = 0; t < kFrames; ++t) {
    const auto frame = testing::frame_of(x, 2, t);
    std::vector<std::span<const float>> in = {frame};
    ASSERT_TRUE(runner->run(in).has_value());
    for (std::size_t o = 0; o < 4; ++o) {
      // Hop t carries frame t - delay. The first hops of a delayed output have no reference frame;
      // s has 28 frames, so its last one, frame 27, arrives at hop 29.
      if (t < delays[o] || t - delays[o] >= (*want)[o].shape[2]) continue;
      const auto expect = testing::frame_of((*want)[o], 2, t - delays[o]);
      const auto got = runner->output(o);
      ASSERT_EQ(got.size(), expect.size());
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], expect[k], 1e-5) << "output " << o << " hop " << t;
      ++compared;
    }
  }
  // Keeps the test from passing when the skips above leave little to compare.
  EXPECT_GT(compared, 100u);
}

TEST(PulseTest, UnsupportedStreamingPatternsAreErrors) {
  // A stride along time and a reduction into time have no streaming form.
  const auto strided = model_proto(
      {node_proto("Conv", {"x", "w"}, {"y"}, {{"kernel_shape", {1, 1}}, {"strides", {2, 1}}})},
      {tensor_proto("w", {1, 1, 1, 1}, {1.0f})}, {value_info("x", {1, 1, -1, 3})},
      {value_info("y", {1, 1, -1, 3})});
  auto model = Model::read(strided);
  ASSERT_TRUE(model.has_value());
  model->add_symbol("S");
  auto analysed = model->analyse();
  ASSERT_FALSE(analysed.has_value());
  // Checks the reason too, so that an unrelated analysis failure does not count as a pass.
  EXPECT_NE(analysed.error().message.find("streaming axis"), std::string::npos);

  // Time is axis 0 here, the GRU's sequence axis. The only graph output is h, the state after the
  // last step, which has no time axis left.
  const auto gru_state = model_proto(
      {node_proto("GRU", {"x", "w", "r"}, {"y", "h"}, {{"hidden_size", {1}}})},
      {tensor_proto("w", {1, 3, 1}, {1, 1, 1}), tensor_proto("r", {1, 3, 1}, {1, 1, 1})},
      {value_info("x", {-1, 1, 1})}, {value_info("h", {1, 1, 1})});
  model = Model::read(gru_state);
  ASSERT_TRUE(model.has_value());
  model->add_symbol("S");
  // Unlike the strided convolution, this graph passes analysis and is refused only by pulse.
  ASSERT_TRUE(model->analyse().has_value());
  EXPECT_FALSE(model->pulse("S", 1).has_value());
}

}  // namespace
}  // namespace nyra::inference
