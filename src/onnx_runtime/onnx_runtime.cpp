/*
 * Loads the ONNX Runtime library while the program runs and wraps its C function table in owning
 * C++ handles. A successful load happens once per process and yields the Runtime, which makes an
 * Environment and SessionOptions and joins them with a model file into a Session. Session::run
 * fills the session's own output slots and lends them out as a RunOutputs; the next run has to
 * wait until that object is destroyed. After the first successful run, float outputs are moved to
 * tensors over buffers the session owns, so later runs write in place. Errors of the C API travel
 * upwards as text.
 */
#include "src/onnx_runtime/onnx_runtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/core/fault.h"
#include "src/onnx_runtime/internal/ort_api.h"

namespace nyra::onnx {
namespace {

using internal::Api;
using internal::OrtStatus;

// Takes the status' message and releases it; empty for success.
std::optional<std::string> take_failure(const Api& api, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message belongs to the status, so it is copied into a string before the status is
  // released.
  const char* message = api.GetErrorMessage(status);
  std::string text = message != nullptr ? message : "ONNX Runtime failed without a message";
  api.ReleaseStatus(status);
  return text;
}

// The one library of the process, loaded at most once (successfully).
struct LoadedRuntime {
  std::mutex mutex;
  // The Runtime keeps a pointer to this table, so it has to stay at one address for as long as the
  // Runtime is used.
  Api api{};
  // Empty until a load has fully succeeded; a failed load leaves it empty, so a later call tries
  // again, perhaps with another path.
  std::optional<Runtime> runtime;
};

LoadedRuntime& loaded_runtime() {
  static LoadedRuntime loaded;
  return loaded;
}

// The system's library loader: open, look up one symbol, close; errors as text.
#ifdef _WIN32
void* open_library(const std::filesystem::path& library) {
  // The library's own folder is searched for the libraries it needs (DirectML.dll beside it).
  return LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
void* find_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
// The loader's error is lasting state. Clearing it before a load keeps an older, unrelated error
// out of the text made by loader_error.
void clear_loader_error() { SetLastError(0); }
// Reads the calling thread's last error, so it must run before another system call can change it.
// With code 126 the result is the fallback followed by " (Windows error 126)".
std::string loader_error(const char* fallback) {
  const DWORD code = GetLastError();
  if (code == 0) return fallback;
  return std::string(fallback) + " (Windows error " + std::to_string(code) + ")";
}
#else
void* open_library(const std::filesystem::path& library) {
  // RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here and not
  // in the middle of a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
  // afterwards.
  return dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(void* handle, const char* name) { return dlsym(handle, name); }
void close_library(void* handle) { dlclose(handle); }
void clear_loader_error() { dlerror(); }
std::string loader_error(const char* fallback) {
  // dlerror hands out an error once and forgets it, so its result is kept instead of calling it
  // twice.
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}
#endif

}  // namespace

Result<const Runtime*> load_runtime(const std::filesystem::path& library) {
  LoadedRuntime& loaded = loaded_runtime();
  // Held for the whole load, so two threads starting together cannot both load. The first success
  // wins: later calls get the same Runtime whatever path they pass.
  std::lock_guard lock(loaded.mutex);
  if (loaded.runtime) return &*loaded.runtime;

  clear_loader_error();
  void* handle = open_library(library);
  if (handle == nullptr) return fail(loader_error("the library could not be loaded"));
  void* symbol = find_symbol(handle, "OrtGetApiBase");
  if (symbol == nullptr) {
    // The text is taken before the library is closed, because closing may replace the loader's
    // error.
    std::string text = loader_error("OrtGetApiBase is missing");
    close_library(handle);
    return fail(std::move(text));
  }
  const auto get_api_base = reinterpret_cast<internal::GetApiBaseFunction>(symbol);
  const internal::OrtApiBase* base = get_api_base();
  // GetApi answers null when the library is too old to know the requested version.
  const internal::AnyFunction* table =
      base != nullptr ? base->GetApi(internal::kApiVersion) : nullptr;
  if (table == nullptr) {
    const char* version = base != nullptr ? base->GetVersionString() : nullptr;
    close_library(handle);
    return fail("ONNX Runtime " + std::string(version != nullptr ? version : "(unknown)") +
                " does not offer C API version " + std::to_string(internal::kApiVersion));
  }
  // Kept loaded for the life of the process: sessions anywhere may still use it.
  loaded.api = internal::bind_api(table);
  loaded.runtime.emplace(&loaded.api, base->GetVersionString());
  return &*loaded.runtime;
}

// --- Runtime ---

Environment Runtime::commit_environment() const {
  internal::OrtEnv* env = nullptr;
  // Only fatal messages: a failing run must not print from the audio thread; its error text
  // reaches the caller anyway.
  auto failure =
      take_failure(*api_, api_->CreateEnv(internal::kLoggingLevelFatal, "nyra-nc", &env));
  // A failure is not reported here but carried inside the Environment; open_session returns it
  // when the environment is used.
  return Environment(api_, failure ? nullptr : env, failure.value_or(""));
}

Result<SessionOptions> Runtime::make_session_options() const {
  internal::OrtSessionOptions* raw = nullptr;
  if (auto failure = take_failure(*api_, api_->CreateSessionOptions(&raw))) {
    return fail(std::move(*failure));
  }
  // Owned from here on, so each early return below releases the options; raw stays usable while
  // the handle lives.
  SessionOptions options(api_, raw);
  if (auto failure = take_failure(
          *api_, api_->SetSessionGraphOptimizationLevel(raw, internal::kGraphOptimizationLayout))) {
    return fail(std::move(*failure));
  }
  // One thread within an operator, and below one between operators, keeps the work on the thread
  // that calls run.
  if (auto failure = take_failure(*api_, api_->SetIntraOpNumThreads(raw, 1))) {
    return fail(std::move(*failure));
  }
  if (auto failure = take_failure(*api_, api_->SetInterOpNumThreads(raw, 1))) {
    return fail(std::move(*failure));
  }
  if (auto failure =
          take_failure(*api_, api_->SetSessionExecutionMode(raw, internal::kExecutionSequential))) {
    return fail(std::move(*failure));
  }
  return options;
}

Result<Session> Runtime::open_session(Environment environment, const SessionOptions& options,
                                      const std::filesystem::path& model) const {
  if (environment.env_.get() == nullptr) return fail(environment.failure_);
  // Built before anything is opened, so that on an early return its destructor releases whatever
  // was already created. It also takes over the environment, which must outlive the session made
  // from it.
  Session session(api_, std::move(environment));
  const Api& api = *api_;
  if (auto failure =
          take_failure(api, api.CreateSession(session.environment_.env_.get(), model.c_str(),
                                              options.options_.get(), &session.session_))) {
    return fail(std::move(*failure));
  }
  // Describes plain CPU memory; every tensor made later over a caller's or the session's own
  // buffer needs it.
  if (auto failure =
          take_failure(api, api.CreateCpuMemoryInfo(internal::kArenaAllocator,
                                                    internal::kMemTypeDefault, &session.memory_))) {
    return fail(std::move(*failure));
  }
  // This allocator belongs to ONNX Runtime and is not released here.
  internal::OrtAllocator* allocator = nullptr;
  if (auto failure = take_failure(api, api.GetAllocatorWithDefaultOptions(&allocator))) {
    return fail(std::move(*failure));
  }
  // Names come back in memory of ONNX Runtime's default allocator; copy and free them.
  auto read_names = [&](auto count_entry, auto name_entry,
                        std::vector<std::string>& names) -> std::optional<std::string> {
    std::size_t count = 0;
    if (auto failure = take_failure(api, count_entry(session.session_, &count))) return failure;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (auto failure = take_failure(api, name_entry(session.session_, i, allocator, &name))) {
        return failure;
      }
      names.emplace_back(name);
      if (auto failure = take_failure(api, api.AllocatorFree(allocator, name))) return failure;
    }
    return std::nullopt;
  };
  if (auto failure =
          read_names(api.SessionGetInputCount, api.SessionGetInputName, session.input_names_)) {
    return fail(std::move(*failure));
  }
  if (auto failure =
          read_names(api.SessionGetOutputCount, api.SessionGetOutputName, session.output_names_)) {
    return fail(std::move(*failure));
  }
  // Taken only once the list of names is complete: a growing vector moves its strings, and the
  // characters of short ones move with them.
  for (const auto& name : session.output_names_)
    session.output_name_pointers_.push_back(name.c_str());
  // These lists run parallel to output_names_: one index means the same output in all of them.
  session.outputs_.assign(session.output_names_.size(), nullptr);
  session.premade_.assign(session.output_names_.size(), nullptr);
  session.output_data_.resize(session.output_names_.size());
  return session;
}

// --- Handles ---

Environment::Environment(const Api* api, internal::OrtEnv* env, std::string failure)
    : env_(env, api->ReleaseEnv), failure_(std::move(failure)) {}

SessionOptions::SessionOptions(const Api* api, internal::OrtSessionOptions* options)
    : options_(options, api->ReleaseSessionOptions) {}

Tensor::Tensor(const Api* api, internal::OrtValue* value) : value_(value, api->ReleaseValue) {}

Metadata::Metadata(const Api* api, internal::OrtModelMetadata* metadata)
    : api_(api), metadata_(metadata, api->ReleaseModelMetadata) {}

Result<std::optional<std::string>> Metadata::lookup(const char* key) const {
  internal::OrtAllocator* allocator = nullptr;
  if (auto failure = take_failure(*api_, api_->GetAllocatorWithDefaultOptions(&allocator))) {
    return fail(std::move(*failure));
  }
  char* value = nullptr;
  if (auto failure = take_failure(*api_, api_->ModelMetadataLookupCustomMetadataMap(
                                             metadata_.get(), allocator, key, &value))) {
    return fail(std::move(*failure));
  }
  // The key is not in the model's map, which is an empty result and not a failure.
  if (value == nullptr) return std::optional<std::string>();
  std::string text(value);
  if (auto failure = take_failure(*api_, api_->AllocatorFree(allocator, value))) {
    return fail(std::move(*failure));
  }
  return std::optional<std::string>(std::move(text));
}

// --- Session ---

Session::Session(const Api* api, Environment environment)
    : api_(api), environment_(std::move(environment)) {}

// The raw pointers are replaced by null in the source, so its destructor releases nothing. Move a
// session only while no RunOutputs of it is alive, since that object keeps the address of the
// session it came from.
Session::Session(Session&& other) noexcept
    : api_(other.api_),
      environment_(std::move(other.environment_)),
      session_(std::exchange(other.session_, nullptr)),
      memory_(std::exchange(other.memory_, nullptr)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)),
      output_name_pointers_(std::move(other.output_name_pointers_)),
      outputs_(std::move(other.outputs_)),
      premade_(std::move(other.premade_)),
      output_data_(std::move(other.output_data_)),
      premade_tried_(other.premade_tried_),
      outputs_in_use_(other.outputs_in_use_) {
  // The moved strings and float buffers keep their memory, so the name pointers and the premade
  // tensors stay valid.
}

Session::~Session() {
  // This must come before the premade tensors are dropped: it tells them apart by comparing with
  // premade_. In the reverse order premade_ would already be null and the same tensor would be
  // released twice. The environment goes last, as a member, after the session.
  release_outputs();
  drop_premade_outputs();
  if (memory_ != nullptr) api_->ReleaseMemoryInfo(memory_);
  if (session_ != nullptr) api_->ReleaseSession(session_);
}

Result<Metadata> Session::metadata() const {
  internal::OrtModelMetadata* raw = nullptr;
  if (auto failure = take_failure(*api_, api_->SessionGetModelMetadata(session_, &raw))) {
    return fail(std::move(*failure));
  }
  return Metadata(api_, raw);
}

// Compares exactly and returns the first match; the result is the index RunOutputs::f32 expects.
std::optional<std::size_t> Session::output_index(std::string_view name) const {
  for (std::size_t i = 0; i < output_names_.size(); ++i) {
    if (output_names_[i] == name) return i;
  }
  return std::nullopt;
}

Result<Tensor> Session::f32_tensor(std::span<float> data,
                                   std::span<const std::int64_t> shape) const {
  return tensor(data.data(), data.size_bytes(), shape, internal::kElementFloat);
}

Result<Tensor> Session::i64_tensor(std::span<std::int64_t> data,
                                   std::span<const std::int64_t> shape) const {
  return tensor(data.data(), data.size_bytes(), shape, internal::kElementInt64);
}

// The tensor only refers to the data and copies nothing, so the caller's buffer must outlive it.
// The size is in bytes: a float shape of {2, 128} needs 2 * 128 * 4 = 1024.
Result<Tensor> Session::tensor(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                               int element_type) const {
  internal::OrtValue* value = nullptr;
  if (auto failure = take_failure(
          *api_, api_->CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape.data(),
                                                      shape.size(), element_type, &value))) {
    return fail(std::move(*failure));
  }
  return Tensor(api_, value);
}

