// The notification-area icon, bringing the main window forward, and close-to-tray.
//
// Everything here runs on the main thread. Window operations and the event send never report
// failure: each failure is dropped and the next step runs.
//
// Without a notification area to show the icon (on Linux no session bus or no desktop panel that
// hosts StatusNotifier items; on Windows no desktop to make the icon's window on, or no taskbar
// that takes the icon) the application runs with its window alone and says so once on standard
// error. Putting the window away (a close request, `hide_to_tray`) then minimises it and keeps it
// in the taskbar instead of hiding it, since nothing could bring a hidden window back.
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
// absence is the fault "app icon"). A tray that no notification area shows is not a failure: the
// reason goes to standard error, once.
Result<void> setup_tray(shell::App& app, QuitApplication quit);

// Only a left-button release brings the window forward with "navigate" "main".
void handle_tray_icon_event(shell::App& app, const shell::TrayEvent& event);
// "open", "settings", "quit"; any other id does nothing.
void handle_tray_menu(shell::App& app, std::string_view id, const QuitApplication& quit);

// Window "main": taskbar presence from `TaskbarPreference`, unminimised, shown, focused.
void show_main_window(shell::App& app);
// `show_main_window`, then the event "navigate" with `view` to every listener.
void emit_navigate(shell::App& app, std::string_view view);

// Puts the window away: hidden and out of the taskbar while the tray icon is shown, otherwise
// minimised and in the taskbar. Stops at the first failing window operation.
Result<void> put_window_away(shell::App& app, shell::Window& window);

// A close request puts the window away instead (failures dropped).
void on_close_requested(shell::App& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace nyra
