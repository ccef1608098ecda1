/*
 * Connects the tray icon, its menu and close requests to the main window. Icon clicks and the two
 * view items go through emit_navigate, which shows the window before it sends the view; a close
 * request goes through put_window_away, which asks at that moment whether the tray icon is shown.
 * Putting away may take the window out of the taskbar, so showing it sets the taskbar state again
 * from the shared preference.
 */
#include "src/lib/tray.h"

#include <cstdio>
#include <string>

#include "base/core/fault.h"

namespace nyra {

Result<void> setup_tray(shell::App& app, QuitApplication quit) {
  const auto& icon = app.context().default_window_icon;
  if (!icon) raise_fault("app icon");
  shell::TrayIcon tray;
  tray.id = std::string(kTrayId);
  tray.icon = *icon;
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = {shell::MenuItem::item("open", "Open Nyra NC"),
               shell::MenuItem::item("settings", "Settings"), shell::MenuItem::make_separator(),
               shell::MenuItem::item("quit", "Quit Nyra NC")};
  tray.menu_on_left_click = false;
  tray.on_menu = [quit = std::move(quit)](shell::App& handle, std::string_view id) {
    handle_tray_menu(handle, id, quit);
  };
  tray.on_icon = handle_tray_icon_event;
  auto added = app.add_tray(std::move(tray));
  // Two cases end here: the tray could not be added, which brings its own message, or it was added
  // but is not shown, which gets kNoHost.
  if (!added || !app.tray_shown()) {
#ifdef _WIN32
    constexpr const char* kNoHost = "no notification area (the taskbar's) runs";
#else
    constexpr const char* kNoHost =
        "no notification area (StatusNotifier host) runs on the session bus";
#endif
    const std::string reason = added ? kNoHost : added.error().message;
    std::fprintf(stderr,
                 "Nyra NC runs without its notification-area icon (%s); closing the window "
                 "minimises it.\n",
                 reason.c_str());
    std::fflush(stderr);
  }
  return {};
}

void handle_tray_icon_event(shell::App& app, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEventKind::kClick && event.button == shell::MouseButton::kLeft &&
      event.state == shell::ButtonState::kUp) {
    emit_navigate(app, "main");
  }
}

void handle_tray_menu(shell::App& app, std::string_view id, const QuitApplication& quit) {
  if (id == "open") {
    emit_navigate(app, "main");
  } else if (id == "settings") {
    emit_navigate(app, "settings");
  } else if (id == "quit") {
    if (!quit(app)) show_main_window(app);  // the refusal is not shown from the tray
  }
}

void show_main_window(shell::App& app) {
  shell::Window* window = app.window("main");
  if (window == nullptr) return;
  const bool in_taskbar = app.state<TaskbarPreference>().visible.load();
  (void)window->set_skip_taskbar(!in_taskbar);
  // A failed question counts as not minimised, so showing and focusing still follow.
  if (const auto minimized = window->is_minimized(); minimized && *minimized) {
    (void)window->unminimize();
  }
  (void)window->show();
  (void)window->set_focus();
}

void emit_navigate(shell::App& app, std::string_view view) {
  show_main_window(app);
  if (app.window("main") == nullptr) return;
  (void)app.emit("navigate", shell::Json(std::string(view)));
}

Result<void> put_window_away(shell::App& app, shell::Window& window) {
  if (app.tray_shown()) {
    // Out of the taskbar first, whatever the preference says; a failure leaves the window shown.
    if (auto skipped = window.set_skip_taskbar(true); !skipped) return skipped;
    return window.hide();
  }
  // Listed before it is minimised: if listing fails, the window stays as it was instead of being
  // minimised without a taskbar entry to restore it from.
  if (auto listed = window.set_skip_taskbar(false); !listed) return listed;
  return window.minimize();
}

void on_close_requested(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::kCloseRequested) return;
  // Prevented before the window operations, so that a failure in them cannot let the close
  // through.
  event.prevent_close();
  (void)put_window_away(app, window);
}

}  // namespace nyra