Result<RunOutputs> Session::run(std::span<const char* const> input_names,
                                std::span<const Tensor* const> inputs) {
  // The spans of an earlier RunOutputs read the very memory this run writes, so that object must
  // be gone first.
  NYRA_ASSERT(!outputs_in_use_);
  NYRA_ASSERT(input_names.size() == inputs.size());
  constexpr std::size_t kMaxInputs = 8;
  NYRA_ASSERT(inputs.size() <= kMaxInputs);
  // A fixed array spares each run a heap allocation; it limits a model to eight inputs.
  std::array<const internal::OrtValue*, kMaxInputs> values{};
  for (std::size_t i = 0; i < inputs.size(); ++i) values[i] = inputs[i]->value_.get();
  const std::span<const internal::OrtValue* const> given(values.data(), inputs.size());
  OrtStatus* status = run_once(input_names, given);
  // Retried once, and only if a premade tensor was handed in; otherwise the failure is the model's
  // or the input's and is returned. As premade_tried_ stays true, premade tensors are not built
  // again after being dropped.
  if (status != nullptr && premade_tried_ &&
      std::any_of(premade_.begin(), premade_.end(), [](auto* v) { return v != nullptr; })) {
    // Perhaps the model's output shape changed: the runtime's own outputs from now on.
    api_->ReleaseStatus(status);
    release_outputs();
    drop_premade_outputs();
    status = run_once(input_names, given);
  }
  if (auto failure = take_failure(*api_, status)) {
    // A failed run may have filled some slots; they are emptied so the next run starts clean.
    release_outputs();
    return fail(std::move(*failure));
  }
  // Tried once, after the first success, because only then are the real output shapes known.
  if (!premade_tried_) {
    premade_tried_ = true;
    premake_outputs();
  }
  outputs_in_use_ = true;
  return RunOutputs(this);
}

