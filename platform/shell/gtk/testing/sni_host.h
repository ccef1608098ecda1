// Plays the StatusNotifier host of a desktop panel on the session bus, for tests of tray icons: it
// owns the watcher's name, records the items that register, reads their properties and menus, and
// clicks them as a panel does. Its bus connection is its own, served by a thread of its own, so it
// works whether or not the test runs a GLib main loop.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nyra::shell::testing {

class StatusNotifierHost {
 public:
  StatusNotifierHost();
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Whether the watcher's name is ours on the bus.
  bool ready() const;
  // The bus names of the items that registered, in order.
  std::vector<std::string> registered() const;

  // Calls a method of `item` and waits for the reply; null, with a test failure, on an error.
  // The caller unrefs the reply.
  GVariant* call(const std::string& item, const char* path, const char* interface,
                 const char* method, GVariant* parameters);
  // A property of the item's StatusNotifierItem interface, unboxed; null on an error.
  GVariant* property(const std::string& item, const char* name);

  // The item's menu as its layout gives it: entry ids by label, and how many separators.
  struct Menu {
    std::map<std::string, int> ids;
    int separators = 0;
  };
  Menu menu(const std::string& item);
  // A click on a menu entry, and a left click on the icon (Activate), as a panel sends them.
  void click(const std::string& item, int id);
  void activate(const std::string& item);

 private:
  void serve();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool owned_ = false;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace nyra::shell::testing
