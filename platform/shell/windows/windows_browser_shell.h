// The shell of the Windows program: the browser shell (loopback HTTP) with the page in the user's
// browser and the application's icon in the notification area.
//
// Window "main" is the page. Showing it (created visible, or shown by the core: the icon, its
// menu, a second start) opens the page's address with `open_page`, which the program makes the
// system's opener; a browser tab cannot be hidden or focused from here, so the other window
// operations only keep the window's state. The tray icon is a `NotifyIcon`, whose events reach
// the tray's handlers on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/http/http_shell.h"
#include "platform/shell/windows/notify_icon.h"

namespace nyra::shell::windows {

// Opens the page's address in the user's browser; fails with the opener's sentence.
using PageOpener = std::function<Result<void>(const std::string& address)>;

class WindowsBrowserShell final : public http::HttpShell {
 public:
  WindowsBrowserShell(http::HttpOptions options, std::unique_ptr<PathResolver> paths,
                      PageOpener open_page);
  ~WindowsBrowserShell() override;

  // The icon in the notification area; fails only when its window cannot be made.
  Result<void> add_tray(TrayIcon tray) override;
  // The notification area holds the icon now.
  bool tray_shown() override;

  // The icon's window, for tests; null before the tray is added.
  HWND tray_window() const { return icon_ ? icon_->window() : nullptr; }

 protected:
  std::unique_ptr<Window> create_window(const WindowDefinition& definition) override;
  // Removes the icon first, so no icon event arrives after the loop has ended.
  void clean_up() override;

 private:
  Result<void> open_page();

  PageOpener open_page_;
  std::unique_ptr<NotifyIcon> icon_;
};

}  // namespace nyra::shell::windows
