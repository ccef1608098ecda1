// The control route's operations, for test programs of the browser shell only: tray events, menu
// choices, the window model, close requests; other modules add their own (simulated audio, driver
// state). Every operation runs on the main thread.
//
//   {"op":"tray-event","kind":"click"|"double-click"|"enter"|"move"|"leave",
//    "button":"left"|"right"|"middle","state":"down"|"up"}
//   {"op":"tray-menu","id":"<item id>"}
//   {"op":"tray"}                          → {"id","tooltip","menu":[{"id","text","enabled"}…]} or
//   null
//   {"op":"window-state","label":"main"}   → the window model's state, or null without the window
//   {"op":"window-close","label":"main"}   → the user's close request; true when the window stays
//   {"op":"window-fail","label":"main","operation":"hide","message":"…"}  (no operation: clear)
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/shell/http/http_shell.h"

namespace nyra::shell::http {

class ControlOps {
 public:
  using Op = std::function<Result<Json>(HttpShell& shell, const Json& request)>;

  ControlOps();  // with the shell's own operations
  // Adds or replaces one operation.
  void add(std::string name, Op op);
  // The handler for `HttpOptions::control`; it sees operations added later too.
  ControlHandler handler() const;

 private:
  std::shared_ptr<std::map<std::string, Op, std::less<>>> ops_;
};

}  // namespace nyra::shell::http
