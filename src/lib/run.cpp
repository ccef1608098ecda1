/*
 * Registers plugins, shared states, hooks and the command handler on a shell builder, builds the
 * application in the caller's shell and runs its event loop. `build_application` moves the plugins
 * and the command handler out of the `RunParts` it gets, so one set of parts serves one build; the
 * shell stays behind for `run_application` to run. `program_entry` is the outermost frame, where a
 * `Fault` from any of these steps becomes an exit status.
 */
#include "src/lib/run.h"

#include <cstdio>

#include "base/core/fault.h"
#include "src/bridge/bridge_manager.h"
#include "src/driver_installer/records.h"
#include "src/runtime/runtime.h"
#include "src/single_instance/single_instance.h"

namespace nyra {

namespace {

// A plugin that only takes its place in the order. The opener's page commands are not granted to
// the page, and the application opens addresses from native code, so the opener has none here.
class NamedPlugin final : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<shell::Plugin> named_plugin(std::string_view name) {
  return std::make_unique<NamedPlugin>(name);
}

void build_application(RunParts& parts) {
  shell::Builder builder;
  // The single-instance plugin goes first so that the later plugins are set up only once the guard
  // has had its turn.
  builder
      .plugin(build_single_instance_plugin({parts.instance_objects,
                                            show_main_window,
                                            {},
                                            parts.activation_answer,
                                            parts.on_running_instance}))
      .plugin(parts.updater ? std::move(parts.updater) : named_plugin(kUpdaterPluginName))
      .plugin(parts.opener ? std::move(parts.opener) : named_plugin(kOpenerPluginName));

  BridgeEnvironment environment;
  environment.system = parts.audio;
  builder.manage(std::make_shared<AppOperations>())
      .manage(std::shared_ptr<BridgeManager>(bridge_manager_new(std::move(environment))))
      .manage(std::make_shared<driver_installer::DriverInstaller>())
      .manage(std::make_shared<TaskbarPreference>());
  builder.setup([quit = parts.quit](shell::App& app) { return setup_tray(app, quit); });
  // The handler keeps a reference, not a copy: the application is obtained from the shell before
  // the build and must outlive every window event.
  builder.on_window_event(
      [&app = parts.shell->app()](shell::Window& window, shell::WindowEvent& event) {
        on_close_requested(app, window, event);
      });
  builder.invoke_handler(std::move(parts.commands));

  AppContext context = build_context_on_startup_thread(parts.assets, parts.build_context);
  if (auto built = parts.shell->build(std::move(builder), shell_context(std::move(context)));
      !built) {
    // The build's error comes back as a value; it is raised here so that callers have one failure
    // path, for example "failed to run Nyra NC: " followed by the plugin's message.
    raise_fault("failed to run Nyra NC: " + built.error().message);
  }
}

int run_application(RunParts parts) {
  build_application(parts);
  return parts.shell->run();
}

int program_entry(const std::function<int()>& body) {
  try {
    // Other exception types are not caught here and pass through to the caller.
    return body();
  } catch (const Fault& fault) {
    std::fprintf(stderr, "%s\n", fault.what());
    std::fflush(stderr);
    return 101;
  }
}

}  // namespace nyra