OrtStatus* Session::run_once(std::span<const char* const> input_names,
                             std::span<const internal::OrtValue* const> values) {
  // A null slot asks the runtime to allocate that output; a premade tensor is written in place.
  for (std::size_t i = 0; i < outputs_.size(); ++i) outputs_[i] = premade_[i];
  return api_->Run(session_, nullptr, input_names.data(), values.data(), values.size(),
                   output_name_pointers_.data(), output_name_pointers_.size(), outputs_.data());
}

// Failures here are not errors: an output that cannot be replaced keeps its null premade_ entry,
// and the runtime goes on allocating it in each run.
void Session::premake_outputs() {
  const Api& api = *api_;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    internal::OrtValue* value = outputs_[i];
    if (value == nullptr) continue;
    internal::OrtTensorTypeAndShapeInfo* info = nullptr;
    if (take_failure(api, api.GetTensorTypeAndShape(value, &info))) continue;
    int element_type = 0;
    std::size_t count = 0;
    std::size_t rank = 0;
    std::vector<std::int64_t> shape;
    bool readable = !take_failure(api, api.GetTensorElementType(info, &element_type)) &&
                    !take_failure(api, api.GetTensorShapeElementCount(info, &count)) &&
                    !take_failure(api, api.GetDimensionsCount(info, &rank));
    if (readable) {
      shape.resize(rank);
      readable = !take_failure(api, api.GetDimensions(info, shape.data(), rank));
    }
    api.ReleaseTensorTypeAndShapeInfo(info);
    void* data = nullptr;
    if (!readable || element_type != internal::kElementFloat ||
        take_failure(api, api.GetTensorMutableData(value, &data))) {
      continue;
    }
    std::vector<float>& buffer = output_data_[i];
    const auto* first = static_cast<const float*>(data);
    // The caller has yet to read this first run's results, so they are copied, not just the size.
    // A shape of {1, 4, 257} gives 1028 floats, 4112 bytes below.
    buffer.assign(first, first + count);
    internal::OrtValue* own = nullptr;
    if (take_failure(api, api.CreateTensorWithDataAsOrtValue(
                              memory_, buffer.data(), buffer.size() * sizeof(float), shape.data(),
                              shape.size(), internal::kElementFloat, &own))) {
      buffer = {};
      continue;
    }
    // Released only now that its numbers are copied and the replacement exists; on the paths
    // above, the slot still holds it.
    api.ReleaseValue(value);
    // The same pointer goes into both lists; that equality is how release_outputs and
    // RunOutputs::f32 recognise a premade tensor.
    outputs_[i] = own;
    premade_[i] = own;
  }
}

