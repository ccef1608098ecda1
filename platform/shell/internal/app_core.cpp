/*
 * Carries calls from pages to the code that serves them, and events back to the pages. A message
 * passes from handle_message to dispatch, which checks access and then chooses the event commands,
 * the window commands, a plugin or the application's handler; the Reply takes the answer back.
 * Events go from emit or emit_to_window through the listener list to deliver. That list has a
 * mutex because events may come from any thread, while the window list has none and belongs to the
 * main thread. build_parts must run before ready, which uses the context and parts it stores.
 */
#include "platform/shell/internal/app_core.h"

#include <algorithm>

namespace nyra::shell::internal {

std::string reply_frame(std::uint64_t id, bool ok, const Json& value) {
  Json frame = {{"id", id}, {"ok", ok}};
  // The flag also picks the key: id 7 with ok false carries its value under "error" and has no
  // "result". Invalid UTF-8 in the value is replaced when dumping, where the default handler would
  // throw.
  frame[ok ? "result" : "error"] = value;
  return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The payload must already be JSON text, since it is spliced in as it stands; callers can so
// serialize once for many listeners. Event "tick", listener 3 and payload {} give
// {"event":"tick","listener":3,"payload":{}}.
std::string event_frame(std::string_view event, std::uint64_t listener,
                        const std::string& payload) {
  std::string frame = R"({"event":)";
  frame += Json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
  frame += R"(,"listener":)";
  frame += std::to_string(listener);
  frame += R"(,"payload":)";
  frame += payload;
  frame += '}';
  return frame;
}

// The pointer stays owned by windows_ and is valid only until close_requested erases the window.
Window* AppCore::window(std::string_view label) {
  for (auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

Result<void> AppCore::emit(std::string_view event, const Json& payload) {
  // Serialized once, before the lock, to keep the locked part short. The mutex is not recursive,
  // so a deliver implementation must not call back into emit or listener_count.
  const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(listeners_mutex_);
  // Delivering under the lock keeps every thread's events in its own order for every listener.
  for (const auto& listener : listeners_) {
    if (listener.event == event) deliver(listener.window, event_frame(event, listener.id, text));
  }
  return {};
}

void AppCore::emit_to_window(std::string_view window, std::string_view event, const Json& payload) {
  const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(listeners_mutex_);
  for (const auto& listener : listeners_) {
    if (listener.event == event && listener.window == window) {
      deliver(listener.window, event_frame(event, listener.id, text));
    }
  }
}

std::size_t AppCore::listener_count() const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.size();
}

Result<void> AppCore::build_parts(Builder builder, Context context,
                                  std::unique_ptr<PathResolver> paths) {
  context_ = std::move(context);
  // Reads the identifier from context_, so the context has to be stored first.
  paths_ = paths ? std::move(paths) : system_path_resolver(context_.identifier);
  // Taken before the next line moves the builder away.
  states_ = builder.states_;
  parts_ = std::move(builder);
  for (auto& plugin : parts_.plugins_) {
    // The first failing plugin ends the build; plugins after it are not set up.
    if (auto done = plugin->setup(*this); !done) return done;
  }
  return {};
}

void AppCore::ready() {
  // Windows come first so that the setup hook can find them by label; the plugins hear of
  // readiness last.
  for (const auto& definition : context_.windows) windows_.push_back(create_window(definition));
  if (parts_.setup_) {
    if (auto done = parts_.setup_(*this); !done)
      raise_fault("setup hook failed: " + done.error().message);
  }
  for (auto& plugin : parts_.plugins_) plugin->on_run_event(*this, RunEvent::kReady);
}

void AppCore::run_exit_handlers() {
  for (auto& plugin : parts_.plugins_) plugin->on_run_event(*this, RunEvent::kExit);
}

void AppCore::dispatch(const Caller& caller, std::string name, Json args, Reply reply) {
  // Access is checked before anything is looked up, so a refused call reaches no handler.
  auto grants = check_call(context_.access, name, caller);
  if (!grants) {
    reply.reject(grants.error().message);
    return;
  }
  const CommandName parsed = parse_command_name(name);
  // The reply is copied, not moved, because the built-in branches and the final rejection still
  // use it.
  Call call{std::move(name), std::move(args), reply, caller.window};
  bool served = false;
  if (parsed.plugin) {
    if (parsed.group == "event") {
      served = event_command(caller, parsed.command, call.args, reply);
    } else if (parsed.group == "window") {
      // A "label" string selects the target; otherwise the caller's own window is used. From
      // window "about", {"label":"main"} acts on main and {"label":3} acts on about. The pointer
      // may refer into call.args, which must stay unchanged while it is used.
      const auto* label =
          call.args.find("label") != call.args.end() && call.args["label"].is_string()
              ? call.args["label"].get_ptr<const std::string*>()
              : &caller.window;
      Window* target = window(*label);
      if (target == nullptr) {
        reply.reject("Window " + *label + " not found");
        return;
      }
      served = window_command(*target, parsed.command, call.args, reply);
    } else {
      // Only the first plugin with the matching name is asked. A plugin named "event" or "window"
      // gets no calls, as those groups are taken above.
      for (auto& plugin : parts_.plugins_) {
        if (plugin->name() == parsed.group) {
          served = plugin->on_call(*this, parsed.command, call);
          break;
        }
      }
    }
  } else if (parts_.command_) {
    served = parts_.command_(*this, call);
  }
  // A handler that returns true has taken charge of the reply; false must mean that it has not
  // answered.
  if (!served) reply.reject(not_found_text(call.name));
}

// True means answered, even by a rejection; false is kept for unknown commands, which dispatch
// then reports as not found.
bool AppCore::event_command(const Caller& caller, std::string_view command, const Json& args,
                            const Reply& reply) {
  const auto event = args.find("event");
  const bool named = event != args.end() && event->is_string();
  if (command == "listen") {
    if (!named) return reply.reject("plugin:event|listen needs the event name"), true;
    std::lock_guard lock(listeners_mutex_);
    // Ids start at 1, are shared by all windows and are not reused after unlisten. Listening twice
    // to one event makes two entries and so two frames. Resolving under the lock keeps other
    // threads from delivering to the new listener before resolve returns.
    const std::uint64_t id = next_listener_++;
    listeners_.push_back({id, caller.window, event->get<std::string>()});
    reply.resolve(id);
    return true;
  }
  if (command == "unlisten") {
    const auto id = args.find("eventId");
    if (!named || id == args.end() || !id->is_number_unsigned()) {
      return reply.reject("plugin:event|unlisten needs the event name and its eventId"), true;
    }
    std::lock_guard lock(listeners_mutex_);
    // Id and event name must both match; a pair that matches nothing still resolves with null.
    std::erase_if(listeners_, [&](const Listener& listener) {
      return listener.id == id->get<std::uint64_t>() && listener.event == *event;
    });
    reply.resolve(nullptr);
    return true;
  }
  if (command == "emit") {
    if (!named) return reply.reject("plugin:event|emit needs the event name"), true;
    // A missing payload is sent as null. The event reaches listeners in every window, the caller's
    // included. emit takes the listener lock itself, so it must not be held here.
    const auto payload = args.find("payload");
    (void)emit(event->get<std::string>(), payload == args.end() ? Json() : *payload);
    reply.resolve(nullptr);
    return true;
  }
  return false;
}

void AppCore::handle_message(const Caller& caller, std::string_view text,
                             std::function<void(std::string frame)> send) {
  // With exceptions off, bad JSON gives a discarded value, which is dropped on the next line.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const auto id = message.find("id");
  // Ids such as -1, 1.5 or "1" are dropped too, as no reply could be matched to them. After this
  // point each failure is answered.
  if (id == message.end() || !id->is_number_unsigned()) return;
  const std::uint64_t call_id = id->get<std::uint64_t>();
  Reply reply([call_id, send = std::move(send)](bool ok, Json value) {
    send(reply_frame(call_id, ok, value));
  });
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    reply.reject("A call needs a command name");
    return;
  }
  // Absent arguments become an empty object, so handlers can search it directly; an explicit null
  // is rejected.
  Json args = Json::object();
  if (const auto given = message.find("args"); given != message.end()) {
    if (!given->is_object()) {
      reply.reject("Arguments of command " + cmd->get<std::string>() + " must be a JSON object");
      return;
    }
    args = std::move(*given);
  }
  dispatch(caller, cmd->get<std::string>(), std::move(args), std::move(reply));
}

bool AppCore::close_requested(std::string_view label) {
  Window* target = window(label);
  if (target == nullptr) return false;
  WindowEvent event(WindowEventKind::kCloseRequested);
  if (parts_.window_event_) parts_.window_event_(*target, event);
  if (event.close_prevented()) return true;
  // The handler hears of the destruction while the window object still exists; the object is freed
  // only after the hook and the listener clean-up.
  WindowEvent destroyed(WindowEventKind::kDestroyed);
  if (parts_.window_event_) parts_.window_event_(*target, destroyed);
  window_destroyed(*target);
  {
    std::lock_guard lock(listeners_mutex_);
    // Listeners go before the window, so no later event is delivered to a label that has no
    // window.
    std::erase_if(listeners_, [&](const Listener& listener) { return listener.window == label; });
  }
  std::erase_if(windows_, [&](const auto& window) { return window.get() == target; });
  if (windows_.empty()) (void)request_exit(0);
  return false;
}

void AppCore::window_event(std::string_view label, WindowEventKind kind) {
  Window* target = window(label);
  if (target == nullptr) return;
  WindowEvent event(kind);
  if (parts_.window_event_) parts_.window_event_(*target, event);
  if (kind == WindowEventKind::kResized) {
    // The size is read after the handler has run, and the page is notified only if it can be read.
    if (auto size = target->inner_size()) {
      emit_to_window(label, kWindowResizedEvent,
                     {{"width", size->width}, {"height", size->height}});
    }
  }
}

}  // namespace nyra::shell::internal
