/*
 * Starts the desktop program as a child process, connects a WebDriver session to its page and
 * finds its window on the X server, so that a test can drive it as a user would. `start` has to
 * succeed before the page, window and click methods are used, and `watch_channel` before `call`,
 * `navigations` and `commands`. The child's state sits in `pid_` and `status_`: `running` collects
 * the exit status once, and the other methods rely on what it stored.
 */
#include "src/lib/testing/desktop_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/eventually.h"

// Declared at global scope because POSIX leaves this declaration to the program.
extern char** environ;

namespace nyra::testing {
namespace {

// Ids of the test's own calls, far above the page library's.
constexpr long long kFirstTestCall = 1'000'000'000;

// Wraps both directions of the page's message channel. Replies whose id is at or above `first` are
// kept for the test and withheld from the page, which never asked for them; everything else,
// "navigate" events included, still reaches the page. Outgoing calls are passed on unchanged, and
// only those below `first` are listed as the page's commands. The early return keeps a second run
// from wrapping the wrappers.
constexpr char kWatchChannel[] = R"js(
const first = arguments[0];
if (window.__nyraTest) return true;
const test = (window.__nyraTest = { navigations: [], commands: [], replies: {} });
const shell = window.__nyraShell;
const receive = shell.receive.bind(shell);
shell.receive = (m) => {
  if (m && typeof m.id === "number" && m.id >= first) {
    test.replies[m.id] = m;
    return;
  }
  if (m && m.event === "navigate") test.navigations.push(m.payload);
  receive(m);
};
const channel = window.webkit.messageHandlers.nyra;
const post = channel.postMessage.bind(channel);
channel.postMessage = (text) => {
  const call = JSON.parse(text);
  if (call.id < first) test.commands.push(call.cmd);
  post(text);
};
return true;)js";

}  // namespace

DesktopProgram::~DesktopProgram() { end(); }

