/*
 * Runs the window shell on GTK and WebKitGTK: a main loop, windows that each hold one web view,
 * and a scheme handler that serves the application's assets to them. A page's message arrives in
 * on_message, goes to handle_message with a Caller made from the window label and the view's
 * address, and the reply returns through deliver, which runs script in the page. Closures from
 * other threads enter through MainQueue and run on the GTK thread. The order is create, build,
 * run; when the loop ends normally, run closes the queue, calls the exit handlers and lets
 * clean_up tear down windows and web context.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell/bootstrap.h"
#include "platform/shell/gtk/internal/sni_tray.h"

// Every window operation first checks that the window still exists.
#define NYRA_LIVE() \
  if (window_ == nullptr) return fail("The window is gone")

namespace nyra::shell::gtk {
namespace {

// build registers serve_scheme for the "app" part of this origin, so the scheme here and the one
// named there have to change together.
constexpr std::string_view kOrigin = "app://localhost";
// 1,048,576 bytes; a message of exactly this size still passes.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

bool is_local_address(std::string_view uri) {
  return uri == kOrigin ||
         (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
          (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#'));
}

// Closures for the GTK main thread, run in the order they were posted.
class MainQueue {
 public:
  // May be called from any thread. Returns false, and drops the task, once end() has been called.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      // One idle source serves every task posted before it runs. Default priority puts it ahead of
      // GTK's redraws, where ordinary idle priority would come after them. The source holds a bare
      // pointer, so the queue must still exist when it runs.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
    return true;
  }
  // Drops the tasks still waiting and refuses new ones. A batch that drain has already taken out
  // is not affected and runs on.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks_.clear();
  }

 private:
  static gboolean drain(gpointer self_pointer) {
    auto* self = static_cast<MainQueue*>(self_pointer);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      // The tasks are taken out under the lock and run without it, so a task may post another
      // without a deadlock. Clearing scheduled_ in the same locked step makes that post add a
      // fresh idle source; cleared later, the new task could be left waiting.
      batch.swap(self->tasks_);
      self->scheduled_ = false;
    }
    for (auto& task : batch) {
      // A fault must not unwind through GTK's C frames: the loop ends and `run` raises it.
      try {
        task();
      } catch (...) {
        // The first fault is the one kept, and the tasks left in this batch are dropped.
        if (!self->failure_) self->failure_ = std::current_exception();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_REMOVE;
  }

 public:
  // Needs no lock: run reads it after gtk_main has returned, on the thread that ran drain.
  std::exception_ptr failure() const { return failure_; }

 private:
  std::exception_ptr failure_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool ended_ = false;
};

// Returns null for an empty image or one whose buffer is not exactly four bytes a pixel; 16 by 16
// needs 1024 bytes. The length check keeps GDK from reading past the buffer. The caller owns the
// returned reference.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != image.width * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image staying alive.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

class GtkWindowImpl;

struct GtkShell::Impl {
  GtkOptions options;
  std::unique_ptr<PathResolver> paths;
  MainQueue queue;
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<internal::SniTray> tray;
  // Empty until request_exit sets it; a loop that ends without one makes run return 0.
  std::optional<int> exit_status;
  bool running = false;
  // deliver compares against this to tell whether it may touch the web view directly. run sets it
  // again, in case the loop runs on another thread than the one that built the shell.
  std::thread::id main_thread = std::this_thread::get_id();

  // Frames waiting for the main thread, by window.
  std::mutex frames_mutex;
  std::vector<std::pair<std::string, std::string>> frames;
  // True while a posted task is due to collect the frames, so that a burst of frames posts one
  // task. Guarded by frames_mutex, like frames.
  bool frames_scheduled = false;
};

// One window: a GtkWindow holding the web view.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell& shell, const WindowDefinition& definition, WebKitWebContext* context,
                bool automation, const std::optional<Image>& icon);
  ~GtkWindowImpl() override { destroy(); }

  // The pointers are cleared before the widget is destroyed because GTK calls signal handlers
  // during the destruction; they then already see the window as gone. The view is a child of the
  // window and goes with it. A second call does nothing.
  void destroy() {
    if (window_ != nullptr) {
      GtkWidget* window = window_;
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(window);
    }
  }
  // Null once the window is gone, even while this object lives on; callers have to test it.
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

  const std::string& label() const override { return label_; }

  Result<void> show() override {
    NYRA_LIVE();
    // Shows the web view as well: a window created with visible off has never had its child shown.
    gtk_widget_show_all(window_);
    return {};
  }
  Result<void> hide() override {
    NYRA_LIVE();
    gtk_widget_hide(window_);
    return {};
  }
  Result<void> minimize() override {
    NYRA_LIVE();
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unminimize() override {
    NYRA_LIVE();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> maximize() override {
    NYRA_LIVE();
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unmaximize() override {
    NYRA_LIVE();
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  Result<void> toggle_maximize() override {
    NYRA_LIVE();
    // maximized_ is what the last state event reported, not what was last asked for, so two
    // toggles in quick succession may both ask for the same state.
    if (maximized_) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return {};
  }
  Result<void> set_focus() override {
    NYRA_LIVE();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<void> set_skip_taskbar(bool skip) override {
    NYRA_LIVE();
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
    return {};
  }
  Result<void> set_title(std::string title) override {
    NYRA_LIVE();
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  }
  Result<void> set_size(LogicalSize size) override {
    NYRA_LIVE();
    // GTK takes logical pixels here, so there is no scaling, only rounding: 800.5 becomes 801.
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  }
  Result<void> set_min_size(std::optional<LogicalSize> size) override {
    NYRA_LIVE();
    GdkGeometry hints{};
    if (size) {
      hints.min_width = static_cast<int>(std::lround(size->width));
      hints.min_height = static_cast<int>(std::lround(size->height));
    }
    // No size means an empty hint mask, which lifts an earlier minimum.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                  size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
    return {};
  }
  Result<void> center() override {
    NYRA_LIVE();
    GdkMonitor* monitor = monitor_now();
    if (monitor == nullptr) return fail("The window has no monitor");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // Centres in the work area, which leaves out panels. With an area 1920 wide starting at 0 and
    // a window 800 wide, x is (1920 - 800) / 2 = 560. The area's own origin is added because a
    // second monitor does not start at 0.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
    return {};
  }
  Result<void> close() override {
    NYRA_LIVE();
    // The shell may destroy this object while it handles the request.
    shell_.close_requested(label_);
    return {};
  }
  Result<void> start_dragging() override {
    NYRA_LIVE();
    // press_ is filled by on_press. The window manager needs a real press to take the move over
    // from, so a call before the first press is refused.
    if (!press_) return fail("No pointer press to move the window with");
    // When the button is already up the press was a click: a move begun now would hold the
    // pointer until the next click and swallow it (a double click's second press among them).
    if (!button_down(press_->button)) return {};
    // Passes the position and time of the original press, not of this call: the window then keeps
    // its offset to the pointer, and the time ties the request to that press.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press_->button),
                               static_cast<int>(press_->x_root), static_cast<int>(press_->y_root),
                               press_->time);
    return {};
  }
  Result<bool> is_visible() override {
    NYRA_LIVE();
    return gtk_widget_get_visible(window_) != FALSE;
  }
  Result<bool> is_minimized() override {
    NYRA_LIVE();
    return minimized_;
  }
  Result<bool> is_maximized() override {
    NYRA_LIVE();
    return maximized_;
  }
  Result<bool> is_fullscreen() override {
    NYRA_LIVE();
    return fullscreen_;
  }
  Result<bool> is_focused() override {
    NYRA_LIVE();
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  }
  Result<bool> is_decorated() override {
    NYRA_LIVE();
    return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
  }
  Result<std::string> title() override {
    NYRA_LIVE();
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(title ? title : "");
  }
  Result<PhysicalSize> inner_size() override {
    NYRA_LIVE();
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window_);
    // GTK reports logical pixels and callers expect physical ones: 800 by 600 at scale 2 becomes
    // 1600 by 1200.
    return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                        static_cast<std::uint32_t>(height * scale)};
  }
  Result<PhysicalSize> outer_size() override {
    NYRA_LIVE();
    GdkWindow* native = gtk_widget_get_window(window_);
    // A window that was never realized has no native window and so no frame; its content size
    // stands in.
    if (native == nullptr) return inner_size();
    GdkRectangle frame;
    // The extents include the title bar and borders the window manager adds, which inner_size
    // leaves out.
    gdk_window_get_frame_extents(native, &frame);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  }
  Result<PhysicalPosition> outer_position() override {
    NYRA_LIVE();
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  }
  Result<double> scale_factor() override {
    NYRA_LIVE();
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  Result<std::optional<Monitor>> current_monitor() override {
    NYRA_LIVE();
    GdkMonitor* monitor = monitor_now();
    // No monitor is a successful answer with nothing in it here, while center() treats it as a
    // failure.
    if (monitor == nullptr) return std::optional<Monitor>();
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    // Sizes are unsigned and go through this helper. Positions are scaled separately as signed
    // values, since a monitor left of or above the origin has negative coordinates.
    auto physical = [scale](int v) { return static_cast<std::uint32_t>(v * scale); };
    return std::optional<Monitor>(Monitor{model ? model : "monitor",
                                          static_cast<double>(scale),
                                          {geometry.x * scale, geometry.y * scale},
                                          {physical(geometry.width), physical(geometry.height)},
                                          {area.x * scale, area.y * scale},
                                          {physical(area.width), physical(area.height)}});
  }

 private:
  // The pointer press a window move starts from, in root coordinates and with the time the event
  // carried.
  struct Press {
    guint button;
    double x_root;
    double y_root;
    guint32 time;
  };

  // Whether the pointer's button is down now, as the display server has it (not as far as this
  // process has read its events).
  bool button_down(guint button) const {
    GdkWindow* native = gtk_widget_get_window(window_);
    // GDK has mask bits for buttons 1 to 5 only; the range check also keeps the shift below from
    // being negative or running into other bits.
    if (native == nullptr || button < 1 || button > 5) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkModifierType mask{};
    gdk_window_get_device_position(native, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    // The button masks are consecutive bits, so button 3 is the first mask shifted by 2.
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
  }

  GdkMonitor* monitor_now() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    // A native window tells which monitor it is on. Before there is one, the primary monitor is
    // used, or the first where the display names no primary; the result can still be null when
    // there is no monitor.
    if (native != nullptr) return gdk_display_get_monitor_at_window(display, native);
    return gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                    : gdk_display_get_monitor(display, 0);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    // The shell decides; when nobody stops the close it destroys this window itself.
    self->shell_.close_requested(self->label_);
    // TRUE stops GTK from destroying the window on its own. self may no longer exist at this
    // point, so nothing of it is read after the request.
    return TRUE;
  }
  // GTK may destroy the window itself (its X window went away): nothing refers to it afterwards.
  static void on_destroyed(GtkWidget*, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    self->window_ = nullptr;
    self->view_ = nullptr;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    // The minimize and maximize calls only send requests, and the user can change the state too,
    // so these flags are set from the reported state alone.
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    // Configure events also come when the window only moves; comparing with the last size keeps
    // those from being announced as a resize. Both fields start at 0, so the first event with a
    // real size counts as one.
    if (event->width != self->width_ || event->height != self->height_) {
      self->width_ = event->width;
      self->height_ = event->height;
      self->shell_.window_event(self->label_, WindowEventKind::kResized);
    }
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    self->shell_.window_event(self->label_, WindowEventKind::kFocused);
    return FALSE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    // A double click also sends its own event type after the second press. Skipping it leaves
    // press_ at the plain press.
    if (event->type == GDK_BUTTON_PRESS) {
      self->press_ = Press{event->button, event->x_root, event->y_root, event->time};
    }
    // FALSE lets the web view go on and handle the click itself.
    return FALSE;
  }
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    if (self->view_ == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings are taken as messages; any other value is dropped without a reply.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    // The same bound as the browser shell's request body; a larger call is dropped.
    if (message.size() > kMaxMessageBytes) return;
    const char* uri = webkit_web_view_get_uri(self->view_);
    // A window has one view, so its label serves for both labels. The address is read anew for
    // each message, so the origin follows what the view shows now. Without an address the caller
    // counts as remote with an empty URL, never as local.
    Caller caller{self->label_, self->label_,
                  uri != nullptr && is_local_address(uri) ? Origin::local_content()
                                                          : Origin::remote(uri ? uri : "")};
    // The reply callback captures the shell and a copy of the label, not self: the window may be
    // closed before the reply comes. deliver then looks the label up and drops the frame if
    // nothing is found.
    GtkShell& shell = self->shell_;
    const std::string label = self->label_;
    shell.handle_message(caller, message, [&shell, label](std::string frame) {
      shell.deliver(label, std::move(frame));
    });
  }
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    // Response decisions and other kinds return FALSE, which leaves them to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // No frame of the window ever shows anything but the application's own page: a message from
    // such a frame could not be told apart from the page's.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        !is_local_address(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  GtkShell& shell_;
  std::string label_;
  // Null means the window is gone, and view_ is cleared together with it. NYRA_LIVE relies on
  // this.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  // The size last seen in a configure event, in logical pixels; used only to detect a change.
  int width_ = 0;
  int height_ = 0;
  // Kept after a move has begun and replaced by the next press.
  std::optional<Press> press_;
};

// The order matters: the content manager with its script and message handler is complete before
// the view is made, and the signals are connected before the first load, so the first page already
// has the transport and passes through on_policy.
GtkWindowImpl::GtkWindowImpl(GtkShell& shell, const WindowDefinition& definition,
                             WebKitWebContext* context, bool automation,
                             const std::optional<Image>& icon)
    : shell_(shell), label_(definition.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(definition.width)),
                              static_cast<int>(std::lround(definition.height)));
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_deletable(window, definition.closable);
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, definition.focus);
  // A side that is not given becomes 0, which sets no limit for it, so a minimum width can be set
  // alone.
  if (definition.min_width || definition.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(definition.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(definition.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (definition.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*icon)) {
      gtk_window_set_icon(window, pixbuf);
      // The window keeps its own reference to the icon, so the one from pixbuf_of is released
      // here.
      g_object_unref(pixbuf);
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bootstrap = webkit_user_script_new(
      std::string(kBootstrapScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bootstrap);
  webkit_user_script_unref(bootstrap);
  // Connected before the handler is registered, so that no message can arrive unheard. The
  // signal's "nyra" detail must equal the name registered below, or on_message is never called.
  g_signal_connect(content, "script-message-received::nyra", G_CALLBACK(&GtkWindowImpl::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "nyra");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // WebKit accepts the context, the content manager and the automation flag only while the view is
  // being constructed, hence g_object_new with properties and no setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", automation, nullptr));
  // The view holds its own references to both objects by now.
  g_object_unref(content);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroyed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  // Connected to the view and not to the window, because the view fills the window and receives
  // the pointer events first.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_policy), this);

  const std::string address =
      std::string(kOrigin) + (definition.url.starts_with('/') ? "" : "/") + definition.url;
  webkit_web_view_load_uri(view_, address.c_str());
  if (definition.visible) {
    gtk_widget_show_all(window_);
    if (definition.focus) gtk_window_present(window);
  }
}

namespace {

// Answers a page's request for an "app" address from the assets in the shell's context. A foreign
// host, a context without assets and an unknown path all end in the same "Not found" error, so the
// request is always finished one way or the other.
void serve_scheme(WebKitURISchemeRequest* request, gpointer shell_pointer) {
  auto* shell = static_cast<GtkShell*>(shell_pointer);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& assets = shell->context().assets;
  std::optional<Asset> asset;
  if (uri != nullptr && is_local_address(uri) && assets)
    asset = find_asset(*assets, path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gssize length = static_cast<gssize>(asset->bytes.size());
  // The bytes are copied because WebKit reads the stream after this function has returned, when
  // the local asset is gone.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request took its own reference to the response, and the response to the stream, so both
  // local ones are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

// Runs when an automation session starts, which needs the automation option set at build. The
// session is given the existing "main" view and not a new one, so a driver works with the
// application's real window; it gets null while that window does not exist.
void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell_pointer) {
  auto* shell = static_cast<GtkShell*>(shell_pointer);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Nyra NC");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer pointer) -> WebKitWebView* {
                     auto* owner = static_cast<GtkShell*>(pointer);
                     // The downcast holds because create_window makes nothing but GtkWindowImpl
                     // objects.
                     auto* window = static_cast<GtkWindowImpl*>(owner->window("main"));
                     return window ? window->view() : nullptr;
                   }),
                   shell);
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkOptions options,
                                                   std::unique_ptr<PathResolver> paths) {
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process. It has to come before any other GTK call.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
  return std::unique_ptr<GtkShell>(new GtkShell(options, std::move(paths)));
}

GtkShell::GtkShell(GtkOptions options, std::unique_ptr<PathResolver> paths)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->paths = std::move(paths);
}

// After a normal run clean_up has already dropped the tray and cleared web_context, so little is
// left to do here. This covers a shell that was built but never run.
GtkShell::~GtkShell() {
  impl_->queue.end();
  impl_->tray.reset();
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

Result<void> GtkShell::build(Builder builder, Context context) {
  // The resolver is moved away here, so impl_->paths is empty from now on and the folder below is
  // asked for through paths().
  if (auto built = build_parts(std::move(builder), std::move(context), std::move(impl_->paths));
      !built) {
    return built;
  }
  // Local storage and the rest of the web view's data persist under the application's folder.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto folder = paths().local_data_folder()) {
    const std::string base = (*folder / "webview").string();
    const std::string cache = (*folder / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    // Without a folder the page still works, but what it stores lasts only as long as the process.
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme has to be known to the context before a window loads its address. Windows are made
  // only once the loop runs, so build is early enough.
  webkit_web_context_register_uri_scheme(impl_->web_context, "app", serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  // A custom scheme does not count as a secure origin by default, and pages would lack the web
  // features reserved for those.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    // Connected before any window exists, so a session that starts early is not missed.
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation), this);
  }
  return {};
}

int GtkShell::run() {
  impl_->running = true;
  impl_->main_thread = std::this_thread::get_id();
  // Windows, the setup hook and the ready notice come once the loop runs.
  impl_->queue.post([this] { ready(); });
  gtk_main();
  impl_->running = false;
  // Closed before the exit handlers run: a task posted from now on would never be executed, and
  // post can say so to its caller.
  impl_->queue.end();
  // A fault from a task leaves here, so the exit handlers and clean_up below are skipped in that
  // case.
  if (auto failure = impl_->queue.failure()) std::rethrow_exception(failure);
  run_exit_handlers();
  clean_up();
  return impl_->exit_status.value_or(0);
}

namespace {

// Our own child processes (WebKit's web and network processes among them).
bool has_child_processes() {
  // Linux lists the children each thread has started in /proc/self/task/<tid>/children, so every
  // thread has to be looked at. One readable number settles it. When the folder cannot be opened
  // the loop has no entries and the answer is false.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    int pid = 0;
    if (children >> pid) return true;
  }
  return false;
}

}  // namespace

// Called by run and by exit_now. The windows go first because their views hold references to the
// web context; released earlier, it would stay alive and WebKit's processes with it. A second call
// stops at the null check.
void GtkShell::clean_up() {
  impl_->tray.reset();
  for (const auto& definition : context().windows) {
    if (auto* window = static_cast<GtkWindowImpl*>(this->window(definition.label))) {
      window->destroy();
    }
  }
  if (impl_->web_context == nullptr) return;
  g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  // WebKit's network process writes what the page keeps (local storage) when it is told to end;
  // give it that chance, within a bound, before the process ends without it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls every 10 ms for at most 2 seconds. GTK's loop has ended by now, so pending events are
  // handled by hand without blocking; WebKit's teardown may depend on them. Other child processes
  // of the application also keep this waiting until the bound.
  while (has_child_processes() && std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The way onto the GTK thread from any other. It fails once run has finished or exit_now has
// begun; before run, tasks are kept until the loop starts.
Result<void> GtkShell::post(std::function<void()> task) {
  if (!impl_->queue.post(std::move(task))) return fail("The event loop has ended");
  return {};
}

Result<void> GtkShell::add_tray(TrayIcon tray) {
  auto made = internal::SniTray::create(std::move(tray), *this, context().product_name);
  // A failure returns before the assignment, so an earlier tray stays in place; success replaces
  // and destroys it.
  if (!made) return std::unexpected(made.error());
  impl_->tray = std::move(*made);
  return {};
}

bool GtkShell::tray_shown() { return impl_->tray && impl_->tray->shown(); }

Result<void> GtkShell::request_exit(int status) {
  if (!impl_->running) return fail("The event loop is not running");
  // The first status wins: after request_exit(3), a later request_exit(0) still leaves 3 for run
  // to return.
  if (!impl_->exit_status) impl_->exit_status = status;
  gtk_main_quit();
  return {};
}

// Ends without going back through run, so this path does not call run_exit_handlers itself. The
// queue is closed first because clean_up handles pending events, which could otherwise run posted
// tasks in the middle of the teardown.
void GtkShell::exit_now(int status) {
  impl_->queue.end();
  clean_up();
  finish_process(status);
}

std::optional<unsigned long> GtkShell::x11_window(std::string_view label) {
  auto* window = static_cast<GtkWindowImpl*>(this->window(label));
  if (window == nullptr || window->widget() == nullptr) return std::nullopt;
  GdkWindow* native = gtk_widget_get_window(window->widget());
  // An X window id exists only once the window is realized, and only on an X11 display; under
  // Wayland the answer is empty.
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
  return gdk_x11_window_get_xid(native);
}

std::optional<std::string> GtkShell::tray_bus_name() const {
  if (!impl_->tray) return std::nullopt;
  return impl_->tray->bus_name();
}

std::unique_ptr<Window> GtkShell::create_window(const WindowDefinition& definition) {
  return std::make_unique<GtkWindowImpl>(*this, definition, impl_->web_context,
                                         impl_->options.automation, context().default_window_icon);
}

// May be called from any thread. The frame is pasted into a script as the argument of receive, so
// it has to be a valid JavaScript expression, such as JSON text. Frames for one window arrive in
// the order they were delivered.
void GtkShell::deliver(std::string_view window, std::string frame) {
  {
    std::lock_guard lock(impl_->frames_mutex);
    // A reply from the main thread with nothing queued before it goes out at once.
    if (impl_->frames.empty() && std::this_thread::get_id() == impl_->main_thread) {
      if (auto* target = static_cast<GtkWindowImpl*>(this->window(window));
          target != nullptr && target->view() != nullptr) {
        // A frame {"id":1} becomes window.__nyraShell.receive({"id":1}); in the page.
        const std::string script = "window.__nyraShell.receive(" + frame + ");";
        webkit_web_view_evaluate_javascript(target->view(), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
      // Reached for a missing window too: its frame is dropped, not queued.
      return;
    }
    impl_->frames.emplace_back(std::string(window), std::move(frame));
    // The task already posted will take this frame along with the earlier ones.
    if (impl_->frames_scheduled) return;
    impl_->frames_scheduled = true;
  }
  // One evaluation per window for every frame that arrived meanwhile, in arrival order.
  impl_->queue.post([this] {
    std::vector<std::pair<std::string, std::string>> frames;
    {
      // The lock covers the swap alone, so other threads can add frames while the scripts run.
      // With the flag cleared in the same step, the next such frame posts a new task.
      std::lock_guard lock(impl_->frames_mutex);
      frames.swap(impl_->frames);
      impl_->frames_scheduled = false;
    }
    std::map<std::string, std::string> scripts;
    for (const auto& [label, text] : frames) {
      // Frames are joined per label in arrival order. Between windows the order is that of the
      // labels in the map, so no order across windows may be relied on.
      auto& script = scripts[label];
      script += "window.__nyraShell.receive(";
      script += text;
      script += ");";
    }
    for (const auto& [label, script] : scripts) {
      auto* target = static_cast<GtkWindowImpl*>(this->window(label));
      if (target == nullptr || target->view() == nullptr) continue;  // the window is gone
      webkit_web_view_evaluate_javascript(target->view(), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

// Destroys the GTK side only; the Window object stays with its owner, and its operations then fail
// through NYRA_LIVE.
void GtkShell::window_destroyed(Window& window) { static_cast<GtkWindowImpl&>(window).destroy(); }

#undef NYRA_LIVE

}  // namespace nyra::shell::gtk
