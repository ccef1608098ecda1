#include "inference/testing/ort_oracle.h"

#include <dlfcn.h>

#include <cstddef>

namespace nyra::inference::testing {
namespace {

// Positions of the entries we use in the OrtApi table of the public C API (stable since the
// table only ever grows at its end).
enum Entry : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

constexpr std::uint32_t kApiVersion = 17;

struct ApiBase {
  const void* const* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

template <typename F>
F entry(const void* const* api, Entry e) {
  return reinterpret_cast<F>(const_cast<void*>(api[e]));
}

}  // namespace

Result<> OrtOracle::check(void* status) const {
  if (status == nullptr) return {};
  const char* text = entry<const char* (*)(void*)>(api_, kGetErrorMessage)(status);
  std::string message = text != nullptr ? text : "unknown error";
  entry<void (*)(void*)>(api_, kReleaseStatus)(status);
  return fail("ONNX Runtime: " + message);
}

Result<std::shared_ptr<OrtOracle>> OrtOracle::load(const std::string& library_path) {
  void* lib = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail("Cannot load " + library_path + ".");
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
  if (get_base == nullptr) {
    dlclose(lib);
    return fail("OrtGetApiBase is missing.");
  }
  std::shared_ptr<OrtOracle> oracle(new OrtOracle());
  oracle->self_ = oracle;
  oracle->library_ = lib;
  oracle->api_ = get_base()->get_api(kApiVersion);
  if (oracle->api_ == nullptr) return fail("ONNX Runtime refuses the API version.");
  using CreateEnv = void* (*)(int, const char*, void**);
  if (auto r = oracle->check(
          entry<CreateEnv>(oracle->api_, kCreateEnv)(3, "nyra-oracle", &oracle->env_));
      !r)
    return std::unexpected(r.error());
  return oracle;
}

OrtOracle::~OrtOracle() {
  if (env_ != nullptr) entry<void (*)(void*)>(api_, kReleaseEnv)(env_);
  // The library stays loaded: ONNX Runtime keeps threads and globals past its environment.
}

Result<std::unique_ptr<OrtOracle::Session>> OrtOracle::open(
    std::span<const std::uint8_t> model) const {
  void* options = nullptr;
  if (auto r = check(entry<void* (*)(void**)>(api_, kCreateSessionOptions)(&options)); !r)
    return std::unexpected(r.error());
  auto release_options = [&] { entry<void (*)(void*)>(api_, kReleaseSessionOptions)(options); };
  using SetInt = void* (*)(void*, int);
  for (auto [e, v] :
       {std::pair{kSetIntraOpNumThreads, 1}, std::pair{kSetInterOpNumThreads, 1},
        std::pair{kSetSessionGraphOptimizationLevel, 99}, std::pair{kSetSessionExecutionMode, 0}}) {
    if (auto r = check(entry<SetInt>(api_, e)(options, v)); !r) {
      release_options();
      return std::unexpected(r.error());
    }
  }
  void* session = nullptr;
  using CreateFromArray = void* (*)(void*, const void*, std::size_t, void*, void**);
  auto r = check(entry<CreateFromArray>(api_, kCreateSessionFromArray)(
      env_, model.data(), model.size(), options, &session));
  release_options();
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Session>(new Session(self_.lock(), session));
}

OrtOracle::Session::~Session() { entry<void (*)(void*)>(oracle_->api_, kReleaseSession)(session_); }

Result<std::vector<Tensor>> OrtOracle::Session::run(
    const std::vector<std::string>& input_names, const std::vector<Tensor>& inputs,
    const std::vector<std::string>& output_names) const {
  const OrtOracle& o = *oracle_;
  const void* const* api = o.api_;
  void* memory = nullptr;
  if (auto r =
          o.check(entry<void* (*)(int, int, void**)>(api, kCreateCpuMemoryInfo)(0, 0, &memory));
      !r)
    return std::unexpected(r.error());
  std::vector<void*> values(inputs.size(), nullptr);
  std::vector<void*> outs(output_names.size(), nullptr);
  auto cleanup = [&] {
    for (void* v : values)
      if (v != nullptr) entry<void (*)(void*)>(api, kReleaseValue)(v);
    for (void* v : outs)
      if (v != nullptr) entry<void (*)(void*)>(api, kReleaseValue)(v);
    entry<void (*)(void*)>(api, kReleaseMemoryInfo)(memory);
  };
  using CreateTensor =
      void* (*)(void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::vector<std::int64_t> shape(inputs[k].shape.begin(), inputs[k].shape.end());
    auto r = o.check(entry<CreateTensor>(api, kCreateTensorWithDataAsOrtValue)(
        memory, const_cast<float*>(inputs[k].data.data()), inputs[k].data.size() * sizeof(float),
        shape.data(), shape.size(), 1, &values[k]));
    if (!r) {
      cleanup();
      return std::unexpected(r.error());
    }
  }
  std::vector<const char*> in_names, out_names;
  for (const auto& n : input_names) in_names.push_back(n.c_str());
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  using Run = void* (*)(void*, const void*, const char* const*, const void* const*, std::size_t,
                        const char* const*, std::size_t, void**);
  if (auto r = o.check(entry<Run>(api, kRun)(session_, nullptr, in_names.data(), values.data(),
                                             values.size(), out_names.data(), out_names.size(),
                                             outs.data()));
      !r) {
    cleanup();
    return std::unexpected(r.error());
  }
  std::vector<Tensor> result;
  for (void* v : outs) {
    void* info = nullptr;
    if (auto r = o.check(entry<void* (*)(void*, void**)>(api, kGetTensorTypeAndShape)(v, &info));
        !r) {
      cleanup();
      return std::unexpected(r.error());
    }
    std::size_t rank = 0;
    auto counted =
        o.check(entry<void* (*)(void*, std::size_t*)>(api, kGetDimensionsCount)(info, &rank));
    std::vector<std::int64_t> dims(counted ? rank : 0);
    auto shaped = counted ? o.check(entry<void* (*)(void*, std::int64_t*, std::size_t)>(
                                api, kGetDimensions)(info, dims.data(), rank))
                          : counted;
    entry<void (*)(void*)>(api, kReleaseTensorTypeAndShapeInfo)(info);
    if (!shaped) {
      cleanup();
      return std::unexpected(shaped.error());
    }
    Tensor t;
    std::size_t count = 1;
    for (auto d : dims) {
      t.shape.push_back(static_cast<std::size_t>(d));
      count *= static_cast<std::size_t>(d);
    }
    void* data = nullptr;
    if (auto r = o.check(entry<void* (*)(void*, void**)>(api, kGetTensorMutableData)(v, &data));
        !r) {
      cleanup();
      return std::unexpected(r.error());
    }
    const float* f = static_cast<const float*>(data);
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
