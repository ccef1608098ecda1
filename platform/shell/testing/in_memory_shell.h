// The shell for unit tests: windows are window models, the tray is a record, the page is the test.
// Tests build it like the real shell, then step it: `start` (ready), inject calls, messages, tray
// events and close requests, run what was posted to the main thread, and read window state, frames
// sent to a page and events emitted. The test's thread is the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/internal/app_core.h"
#include "platform/shell/internal/main_loop.h"
#include "platform/shell/testing/window_model.h"

namespace nyra::shell::testing {

// Thrown by `exit_now` in place of ending the process.
struct ProcessExit {
  int status;
};

// The answer a call received, when it has. Thread: any.
class CallOutcome {
 public:
  bool answered() const;
  bool ok() const;     // false until answered
  Json value() const;  // the result, or the rejection's JSON string
  void set(bool ok, Json value);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<bool, Json>> outcome_;
};

class InMemoryShell final : public Shell, public internal::AppCore {
 public:
  explicit InMemoryShell(std::unique_ptr<PathResolver> paths = nullptr);

  // Shell
  Result<void> build(Builder builder, Context context) override;
  int run() override;  // start, run posted work until an exit request, finish
  App& app() override { return *this; }

  // App
  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> post(std::function<void()> task) override;
  Result<void> add_tray(TrayIcon tray) override;
  Result<void> request_exit(int status) override;
  [[noreturn]] void exit_now(int status) override;

  // Driving.
  void start();       // ready: windows, setup hook, plugins' ready notice (once)
  int run_pending();  // runs what was posted so far; returns how many ran
  std::optional<int> exit_requested() const { return loop_.exit_status(); }
  int finish();  // exit handlers and clean-up; the requested status (0 when none)
  // A call from a page, through the access check.
  std::shared_ptr<CallOutcome> call(std::string name, Json args = Json::object(),
                                    Caller caller = {});
  // A raw message from a page; its reply frame goes to the caller window's frames.
  void send_message(std::string_view text, Caller caller = {});
  void tray_event(TrayEvent event);
  void tray_menu(std::string_view item_id);
  // The user asks to close the window (window manager's close); true when the window stays.
  bool request_close(std::string_view label) { return close_requested(label); }

  // Reading.
  WindowModel* model(std::string_view label);
  const std::optional<TrayIcon>& tray() const { return tray_; }
  std::vector<std::string> frames(std::string_view window) const;  // events and replies, in order
  std::vector<std::pair<std::string, Json>> emitted() const;       // every emit, in order
  int cleanups() const { return cleanups_; }

 protected:
  std::unique_ptr<Window> create_window(const WindowDefinition& definition) override;
  void deliver(std::string_view window, std::string frame) override;

 private:
  std::unique_ptr<PathResolver> given_paths_;
  internal::MainLoop loop_;
  std::optional<TrayIcon> tray_;
  int cleanups_ = 0;
  bool started_ = false;
  mutable std::mutex record_mutex_;
  std::vector<std::pair<std::string, std::string>> frames_;  // window, frame
  std::vector<std::pair<std::string, Json>> emitted_;
};

}  // namespace nyra::shell::testing
