#include "platform/shell/gtk/testing/sni_host.h"

#include <gtest/gtest.h>

#include <future>

namespace nyra::shell::testing {
namespace {

constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

}  // namespace

// Returns once serve() has finished, so connection_ and node_ are settled before other methods
// read them without a lock. The watcher's name is acquired later, from the loop, so tests have to
// wait for ready().
StatusNotifierHost::StatusNotifierHost() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    // GDBus delivers callbacks to the context that is the thread default at registration, so this
    // must come before serve().
    g_main_context_push_thread_default(context_);
    serve();
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.get_future().wait();
}

StatusNotifierHost::~StatusNotifierHost() {
  g_main_loop_quit(loop_);
  // After the join no callback can use the connection or the node, which are released next.
  thread_.join();
  if (connection_ != nullptr) {
    // Closing the private connection makes the bus drop the watcher's name, which a tray sees as
    // the watcher vanishing.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Thread: the host's own, with its context as the thread default, so the bus dispatches there.
void StatusNotifierHost::serve() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    // g_bus_get_sync would return the process's shared connection. A separate one gives the host
    // its own unique name and can be closed without affecting a tray in the same process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection_ == nullptr) {
    ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
    g_clear_error(&error);
    // The thread still enters its loop, ready() stays false, and call() fails with a null result.
    return;
  }
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        auto* host = static_cast<StatusNotifierHost*>(self);
        {
          std::lock_guard lock(host->mutex_);
          // Stored before the reply, so a tray whose registration was answered is already in the
          // list. The push also copies the string, which is borrowed from parameters and ends with
          // the invocation. Repeated registrations are kept as repeated entries.
          host->registered_.push_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {nullptr}};
  // The object comes before the name, so whoever sees the name appear can call it at once.
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                    &vtable, this, nullptr, nullptr);
  // If another process holds the name, the request waits in the bus's queue and owned_ stays false
  // until the name is free.
  g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* host = static_cast<StatusNotifierHost*>(self);
        std::lock_guard lock(host->mutex_);
        host->owned_ = true;
      },
      nullptr, this, nullptr);
}

bool StatusNotifierHost::ready() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

std::vector<std::string> StatusNotifierHost::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

GVariant* StatusNotifierHost::call(const std::string& item, const char* path, const char* interface,
                                   const char* method, GVariant* parameters) {
  if (connection_ == nullptr) {
    // A floating variant has no owner yet: sinking and then dropping it frees it, as a sent call
    // would have consumed it.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    ADD_FAILURE() << method << ": no bus";
    return nullptr;
  }
  GError* error = nullptr;
  // Waits at most 10000 ms and accepts a reply of any type.
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, item.c_str(), path, interface, method, parameters,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
  g_clear_error(&error);
  return reply;
}

GVariant* StatusNotifierHost::property(const std::string& item, const char* name) {
  GVariant* reply = call(item, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" yields a reference of its own, so the value outlives the reply and the caller
  // must unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

StatusNotifierHost::Menu StatusNotifierHost::menu(const std::string& item) {
  Menu menu;
  // Asks for the children of entry 0, the root, at every depth (-1). The null builder makes an
  // empty list of property names, which requests all of them.
  GVariant* layout =
      call(item, kMenuPath, kMenuInterface, "GetLayout", g_variant_new("(iias)", 0, -1, nullptr));
  if (layout == nullptr) return menu;
  // The reply is (revision, (id, properties, children)), so index 1 is the root entry and index 2
  // within it the list of children. Only this top level is read.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant and has to be unwrapped before its fields can be read.
    GVariant* entry = g_variant_get_variant(child);
    gint32 id = 0;
    g_variant_get_child(entry, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(entry, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // With equal labels the last entry's id wins. The borrowed label must be used before
    // properties is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) menu.ids[label] = id;
    if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator") {
      ++menu.separators;
    }
    g_variant_unref(properties);
    g_variant_unref(entry);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return menu;
}

// Takes the numeric id from menu().ids, not the application's own entry id.
void StatusNotifierHost::click(const std::string& item, int id) {
  if (GVariant* reply = call(item, kMenuPath, kMenuInterface, "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))) {
    g_variant_unref(reply);
  }
}

void StatusNotifierHost::activate(const std::string& item) {
  // The position is arbitrary; the reply carries nothing and is just released.
  if (GVariant* reply =
          call(item, kItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 10, 10))) {
    g_variant_unref(reply);
  }
}

}  // namespace nyra::shell::testing
