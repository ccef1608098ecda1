// Every C API entry bound in internal/ort_api.h is called here against the real library, and what
// it returns is checked, so an entry picked at the wrong position fails loudly.
#include "src/onnx_runtime/onnx_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "src/onnx_runtime/internal/ort_api.h"
#include "testing/onnx_models/test_models.h"

namespace nyra::onnx {
namespace {

using nyra::testing::test_model;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Linux keeps one entry in /proc/self/task for each live thread of the process, so counting the
// entries gives the current number of threads, the main thread included.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Gives every test the process-wide runtime and a short way to open a test model. The runtime is
// borrowed and nothing here releases it, because the library stays loaded until the process ends.
class OnnxRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = load_runtime(nyra::testing::real_nc_folder() / kNcFiles.runtime_library);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
    // `runtime_` without checking it for null.
    ASSERT_TRUE(runtime) << runtime.error().message;
    runtime_ = *runtime;
  }

  // Opens a model the way the program does: fresh options, a newly committed environment that
  // moves into the session, then the session itself. The options are released on return while the
  // session lives on, so they are needed only during the opening.
  Session open(std::string_view model) {
    auto options = runtime_->make_session_options();
    EXPECT_TRUE(options) << options.error().message;
    auto session =
        runtime_->open_session(runtime_->commit_environment(), *options, test_model(model));
    EXPECT_TRUE(session) << session.error().message;
    return std::move(*session);
  }

  const Runtime* runtime_ = nullptr;
};

// The match is exact, so putting another release of the library into the resource folder means
// changing this string as well.
TEST_F(OnnxRuntimeTest, ReportsTheLoadedVersion) { EXPECT_STREQ(runtime_->version(), "1.30.0"); }

// Options, session and run stay on the calling thread: one intra- and one inter-operator thread,
// sequential. With the defaults ONNX Runtime would start a pool of worker threads.
TEST_F(OnnxRuntimeTest, SessionsRunOnTheCallingThread) {
  // The environment keeps one thread of its own for the whole process; count from there.
  Environment environment = runtime_->commit_environment();
  // Counted before the session is opened, so threads started by opening it or by its first run
  // would both show up as a difference.
  const std::size_t before = thread_count();
  Session session = open("identity.onnx");
  // The buffer must hold exactly as many floats as the shape describes: 1 * 1 * 481 * 2 = 962.
  std::vector<float> spec(962, 0.5f), state(8, 1.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{8};
  auto spec_tensor = session.f32_tensor(spec, spec_shape);
  auto state_tensor = session.f32_tensor(state, state_shape);
  ASSERT_TRUE(spec_tensor && state_tensor);
  const char* names[] = {"spec", "state_in"};
  // Names and tensors are paired by position. The array holds plain pointers into the two results
  // above, which must stay alive until the run is over.
  const Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  auto outputs = session.run(names, inputs);
  ASSERT_TRUE(outputs) << outputs.error().message;
  // Checked while the session and its outputs still exist; once the session was gone, a pool it
  // owned could have ended unnoticed.
  EXPECT_EQ(thread_count(), before);
}

// The option setters name what they refuse, which tells them apart from their neighbours.
TEST_F(OnnxRuntimeTest, OptionSettersAreTheOnesNamed) {
  // Goes past the wrappers to the raw entries, because `make_session_options` passes only valid
  // values and could not provoke the refusals wanted here.
  const internal::Api& api = runtime_->api();
  internal::OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api.CreateSessionOptions(&options), nullptr);
  // A null status means success. Otherwise the text belongs to the status, so it is copied into a
  // string before the status is released.
  auto message = [&](internal::OrtStatus* status) {
    std::string text = status != nullptr ? api.GetErrorMessage(status) : "success";
    if (status != nullptr) api.ReleaseStatus(status);
    return text;
  };
  // 42 is no valid level. The refusal names the argument, which a neighbouring entry taking the
  // same parameter types would not do; the valid level 3 must then pass.
  EXPECT_EQ(message(api.SetSessionGraphOptimizationLevel(options, 42)),
            "graph_optimization_level is not valid");
  EXPECT_EQ(message(api.SetSessionGraphOptimizationLevel(options, 3)), "success");
  // The same pair of checks for the execution mode: 7 is refused by name, and 0, sequential
  // execution, is accepted.
  EXPECT_EQ(message(api.SetSessionExecutionMode(options, 7)), "execution_mode is not valid");
  EXPECT_EQ(message(api.SetSessionExecutionMode(options, 0)), "success");
  api.ReleaseSessionOptions(options);
}

