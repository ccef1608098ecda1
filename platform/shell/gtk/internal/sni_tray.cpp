/*
 * Exports a status item object and its menu on the session bus and announces them to the running
 * watcher. SniTray::create builds everything in one heap-allocated State, whose address goes to
 * GLib as callback data, so State must outlive the registrations that SniTray's destructor takes
 * down. Setup goes from the item object through the menu and the bus name to the announcement, so
 * that a host which hears of the item finds it complete. Calls from the host then arrive through
 * on_method and on_get_property, menu choices through on_item_activated. The watcher_owner field
 * links registration, the name watch and shown().
 */
#include "platform/shell/gtk/internal/sni_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace nyra::shell::gtk::internal {
namespace {

// Registration passes only the bus name, so the host has to look for the item at this agreed path.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Milliseconds that register_now, and with it create, may block on the watcher's answer.
constexpr int kRegisterPatienceMs = 5000;

// GDBus checks incoming calls and property reads against this description. Each property declared
// here needs a branch in State::property with the same type.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Gives back the one reference that the smart pointer owns, so what is put into it must be a full
// reference, not a borrowed one.
template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

}  // namespace

// Holds all that the bus callbacks reach through their data pointer. It lives on the heap, so its
// address stays the same when the unique_ptr moves from create into the SniTray.
struct SniTray::State {
  TrayIcon icon;
  App* app = nullptr;
  std::string title;
  std::string bus_name;
  GObjectPtr<GDBusConnection> connection;
  // Not freed by State: SniTray's destructor does it, or create when the export fails.
  GDBusNodeInfo* node = nullptr;
  // Zero in this and the two ids below means nothing was set up, and the destructor skips that
  // step.
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  GCancellable* cancellable = g_cancellable_new();  // ends registrations still under way
  std::string watcher_owner;  // the unique name of the watcher that accepted the item; empty: none
  GObjectPtr<DbusmenuServer> menu_server;
  GObjectPtr<DbusmenuMenuitem> menu_root;
  std::vector<std::pair<DbusmenuMenuitem*, std::string>> ids;  // borrowed: owned by the root

  State() = default;
  // A copy would have another address than the one the callbacks hold, and would release the
  // cancellable and the node twice.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Registration calls still under way hold a pointer to this State. After the cancel they
    // finish with an error, so their callback leaves that pointer alone.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }

  // Builds the icon as a list of (width, height, bytes), with one entry, or none when the icon has
  // no pixels. The result is a floating reference that the receiver takes over.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!icon.icon.rgba.empty()) {
      // ARGB32 in network byte order from straight RGBA.
      std::vector<std::uint8_t> argb(icon.icon.rgba.size());
      // Alpha moves from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30. The bound
      // i + 3 keeps a trailing partial pixel from being read past the end; its output bytes stay
      // zero.
      for (std::size_t i = 0; i + 3 < icon.icon.rgba.size(); i += 4) {
        argb[i] = icon.icon.rgba[i + 3];
        argb[i + 1] = icon.icon.rgba[i];
        argb[i + 2] = icon.icon.rgba[i + 1];
        argb[i + 3] = icon.icon.rgba[i + 2];
      }
      // Copies the bytes, so the vector may go out of scope. The "@ay" below then takes over the
      // floating array.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.icon.width),
                            static_cast<gint32>(icon.icon.height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Answers one property read with a new floating value, or null for an unknown name, which
  // on_get_property turns into a D-Bus error. GLib takes only UTF-8 in string values, so the id,
  // title and tooltip must be UTF-8.
  GVariant* property(const char* name) const {
    const std::string_view key(name);
    if (key == "Category") return g_variant_new_string("ApplicationStatus");
    if (key == "Id") return g_variant_new_string(icon.id.c_str());
    if (key == "Title") return g_variant_new_string(title.c_str());
    if (key == "Status") return g_variant_new_string("Active");
    if (key == "WindowId") return g_variant_new_int32(0);
    if (key == "IconPixmap") return pixmaps();
    if (key == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      // The fields are icon name, icon pixels, title and text. The tooltip goes in as the title,
      // and g_variant_new consumes the empty builder.
      return g_variant_new("(sa(iiay)ss)", "", &empty, icon.tooltip.c_str(), "");
    }
    if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (key == "Menu") return g_variant_new_object_path(kMenuPath);
    // Empty names leave IconPixmap as the only source of the picture.
    if (key == "IconThemePath" || key == "IconName" || key == "OverlayIconName" ||
        key == "AttentionIconName") {
      return g_variant_new_string("");
    }
    return nullptr;
  }

  // Registers with the watcher that `owner` runs, unless that one has the item already.
  void register_with_watcher(const std::string& owner) {
    // Compares unique names, not the well-known one, so a restarted watcher counts as new. After
    // ":1.42" accepted the item, a report of ":1.42" ends here, while ":1.57" leads to a new
    // registration.
    if (owner == watcher_owner) return;
    // Carries its own copy of the owner, because the caller's string is gone before the answer
    // comes.
    struct Pending {
      State* state;
      std::string owner;
    };
    // The call goes to the unique name, so the answer comes from the very process that is recorded
    // as watcher_owner.
    g_dbus_connection_call(
        connection.get(), owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes the Pending back and frees it on every outcome. The state pointer may dangle by
          // now and may be used only after a successful reply.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Refused, gone or cancelled with the tray: nothing changes.
          if (reply != nullptr) {
            g_variant_unref(reply);
            pending->state->watcher_owner = pending->owner;
          }
          g_clear_error(&error);
        },
        new Pending{this, owner});
  }

