// The page's seventeen commands and matching a called name against them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nyra {

enum class Command {
  kGetAppInfo,
  kListAudioDevices,
  kGetBridgeStatus,
  kStartBridge,
  kStopBridge,
  kHideToTray,
  kSetTaskbarVisible,
  kQuitApp,
  kOpenSoundSettings,
  kOpenMicrophoneSettings,
  kOpenVbCablePage,
  kOpenVbCableLicense,
  kGetDriverInstallStatus,
  kInstallVbCable,
  kVerifyVbCable,
  kCheckNcUpdate,
  kInstallNcUpdate,
};

inline constexpr std::array<std::string_view, 17> kCommandNames = {
    "get_app_info",
    "list_audio_devices",
    "get_bridge_status",
    "start_bridge",
    "stop_bridge",
    "hide_to_tray",
    "set_taskbar_visible",
    "quit_app",
    "open_sound_settings",
    "open_microphone_settings",
    "open_vb_cable_page",
    "open_vb_cable_license",
    "get_driver_install_status",
    "install_vb_cable",
    "verify_vb_cable",
    "check_nc_update",
    "install_nc_update",
};

constexpr std::string_view command_name(Command command) {
  return kCommandNames[static_cast<std::size_t>(command)];
}

// The command called exactly `name` (bytes, case included), or none. Thread: any.
std::optional<Command> match_command(std::string_view name);

// Whether the command runs as a task on the runtime rather than on the main thread.
constexpr bool is_long_command(Command command) {
  switch (command) {
    case Command::kStartBridge:
    case Command::kStopBridge:
    case Command::kInstallVbCable:
    case Command::kVerifyVbCable:
    case Command::kCheckNcUpdate:
    case Command::kInstallNcUpdate:
      return true;
    default:
      return false;
  }
}

}  // namespace nyra