TEST_F(OnnxRuntimeTest, ListsInputAndOutputNames) {
  Session session = open("identity.onnx");
  EXPECT_THAT(session.input_names(), ElementsAre("spec", "state_in"));
  EXPECT_THAT(session.output_names(), ElementsAre("spec_e", "state_out"));
  // The index is the position in `output_names()`: "state_out" comes second, so it is 1, the
  // number `RunOutputs::f32` takes.
  EXPECT_EQ(session.output_index("state_out"), 1u);
  EXPECT_EQ(session.output_index("missing"), std::nullopt);
}

TEST_F(OnnxRuntimeTest, LooksUpCustomMetadata) {
  Session session = open("identity.onnx");
  auto metadata = session.metadata();
  ASSERT_TRUE(metadata) << metadata.error().message;
  auto model_type = metadata->lookup("model_type");
  ASSERT_TRUE(model_type) << model_type.error().message;
  EXPECT_EQ(*model_type, std::optional<std::string>("dpdfnet"));
  EXPECT_EQ(*metadata->lookup("erb_norm_init"), std::optional<std::string>("0.5,-0.25"));
  // A key the map lacks is a successful lookup with an empty optional; the error side is kept for
  // lookups that fail.
  EXPECT_EQ(*metadata->lookup("no_such_key"), std::nullopt);

  Session other = open("mixed_types.onnx");
  // The last two bytes are one accented letter in UTF-8; they must come back unchanged.
  EXPECT_EQ(*other.metadata()->lookup("note"), std::optional<std::string>("caf\xc3\xa9"));
}

TEST_F(OnnxRuntimeTest, RunsWithFloatTensorsAndReadsOutputs) {
  Session session = open("identity.onnx");
  std::vector<float> spec(962), state(8);
  // Rising values make a shifted or swapped buffer visible: spec runs from -3 to 958 and state
  // from 100 to 107.
  std::iota(spec.begin(), spec.end(), -3.0f);
  std::iota(state.begin(), state.end(), 100.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{8};
  auto spec_tensor = session.f32_tensor(spec, spec_shape);
  auto state_tensor = session.f32_tensor(state, state_shape);
  ASSERT_TRUE(spec_tensor && state_tensor);
  const char* names[] = {"spec", "state_in"};
  const Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  // Outputs are released between runs; from the second run on they are the session's own tensors,
  // which must carry each run's values.
  for (int run = 0; run < 3; ++run) {
    // The tensors view the vectors' memory, so new element values reach the next run without
    // rebuilding them. Resizing a vector here could move its memory and leave its tensor dangling.
    spec[5] = static_cast<float>(run);
    state[7] = static_cast<float>(-run);
    auto outputs = session.run(names, inputs);
    ASSERT_TRUE(outputs) << outputs.error().message;
    auto spec_e = outputs->f32(0);
    auto state_out = outputs->f32(1);
    ASSERT_TRUE(spec_e && state_out);
    // With four iterators `std::equal` compares the lengths too, so an output that is too short or
    // too long also fails.
    EXPECT_TRUE(std::equal(spec.begin(), spec.end(), spec_e->begin(), spec_e->end()));
    EXPECT_TRUE(std::equal(state.begin(), state.end(), state_out->begin(), state_out->end()));
  }
}

// The session's own output tensors have the shape of the first run; a model whose output shape then
// changes still runs, with outputs the runtime makes.
TEST_F(OnnxRuntimeTest, OutputsFollowAChangedShape) {
  Session session = open("identity.onnx");
  std::vector<float> spec(962, 0.5f), state(8, 1.0f), short_state(5, 2.0f);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  const std::array<std::int64_t, 1> state_shape{8};
  const std::array<std::int64_t, 1> short_shape{5};
  auto spec_tensor = session.f32_tensor(spec, spec_shape);
  auto state_tensor = session.f32_tensor(state, state_shape);
  auto short_tensor = session.f32_tensor(short_state, short_shape);
  ASSERT_TRUE(spec_tensor && state_tensor && short_tensor);
  const char* names[] = {"spec", "state_in"};
  const Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  const Tensor* short_inputs[] = {&*spec_tensor, &*short_tensor};
  using Case = std::pair<std::span<const Tensor* const>, const std::vector<float>*>;
  // The first run learns a state of 8 floats and the second uses the session's own tensors. The
  // third returns 5 floats, which no longer fit, so it is repeated with runtime outputs; the
  // fourth shows that 8 still works after that switch.
  for (const auto& [given, expected] : {Case{inputs, &state}, Case{inputs, &state},
                                        Case{short_inputs, &short_state}, Case{inputs, &state}}) {
    auto outputs = session.run(names, given);
    ASSERT_TRUE(outputs) << outputs.error().message;
    auto state_out = outputs->f32(1);
    ASSERT_TRUE(state_out) << state_out.error().message;
    EXPECT_TRUE(
        std::equal(expected->begin(), expected->end(), state_out->begin(), state_out->end()));
  }
}

TEST_F(OnnxRuntimeTest, RunsWithAnInt64Scalar) {
  Session session = open("speech_ramp.onnx");
  std::vector<float> input(576, 0.0f), state(256, 0.0f);
  // With 2 in the first state element the model must return probability 0.003 and write 3 as the
  // first element of the next state.
  state[0] = 2.0f;  // third run of the script
  std::array<std::int64_t, 1> sr{16000};
  const std::array<std::int64_t, 2> input_shape{1, 576};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  auto input_tensor = session.f32_tensor(input, input_shape);
  auto state_tensor = session.f32_tensor(state, state_shape);
  // An empty shape means a tensor of rank 0, a scalar, which still needs memory for one element.
  auto sr_tensor = session.i64_tensor(sr, {});
  ASSERT_TRUE(input_tensor && state_tensor && sr_tensor);
  const char* names[] = {"input", "state", "sr"};
  const Tensor* inputs[] = {&*input_tensor, &*state_tensor, &*sr_tensor};
  auto outputs = session.run(names, inputs);
  ASSERT_TRUE(outputs) << outputs.error().message;
  // Outputs are found by name, so the test does not depend on the order in which the model lists
  // them.
  auto probability = outputs->f32(*session.output_index("output"));
  auto next_state = outputs->f32(*session.output_index("stateN"));
  ASSERT_TRUE(probability && next_state);
  EXPECT_THAT(*probability, ElementsAre(0.003f));
  ASSERT_EQ(next_state->size(), 256u);
  EXPECT_EQ((*next_state)[0], 3.0f);
}

TEST_F(OnnxRuntimeTest, RefusesToReadAnotherElementTypeAsFloat) {
  Session session = open("mixed_types.onnx");
  std::array<float, 2> x{1.0f, 2.0f};
  const std::array<std::int64_t, 1> shape{2};
  auto tensor = session.f32_tensor(x, shape);
  ASSERT_TRUE(tensor);
  const char* names[] = {"x"};
  const Tensor* inputs[] = {&*tensor};
  auto outputs = session.run(names, inputs);
  ASSERT_TRUE(outputs) << outputs.error().message;
  EXPECT_THAT(*outputs->f32(0), ElementsAre(1.0f, 2.0f));
  // The run itself succeeds with mixed output types; the type is checked only when an output is
  // read, so output 0 stays readable while "z" is refused.
  auto z = outputs->f32(1);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message, "Model output \"z\" is not a tensor of 32-bit floats");
}

