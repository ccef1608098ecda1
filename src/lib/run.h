// Start-up: `run` assembles the application shell and runs it until the process ends.
//
// Order: the plugins ("nyra-single-instance", "updater", "opener"), the shared states
// (`AppOperations`, `BridgeManager`, `DriverInstaller`, `TaskbarPreference`), the setup hook (the
// tray), the window-event handler (close to tray) and the command handler; then the context is
// built on its own 8 MiB thread, the application is built (a second start ends here with status 0)
// and the window event loop runs on the main thread. Window "main" exists before the tray.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_system.h"
#include "platform/shell/shell.h"
#include "platform/system/single_instance.h"
#include "src/lib/context_thread.h"
#include "src/lib/tray.h"

namespace nyra {

inline constexpr std::string_view kUpdaterPluginName = "updater";
inline constexpr std::string_view kOpenerPluginName = "opener";

// What the program's entry hands to `run`: its platform and the command layer.
struct RunParts {
  explicit RunParts(EmbeddedAssets web_assets) : assets(web_assets) {}

  std::shared_ptr<audio::AudioSystem> audio;  // the bridge and the device list run on it
  std::unique_ptr<shell::Shell> shell;        // the window (or a stand-in) the loop runs in
  std::shared_ptr<system::SingleInstanceObjects> instance_objects;
  EmbeddedAssets assets;                   // the web interface's files
  shell::CommandHandler commands;          // the command dispatcher
  QuitApplication quit;                    // `quit_application`, for the tray's "quit"
  std::unique_ptr<shell::Plugin> updater;  // empty: a plugin "updater" without commands
  std::unique_ptr<shell::Plugin> opener;   // empty: the plugin "opener" (no page commands)
  ContextBuilder build_context;            // empty: `generated_context_thread_main`
  // What this instance answers a later start (the browser shell's address), and what a later
  // start does with the running instance's answer before it ends; empty: nothing.
  std::function<std::string()> activation_answer;
  std::function<void(const std::string& answer)> on_running_instance;
};

// Registers everything, builds the context on its thread and builds the application in
// `parts.shell`, which is then ready to run. A failed build (a plugin's set-up included) is the
// fault "failed to run Nyra NC: <reason>". Thread: main.
void build_application(RunParts& parts);

// `build_application`, then the event loop; returns the status the loop ended with. A failing
// setup hook is the shell's fault. Thread: main.
int run_application(RunParts parts);

// The program entry's frame: runs `body` and turns a fault that reaches the main thread into its
// text on standard error and the failure status 101.
int program_entry(const std::function<int()>& body);

// The plugin that holds the updater's place in the order until its commands exist.
std::unique_ptr<shell::Plugin> named_plugin(std::string_view name);

}  // namespace nyra
