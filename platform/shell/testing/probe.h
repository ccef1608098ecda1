// Test parts that record the life of an application, shared by the tests of every shell.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace nyra::shell::testing {

// What happened, in order. Thread: any.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Records its set-up, ready notice and exit handler as "<name>:setup", "<name>:ready",
// "<name>:exit"; the ready notice also says whether window "main" exists.
class ProbePlugin final : public Plugin {
 public:
  ProbePlugin(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  std::string name() const override { return name_; }
  Result<void> setup(App& app) override {
    (void)app;
    journal_->add(name_ + ":setup");
    return {};
  }
  void on_run_event(App& app, RunEvent event) override {
    if (event == RunEvent::kReady) {
      journal_->add(name_ + (app.window("main") ? ":ready with main" : ":ready without main"));
    } else {
      journal_->add(name_ + ":exit");
    }
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// A builder with two probe plugins ("first", "second") and a setup hook that records
// "setup hook with main" when window "main" exists by then.
inline Builder probe_builder(const std::shared_ptr<Journal>& journal) {
  Builder builder;
  builder.plugin(std::make_unique<ProbePlugin>("first", journal))
      .plugin(std::make_unique<ProbePlugin>("second", journal))
      .setup([journal](App& app) -> Result<void> {
        journal->add(app.window("main") ? "setup hook with main" : "setup hook without main");
        return {};
      });
  return builder;
}

inline std::vector<std::string> probe_order() {
  return {"first:setup",
          "second:setup",
          "setup hook with main",
          "first:ready with main",
          "second:ready with main",
          "first:exit",
          "second:exit"};
}

// Assets from a map of path → bytes.
class MapAssets final : public AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// The probe programs' context: one window at the shell's defaults showing `page`, the event
// commands granted to it.
inline Context probe_context(std::string page) {
  Context context;
  context.identifier = "app.orvalis.nc";
  context.product_name = "Nyra NC";
  context.version = "0.1.11";
  context.windows.push_back(WindowDefinition{});
  context.assets = std::make_shared<MapAssets>(
      std::map<std::string, std::string>{{"/index.html", std::move(page)}});
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    context.access.allowed[key] = {grant};
  }
  return context;
}

// A context with window "main" as the application defines it and no grants.
inline Context main_window_context() {
  Context context;
  context.identifier = "app.orvalis.nc";
  context.product_name = "Nyra NC";
  context.version = "0.1.11";
  WindowDefinition main;
  main.width = 432;
  main.height = 700;
  main.min_width = 400;
  main.min_height = 440;
  main.center = true;
  main.decorations = false;
  context.windows.push_back(main);
  return context;
}

}  // namespace nyra::shell::testing
