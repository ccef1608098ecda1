// Records that cross the boundary between the interface and the core: the noise modes, the virtual
// microphone backend, and the application information with its noise-mode rows.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/nc_resources/nc_files.h"
#include "src/bridge/noise_mode.h"

namespace nyra {

// How the JSON reader names a value it did not expect ("unit value", "boolean `true`",
// "string \"x\"", "sequence", ...), for every refusal of a command argument.
std::string describe(const nlohmann::json& value);

// Readers of the JSON forms. Refusals use the JSON reader's sentences, e.g.
// "unknown variant `Balanced`, expected one of `balanced`, `proven`, ...".
Result<NoiseMode> read_noise_mode(const nlohmann::json& value);
// Absent or null is "not given".
Result<std::optional<NoiseMode>> read_optional_noise_mode(const nlohmann::json* value);
Result<VirtualMicrophoneBackend> read_virtual_microphone_backend(const nlohmann::json& value);

struct NoiseModeInfo {
  NoiseMode id;
  std::string_view label;
  std::string_view description;
  bool available = false;
};

// Whose virtual microphone the driver commands set up, so the page can speak of it truly:
// "windows" is VB-Audio's driver through its installer (also on a simulated Windows computer),
// "linux" the pair of devices the program creates in the sound server.
inline constexpr std::string_view kWindowsPlatform = "windows";
inline constexpr std::string_view kLinuxPlatform = "linux";
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = kWindowsPlatform;
#else
inline constexpr std::string_view kPlatform = kLinuxPlatform;
#endif

struct AppInfo {
  std::string_view version;
  bool driver_dev = false;
  std::vector<NoiseModeInfo> noise_modes;
  NoiseMode default_noise_mode = kDefaultNoiseMode;
  bool updates_configured = true;
  std::string_view build_fingerprint;
  std::string_view platform = kPlatform;
};

// Both come from the build (the project version and the build's identifier).
inline constexpr std::string_view kAppVersion = NYRA_APP_VERSION;
inline constexpr std::string_view kBuildFingerprint = NYRA_BUILD_FINGERPRINT;
inline constexpr bool kDriverDev = false;
inline constexpr bool kUpdatesConfigured = true;

// Whether the files `mode` needs are present under `resource_folder`/nc. Reads metadata only.
// `files` names the platform's files; tests pass the other platform's table.
bool noise_mode_availability(NoiseMode mode,
                             const std::optional<std::filesystem::path>& resource_folder,
                             const NcFileNames& files = kNcFiles);
std::vector<NoiseModeInfo> collect_noise_modes(
    const std::optional<std::filesystem::path>& resource_folder);
AppInfo make_app_info(const std::optional<std::filesystem::path>& resource_folder,
                      std::string_view platform = kPlatform);

// Compact JSON, keys in record order, non-ASCII as UTF-8.
std::string to_json(const NoiseModeInfo& info);
std::string to_json(const AppInfo& info);

}  // namespace nyra
