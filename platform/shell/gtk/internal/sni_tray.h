// A tray icon as a StatusNotifierItem on the session bus, with its menu through dbusmenu.
//
// The item is not a menu (ItemIsMenu false): a host calls Activate on a left click, which reaches
// the icon handler as one left-button release; hosts open the exported menu themselves on a right
// click, and its "clicked" events reach the menu handler with the item's id. Middle clicks
// (SecondaryActivate) and scrolling do nothing. The item registers with the StatusNotifier watcher
// (the desktop panel's host) at once when one runs, and again whenever one appears. Thread: main.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace nyra::shell::gtk::internal {

class SniTray {
 public:
  static Result<std::unique_ptr<SniTray>> create(TrayIcon icon, App& app, std::string title);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  const std::string& bus_name() const;
  // Whether the watcher that runs now accepted the item, so a panel shows it.
  bool shown() const;

  struct State;

 private:
  explicit SniTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nyra::shell::gtk::internal
