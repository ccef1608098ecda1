// The command dispatcher: the one handler of every call the page makes by name.
//
// It matches the name exactly against the seventeen commands, answers the eleven short ones at once
// on the main thread, and starts each of the six long ones as one task on the runtime, which
// answers when it ends. Arguments are read in the command's order; the first refusal answers the
// invalid-args sentence before any step runs. A fault that ends a long command's task answers the
// call with the fault's text; a task dropped at exit answers nothing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/core/error.h"
#include "platform/audio/audio_system.h"
#include "platform/shell/shell.h"
#include "platform/system/opener.h"
#include "src/driver_installer/driver_host.h"
#include "src/lib/command_records.h"
#include "src/runtime/runtime.h"
#include "src/updates/updater_plugin.h"

namespace nyra {

inline constexpr std::string_view kWindowUnavailable = "Nyra NC window is not available";
inline constexpr std::string_view kInstallerOpenOnQuit =
    "Close the VB-Audio installer before quitting Nyra NC.";
inline constexpr std::string_view kCannotOpenLicensing = "Cannot open VB-Audio's licensing page.";

inline constexpr std::string_view kSoundSettingsAddress = "ms-settings:sound";
inline constexpr std::string_view kMicrophoneSettingsAddress = "ms-settings:privacy-microphone";
inline constexpr std::string_view kVbCablePageAddress = "https://vb-audio.com/Cable/";
inline constexpr std::string_view kVbCableLicenseAddress =
    "https://vb-audio.com/Services/licensing.htm";

// A command served by another module: it reads its arguments and answers the call, at once on the
// main thread or later from the task it starts on the runtime.
using CommandRow = std::function<void(shell::App& app, const shell::Call& call)>;

// What the commands use beyond the application handle and its shared states (`AppOperations`,
// `BridgeManager`, `DriverInstaller`, `TaskbarPreference`).
struct CommandParts {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<audio::AudioSystem> audio;     // `list_audio_devices`
  std::shared_ptr<const system::Opener> opener;  // the four opening commands
  // The computer's facilities for the driver-setup gate and the driver commands. Folders left
  // empty are taken from the application's path resolver.
  driver_installer::DriverHost driver;
  // The platform `get_app_info` reports: whose virtual microphone the driver commands set up.
  std::string_view platform = kPlatform;

  // The driver installer's and the updates' commands. A row left empty is not served (the shell
  // answers "Command <name> not found").
  CommandRow get_driver_install_status;
  CommandRow install_vb_cable;
  CommandRow verify_vb_cable;
  CommandRow check_nc_update;
  CommandRow install_nc_update;
};

// The dispatcher `run` installs. Thread: main (the tasks it starts run on the runtime).
shell::CommandHandler make_invoke_handler(CommandParts parts);

// Fills the rows of `get_driver_install_status`, `install_vb_cable` and `verify_vb_cable` with the
// driver installer's commands (they use `parts.runtime` and `parts.driver`).
void set_driver_rows(CommandParts& parts);

// Fills the rows of `check_nc_update` and `install_nc_update` with the update commands (they use
// `parts.runtime`); `release` lets a new instance start while an update ends this one.
void set_update_rows(CommandParts& parts, updates::ReleaseInstance release);

// Starts `body` as one task of the call; a fault that ends it rejects the call with its text.
// Thread: any.
void spawn_command_task(Runtime& runtime, const shell::Call& call, Task<> body);

// Quits unless the driver installer runs: asks the loop to exit with status 0, or, when that
// request cannot be delivered, cleans up and ends the process at once with 0. Changes nothing on
// refusal. Thread: main.
Result<void> quit_application(shell::App& app);

}  // namespace nyra
