// The notification-area icon, bringing the main window forward, and close-to-tray.
//
// Everything here runs on the main thread. Window operations and the event send never report
// failure: each failure is dropped and the next step runs.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "platform/shell/shell.h"

namespace nyra {

// Shared state: whether window "main" shows in the taskbar when the core shows it. Written by
// `set_taskbar_visible`, read by `show_main_window`. Thread: any.
struct TaskbarPreference {
  std::atomic<bool> visible{true};
};

inline constexpr std::string_view kTrayId = "nyra-nc";
inline constexpr std::string_view kTrayTooltip = "Nyra NC \u2014 noise cancellation";

// The quit operation the menu's "quit" item calls: success once the exit is requested, or the
// refusal text.
using QuitApplication = std::function<Result<void>(shell::App& app)>;

// The setup hook: the four-entry menu and the tray icon made from the default window icon (its
// absence is the fault "app icon"). Returns the shell's error of the first step that failed.
Result<void> setup_tray(shell::App& app, QuitApplication quit);

// Only a left-button release brings the window forward with "navigate" "main".
void handle_tray_icon_event(shell::App& app, const shell::TrayEvent& event);
// "open", "settings", "quit"; any other id does nothing.
void handle_tray_menu(shell::App& app, std::string_view id, const QuitApplication& quit);

// Window "main": taskbar presence from `TaskbarPreference`, unminimised, shown, focused.
void show_main_window(shell::App& app);
// `show_main_window`, then the event "navigate" with `view` to every listener.
void emit_navigate(shell::App& app, std::string_view view);

// A close request hides the window and takes it out of the taskbar instead.
void on_close_requested(shell::Window& window, shell::WindowEvent& event);

}  // namespace nyra