  // Registers with a watcher that runs now and waits for its answer, so that the item's state is
  // known when the tray has been built.
  void register_now() {
    // Asks the bus who owns the watcher's name. Knowing the unique name lets a later report from
    // the name watch be recognised as the same watcher.
    GVariant* found = g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (found == nullptr) return;  // no watcher runs
    const gchar* owner = nullptr;
    g_variant_get(found, "(&s)", &owner);
    // The "&s" above only borrows from the reply, so the name is copied before the reply is
    // released.
    const std::string watcher(owner);
    g_variant_unref(found);
    GVariant* reply = g_dbus_connection_call_sync(
        connection.get(), watcher.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kRegisterPatienceMs, nullptr, nullptr);
    // On refusal or timeout watcher_owner stays empty, so the name watch tries again when it
    // reports this watcher.
    if (reply == nullptr) return;
    g_variant_unref(reply);
    watcher_owner = watcher;
  }
};

namespace {

// Answers each declared method with an empty reply and acts only on Activate. The reply goes out
// first, so a slow icon handler does not keep the host waiting.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<SniTray::State*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string_view(method) == "Activate" && state->icon.on_icon) {
    state->icon.on_icon(*state->app, {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp});
  }
}

// GDBus requires an error to be set whenever null is returned.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer data) {
  GVariant* value = static_cast<SniTray::State*>(data)->property(name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  }
  return value;
}

// The null setter fits the introspection, which declares every property as read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {nullptr}};

// Finds the application's id by the item's address. The addresses stay valid because the menu root
// holds a reference to each item.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* state = static_cast<SniTray::State*>(data);
  for (const auto& [menu_item, id] : state->ids) {
    if (menu_item == item && state->icon.on_menu) {
      const std::string chosen = id;  // the handler may replace the tray
      state->icon.on_menu(*state->app, chosen);
      // The loop must not go on after the handler, since a replaced tray takes the ids with it.
      return;
    }
  }
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  static_cast<SniTray::State*>(data)->register_with_watcher(owner);
}

// Makes shown() false and lets the next watcher be registered, whatever its unique name.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<SniTray::State*>(data)->watcher_owner.clear();
}

// The counter keeps several trays of one process apart: process 4321 gets names ending in
// "-4321-1", then "-4321-2".
std::string next_bus_name() {
  static std::atomic<int> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

}  // namespace

Result<std::unique_ptr<SniTray>> SniTray::create(TrayIcon icon, App& app, std::string title) {
  auto state = std::make_unique<State>();
  state->icon = std::move(icon);
  state->app = &app;
  state->title = std::move(title);
  GError* error = nullptr;
  // This is the process's shared connection, which may outlive the tray, so each registration on
  // it has to be undone by its id.
  state->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!state->connection) {
    std::string message = std::string("Cannot reach the session bus for the tray icon: ") +
                          (error ? error->message : "unknown error");
    g_clear_error(&error);
    return fail(std::move(message));
  }
  state->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  state->object_id = g_dbus_connection_register_object(state->connection.get(), kItemPath,
                                                       state->node->interfaces[0], &kVTable,
                                                       state.get(), nullptr, &error);
  if (state->object_id == 0) {
    std::string message = std::string("Cannot export the tray icon: ") + error->message;
    g_clear_error(&error);
    // No SniTray exists yet whose destructor could release the node.
    g_dbus_node_info_unref(state->node);
    return fail(std::move(message));
  }

  state->menu_server.reset(dbusmenu_server_new(kMenuPath));
  state->menu_root.reset(dbusmenu_menuitem_new());
  for (const auto& entry : state->icon.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                       state.get());
      // Separators get neither an id nor a signal handler, so they cannot reach on_menu.
      state->ids.emplace_back(item, entry.id);
    }
    dbusmenu_menuitem_child_append(state->menu_root.get(), item);
    g_object_unref(item);  // the root holds it
  }
  dbusmenu_server_set_root(state->menu_server.get(), state->menu_root.get());

  // The name request is sent on the same connection before the registration, so the bus handles it
  // first and the watcher can resolve the name it is given.
  state->bus_name = next_bus_name();
  state->owner_id =
      g_bus_own_name_on_connection(state->connection.get(), state->bus_name.c_str(),
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // Runs before the watch starts, so shown() is already meaningful when create returns. The watch
  // later reports the same owner, and register_with_watcher skips it.
  state->register_now();
  // A host that starts later still finds the icon.
  state->watch_id = g_bus_watch_name_on_connection(
      state->connection.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
      on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<SniTray>(new SniTray(std::move(state)));
}

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The watch goes first, so that no new registration starts. The connection and State are released
// after this body, and State's destructor then cancels calls still pending.
SniTray::~SniTray() {
  if (state_->watch_id) g_bus_unwatch_name(state_->watch_id);
  if (state_->owner_id) g_bus_unown_name(state_->owner_id);
  if (state_->object_id)
    g_dbus_connection_unregister_object(state_->connection.get(), state_->object_id);
  if (state_->node) g_dbus_node_info_unref(state_->node);
}

const std::string& SniTray::bus_name() const { return state_->bus_name; }

bool SniTray::shown() const { return !state_->watcher_owner.empty(); }

}  // namespace nyra::shell::gtk::internal
