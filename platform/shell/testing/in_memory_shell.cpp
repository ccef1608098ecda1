#include "platform/shell/testing/in_memory_shell.h"

namespace nyra::shell::testing {

bool CallOutcome::answered() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}
bool CallOutcome::ok() const {
  std::lock_guard lock(mutex_);
  return outcome_ && outcome_->first;
}
Json CallOutcome::value() const {
  std::lock_guard lock(mutex_);
  return outcome_ ? outcome_->second : Json();
}
void CallOutcome::set(bool ok, Json value) {
  std::lock_guard lock(mutex_);
  outcome_.emplace(ok, std::move(value));
}

InMemoryShell::InMemoryShell(std::unique_ptr<PathResolver> paths)
    : given_paths_(std::move(paths)) {}

Result<void> InMemoryShell::build(Builder builder, Context context) {
  return build_parts(std::move(builder), std::move(context), std::move(given_paths_));
}

int InMemoryShell::run() {
  start();
  loop_.run_until_exit();
  return finish();
}

Result<void> InMemoryShell::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(record_mutex_);
    emitted_.emplace_back(std::string(event), payload);
  }
  return AppCore::emit(event, payload);
}

Result<void> InMemoryShell::post(std::function<void()> task) {
  if (!loop_.post(std::move(task))) return fail("The event loop has ended");
  return {};
}

Result<void> InMemoryShell::add_tray(TrayIcon tray) {
  if (tray.id.empty()) return fail("A tray icon needs an id");
  tray_ = std::move(tray);
  return {};
}

Result<void> InMemoryShell::request_exit(int status) {
  loop_.request_exit(status);
  return {};
}

void InMemoryShell::exit_now(int status) {
  ++cleanups_;
  loop_.end();
  throw ProcessExit{status};
}

void InMemoryShell::start() {
  if (started_) return;
  started_ = true;
  ready();
}

int InMemoryShell::run_pending() { return loop_.run_pending(); }

int InMemoryShell::finish() {
  const int status = loop_.exit_status().value_or(0);
  run_exit_handlers();
  ++cleanups_;
  loop_.end();
  return status;
}

std::shared_ptr<CallOutcome> InMemoryShell::call(std::string name, Json args, Caller caller) {
  auto outcome = std::make_shared<CallOutcome>();
  dispatch(caller, std::move(name), std::move(args),
           Reply([outcome](bool ok, Json value) { outcome->set(ok, std::move(value)); }));
  return outcome;
}

void InMemoryShell::send_message(std::string_view text, Caller caller) {
  const std::string window = caller.window;
  handle_message(caller, text,
                 [this, window](std::string frame) { deliver(window, std::move(frame)); });
}

void InMemoryShell::tray_event(TrayEvent event) {
  if (tray_ && tray_->on_icon) tray_->on_icon(*this, event);
}

void InMemoryShell::tray_menu(std::string_view item_id) {
  if (tray_ && tray_->on_menu) tray_->on_menu(*this, item_id);
}

WindowModel* InMemoryShell::model(std::string_view label) {
  return static_cast<WindowModel*>(window(label));
}

std::vector<std::string> InMemoryShell::frames(std::string_view window) const {
  std::lock_guard lock(record_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, frame] : frames_) {
    if (label == window) out.push_back(frame);
  }
  return out;
}

std::vector<std::pair<std::string, Json>> InMemoryShell::emitted() const {
  std::lock_guard lock(record_mutex_);
  return emitted_;
}

std::unique_ptr<Window> InMemoryShell::create_window(const WindowDefinition& definition) {
  const std::string label = definition.label;
  return std::make_unique<WindowModel>(
      definition, [this](std::string_view which) { close_requested(which); },
      [this, label](WindowEventKind kind) { window_event(label, kind); });
}

void InMemoryShell::deliver(std::string_view window, std::string frame) {
  std::lock_guard lock(record_mutex_);
  frames_.emplace_back(std::string(window), std::move(frame));
}

}  // namespace nyra::shell::testing
