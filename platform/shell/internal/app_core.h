// What every shell implementation shares: the registered parts, the windows by label, listeners and
// events, the call pipeline (message → access check → shell, plugin or application command), and
// the order of the life of an application. An implementation adds its windows, its transport and
// its loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace nyra::shell::internal {

// A reply or event frame as the page receives it.
std::string reply_frame(std::uint64_t id, bool ok, const Json& value);
std::string event_frame(std::string_view event, std::uint64_t listener, const std::string& payload);

class AppCore : public App {
 public:
  AppCore() = default;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  const Context& context() const override { return context_; }
  States& states() override { return *states_; }
  const PathResolver& paths() const override { return *paths_; }
  Window* window(std::string_view label) override;
  Result<void> emit(std::string_view event, const Json& payload) override;

  // Sends `event` only to the listeners that `window` registered. Thread: any.
  void emit_to_window(std::string_view window, std::string_view event, const Json& payload);

  // Takes the parts and runs the plugins' set-up in order. Thread: main.
  Result<void> build_parts(Builder builder, Context context, std::unique_ptr<PathResolver> paths);
  // Windows of the configuration, the setup hook (its failure is a fault), the ready notice.
  void ready();
  // The plugins' exit handlers, in registration order.
  void run_exit_handlers();

  // One call, already parsed. Thread: main.
  void dispatch(const Caller& caller, std::string name, Json args, Reply reply);
  // One message text from a page ({"id","cmd","args"}); the reply frame goes to `send` (any thread,
  // once). Malformed messages without a usable id are dropped. Thread: main.
  void handle_message(const Caller& caller, std::string_view text,
                      std::function<void(std::string frame)> send);

  // A close asked for by the user or the page: the window-event handler may stop it; otherwise the
  // window goes, and with the last window the application exits with 0. True when the window stays.
  bool close_requested(std::string_view label);
  // Other window events for the handler (resize also goes to the window's listeners).
  void window_event(std::string_view label, WindowEventKind kind);

  std::size_t listener_count() const;

 protected:
  virtual std::unique_ptr<Window> create_window(const WindowDefinition& definition) = 0;
  // Sends one frame to the page of `window`; never blocks. Thread: any.
  virtual void deliver(std::string_view window, std::string frame) = 0;
  // The window is about to go (after a close nobody stopped). Thread: main.
  virtual void window_destroyed(Window& window) { (void)window; }

  const Builder& parts() const { return parts_; }

 private:
  bool event_command(const Caller& caller, std::string_view command, const Json& args,
                     const Reply& reply);

  struct Listener {
    std::uint64_t id;
    std::string window;
    std::string event;
  };

  Context context_;
  Builder parts_;
  std::shared_ptr<States> states_ = std::make_shared<States>();
  std::unique_ptr<PathResolver> paths_;
  std::vector<std::unique_ptr<Window>> windows_;  // main thread only

  mutable std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

// Runs "plugin:window|<op>" on `window`; false when the op is not served. Thread: main.
bool window_command(Window& window, std::string_view op, const Json& args, const Reply& reply);

}  // namespace nyra::shell::internal
