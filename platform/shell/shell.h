// The desktop web-view shell as the application sees it: plugins, shared states by type, windows by
// label, the tray icon, commands called by name from the page, events to the page, closures posted
// to the main thread, embedded assets and the access check.
//
// Code outside platform/ only ever includes this header and receives an `App` (and builds a
// `Builder` and a `Context`). Implementations: a GTK + WebKitGTK window (platform/shell/gtk), a
// loopback-HTTP shell for browsers (platform/shell/http), and an in-memory window model for unit
// tests (platform/shell/testing).
//
// Life of an application, in this order:
//   build:  plugins' `setup` in registration order (a failure fails the build);
//   ready:  windows of the configuration created → setup hook → plugins' `on_run_event(kReady)`;
//   loop:   calls, tray and window events and posted closures, all on the main thread;
//   exit:   `request_exit(status)` → plugins' `on_run_event(kExit)` → the shell's clean-up → the
//           run ends with the requested status (`finish_process` flushes and `_exit`s with it).
//
// A call: the page sends a command name and one JSON object of arguments; the shell checks it
// (access.h), answers the shell's own "plugin:event|…" and "plugin:window|…" commands, hands
// "plugin:<name>|…" to the plugin of that name and every other name to the command handler. A
// name nobody serves is rejected with "Command <name> not found".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "base/core/fault.h"
#include "platform/shell/access.h"

namespace nyra::shell {

// Objects keep their keys in insertion order, so a record the core writes reaches the page with
// its keys in the record's order.
using Json = nlohmann::ordered_json;

class App;

// ---- Calls ---------------------------------------------------------------------------------

// The answer to one call: resolves it with a JSON value or rejects it with one sentence (sent as a
// JSON string). Copies share one answer; only the first `resolve` or `reject` counts, later ones
// are dropped. A reply that is never answered sends nothing (a task dropped at exit). Thread: any.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Reply() = default;
  explicit Reply(Sink sink);

  // True when this call answered it; false when it was answered already (or has no sink).
  bool resolve(Json result) const;
  bool reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;    // compared exactly
  Json args;           // always a JSON object
  Reply reply;         // copy it to answer later from another thread
  std::string window;  // label of the calling window
};

// The application's command handler: true when it serves `call.name` (it has answered or will
// answer through the reply), false when it does not (the shell then rejects with "Command <name>
// not found"). Runs on the main thread.
using CommandHandler = std::function<bool(App& app, const Call& call)>;

// ---- Windows -------------------------------------------------------------------------------

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::string name;
  double scale_factor = 1.0;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
};

// One window of the configuration, keys as the window-definition reader names them.
struct WindowDefinition {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Nyra NC";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool zoom_hotkeys_enabled = false;
};

// A window. Every operation may fail with the shell's sentence. Thread: main.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_skip_taskbar(bool skip) = 0;
  virtual Result<void> set_title(std::string title) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<void> set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Result<void> center() = 0;
  // Asks for a close, as the user's close would: the window-event handler may stop it.
  virtual Result<void> close() = 0;
  // Begins a window move driven by the pointer (the button that is down now).
  virtual Result<void> start_dragging() = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
};

enum class WindowEventKind : std::uint8_t { kCloseRequested, kResized, kFocused, kDestroyed };

// An event of one window, handed to the window-event handler on the main thread.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For kCloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

// The event the shell sends to listeners of a window's own resize ("window-resized", targeted at
// that window) with {"width", "height"} in physical pixels.
inline constexpr std::string_view kWindowResizedEvent = "window-resized";

// ---- Tray ----------------------------------------------------------------------------------

// 8-bit RGBA, rows top to bottom, straight alpha.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
  bool operator==(const Image&) const = default;
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string text) {
    return {std::move(id), std::move(text)};
  }
  static MenuItem make_separator() { return {{}, {}, true, true}; }
  bool operator==(const MenuItem&) const = default;
};

enum class TrayEventKind : std::uint8_t { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton : std::uint8_t { kLeft, kRight, kMiddle };
enum class ButtonState : std::uint8_t { kDown, kUp };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
  bool operator==(const TrayEvent&) const = default;
};

struct TrayIcon {
  std::string id;
  Image icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;  // off: the menu opens on the right button only
  std::function<void(App& app, std::string_view item_id)> on_menu;
  std::function<void(App& app, const TrayEvent& event)> on_icon;
};

// ---- Assets and context --------------------------------------------------------------------

// The embedded interface files. Thread: any (each request decompresses into its own buffer).
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's bytes at `path` ("/index.html", "/assets/…"), decompressed; nothing when absent.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
};

struct Asset {
  std::string path;  // the key that matched
  std::string bytes;
  std::string mime_type;
};

// Serves a request path by the lookup order: one trailing "/" and the leading "/" dropped, "" as
// "index.html", then the path, the path + ".html", the path + "/index.html", and "index.html".
// Nothing only when even the page is missing. Thread: any.
std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view request_path);

// The build-time configuration the shell is built from (the generated application context).
struct Context {
  std::string identifier;  // "app.orvalis.nc"
  std::string product_name;
  std::string version;
  std::vector<WindowDefinition> windows;
  std::optional<Image> default_window_icon;
  std::shared_ptr<const AssetProvider> assets;
  AccessTables access;
  Json plugin_config = Json::object();  // per plugin name, e.g. "updater"
};

