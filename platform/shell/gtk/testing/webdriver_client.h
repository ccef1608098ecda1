// A WebKitWebDriver client for tests of real windows. The driver either starts the program a
// session names (capability "webkitgtk:browserOptions" with "binary"), or, given a target, drives a
// program the test started itself with WEBKIT_INSPECTOR_SERVER set to that address, so the test
// owns the process and sees how it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace nyra::shell::testing {

using Json = nlohmann::json;

// A loopback port nobody listens on right now, outside the range the kernel picks ports from.
int free_port();

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port; `target` is "127.0.0.1:<port>" or empty.
  explicit WebDriver(const std::string& target = "");
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Whether the driver runs and answers, within `limit`.
  bool ready(std::chrono::milliseconds limit);
  // One request; the parsed answer, or null when there is none.
  Json send(const std::string& method, const std::string& path, const Json& body = Json::object());
  // A new session with these browser options; its id, or empty.
  std::string open_session(const Json& browser_options = Json::object());

 private:
  int port_ = 0;
  pid_t pid_ = 0;
  bool started_ = false;
};

// One session's page: scripts and elements.
class WebSession {
 public:
  WebSession(WebDriver& driver, std::string id) : driver_(driver), id_(std::move(id)) {}
  const std::string& id() const { return id_; }

  // Runs `code` as a function body; its return value.
  Json script(const std::string& code, const Json& args = Json::array());
  // Runs `code`, which calls its last argument with the result (for promises).
  Json script_async(const std::string& code, const Json& args = Json::array());
  Json get(const std::string& what);  // e.g. "url", "title"
  // The first element matching a CSS selector; empty when none.
  std::string find(const std::string& css);
  // A click as WebDriver performs it (scrolled into view, pointer events at its centre); empty
  // when done, else what went wrong.
  std::string click(const std::string& css);

 private:
  std::string prefix() const { return "/session/" + id_; }
  WebDriver& driver_;
  std::string id_;
};

}  // namespace nyra::shell::testing
