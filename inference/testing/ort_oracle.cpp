/*
 * Wraps the C interface of ONNX Runtime in owning C++ types. load creates the environment, open
 * builds a session from model bytes, and a session's run wraps the inputs, executes the graph and
 * copies the outputs out. Every status goes through check, which turns it into a Result and frees
 * it. Sessions share ownership of the oracle, so the environment outlives them whatever order the
 * callers drop things in.
 */
#include "inference/testing/ort_oracle.h"

#include <cstddef>

#include "src/onnx_runtime/internal/ort_api.h"
#include "src/onnx_runtime/onnx_runtime.h"

namespace nyra::inference::testing {
namespace {

using onnx::internal::OrtSession;
using onnx::internal::OrtSessionOptions;
using onnx::internal::OrtStatus;
using onnx::internal::OrtValue;

constexpr int kGraphOptimizationAll = 99;  // ORT_ENABLE_ALL

}  // namespace

Result<> OrtOracle::check(OrtStatus* status) const {
  if (status == nullptr) return {};
  const char* text = api_->GetErrorMessage(status);
  // The text belongs to the status, so it is copied before the status is released.
  std::string message = text != nullptr ? text : "unknown error";
  api_->ReleaseStatus(status);
  return fail("ONNX Runtime: " + message);
}

Result<std::shared_ptr<OrtOracle>> OrtOracle::load(const std::string& library_path) {
  auto runtime = onnx::load_runtime(library_path);
  if (!runtime) return std::unexpected(runtime.error());
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<OrtOracle> oracle(new OrtOracle());
  // The self reference is weak, as a shared one would keep the oracle alive for ever. open locks
  // it to hand each session a share.
  oracle->self_ = oracle;
  oracle->api_ = &(*runtime)->api();
  // api_ must be set before this line, because check uses it too. If creation fails, env_ is still
  // null and the destructor releases nothing.
  if (auto r = oracle->check(oracle->api_->CreateEnv(3, "nyra-oracle", &oracle->env_)); !r) {
    return std::unexpected(r.error());
  }
  return oracle;
}

OrtOracle::~OrtOracle() {
  // The library stays loaded: ONNX Runtime keeps threads and globals past its environment.
  if (env_ != nullptr) api_->ReleaseEnv(env_);
}

Result<std::unique_ptr<OrtOracle::Session>> OrtOracle::open(
    std::span<const std::uint8_t> model) const {
  OrtSessionOptions* options = nullptr;
  if (auto r = check(api_->CreateSessionOptions(&options)); !r) return std::unexpected(r.error());
  // A lambda, so that a failing setter can return early and still reach the single release of the
  // options below.
  auto set_up = [&]() -> Result<> {
    for (auto [setter, value] :
         {std::pair{api_->SetIntraOpNumThreads, 1}, std::pair{api_->SetInterOpNumThreads, 1},
          std::pair{api_->SetSessionGraphOptimizationLevel, kGraphOptimizationAll},
          std::pair{api_->SetSessionExecutionMode, onnx::internal::kExecutionSequential}}) {
      if (auto r = check(setter(options, value)); !r) return r;
    }
    return {};
  };
  OrtSession* session = nullptr;
  auto r = set_up();
  if (r) {
    r = check(api_->CreateSessionFromArray(env_, model.data(), model.size(), options, &session));
  }
  // Released on success and failure alike; the session doesn't need the options once it has been
  // created.
  api_->ReleaseSessionOptions(options);
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Session>(new Session(self_.lock(), session));
}

// The body runs before the members are destroyed, so oracle_ still holds the environment and the
// table while the session is released.
OrtOracle::Session::~Session() { oracle_->api_->ReleaseSession(session_); }

Result<std::vector<Tensor>> OrtOracle::Session::run(
    const std::vector<std::string>& input_names, const std::vector<Tensor>& inputs,
    const std::vector<std::string>& output_names) const {
  const OrtOracle& o = *oracle_;
  const onnx::internal::Api& api = *o.api_;
  onnx::internal::OrtMemoryInfo* memory = nullptr;
  if (auto r = o.check(api.CreateCpuMemoryInfo(onnx::internal::kArenaAllocator,
                                               onnx::internal::kMemTypeDefault, &memory));
      !r) {
    return std::unexpected(r.error());
  }
  // Null entries mark what has not been created yet, which lets cleanup run after a failure at any
  // step.
  std::vector<OrtValue*> values(inputs.size(), nullptr);
  std::vector<OrtValue*> outs(output_names.size(), nullptr);
  auto cleanup = [&] {
    for (OrtValue* v : values)
      if (v != nullptr) api.ReleaseValue(v);
    for (OrtValue* v : outs)
      if (v != nullptr) api.ReleaseValue(v);
    api.ReleaseMemoryInfo(memory);
  };
  auto fail_with = [&](const Error& error) -> Result<std::vector<Tensor>> {
    cleanup();
    return std::unexpected(error);
  };
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::vector<std::int64_t> shape(inputs[k].shape.begin(), inputs[k].shape.end());
    // The runtime borrows this buffer and does not copy it, so `inputs` must stay alive until Run
    // returns. The cast is needed because the interface takes a mutable pointer.
    if (auto r = o.check(api.CreateTensorWithDataAsOrtValue(
            memory, const_cast<float*>(inputs[k].data.data()),
            inputs[k].data.size() * sizeof(float), shape.data(), shape.size(),
            onnx::internal::kElementFloat, &values[k]));
        !r) {
      return fail_with(r.error());
    }
  }
  std::vector<const char*> in_names, out_names;
  for (const auto& n : input_names) in_names.push_back(n.c_str());
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  // The input count comes from the values, so `input_names` needs a name for each tensor, in the
  // same order. Null entries in outs ask the runtime to allocate the outputs itself.
  if (auto r = o.check(api.Run(session_, nullptr, in_names.data(), values.data(), values.size(),
                               out_names.data(), out_names.size(), outs.data()));
      !r) {
    return fail_with(r.error());
  }
  std::vector<Tensor> result;
  for (OrtValue* v : outs) {
    onnx::internal::OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto r = o.check(api.GetTensorTypeAndShape(v, &info)); !r) return fail_with(r.error());
    std::size_t rank = 0;
    // The result is kept and not returned at once, because `info` has to be released on the
    // failure path as well.
    auto shaped = o.check(api.GetDimensionsCount(info, &rank));
    std::vector<std::int64_t> dims(shaped ? rank : 0);
    if (shaped) shaped = o.check(api.GetDimensions(info, dims.data(), rank));
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (!shaped) return fail_with(shaped.error());
    Tensor t;
    // Starting at 1 makes a rank-0 output count as one value, and a zero dimension gives an empty
    // tensor.
    std::size_t count = 1;
    for (auto d : dims) {
      t.shape.push_back(static_cast<std::size_t>(d));
      count *= static_cast<std::size_t>(d);
    }
    void* data = nullptr;
    if (auto r = o.check(api.GetTensorMutableData(v, &data)); !r) return fail_with(r.error());
    const float* f = static_cast<const float*>(data);
    // The data belongs to the output value, so it is copied before cleanup. It is read as f32
    // without a check of the element type.
    t.data.assign(f, f + count);
    result.push_back(std::move(t));
  }
  cleanup();
  return result;
}

}  // namespace nyra::inference::testing

// ONNX Runtime allocates its error statuses with new[] and releases them with free(); under
// AddressSanitizer that mismatch inside the library would stop every test that meets an error.
// (AddressSanitizer has no per-function suppression for this check.)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}
