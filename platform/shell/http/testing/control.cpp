/*
 * Runs test requests against the shell by looking up the request's "op" text in a table of
 * closures and calling the match. The constructor fills the table with the tray and window
 * operations, and handler hands out a closure over that same table. Operations read their fields
 * in two ways: pick demands a known word, while text falls back to a default. The result is a JSON
 * value, with null when there is nothing to report, or an error sentence.
 */
#include "platform/shell/http/testing/control.h"

#include <array>
#include <utility>

namespace nyra::shell::http {
namespace {

// Scans the table in order and compares the text exactly, so case matters. A field that is absent
// or not a string gives "missing kind"; a string outside the table, say "hover", gives "unknown
// kind hover".
template <typename T, std::size_t N>
Result<T> pick(const Json& request, const char* key,
               const std::array<std::pair<std::string_view, T>, N>& names) {
  const auto value = request.find(key);
  if (value == request.end() || !value->is_string()) return fail(std::string("missing ") + key);
  for (const auto& [name, item] : names) {
    if (name == value->get<std::string>()) return item;
  }
  return fail("unknown " + std::string(key) + " " + value->get<std::string>());
}

// A value of the wrong type counts as absent: with the fallback "main", {"label": 5} still means
// the main window.
std::string text(const Json& request, const char* key, std::string fallback = {}) {
  const auto value = request.find(key);
  return value != request.end() && value->is_string() ? value->get<std::string>() : fallback;
}

Result<Json> tray_event(HttpShell& shell, const Json& request) {
  constexpr std::array<std::pair<std::string_view, TrayEventKind>, 5> kKinds = {{
      {"click", TrayEventKind::kClick},
      {"double-click", TrayEventKind::kDoubleClick},
      {"enter", TrayEventKind::kEnter},
      {"move", TrayEventKind::kMove},
      {"leave", TrayEventKind::kLeave},
  }};
  constexpr std::array<std::pair<std::string_view, MouseButton>, 3> kButtons = {{
      {"left", MouseButton::kLeft},
      {"right", MouseButton::kRight},
      {"middle", MouseButton::kMiddle},
  }};
  constexpr std::array<std::pair<std::string_view, ButtonState>, 2> kStates = {{
      {"down", ButtonState::kDown},
      {"up", ButtonState::kUp},
  }};
  // All three fields are required for every kind, so even "move" needs a button and a state. The
  // first bad field decides the error, and a malformed request is reported as such even when there
  // is no tray icon.
  auto kind = pick(request, "kind", kKinds);
  if (!kind) return std::unexpected(kind.error());
  auto button = pick(request, "button", kButtons);
  if (!button) return std::unexpected(button.error());
  auto state = pick(request, "state", kStates);
  if (!state) return std::unexpected(state.error());
  if (!shell.tray()) return fail("no tray icon");
  shell.tray_event({*kind, *button, *state});
  return Json(nullptr);
}

Result<Json> tray_record(HttpShell& shell, const Json&) {
  // Having no tray is a valid answer here, while "tray-event" and "tray-menu" fail in the same
  // situation.
  if (!shell.tray()) return Json(nullptr);
  Json menu = Json::array();
  for (const auto& item : shell.tray()->menu) {
    // A separator carries only its flag, so a reader must test for it before reading "id" or
    // "text".
    menu.push_back(item.separator
                       ? Json({{"separator", true}})
                       : Json({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}}));
  }
  return Json({{"id", shell.tray()->id}, {"tooltip", shell.tray()->tooltip}, {"menu", menu}});
}

}  // namespace

ControlOps::ControlOps() : ops_(std::make_shared<std::map<std::string, Op, std::less<>>>()) {
  add("tray-event", tray_event);
  add("tray", tray_record);
  add("tray-menu", [](HttpShell& shell, const Json& request) -> Result<Json> {
    if (!shell.tray()) return fail("no tray icon");
    shell.tray_menu(text(request, "id"));
    return Json(nullptr);
  });
  add("window-state", [](HttpShell& shell, const Json& request) -> Result<Json> {
    auto* model = shell.model(text(request, "label", "main"));
    return model ? model->state().to_json() : Json(nullptr);
  });
  add("window-close", [](HttpShell& shell, const Json& request) -> Result<Json> {
    return Json(shell.request_close(text(request, "label", "main")));
  });
  add("window-fail", [](HttpShell& shell, const Json& request) -> Result<Json> {
    auto* model = shell.model(text(request, "label", "main"));
    if (!model) return fail("no such window");
    const std::string operation = text(request, "operation");
    // Without an operation, or with one that is not a string, the window's simulated failures are
    // cleared: {"op":"window-fail"} resets "main".
    if (operation.empty()) {
      model->clear_failures();
    } else {
      model->fail(operation, text(request, "message", "Window operation failed"));
    }
    return Json(nullptr);
  });
}

// Writes through the shared map, so handlers given out earlier see the change. The map has no
// lock, so this must not overlap with a running handler on another thread.
void ControlOps::add(std::string name, Op op) { (*ops_)[std::move(name)] = std::move(op); }

ControlHandler ControlOps::handler() const {
  // Captures the shared pointer and not `this`, so the handler keeps working after the ControlOps
  // object is gone.
  return [ops = ops_](HttpShell& shell, const Json& request) -> Result<Json> {
    const std::string name = text(request, "op");
    const auto found = ops->find(name);
    if (found == ops->end()) return fail("Unknown control op " + name);
    return found->second(shell, request);
  };
}

}  // namespace nyra::shell::http
