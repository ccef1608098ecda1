// A window without a screen: it keeps the state a window manager would (visible, minimised,
// maximised, focused, in the taskbar, size, title) so tests and the browser shell can drive and
// read it. Any operation can be told to fail. Thread: main.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace nyra::shell::model {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  bool skip_taskbar = false;
  bool decorations = true;
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  PhysicalPosition position;
  std::optional<Monitor> monitor;  // the monitor the window is on; none: no monitor
  int drags = 0;                   // start_dragging calls

  Json to_json() const;
};

class WindowModel final : public Window {
 public:
  // `close` receives the page's close request (the shell decides whether the window stays);
  // `changed` hears resizes and focus changes.
  WindowModel(const WindowDefinition& definition, std::function<void(std::string_view)> close,
              std::function<void(WindowEventKind)> changed);

  const WindowState& state() const { return state_; }
  WindowState& edit() { return state_; }
  // `op` ("hide", "is_minimized", …) fails with `message` until cleared.
  void fail(std::string op, std::string message) { failures_[std::move(op)] = std::move(message); }
  void clear_failures() { failures_.clear(); }
  // Operations called, in order.
  const std::vector<std::string>& calls() const { return calls_; }
  // Runs on each `show`, before the window counts as shown: a shell that puts the page on a screen
  // of its own (the user's browser) does that here. Its failure is the operation's.
  void on_show(std::function<Result<void>()> showing) { showing_ = std::move(showing); }

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> toggle_maximize() override;
  Result<void> set_focus() override;
  Result<void> set_skip_taskbar(bool skip) override;
  Result<void> set_title(std::string title) override;
  Result<void> set_size(LogicalSize size) override;
  Result<void> set_min_size(std::optional<LogicalSize> size) override;
  Result<void> center() override;
  Result<void> close() override;
  Result<void> start_dragging() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_focused() override;
  Result<bool> is_decorated() override;
  Result<std::string> title() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;

 private:
  Result<void> enter(const char* op);
  double scale() const { return state_.monitor ? state_.monitor->scale_factor : 1.0; }

  std::string label_;
  WindowState state_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::function<void(std::string_view)> close_;
  std::function<void(WindowEventKind)> changed_;
  std::function<Result<void>()> showing_;
};

}  // namespace nyra::shell::model
