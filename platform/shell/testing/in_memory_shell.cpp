/*
 * Feeds calls and raw messages into the shell and records what comes out. The answer to call()
 * lands in a CallOutcome, while replies to send_message() go through deliver() and share one
 * ordered list with event frames. Frames and emitted events are guarded by one mutex, since emits
 * may come from several threads.
 */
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
  // Null until answered, and null can also be a real result, so check answered() first.
  return outcome_ ? outcome_->second : Json();
}
void CallOutcome::set(bool ok, Json value) {
  std::lock_guard lock(mutex_);
  outcome_.emplace(ok, std::move(value));
}

Result<void> InMemoryShell::emit(std::string_view event, const Json& payload) {
  {
    // Released before the base emit, which can come back through deliver() and take this same
    // non-recursive mutex.
    std::lock_guard lock(record_mutex_);
    emitted_.emplace_back(std::string(event), payload);
  }
  return AppCore::emit(event, payload);
}

void InMemoryShell::exit_now(int status) {
  clean_up();
  throw ProcessExit{status};
}

std::shared_ptr<CallOutcome> InMemoryShell::call(std::string name, Json args, Caller caller) {
  auto outcome = std::make_shared<CallOutcome>();
  // The reply shares ownership of the outcome, so a late answer from another thread still has
  // somewhere to go.
  dispatch(caller, std::move(name), std::move(args),
           Reply([outcome](bool ok, Json value) { outcome->set(ok, std::move(value)); }));
  return outcome;
}

void InMemoryShell::send_message(std::string_view text, Caller caller) {
  const std::string window = caller.window;
  handle_message(caller, text,
                 [this, window](std::string frame) { deliver(window, std::move(frame)); });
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

void InMemoryShell::deliver(std::string_view window, std::string frame) {
  std::lock_guard lock(record_mutex_);
  frames_.emplace_back(std::string(window), std::move(frame));
}

}  // namespace nyra::shell::testing
