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

#include "platform/shell/model/model_shell.h"

namespace nyra::shell::testing {

using model::ModelShell;
using model::WindowModel;
using model::WindowState;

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

class InMemoryShell final : public ModelShell {
 public:
  using ModelShell::ModelShell;

  Result<void> emit(std::string_view event, const Json& payload) override;
  [[noreturn]] void exit_now(int status) override;  // clean-up, then throws ProcessExit

  // A call from a page, through the access check.
  std::shared_ptr<CallOutcome> call(std::string name, Json args = Json::object(),
                                    Caller caller = {});
  // A raw message from a page; its reply frame goes to the caller window's frames.
  void send_message(std::string_view text, Caller caller = {});

  std::vector<std::string> frames(std::string_view window) const;  // events and replies, in order
  std::vector<std::pair<std::string, Json>> emitted() const;       // every emit, in order

 protected:
  void deliver(std::string_view window, std::string frame) override;

 private:
  mutable std::mutex record_mutex_;
  std::vector<std::pair<std::string, std::string>> frames_;  // window, frame
  std::vector<std::pair<std::string, Json>> emitted_;
};

}  // namespace nyra::shell::testing
