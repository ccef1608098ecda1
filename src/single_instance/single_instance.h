// The single-instance guard: the shell plugin "nyra-single-instance".
//
// Registered first, its set-up runs before any window or tray icon exists. A second start finds the
// first instance's lease, signals its activation channel and ends the process with status 0. The
// first instance keeps the lease (and can answer later starts with a text, the browser shell's
// address), registers the shared state `Instance` and runs the listener
// thread "nyra-nc-activation", which asks the main thread to bring window "main" forward on each
// activation (several before one wake count once). At exit the plugin stops and joins the listener.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/mutex.h"
#include "base/core/named_thread.h"
#include "platform/shell/shell.h"
#include "platform/system/single_instance.h"

namespace nyra {

inline constexpr std::string_view kSingleInstancePluginName = "nyra-single-instance";
inline constexpr std::string_view kActivationThreadName = "nyra-nc-activation";
inline constexpr std::string_view kListenerPoisoned = "Instance listener lock poisoned";

// The identifier followed by "-nyra-nc".
std::string instance_id(std::string_view identifier);

// Brings window "main" forward (the tray's `show_main_window`). Thread: main.
using ShowMainWindow = std::function<void(shell::App& app)>;

using SpawnThread =
    std::function<Result<NamedThread>(std::string name, std::function<void()> body)>;

// The shared state of the first instance. Fields shared with the listener are reference-counted.
struct Instance {
  std::shared_ptr<system::ActivationChannel> channel;
  std::unique_ptr<system::InstanceLease> lease;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  Mutex<std::optional<NamedThread>> listener;

  Instance(std::shared_ptr<system::ActivationChannel> channel_in,
           std::unique_ptr<system::InstanceLease> lease_in)
      : channel(std::move(channel_in)), lease(std::move(lease_in)) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Stops and joins the listener, then gives up the lease.
  ~Instance();
};

struct SingleInstanceOptions {
  std::shared_ptr<system::SingleInstanceObjects> objects;
  ShowMainWindow show_main_window;
  SpawnThread spawn;  // empty: NamedThread::spawn with the default stack
  // What the first instance tells each later start (the browser shell's address); empty: nothing.
  std::function<std::string()> answer;
  // A later start hears the running instance's answer here before it ends.
  std::function<void(const std::string& answer)> on_running_instance;
};

std::unique_ptr<shell::Plugin> build_single_instance_plugin(SingleInstanceOptions options);

// Starts "nyra-nc-activation" for `instance`; fails with "Cannot start instance activation
// listener: {}" or "Instance listener lock poisoned". Thread: main.
Result<> start_activation_listener(Instance& instance, shell::App& app, const SpawnThread& spawn,
                                   ShowMainWindow show);

// Sets stop, wakes the listener and joins it (not when its lock is poisoned). Thread: main.
void stop_activation_listener(Instance& instance);

// Honours a pending activation when window "main" exists. Thread: main.
void handle_activation(shell::App& app, const ShowMainWindow& show);

// Stops the listener and gives the lease up now, so a restarted program is the first instance
// (an update's install and restart). Nothing happens when no `Instance` is registered.
// Thread: main.
void release_instance(shell::App& app);

}  // namespace nyra