TEST_F(OnnxRuntimeTest, PassesOnRuntimeErrorTexts) {
  auto options = runtime_->make_session_options();
  ASSERT_TRUE(options);
  auto garbage = runtime_->open_session(runtime_->commit_environment(), *options,
                                        test_model("not_a_model.onnx"));
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message, HasSubstr("not_a_model.onnx"));
  auto missing = runtime_->open_session(runtime_->commit_environment(), *options,
                                        "/nonexistent/folder/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("/nonexistent/folder/model.onnx"));

  Session session = open("identity.onnx");
  // Ten floats cannot fill a shape of 962, so building the tensor fails before any run.
  std::vector<float> spec(10);
  const std::array<std::int64_t, 4> spec_shape{1, 1, 481, 2};
  auto wrong_size = session.f32_tensor(spec, spec_shape);
  ASSERT_FALSE(wrong_size);
  EXPECT_FALSE(wrong_size.error().message.empty());

  // This model opens normally and fails only when run, which separates run errors from the opening
  // errors above.
  Session failing = open("run_fails.onnx");
  std::vector<float> full_spec(962), state(8);
  const std::array<std::int64_t, 1> state_shape{8};
  auto spec_tensor = failing.f32_tensor(full_spec, spec_shape);
  auto state_tensor = failing.f32_tensor(state, state_shape);
  ASSERT_TRUE(spec_tensor && state_tensor);
  const char* names[] = {"spec", "state_in"};
  const Tensor* inputs[] = {&*spec_tensor, &*state_tensor};
  auto run = failing.run(names, inputs);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message, HasSubstr("Reshape"));
  const char* wrong_names[] = {"spec", "no_such_input"};
  // The tensors have the shapes identity.onnx takes elsewhere in these tests; only the second name
  // is wrong, so the error must quote it.
  auto wrong_input = session.run(wrong_names, inputs);
  ASSERT_FALSE(wrong_input);
  EXPECT_THAT(wrong_input.error().message, HasSubstr("no_such_input"));
}

}  // namespace
}  // namespace nyra::onnx
