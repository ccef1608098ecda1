// The entries of ONNX Runtime's C API that this program calls, declared here because no header
// ships with the library.
//
// `OrtGetApiBase()->GetApi(version)` returns the function table `OrtApi`: a struct of function
// pointers in a fixed, append-only published order. We read it as an array and pick each entry by
// its position (the numbers below). A wrong position would call the wrong function, so
// onnx_runtime_test exercises every entry bound here against the real library and checks what
// each one returns. Member names keep the C API's own names so they can be matched to its
// documentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nyra::onnx::internal {

// The character of file paths: the system's own (UTF-16 on Windows), as std::filesystem::path holds
// them. A narrow path handed to the Windows library would be misread without an error.
#ifdef _WIN32
using OrtPathChar = wchar_t;
#else
using OrtPathChar = char;
#endif

// Opaque ONNX Runtime objects; only ever handled by pointer.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtModelMetadata;
struct OrtAllocator;

// Enumeration values of the C API, as plain integers (the enums are C ints).
inline constexpr int kLoggingLevelFatal = 4;        // ORT_LOGGING_LEVEL_FATAL
inline constexpr int kGraphOptimizationLayout = 3;  // ORT_ENABLE_LAYOUT; ORT_ENABLE_ALL is 99
inline constexpr int kExecutionSequential = 0;      // ORT_SEQUENTIAL
inline constexpr int kArenaAllocator = 1;           // OrtArenaAllocator
inline constexpr int kMemTypeDefault = 0;           // OrtMemTypeDefault
inline constexpr int kElementFloat = 1;             // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int kElementInt64 = 7;             // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64

// The table as the library hands it out. A cast from this generic function pointer type to the
// entry's real type is the one the compiler accepts without complaint.
using AnyFunction = void (*)();

struct OrtApiBase {
  const AnyFunction* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFunction = const OrtApiBase* (*)();

inline constexpr std::uint32_t kApiVersion = 24;

// The entries we use, typed. Their positions are written once, in bind_api.
struct Api {
  const char* (*GetErrorMessage)(const OrtStatus* status);
  OrtStatus* (*CreateEnv)(int log_level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv* env, const OrtPathChar* model_path,
                              const OrtSessionOptions* options, OrtSession** out);
  // Test support only: the reference runs of the inference tests open models from memory.
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data,
                                       std::size_t model_bytes, const OrtSessionOptions* options,
                                       OrtSession** out);
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names,
                    std::size_t output_count, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, int mode);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index,
                                    OrtAllocator* allocator, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index,
                                     OrtAllocator* allocator, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data,
                                               std::size_t data_bytes, const std::int64_t* shape,
                                               std::size_t shape_length, int element_type,
                                               OrtValue** out);
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims,
                              std::size_t dims_length);
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* pointer);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseEnv)(OrtEnv* env);
  void (*ReleaseStatus)(OrtStatus* status);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);
  void (*ReleaseSession)(OrtSession* session);
  void (*ReleaseValue)(OrtValue* value);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);
  void (*ReleaseSessionOptions)(OrtSessionOptions* options);
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession* session, OrtModelMetadata** out);
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata* metadata,
                                                     OrtAllocator* allocator, const char* key,
                                                     char** out);
  void (*ReleaseModelMetadata)(OrtModelMetadata* metadata);
};

// Types each entry by its position in the published table.
inline Api bind_api(const AnyFunction* table) {
  Api api{};
  auto bind = [table](auto& entry, std::size_t index) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(table[index]);
  };
  bind(api.GetErrorMessage, 2);
  bind(api.CreateEnv, 3);
  bind(api.CreateSession, 7);
  bind(api.CreateSessionFromArray, 8);
  bind(api.Run, 9);
  bind(api.CreateSessionOptions, 10);
  bind(api.SetSessionExecutionMode, 13);
  bind(api.SetSessionGraphOptimizationLevel, 23);
  bind(api.SetIntraOpNumThreads, 24);
  bind(api.SetInterOpNumThreads, 25);
  bind(api.SessionGetInputCount, 30);
  bind(api.SessionGetOutputCount, 31);
  bind(api.SessionGetInputName, 36);
  bind(api.SessionGetOutputName, 37);
  bind(api.CreateTensorWithDataAsOrtValue, 49);
  bind(api.GetTensorMutableData, 51);
  bind(api.GetTensorElementType, 60);
  bind(api.GetDimensionsCount, 61);
  bind(api.GetDimensions, 62);
  bind(api.GetTensorShapeElementCount, 64);
  bind(api.GetTensorTypeAndShape, 65);
  bind(api.CreateCpuMemoryInfo, 69);
  bind(api.AllocatorFree, 76);
  bind(api.GetAllocatorWithDefaultOptions, 78);
  bind(api.ReleaseEnv, 92);
  bind(api.ReleaseStatus, 93);
  bind(api.ReleaseMemoryInfo, 94);
  bind(api.ReleaseSession, 95);
  bind(api.ReleaseValue, 96);
  bind(api.ReleaseTensorTypeAndShapeInfo, 99);
  bind(api.ReleaseSessionOptions, 100);
  bind(api.SessionGetModelMetadata, 111);
  bind(api.ModelMetadataLookupCustomMetadataMap, 116);
  bind(api.ReleaseModelMetadata, 118);
  return api;
}

}  // namespace nyra::onnx::internal
