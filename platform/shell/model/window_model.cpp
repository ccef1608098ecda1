/*
 * Imitates a window by keeping its state in one record that the operations change and the queries
 * read. Each operation first passes through enter, which logs its name and can return a planned
 * failure before any state changes. Resizing, maximizing and focusing then notify the shell
 * through a callback, while a close request is only forwarded and leaves the state alone.
 * Positions and reported sizes are physical pixels, derived from the logical size and the
 * monitor's scale.
 */
#include "platform/shell/model/window_model.h"

#include <algorithm>
#include <cmath>

namespace nyra::shell::model {

Json WindowState::to_json() const {
  Json json = {{"visible", visible},
               {"minimized", minimized},
               {"maximized", maximized},
               {"focused", focused},
               {"fullscreen", fullscreen},
               {"skipTaskbar", skip_taskbar},
               {"decorations", decorations},
               {"title", title},
               {"size", {{"width", size.width}, {"height", size.height}}},
               {"minSize", nullptr},
               {"position", {{"x", position.x}, {"y", position.y}}},
               {"drags", drags}};
  // The key was already set to null above, so readers find minSize whether or not a limit exists,
  // and it keeps its place in the key order.
  if (min_size) json["minSize"] = {{"width", min_size->width}, {"height", min_size->height}};
  return json;
}

WindowModel::WindowModel(const WindowDefinition& definition,
                         std::function<void(std::string_view)> close,
                         std::function<void(WindowEventKind)> changed)
    : label_(definition.label), close_(std::move(close)), changed_(std::move(changed)) {
  state_.visible = definition.visible;
  // A window that starts hidden never starts focused, even when its definition asks for focus.
  state_.focused = definition.visible && definition.focus;
  state_.skip_taskbar = definition.skip_taskbar;
  state_.decorations = definition.decorations;
  state_.title = definition.title;
  state_.size = {definition.width, definition.height};
  if (definition.min_width || definition.min_height) {
    // One given bound is enough to create the limit; the missing one becomes 0 and so does not
    // restrict its dimension.
    state_.min_size =
        LogicalSize{definition.min_width.value_or(0), definition.min_height.value_or(0)};
  }
  state_.monitor = Monitor{"screen-0", 1.0, {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}};
  // Needs the size and monitor set above. The result can be dropped because no failure can be
  // planned during construction, and the clear below removes the "center" entry so that the log
  // starts empty.
  if (definition.center) (void)center();
  calls_.clear();
}

// Logs before looking for a failure, so calls() also lists operations that were made to fail. A
// planned failure is not used up: it repeats on each call until it is cleared.
Result<void> WindowModel::enter(const char* op) {
  calls_.emplace_back(op);
  if (const auto failure = failures_.find(op); failure != failures_.end()) {
    // Qualified because the member fail, which plans failures, would otherwise hide the free
    // function that builds an error.
    return nyra::fail(failure->second);
  }
  return {};
}

// Leaves the calling method early with the error. Going through std::unexpected lets the same
// macro serve methods whose results hold different value types. It must stand first in a method,
// or a planned failure would leave a half-made change.
#define NYRA_ENTER(op)                       \
  if (auto entered = enter(op); !entered) {  \
    return std::unexpected(entered.error()); \
  }

Result<void> WindowModel::show() {
  NYRA_ENTER("show");
  if (showing_) {
    // A failing hook returns here with visible unchanged. A failure planned for "show" returns
    // even earlier, so the hook does not run at all.
    if (auto shown = showing_(); !shown) return shown;
  }
  state_.visible = true;
  return {};
}
Result<void> WindowModel::hide() {
  NYRA_ENTER("hide");
  state_.visible = false;
  // A hidden window cannot hold the focus. Showing it again does not give the focus back; that
  // takes set_focus.
  state_.focused = false;
  return {};
}
Result<void> WindowModel::minimize() {
  NYRA_ENTER("minimize");
  state_.minimized = true;
  state_.focused = false;
  return {};
}
Result<void> WindowModel::unminimize() {
  NYRA_ENTER("unminimize");
  state_.minimized = false;
  return {};
}
Result<void> WindowModel::maximize() {
  NYRA_ENTER("maximize");
  state_.maximized = true;
  // Sent after the flag changes, so a handler reads the new state. It is sent even if the window
  // was maximized already, and the stored size stays as it was.
  if (changed_) changed_(WindowEventKind::kResized);
  return {};
}
Result<void> WindowModel::unmaximize() {
  NYRA_ENTER("unmaximize");
  state_.maximized = false;
  if (changed_) changed_(WindowEventKind::kResized);
  return {};
}
Result<void> WindowModel::toggle_maximize() {
  NYRA_ENTER("toggle_maximize");
  state_.maximized = !state_.maximized;
  if (changed_) changed_(WindowEventKind::kResized);
  return {};
}
Result<void> WindowModel::set_focus() {
  NYRA_ENTER("set_focus");
  state_.focused = true;
  if (changed_) changed_(WindowEventKind::kFocused);
  return {};
}
Result<void> WindowModel::set_skip_taskbar(bool skip) {
  NYRA_ENTER("set_skip_taskbar");
  state_.skip_taskbar = skip;
  return {};
}
Result<void> WindowModel::set_title(std::string title) {
  NYRA_ENTER("set_title");
  state_.title = std::move(title);
  return {};
}
Result<void> WindowModel::set_size(LogicalSize size) {
  NYRA_ENTER("set_size");
  // Raises each dimension separately: with a minimum of 400 × 300, a request for 200 × 500 is
  // stored as 400 × 500.
  if (state_.min_size) {
    size.width = std::max(size.width, state_.min_size->width);
    size.height = std::max(size.height, state_.min_size->height);
  }
  state_.size = size;
  if (changed_) changed_(WindowEventKind::kResized);
  return {};
}
Result<void> WindowModel::set_min_size(std::optional<LogicalSize> size) {
  NYRA_ENTER("set_min_size");
  // Replaces the limit, or removes it when empty. The current size is not adjusted; the new limit
  // takes effect at the next set_size.
  state_.min_size = size;
  return {};
}
Result<void> WindowModel::center() {
  NYRA_ENTER("center");
  if (state_.monitor) {
    const auto& area = state_.monitor->work_area_size;
    const double s = scale();
    // Scales the logical size to physical pixels before halving the free space. An 800 × 600
    // window in a 1920 × 1040 work area lands at (560, 220) at scale 1 and at (360, 70) at scale
    // 1.5. The arithmetic is in double, so a window larger than the area gets a negative offset
    // instead of wrapping around.
    state_.position = {state_.monitor->work_area_position.x +
                           static_cast<std::int32_t>((area.width - state_.size.width * s) / 2),
                       state_.monitor->work_area_position.y +
                           static_cast<std::int32_t>((area.height - state_.size.height * s) / 2)};
  }
  return {};
}
Result<void> WindowModel::close() {
  NYRA_ENTER("close");
  // The shell may remove this window while handling the request: nothing here runs after it.
  if (close_) close_(label_);
  return {};
}
Result<void> WindowModel::start_dragging() {
  NYRA_ENTER("start_dragging");
  ++state_.drags;
  return {};
}
Result<bool> WindowModel::is_visible() {
  NYRA_ENTER("is_visible");
  return state_.visible;
}
Result<bool> WindowModel::is_minimized() {
  NYRA_ENTER("is_minimized");
  return state_.minimized;
}
Result<bool> WindowModel::is_maximized() {
  NYRA_ENTER("is_maximized");
  return state_.maximized;
}
Result<bool> WindowModel::is_fullscreen() {
  NYRA_ENTER("is_fullscreen");
  return state_.fullscreen;
}
Result<bool> WindowModel::is_focused() {
  NYRA_ENTER("is_focused");
  return state_.focused;
}
Result<bool> WindowModel::is_decorated() {
  NYRA_ENTER("is_decorated");
  return state_.decorations;
}
Result<std::string> WindowModel::title() {
  NYRA_ENTER("title");
  return state_.title;
}
Result<PhysicalSize> WindowModel::inner_size() {
  NYRA_ENTER("inner_size");
  // Rounds to the nearest pixel, halves upward: a width of 333 at scale 1.5 gives 499.5 and is
  // reported as 500.
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(state_.size.width * scale())),
                      static_cast<std::uint32_t>(std::lround(state_.size.height * scale()))};
}
Result<PhysicalSize> WindowModel::outer_size() {
  NYRA_ENTER("outer_size");
  // Same result as inner_size, since the model has no frame or title bar to add, whatever
  // decorations says.
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(state_.size.width * scale())),
                      static_cast<std::uint32_t>(std::lround(state_.size.height * scale()))};
}
Result<PhysicalPosition> WindowModel::outer_position() {
  NYRA_ENTER("outer_position");
  return state_.position;
}
Result<double> WindowModel::scale_factor() {
  NYRA_ENTER("scale_factor");
  return scale();
}
Result<std::optional<Monitor>> WindowModel::current_monitor() {
  NYRA_ENTER("current_monitor");
  return state_.monitor;
}

#undef NYRA_ENTER

}  // namespace nyra::shell::model
