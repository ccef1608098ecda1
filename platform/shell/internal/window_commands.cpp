// "plugin:window|<op>" calls from the page, mapped onto `Window`. Sizes the page sends are logical
// pixels {"width", "height"} under "value"; sizes and positions the shell answers are physical.
#include <map>

#include "platform/shell/internal/app_core.h"

namespace nyra::shell::internal {
namespace {

Json to_json(PhysicalSize size) { return {{"width", size.width}, {"height", size.height}}; }
Json to_json(PhysicalPosition position) { return {{"x", position.x}, {"y", position.y}}; }

// A window without a current monitor is answered with null, not with an error.
Json to_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"scaleFactor", monitor->scale_factor},
          {"position", to_json(monitor->position)},
          {"size", to_json(monitor->size)},
          {"workArea",
           {{"position", to_json(monitor->work_area_position)},
            {"size", to_json(monitor->work_area_size)}}}};
}

// Turns a window method's result into one reply. A failure rejects with its message, a void
// success resolves with null, numbers, booleans and strings go out directly, and other types go
// through to_json, so a new result type needs an overload of it. The branches must be `if
// constexpr`, since a void result has no value to pass on.
template <typename T>
void answer(const Reply& reply, Result<T> result) {
  if (!result) {
    reply.reject(result.error().message);
  } else if constexpr (std::is_void_v<T>) {
    reply.resolve(nullptr);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    reply.resolve(*result);
  } else {
    reply.resolve(to_json(*result));
  }
}

// The logical size under "value", or a sentence.
Result<std::optional<LogicalSize>> size_argument(const Json& args, bool nullable) {
  const auto value = args.find("value");
  // The two layers of the result tell three cases apart: an error, a success without a size, and a
  // success with one. Only nullable callers can get the middle case.
  if (nullable && (value == args.end() || value->is_null())) return std::nullopt;
  // The order matters: the object test and `contains` come before the lookups, because `[]` on a
  // const JSON object must not be used with a missing key.
  if (value == args.end() || !value->is_object() || !value->contains("width") ||
      !value->contains("height") || !(*value)["width"].is_number() ||
      !(*value)["height"].is_number()) {
    return fail("A window size needs a width and a height in logical pixels");
  }
  const double width = (*value)["width"].get<double>();
  const double height = (*value)["height"].get<double>();
  // Zero and negative sizes are refused, so 800 by 0 fails. Written as a negated comparison, the
  // test would refuse NaN as well.
  if (!(width > 0) || !(height > 0)) return fail("A window size must be positive");
  return LogicalSize{width, height};
}

using Op = void (*)(Window&, const Json&, const Reply&);

// The table is built on the first call and then kept for the life of the process. Its keys are
// views of string literals, so they stay valid, and the lambdas must not capture anything, because
// Op is a plain function pointer. "toggle_maximize" and "internal_toggle_maximize" run the same
// method.
const std::map<std::string_view, Op>& ops() {
  static const std::map<std::string_view, Op> table = {
      {"show", [](Window& w, const Json&, const Reply& r) { answer(r, w.show()); }},
      {"hide", [](Window& w, const Json&, const Reply& r) { answer(r, w.hide()); }},
      {"minimize", [](Window& w, const Json&, const Reply& r) { answer(r, w.minimize()); }},
      {"unminimize", [](Window& w, const Json&, const Reply& r) { answer(r, w.unminimize()); }},
      {"maximize", [](Window& w, const Json&, const Reply& r) { answer(r, w.maximize()); }},
      {"unmaximize", [](Window& w, const Json&, const Reply& r) { answer(r, w.unmaximize()); }},
      {"toggle_maximize",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.toggle_maximize()); }},
      {"internal_toggle_maximize",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.toggle_maximize()); }},
      {"set_focus", [](Window& w, const Json&, const Reply& r) { answer(r, w.set_focus()); }},
      {"center", [](Window& w, const Json&, const Reply& r) { answer(r, w.center()); }},
      {"close", [](Window& w, const Json&, const Reply& r) { answer(r, w.close()); }},
      {"start_dragging",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.start_dragging()); }},
      {"set_skip_taskbar",
       [](Window& w, const Json& a, const Reply& r) {
         const auto value = a.find("value");
         // No conversion is attempted: 1 and "true" are rejected like a missing value.
         if (value == a.end() || !value->is_boolean()) {
           r.reject("set_skip_taskbar needs a boolean value");
           return;
         }
         answer(r, w.set_skip_taskbar(value->get<bool>()));
       }},
      {"set_title",
       [](Window& w, const Json& a, const Reply& r) {
         const auto value = a.find("value");
         // An empty string counts as text and is passed on; a number or null is rejected.
         if (value == a.end() || !value->is_string()) {
           r.reject("set_title needs a text value");
           return;
         }
         answer(r, w.set_title(value->get<std::string>()));
       }},
      {"set_size",
       [](Window& w, const Json& a, const Reply& r) {
         auto size = size_argument(a, false);
         if (!size) return (void)r.reject(size.error().message);
         // The first star unwraps the result, the second the optional. The second holds a value
         // because size_argument was called with nullable false and then has no path that returns
         // an empty one.
         answer(r, w.set_size(**size));
       }},
      {"set_min_size",
       [](Window& w, const Json& a, const Reply& r) {
         // Null or no "value" is accepted here and reaches set_min_size as an empty optional, so
         // only one star is used below. A malformed size such as {"width":800} is still rejected.
         auto size = size_argument(a, true);
         if (!size) return (void)r.reject(size.error().message);
         answer(r, w.set_min_size(*size));
       }},
      {"is_visible", [](Window& w, const Json&, const Reply& r) { answer(r, w.is_visible()); }},
      {"is_minimized", [](Window& w, const Json&, const Reply& r) { answer(r, w.is_minimized()); }},
      {"is_maximized", [](Window& w, const Json&, const Reply& r) { answer(r, w.is_maximized()); }},
      {"is_fullscreen",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.is_fullscreen()); }},
      {"is_focused", [](Window& w, const Json&, const Reply& r) { answer(r, w.is_focused()); }},
      {"is_decorated", [](Window& w, const Json&, const Reply& r) { answer(r, w.is_decorated()); }},
      {"title", [](Window& w, const Json&, const Reply& r) { answer(r, w.title()); }},
      {"inner_size", [](Window& w, const Json&, const Reply& r) { answer(r, w.inner_size()); }},
      {"outer_size", [](Window& w, const Json&, const Reply& r) { answer(r, w.outer_size()); }},
      {"outer_position",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.outer_position()); }},
      {"scale_factor", [](Window& w, const Json&, const Reply& r) { answer(r, w.scale_factor()); }},
      {"current_monitor",
       [](Window& w, const Json&, const Reply& r) { answer(r, w.current_monitor()); }},
  };
  return table;
}

}  // namespace

// False leaves the reply untouched, so that dispatch can reject the call as not found. True means
// that the operation has taken over the reply, even if it rejected the arguments. Names must match
// exactly.
bool window_command(Window& window, std::string_view op, const Json& args, const Reply& reply) {
  const auto found = ops().find(op);
  if (found == ops().end()) return false;
  found->second(window, args, reply);
  return true;
}

}  // namespace nyra::shell::internal
