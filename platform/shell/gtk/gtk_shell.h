// The product's shell on Linux: GTK 3 windows showing WebKitGTK 4.1 web views, the page served from
// memory under app://localhost/, a persistent web-view data folder under the application's local
// data folder, calls over a script-message channel, and a tray icon of our own (a
// StatusNotifierItem on the session bus with a dbusmenu menu).
//
// The page sends `window.webkit.messageHandlers.nyra.postMessage(<call JSON text>)`; replies and
// events come back through `window.__nyraShell.receive(<frame>)`. WebKitGTK does not say which
// frame sent a message, so the web view's committed address decides local or remote content, and
// no frame may navigate anywhere but app://localhost.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/internal/app_core.h"

namespace nyra::shell::gtk {

struct GtkOptions {
  // Lets WebKitWebDriver drive the window. Only the WebDriver test programs set it.
  bool automation = false;
};

class GtkShell final : public Shell, public internal::AppCore {
 public:
  // Opens the display; fails with a sentence when there is none.
  static Result<std::unique_ptr<GtkShell>> create(GtkOptions options = {},
                                                  std::unique_ptr<PathResolver> paths = nullptr);
  ~GtkShell() override;

  // Shell
  Result<void> build(Builder builder, Context context) override;
  int run() override;
  App& app() override { return *this; }

  // App
  Result<void> post(std::function<void()> task) override;
  Result<void> add_tray(TrayIcon tray) override;
  bool tray_shown() override;
  Result<void> request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  // The X11 window id of a window, for tests that read its state back. Thread: main.
  std::optional<unsigned long> x11_window(std::string_view label);
  // The tray's bus name once exported ("org.kde.StatusNotifierItem-<pid>-1"). Thread: main.
  std::optional<std::string> tray_bus_name() const;

  // Sends a frame to the page of `window` from any thread.
  void deliver(std::string_view window, std::string frame) override;

  struct Impl;

 protected:
  std::unique_ptr<Window> create_window(const WindowDefinition& definition) override;
  void window_destroyed(Window& window) override;

 private:
  explicit GtkShell(GtkOptions options, std::unique_ptr<PathResolver> paths);
  // Tray and windows go, and WebKit's helper processes get to end (and write their data).
  void clean_up();
  std::unique_ptr<Impl> impl_;
};

}  // namespace nyra::shell::gtk