// Releases what the runtime allocated and leaves premade tensors for the next run. A second call
// finds only null slots.
void Session::release_outputs() {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i] != nullptr && outputs_[i] != premade_[i]) api_->ReleaseValue(outputs_[i]);
    outputs_[i] = nullptr;
  }
  outputs_in_use_ = false;
}

void Session::drop_premade_outputs() {
  for (std::size_t i = 0; i < premade_.size(); ++i) {
    // The tensor refers to the buffer in output_data_, so it goes before the buffer is freed.
    if (premade_[i] != nullptr) api_->ReleaseValue(premade_[i]);
    premade_[i] = nullptr;
    output_data_[i] = {};
  }
}

// --- RunOutputs ---

RunOutputs::RunOutputs(Session* session) : session_(session) {}

// The source is left with null, so only the last holder gives the outputs back to the session.
RunOutputs::RunOutputs(RunOutputs&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)) {}

RunOutputs::~RunOutputs() {
  if (session_ != nullptr) session_->release_outputs();
}

// The span views the output without copying and holds only until this RunOutputs is destroyed, as
// the next run may then overwrite or replace the memory.
Result<std::span<const float>> RunOutputs::f32(std::size_t index) const {
  NYRA_ASSERT(index < session_->outputs_.size());
  const Api& api = *session_->api_;
  internal::OrtValue* value = session_->outputs_[index];
  const std::string& name = session_->output_names_[index];
  if (value == nullptr) return fail("Model output \"" + name + "\" is missing");
  // A tensor the session made itself: its buffer, without asking the runtime (which allocates).
  if (value == session_->premade_[index])
    return std::span<const float>(session_->output_data_[index]);
  internal::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto failure = take_failure(api, api.GetTensorTypeAndShape(value, &info))) {
    return fail(std::move(*failure));
  }
  int element_type = 0;
  std::size_t count = 0;
  // The first failure is kept and the second query skipped, so the shape info is released once on
  // every path.
  auto failure = take_failure(api, api.GetTensorElementType(info, &element_type));
  if (!failure) failure = take_failure(api, api.GetTensorShapeElementCount(info, &count));
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (failure) return fail(std::move(*failure));
  if (element_type != internal::kElementFloat) {
    return fail("Model output \"" + name + "\" is not a tensor of 32-bit floats");
  }
  void* data = nullptr;
  if (auto data_failure = take_failure(api, api.GetTensorMutableData(value, &data))) {
    return fail(std::move(*data_failure));
  }
  return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace nyra::onnx