// Folders the shell resolves for the application. Thread: any.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The folder of the resources that ship with the program (holds `nc` and `vb-cable`).
  virtual Result<std::filesystem::path> resource_folder() const = 0;
  // The current user's application data folder joined with the identifier; creates nothing.
  virtual Result<std::filesystem::path> local_data_folder() const = 0;
};

// Where the program's resources are, asked at each query; none when there are none.
using ResourceFinder = std::function<std::optional<std::filesystem::path>()>;

// This machine's folders: the resource folder `find_resources` answers (by default the program's
// `find_resource_folder`; none fails the query with "Cannot resolve the resource folder."), and
// $XDG_DATA_HOME (or ~/.local/share) joined with `identifier`.
std::unique_ptr<PathResolver> system_path_resolver(std::string identifier,
                                                   ResourceFinder find_resources = {});

// ---- Shared states -------------------------------------------------------------------------

// One value per type, kept in registration order; never torn down before the process ends.
// Thread: any.
class States {
 public:
  // False (and nothing changes) when a value of `T` is registered already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == std::type_index(typeid(T))) return false;
    }
    entries_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return true;
  }
  template <typename T>
  T* find() const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == std::type_index(typeid(T))) return static_cast<T*>(entry.second.get());
    }
    return nullptr;
  }
  // A state that was never registered is a programming fault.
  template <typename T>
  T& get() const {
    T* value = find<T>();
    if (value == nullptr) raise_fault(std::string("state not managed: ") + typeid(T).name());
    return *value;
  }
  std::vector<std::type_index> order() const {
    std::lock_guard lock(mutex_);
    std::vector<std::type_index> types;
    for (const auto& entry : entries_) types.push_back(entry.first);
    return types;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

// ---- Plugins -------------------------------------------------------------------------------

enum class RunEvent : std::uint8_t {
  kReady,  // the loop runs and the configuration's windows exist
  kExit,   // the application is exiting: the plugin's exit handler
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs while the application is built, in registration order; an error fails the build.
  virtual Result<void> setup(App& app) {
    (void)app;
    return {};
  }
  virtual void on_run_event(App& app, RunEvent event) {
    (void)app;
    (void)event;
  }
  // Serves "plugin:<name>|<command>" calls that passed the access check; false: not served.
  virtual bool on_call(App& app, std::string_view command, const Call& call) {
    (void)app;
    (void)command;
    (void)call;
    return false;
  }
};

// ---- The application -----------------------------------------------------------------------

// The application handle every hook, handler and command receives. It lives until the process
// ends.
class App {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  virtual States& states() = 0;
  template <typename T>
  T& state() {
    return states().get<T>();
  }
  virtual const PathResolver& paths() const = 0;

  // The window with this label, or nullptr. Thread: main.
  virtual Window* window(std::string_view label) = 0;

  // Sends `event` with `payload` once to every listener of it, in every window. Events sent from
  // one thread arrive in that order. Thread: any.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;

  // Runs `task` on the main thread, after what is already queued. Fails once the loop has ended.
  // Thread: any.
  virtual Result<void> post(std::function<void()> task) = 0;

  // Builds the tray icon with its menu and handlers. Fails when no notification area could ever
  // show it (no session bus; on Windows no desktop for the icon's window); one that is not there
  // yet may show it later. Thread: main.
  virtual Result<void> add_tray(TrayIcon tray) = 0;
  // Whether a notification area shows the tray icon now (a desktop panel took it), so that a user
  // can reach the application through it. Thread: main.
  virtual bool tray_shown() { return false; }

  // Asks the loop to exit with `status` (exit handlers, clean-up, then the process ends). Fails
  // when the request cannot be delivered. Thread: main.
  virtual Result<void> request_exit(int status) = 0;

  // Runs the shell's clean-up and ends the process at once with `status` (no exit handlers): for a
  // second instance before any window exists, and when an exit request cannot be delivered.
  // Thread: main.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

// ---- Building and running ------------------------------------------------------------------

using SetupHook = std::function<Result<void>(App& app)>;

class Builder {
 public:
  // Plugins are set up in the order they are added.
  Builder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!states_->manage(std::move(value))) raise_fault("state managed twice");
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
  }

  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<States> states_ = std::make_shared<States>();
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
};

// One implementation of the shell. Thread: main for every member.
class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application: takes over the builder and the context and runs the plugins' set-up in
  // order. A plugin's error is returned (the application is not usable then).
  virtual Result<void> build(Builder builder, Context context) = 0;
  // Runs the loop: ready (windows, setup hook, plugins' ready notice), then every event until an
  // exit request; then exit handlers and clean-up. Returns the requested status. A setup hook
  // failure is a programming fault.
  virtual int run() = 0;
  // The application handle, once built.
  virtual App& app() = 0;
};

// Flushes standard output and error and ends the process with `status` without tearing anything
// down (states and their threads end with the process).
[[noreturn]] void finish_process(int status);

// Texts of the call pipeline.
std::string not_found_text(std::string_view name);  // "Command <name> not found"

}  // namespace nyra::shell