void DesktopProgram::end() {
  // The session was made from the driver, so it goes first.
  page_.reset();
  driver_.reset();
  // `running` has already collected a child that ended by itself. One that still runs is killed
  // and then waited for, so that no zombie is left.
  if (pid_ != 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool DesktopProgram::start() {
  // A port found free can be taken by another process before the program's inspector or its
  // driver binds it; such a start is made again on other ports.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    failure = start_once();
    if (failure.empty()) return true;
    const bool port_taken = failure.find("Address already in use") != std::string::npos ||
                            failure.starts_with("WebKitWebDriver does not answer");
    if (!port_taken) break;
    end();
    pid_ = 0;
    // A status left from the failed attempt would make `running` report the next process as ended.
    status_.reset();
  }
  ADD_FAILURE() << failure;
  return false;
}

// The steps build on each other: spawn, driver, session, window, page. An early return leaves the
// child and the driver as they are, for `end` to clean up.
std::string DesktopProgram::start_once() {
  const int port = shell::testing::free_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> environment;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Inherited entries that the caller also gives are dropped by name, so the child sees one
    // value for them: a given "LANG=C" displaces an inherited "LANG=de_DE.UTF-8".
    if (std::none_of(environment_.begin(), environment_.end(),
                     [&](const std::string& given) { return name_of(given) == name_of(text); })) {
      environment.push_back(text);
    }
  }
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  environment.push_back("WEBKIT_INSPECTOR_SERVER=" + target);
  // These pointers lead into the strings of `environment`, so they are taken only after its last
  // insertion, which could have moved the strings.
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string automation = "--automation";
  char* args[] = {path_.data(), automation.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating gives each attempt an empty file, so `errors` reports only the current process.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = ::posix_spawn(&pid_, path_.c_str(), &actions, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns the error number itself, and `pid_` is then unspecified; zero marks that
  // there is no child to wait for or kill.
  if (spawned != 0) {
    pid_ = 0;
    return "cannot start " + path_;
  }

  driver_ = std::make_unique<shell::testing::WebDriver>(target);
  if (!driver_->ready(kDesktopLimit)) {
    return "WebKitWebDriver does not answer";
  }
  // The program opens its inspector address once its web context exists.
  std::string session;
  if (!eventually(
          [&] {
            session = driver_->open_session();
            // A child that has ended also stops the wait, instead of using up the whole limit; the
            // empty session then tells failure from success.
            return !session.empty() || !running();
          },
          kDesktopLimit) ||
      session.empty()) {
    return "no WebDriver session on the program; its errors: " + errors();
  }
  page_ = std::make_unique<shell::testing::WebSession>(*driver_, session);

  if (!eventually(
          [&] {
            const auto windows = x_.windows_of(pid_);
            // Exactly one managed window is required, so that `window_` cannot be a passing second
            // one.
            if (windows.size() != 1 || !x_.is_viewable(windows[0])) return false;
            window_ = windows[0];
            return true;
          },
          kDesktopLimit)) {
    const auto windows = x_.windows_of(pid_);
    std::ostringstream failure;
    failure << "the program's window is not on screen (" << windows.size()
            << " managed window(s) of the program, the first "
            << (!windows.empty() && x_.is_viewable(windows[0]) ? "viewable" : "not viewable")
            << ", " << x_.client_windows().size() << " managed in all); its errors: " << errors();
    return failure.str();
  }
  if (!shows(".app-header")) {
    return "the page shows no title bar";
  }
  return "";
}

// The window manager's list is asked first, since a window missing from it is "closed" whatever
// else holds. The hidden state comes before viewability, so a minimised window is not reported as
// "unmapped". A result can read "shown, out of the taskbar, focused".
std::string DesktopProgram::window_state() {
  const auto managed = x_.client_windows();
  if (std::find(managed.begin(), managed.end(), window_) == managed.end()) return "closed";
  std::string state = x_.has_state(window_, "_NET_WM_STATE_HIDDEN") ? "minimised"
                      : x_.is_viewable(window_)                     ? "shown"
                                                                    : "unmapped";
  if (x_.has_state(window_, "_NET_WM_STATE_SKIP_TASKBAR")) state += ", out of the taskbar";
  if (x_.active_window() == window_) state += ", focused";
  return state;
}

// A child can be collected only once, so its status is stored and later calls answer from it. An
// exit with 3 is stored as 3; an end by signal, or a failed wait, as -1.
bool DesktopProgram::running() {
  if (pid_ == 0 || status_) return false;
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  status_ = ended == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

std::string DesktopProgram::errors() const {
  std::ifstream in(scratch_ / "stderr");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int> DesktopProgram::wait_exit(std::chrono::milliseconds limit) {
  if (!eventually([&] { return !running(); }, limit)) return std::nullopt;
  // The stored -1 stands for an end without an exit status, which the caller sees as none.
  if (!status_ || *status_ < 0) return std::nullopt;
  return status_;
}

bool DesktopProgram::watch_channel() {
  return page_->script(kWatchChannel, Json::array({kFirstTestCall})) == true;
}

Json DesktopProgram::navigations() {
  return page_->script("return window.__nyraTest ? window.__nyraTest.navigations : null;");
}

Json DesktopProgram::commands() {
  return page_->script("return window.__nyraTest ? window.__nyraTest.commands : null;");
}

// The ids count up from the first test id: 1000000000, then 1000000001. `watch_channel` must have
// run on this page, because the wrapper it installs is what files the reply under its id.
Json DesktopProgram::call(const std::string& command, const Json& args) {
  const long long id = kFirstTestCall + calls_++;
  const Json call = {{"id", id}, {"cmd", command}, {"args", args}};
  page_->script("window.webkit.messageHandlers.nyra.postMessage(arguments[0]);",
                Json::array({call.dump()}));
  Json reply;
  // The result of the wait is not needed: after a timeout `reply` is still null, which is the
  // answer for that case.
  eventually(
      [&] {
        reply = page_->script("return window.__nyraTest.replies[arguments[0]] || null;",
                              Json::array({id}));
        return !reply.is_null();
      },
      kDesktopLimit);
  return reply;
}

bool DesktopProgram::shows(const std::string& css) {
  return eventually(
      [&] {
        return page_->script("return document.querySelector(arguments[0]) !== null;",
                             Json::array({css})) == true;
      },
      kDesktopLimit);
}

std::optional<DesktopProgram::Point> DesktopProgram::on_screen(const std::string& css) {
  // While the window manager still moves or resizes the window, the page's layout and the
  // window's place disagree; wait until the page fills the window as the X server has it.
  Json box;
  std::optional<Point> origin;
  const bool settled = eventually(
      [&] {
        box = page_->script(
            "const element = document.querySelector(arguments[0]);"
            "if (!element) return null;"
            "const r = element.getBoundingClientRect();"
            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2),"
            "        window.innerWidth, window.innerHeight];",
            Json::array({css}));
        origin = x_.position(window_);
        const auto size = x_.size(window_);
        // The position is read before and after the size, so a window that moves in between does
        // not count as settled. Equal page and window sizes also mean that one page pixel is one
        // screen pixel, so the sum below needs no scaling.
        return box.is_array() && origin && size && box[2] == size->width &&
               box[3] == size->height && x_.position(window_) == origin;
      },
      kDesktopLimit);
  if (!settled) return std::nullopt;
  // With the window at (100, 50) and the element's middle at (30, 20) in the page, the point is
  // (130, 70).
  return Point{origin->x + box[0].get<int>(), origin->y + box[1].get<int>()};
}

bool DesktopProgram::click(const std::string& css) {
  const auto point = on_screen(css);
  // Each step runs only if the one before succeeded, so nothing is pressed when the pointer did
  // not reach the element.
  return point && x_.move_pointer(*point) && x_.press(1) && x_.release(1);
}

}  // namespace nyra::testing
