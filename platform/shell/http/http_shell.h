// The shell for a browser: the page loads from a loopback HTTP server and calls the core over it.
// Used by browser tests and development, and the base of the Windows program's shell
// (windows/windows_browser_shell.h); the Linux product's program never links it.
//
//   GET  /<path>              the embedded assets, in the window's lookup order
//   POST /ipc                 one call {"id","cmd","args"} → its reply object (header X-Nyra-Token)
//   GET  /events?token=…      server-sent events, one `data: <frame>` per event frame
//   POST /control             {"op", …} test programs only (when a control handler is given)
//
// It listens on 127.0.0.1 only, on a random port or the one it remembers, and checks every request:
// a Host other than 127.0.0.1:<port> or a foreign Origin → 403; a missing or wrong token → 401;
// nothing runs then. Calls run on the main thread through the same access check and dispatcher as
// the window; the page is local content of window "main" (a window model: no screen).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/model/model_shell.h"

namespace nyra::shell::http {

class HttpShell;

// Runs one control request on the main thread: the result, or a sentence (answered 400).
using ControlHandler = std::function<Result<Json>(HttpShell& shell, const Json& request)>;

struct HttpOptions {
  std::string token;                   // empty: 32 random hexadecimal characters
  std::size_t max_body = 1024 * 1024;  // bytes of a call; more → 413
  ControlHandler control;              // none: no /control route
  int port = 0;                        // 0: any free port
  // With port 0: the file that keeps the port across starts, so the page's origin (and with it
  // its local storage) stays the same. The port it names is taken again unless something else
  // listens there; then another free port is taken and kept. Written once the application is
  // built (a later start of a running program ends before). Empty: nothing is kept.
  std::filesystem::path port_file;
};

class HttpShell : public model::ModelShell {
 public:
  explicit HttpShell(HttpOptions options, std::unique_ptr<PathResolver> paths = nullptr);
  ~HttpShell() override;

  // Binds 127.0.0.1, builds the application (plugins' set-up), then serves.
  Result<void> build(Builder builder, Context context) override;
  [[noreturn]] void exit_now(int status) override;  // clean-up, flush, _exit

  int port() const { return port_; }
  const std::string& token() const { return options_.token; }
  // "http://127.0.0.1:<port>/#token=<token>"
  std::string address() const;

 protected:
  void deliver(std::string_view window, std::string frame) override;
  // Refuses further requests, ends the event streams and lets replies already given (the answer
  // to `quit_app`) reach their clients.
  void clean_up() override;

 private:
  struct Server;
  HttpOptions options_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// 32 random hexadecimal characters from the system's random source.
std::string random_token();

}  // namespace nyra::shell::http
