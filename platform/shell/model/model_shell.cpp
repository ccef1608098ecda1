/*
 * Drives window models and a stored tray record from a task queue. A run goes through start, the
 * loop and finish; a driver can take the same steps itself, with run_pending in place of the
 * blocking loop. Window callbacks lead back into the shell by label.
 */
#include "platform/shell/model/model_shell.h"

namespace nyra::shell::model {

Result<void> ModelShell::build(Builder builder, Context context) {
  return build_parts(std::move(builder), std::move(context), std::move(given_paths_));
}

int ModelShell::run() {
  start();
  loop_.run_until_exit();
  return finish();
}

Result<void> ModelShell::post(std::function<void()> task) {
  if (!loop_.post(std::move(task))) return fail("The event loop has ended");
  return {};
}

Result<void> ModelShell::add_tray(TrayIcon tray) {
  if (tray.id.empty()) return fail("A tray icon needs an id");
  tray_ = std::move(tray);
  return {};
}

Result<void> ModelShell::request_exit(int status) {
  loop_.request_exit(status);
  return {};
}

void ModelShell::start() {
  if (started_) return;
  started_ = true;
  ready();
}

int ModelShell::run_pending() { return loop_.run_pending(); }

int ModelShell::finish() {
  // Copied before the exit handlers run, so a handler that requests another exit cannot change the
  // returned status.
  const int status = loop_.exit_status().value_or(0);
  run_exit_handlers();
  clean_up();
  return status;
}

void ModelShell::clean_up() {
  ++cleanups_;
  loop_.end();
}

void ModelShell::tray_event(TrayEvent event) {
  if (tray_ && tray_->on_icon) tray_->on_icon(*this, event);
}

void ModelShell::tray_menu(std::string_view item_id) {
  if (tray_ && tray_->on_menu) tray_->on_menu(*this, item_id);
}

WindowModel* ModelShell::model(std::string_view label) {
  return static_cast<WindowModel*>(window(label));
}

std::unique_ptr<Window> ModelShell::create_window(const WindowDefinition& definition) {
  // The callback owns a copy of the label, because it can run long after the definition reference
  // has gone.
  const std::string label = definition.label;
  return std::make_unique<WindowModel>(
      definition, [this](std::string_view which) { close_requested(which); },
      [this, label](WindowEventKind kind) { window_event(label, kind); });
}

}  // namespace nyra::shell::model
