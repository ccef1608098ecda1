// The notification-area icon on Windows: Shell_NotifyIconW for a hidden window of the icon's own,
// created and served on a thread of its own ("nyra-nc-tray") with its own message loop, so the
// icon answers while the main thread is busy and the main thread needs no Windows message loop.
//
// The icon's messages arrive at that window as `kNotifyIconCallback` with the mouse message in the
// low word of lParam (the classic notification form): presses, releases, double clicks and moves
// become `TrayEvent`s; the release of the right button (and of the left one when the menu opens on
// a left click) opens the menu at the pointer, and the chosen item arrives as WM_COMMAND with the
// item's command id (`kFirstMenuCommand` + its position). A notification area that starts later
// (Explorer restarting) announces itself with "TaskbarCreated", and the icon is added again.
//
// The handlers run on the icon's thread. Thread: create and destroy from any one thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace nyra::shell::windows {

// The class of the icon's window, for finding it from outside (tests, a second look).
inline constexpr wchar_t kNotifyIconWindowClass[] = L"NyraNcNotifyIcon";
inline constexpr UINT kNotifyIconCallback = WM_APP + 1;
inline constexpr UINT kFirstMenuCommand = 1;

struct NotifyIconHandlers {
  std::function<void(const TrayEvent& event)> icon;
  std::function<void(const std::string& item_id)> menu;
};

class NotifyIcon {
 public:
  // Starts the icon's thread, makes its window and adds the icon. Fails when the thread or the
  // window cannot be made; a notification area that refuses the icon is not a failure (`shown`
  // says so, and the icon is added when one announces itself).
  static Result<std::unique_ptr<NotifyIcon>> create(const TrayIcon& icon,
                                                    NotifyIconHandlers handlers);
  // Removes the icon and ends its thread.
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Whether the notification area holds the icon now. Thread: any.
  bool shown() const;
  // The window the icon's messages go to.
  HWND window() const;

  struct State;

 private:
  explicit NotifyIcon(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nyra::shell::windows
