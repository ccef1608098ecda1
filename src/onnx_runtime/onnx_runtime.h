// ONNX Runtime, loaded at run time from the `nc` resource folder, and the few calls the streaming
// engine and the speech detector make: the environment "nyra-nc", session options, sessions from
// model files, custom metadata, named f32 and i64 tensors over the caller's memory, and runs.
//
// The library is loaded once per process: the first successful `load_runtime` keeps it for the
// life of the process and every later call returns the same runtime, whatever path it names. A
// failed load leaves nothing behind, so a later call tries again.
//
// Thread: `load_runtime` may be called from any thread. A `Session` and everything made from it
// are used by one thread at a time. Real-time safe: after its first run a session hands ONNX
// Runtime output tensors made once over its own buffers, so a run allocates only what the
// runtime's kernels allocate inside; tensor building allocates inside ONNX Runtime; nothing else
// here is real-time safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"

namespace nyra::onnx {

namespace internal {
struct Api;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtStatus;
struct OrtModelMetadata;
}  // namespace internal

class Runtime;
class Session;

// A pointer ONNX Runtime handed out, with the entry that releases it; moving hands it over.
template <typename T>
class OrtHandle {
 public:
  using Release = void (*)(T*);
  OrtHandle(T* raw, Release release) : raw_(raw), release_(release) {}
  OrtHandle(OrtHandle&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)), release_(other.release_) {}
  OrtHandle& operator=(OrtHandle&&) = delete;
  ~OrtHandle() {
    if (raw_ != nullptr) release_(raw_);
  }
  T* get() const { return raw_; }

 private:
  T* raw_;
  Release release_;
};

// The process-wide environment "nyra-nc", committed by every load; sessions keep a reference so
// it outlives them. Holds the failure text when it could not be committed.
class Environment {
 private:
  friend class Runtime;
  Environment(const internal::Api* api, internal::OrtEnv* env, std::string failure);

  OrtHandle<internal::OrtEnv> env_;
  std::string failure_;
};

// Session options with the settings every session of this program uses.
class SessionOptions {
 private:
  friend class Runtime;
  SessionOptions(const internal::Api* api, internal::OrtSessionOptions* options);

  OrtHandle<internal::OrtSessionOptions> options_;
};

// One tensor over memory the caller owns; the memory must outlive the tensor.
class Tensor {
 private:
  friend class Session;
  Tensor(const internal::Api* api, internal::OrtValue* value);

  OrtHandle<internal::OrtValue> value_;
};

// The custom metadata map of a model.
class Metadata {
 public:
  // The raw bytes stored under `key`; none when the map does not hold it. Error: ONNX Runtime's
  // own text when the lookup fails.
  Result<std::optional<std::string>> lookup(const char* key) const;

 private:
  friend class Session;
  Metadata(const internal::Api* api, internal::OrtModelMetadata* metadata);

  const internal::Api* api_;
  OrtHandle<internal::OrtModelMetadata> metadata_;
};

// The outputs of one run, in the session's output order; released (or handed back to the session
// for its next run) when this goes away, which must happen before the session runs again.
class RunOutputs {
 public:
  RunOutputs(RunOutputs&& other) noexcept;
  RunOutputs& operator=(RunOutputs&&) = delete;
  ~RunOutputs();

  // The data of output `index` as 32-bit floats. Error: ONNX Runtime's text, or a sentence
  // naming the output when it is not a tensor of 32-bit floats.
  Result<std::span<const float>> f32(std::size_t index) const;

 private:
  friend class Session;
  explicit RunOutputs(Session* session);

  Session* session_;
};

class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  Result<Metadata> metadata() const;
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // Position of the output called `name` among `output_names()`, if the model has one.
  std::optional<std::size_t> output_index(std::string_view name) const;

  // Tensors over the caller's memory, in ONNX Runtime's default CPU memory. Error: ONNX
  // Runtime's own text.
  Result<Tensor> f32_tensor(std::span<float> data, std::span<const std::int64_t> shape) const;
  Result<Tensor> i64_tensor(std::span<std::int64_t> data,
                            std::span<const std::int64_t> shape) const;

  // Runs the model with `inputs` under `input_names` (same order), asking for every output. The
  // first successful run learns each 32-bit float output's shape and from then on lends ONNX
  // Runtime tensors of that shape over the session's own buffers, so later runs allocate no
  // outputs; should a model's output shape change, the run is repeated with outputs the runtime
  // allocates, as before, for good. Error: ONNX Runtime's own text.
  Result<RunOutputs> run(std::span<const char* const> input_names,
                         std::span<const Tensor* const> inputs);

 private:
  friend class Runtime;
  friend class RunOutputs;
  Session(const internal::Api* api, Environment environment);
  // A tensor of `element_type` (ONNX's numbering) over `bytes` of the caller's memory.
  Result<Tensor> tensor(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                        int element_type) const;
  void release_outputs();
  internal::OrtStatus* run_once(std::span<const char* const> input_names,
                                std::span<const internal::OrtValue* const> values);
  // Replaces the runtime's 32-bit float outputs of the last run by tensors over `output_data_`.
  void premake_outputs();
  void drop_premade_outputs();

  const internal::Api* api_;
  Environment environment_;  // declared first: outlives the session
  internal::OrtSession* session_ = nullptr;
  internal::OrtMemoryInfo* memory_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_pointers_;
  std::vector<internal::OrtValue*> outputs_;  // filled by a run, released by its RunOutputs
  // Per output, a tensor made once over `output_data_[i]` (null: the runtime allocates it).
  std::vector<internal::OrtValue*> premade_;
  std::vector<std::vector<float>> output_data_;
  bool premade_tried_ = false;
  bool outputs_in_use_ = false;
};

// The loaded library. Lives until the process ends.
class Runtime {
 public:
  Runtime(const internal::Api* api, const char* version) : api_(api), version_(version) {}

  // Commits the process-wide environment "nyra-nc".
  Environment commit_environment() const;
  // Creates session options and sets, in this order: graph optimisation level 3 (layout), one
  // intra-operator thread, one inter-operator thread, sequential execution. Error: ONNX Runtime's
  // own text.
  Result<SessionOptions> make_session_options() const;
  // Opens `model` as a session. Error: ONNX Runtime's own text (or the environment's failure).
  Result<Session> open_session(Environment environment, const SessionOptions& options,
                               const std::filesystem::path& model) const;

  const char* version() const { return version_; }
  const internal::Api& api() const { return *api_; }

 private:
  const internal::Api* api_;
  const char* version_;
};

// Loads ONNX Runtime from `library` (once per process) and asks it for C API version 24. Error:
// the loader's or ONNX Runtime's own text.
Result<const Runtime*> load_runtime(const std::filesystem::path& library);

}  // namespace nyra::onnx
