/*
 * Joins the notification-area icon and the opening of the page to the HTTP shell. Icon events
 * arrive on the icon's thread and are posted, so tray_event and tray_menu run on the main thread.
 * Showing window "main" goes through open_page to the opener the program supplied.
 */
#include "platform/shell/windows/windows_browser_shell.h"

#include <cstdio>

namespace nyra::shell::windows {

WindowsBrowserShell::WindowsBrowserShell(http::HttpOptions options,
                                         std::unique_ptr<PathResolver> paths, PageOpener open_page)
    : HttpShell(std::move(options), std::move(paths)), open_page_(std::move(open_page)) {}

WindowsBrowserShell::~WindowsBrowserShell() { icon_.reset(); }

Result<void> WindowsBrowserShell::add_tray(TrayIcon tray) {
  if (auto kept = HttpShell::add_tray(tray); !kept) return kept;
  // An earlier icon goes before the new one is made, so a failed creation leaves none.
  icon_.reset();
  // The icon's thread hands every event to the main thread; after the loop has ended none counts.
  NotifyIconHandlers handlers;
  handlers.icon = [this](const TrayEvent& event) {
    (void)post([this, event] { tray_event(event); });
  };
  handlers.menu = [this](const std::string& id) { (void)post([this, id] { tray_menu(id); }); };
  auto icon = NotifyIcon::create(tray, std::move(handlers));
  if (!icon) return std::unexpected(icon.error());
  icon_ = std::move(*icon);
  return {};
}

bool WindowsBrowserShell::tray_shown() { return icon_ && icon_->shown(); }

std::unique_ptr<Window> WindowsBrowserShell::create_window(const WindowDefinition& definition) {
  auto window = HttpShell::create_window(definition);
  if (definition.label != "main") return window;
  // A failed opening becomes the result of show(). The cast needs HttpShell to make its windows as
  // model::WindowModel.
  static_cast<model::WindowModel&>(*window).on_show([this] { return open_page(); });
  // A window of the configuration that starts shown is the page opened at start.
  if (definition.visible) {
    // A failure here is only reported; the window is still returned.
    if (auto opened = open_page(); !opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      std::fflush(stderr);
    }
  }
  return window;
}

void WindowsBrowserShell::clean_up() {
  icon_.reset();
  HttpShell::clean_up();
}

Result<void> WindowsBrowserShell::open_page() {
  if (!open_page_) return {};
  return open_page_(address());
}

}  // namespace nyra::shell::windows
