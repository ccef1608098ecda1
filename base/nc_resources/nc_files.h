// The files of the `nc` resource folder: models and the ONNX Runtime library, by platform.
//
// One table serves the mode-availability rule and the engines that load these files, so the two can
// never disagree about a name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nyra {

struct NcFileNames {
  std::string_view runtime_library;
  // Loaded beside the runtime on platforms that have one; empty where there is none.
  std::string_view runtime_companion;
  std::string_view speech_model;
  std::string_view balanced_model;
  std::string_view strongest_model;
};

inline constexpr NcFileNames kWindowsNcFiles{"onnxruntime.dll", "DirectML.dll", "speech.onnx",
                                             "balanced.onnx", "strongest.onnx"};
inline constexpr NcFileNames kLinuxNcFiles{"libonnxruntime.so.1", "", "speech.onnx",
                                           "balanced.onnx", "strongest.onnx"};
#if defined(_WIN32)
inline constexpr NcFileNames kNcFiles = kWindowsNcFiles;
#else
inline constexpr NcFileNames kNcFiles = kLinuxNcFiles;
#endif

inline constexpr std::string_view kNcFolder = "nc";

// True when `path` names an existing file that is not a folder; unreadable metadata counts as absent.
bool is_present_file(const std::filesystem::path& path);

// The application's resource folder: $NYRA_RESOURCES_DIR when set, else the build-time default when
// it exists; none when neither is usable.
std::optional<std::filesystem::path> find_resource_folder();

}  // namespace nyra
