// The desktop test program (nyra_nc_gtk_test) as a user's session sees it: a real process started
// by the test with WebKit automation, its window found through the window manager, its page driven
// by WebKitWebDriver. Run inside a session of its own (in_session.sh): the program's single
// instance, data and web storage are that session's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gtk/testing/webdriver_client.h"
#include "platform/shell/gtk/testing/x11_desktop.h"
#include "testing/scratch_folder.h"

namespace nyra::testing {

using shell::testing::Json;

// Long enough for a cold WebKit start on a loaded machine.
inline constexpr std::chrono::milliseconds kDesktopLimit{60000};

class DesktopProgram {
 public:
  // `environment`: "NAME=value" entries that replace or add to the test's own environment.
  explicit DesktopProgram(std::string path, std::vector<std::string> environment = {})
      : path_(std::move(path)), environment_(std::move(environment)) {}
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Starts the program and a driver for it, and waits until its window is on screen and its page
  // shows the title bar; false (with the reason as a test failure) otherwise.
  bool start();
  pid_t pid() const { return pid_; }
  unsigned long window() const { return window_; }
  shell::testing::WebSession& page() { return *page_; }
  shell::gtk::x11::Desktop& x() { return x_; }

  // The window as a taskbar sees it: "closed" (withdrawn: the window manager no longer manages
  // it, so no taskbar lists it; it also drops the window's state then), or "minimised" or
  // "shown", followed by ", out of the taskbar" and ", focused" where they hold.
  std::string window_state();

  // Whether the process still runs (it has not ended).
  bool running();
  // What it wrote to standard error so far.
  std::string errors() const;
  // Its exit status once it has ended within `limit`; none if it still runs or a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDesktopLimit);

  // From now on the page keeps, for the test, the "navigate" events it gets and the commands it
  // sends; calls made through `call` are answered to the test only.
  bool watch_channel();
  // The payloads of the "navigate" events since `watch_channel`, in order.
  Json navigations();
  // The names of the commands the page sent since `watch_channel`, in order.
  Json commands();
  // Calls a command through the page's channel as the page library does; the reply frame, or null
  // when none came within the limit.
  Json call(const std::string& command, const Json& args = Json::object());

  // Whether the page shows an element matching `css`, within the limit.
  bool shows(const std::string& css);

  using Point = shell::gtk::x11::Desktop::Point;
  // The middle of the first element matching `css`, on the screen; none without one.
  std::optional<Point> on_screen(const std::string& css);
  // A click with the real pointer (through the X server, as a user's mouse) on that middle.
  // WebDriver's own click waits for the page afterwards, which never comes for a button that
  // hides or minimises the window.
  bool click(const std::string& css);

 private:
  void end();
  // One start; empty when the program is up, else what failed.
  std::string start_once();

  std::string path_;
  std::vector<std::string> environment_;
  nyra::testing::ScratchFolder scratch_;  // holds its standard error
  pid_t pid_ = 0;
  std::optional<int> status_;
  unsigned long window_ = 0;
  int calls_ = 0;
  shell::gtk::x11::Desktop x_;
  std::unique_ptr<shell::testing::WebDriver> driver_;
  std::unique_ptr<shell::testing::WebSession> page_;
};

}  // namespace nyra::testing
