// A shell whose windows are window models and whose tray is a record, run by a plain main-thread
// queue: the base of the in-memory shell and of the browser (HTTP) shell. Tests and the control
// route drive it: tray events, menu choices, close requests; they read window state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/internal/app_core.h"
#include "platform/shell/internal/main_loop.h"
#include "platform/shell/model/window_model.h"

namespace nyra::shell::model {

class ModelShell : public Shell, public internal::AppCore {
 public:
  explicit ModelShell(std::unique_ptr<PathResolver> paths = nullptr)
      : given_paths_(std::move(paths)) {}

  // Shell
  Result<void> build(Builder builder, Context context) override;
  int run() override;  // start, run posted work until an exit request, finish
  App& app() override { return *this; }

  // App
  Result<void> post(std::function<void()> task) override;
  Result<void> add_tray(TrayIcon tray) override;
  // A tray was added and a notification area is there (`set_tray_host`).
  bool tray_shown() override { return tray_.has_value() && tray_host_; }
  Result<void> request_exit(int status) override;

  // Driving (main thread).
  void start();       // ready: windows, setup hook, plugins' ready notice (once)
  int run_pending();  // runs what was posted so far; returns how many ran
  std::optional<int> exit_requested() const { return loop_.exit_status(); }
  int finish();  // exit handlers and clean-up; the requested status (0 when none)
  void tray_event(TrayEvent event);
  void tray_menu(std::string_view item_id);
  // Whether a notification area is there to show the tray (at first: yes).
  void set_tray_host(bool present) { tray_host_ = present; }
  // The user asks to close the window (window manager's close); true when the window stays.
  bool request_close(std::string_view label) { return close_requested(label); }

  // Reading (main thread).
  WindowModel* model(std::string_view label);
  const std::optional<TrayIcon>& tray() const { return tray_; }
  int cleanups() const { return cleanups_; }

 protected:
  std::unique_ptr<Window> create_window(const WindowDefinition& definition) override;
  // The shell's own clean-up before the process ends; the loop takes nothing afterwards.
  virtual void clean_up();

  internal::MainLoop loop_;

 private:
  std::unique_ptr<PathResolver> given_paths_;
  std::optional<TrayIcon> tray_;
  bool tray_host_ = true;
  int cleanups_ = 0;
  bool started_ = false;
};

}  // namespace nyra::shell::model
