// The update commands on the in-memory shell: the updater plugin with a given factory, the shared
// states the commands read (the operation lock, a bridge manager on the simulated audio system, the
// driver installer's flag), a runtime, and the shell-backed host. The test's thread is the main
// thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/testing/in_memory_shell.h"
#include "src/bridge/testing/bridge_test_rig.h"
#include "src/driver_installer/records.h"
#include "src/updates/updater_plugin.h"
#include "src/updates/updates.h"

namespace nyra::updates::testing {

// What a command task ended with: its answer, or the text of the fault that ended it.
template <typename T>
struct TaskEnd {
  std::optional<T> answer;
  std::string fault;
};

class UpdateRig {
 public:
  UpdateRig(std::shared_ptr<const updater::UpdaterFactory> factory, shell::Json updater_section) {
    runtime = std::move(Runtime::create({2, 2}).value());
    shell::Builder builder;
    builder.plugin(std::make_unique<UpdaterPlugin>(std::move(factory)));
    builder.manage(operations);
    manager = std::shared_ptr<BridgeManager>(std::move(bridge.manager));
    builder.manage(manager);
    builder.manage(installer);
    shell::Context context;
    context.identifier = "app.orvalis.nc";
    context.version = "0.1.11";
    context.plugin_config = shell::Json::object({{"updater", std::move(updater_section)}});
    if (!shell.build(std::move(builder), std::move(context))) ADD_FAILURE() << "shell build";
    shell.start();
    host = std::make_unique<AppUpdateHost>(shell,
                                           [this](shell::App&) { lease_releases.fetch_add(1); });
  }

  // Runs `task` on the runtime; the answer arrives through the future.
  template <typename T>
  std::future<TaskEnd<T>> run(Task<T> task) {
    auto promise = std::make_shared<std::promise<TaskEnd<T>>>();
    auto future = promise->get_future();
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    runtime->spawn(
        [](Task<T> body, std::shared_ptr<std::promise<TaskEnd<T>>> to,
           std::shared_ptr<std::atomic<bool>> once) -> Task<> {
          TaskEnd<T> end;
          end.answer.emplace(co_await std::move(body));
          if (!once->exchange(true)) to->set_value(std::move(end));
        }(std::move(task), promise, delivered),
        [promise, delivered](const std::string& fault) {
          if (!delivered->exchange(true)) promise->set_value(TaskEnd<T>{std::nullopt, fault});
        });
    return future;
  }

  auto check() { return run(check_nc_update(*runtime, *host)); }
  auto install() { return run(install_nc_update(*runtime, *host, *operations)); }

  // Waits for the answer while serving the main thread, as the shell's loop would.
  template <typename T>
  TaskEnd<T> wait(std::future<TaskEnd<T>>& future) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the command did not answer";
        return {};
      }
      shell.run_pending();
    }
    return future.get();
  }

  std::vector<shell::Json> progress_events() const {
    std::vector<shell::Json> events;
    for (const auto& [name, payload] : shell.emitted()) {
      if (name == kProgressEvent) events.push_back(payload);
    }
    return events;
  }

  bool permit_is_free() { return operations->try_acquire().has_value(); }

  // Starts the bridge as `start_bridge` would; with `auto_pause` it waits for an application.
  void start_bridge(bool auto_pause) {
    BridgeOptions options;
    options.noise_mode = NoiseMode::kPassthrough;
    ASSERT_TRUE(manager->start(audio::sim::kDefaultMicrophoneId, options, auto_pause));
  }

  // Declared first: the bridge's threads end after the runtime's tasks.
  bridge_testing::BridgeRig bridge;
  std::shared_ptr<BridgeManager> manager;
  std::shared_ptr<AppOperations> operations = std::make_shared<AppOperations>();
  std::shared_ptr<driver_installer::DriverInstaller> installer =
      std::make_shared<driver_installer::DriverInstaller>();
  shell::testing::InMemoryShell shell;
  std::atomic<int> lease_releases{0};
  std::unique_ptr<AppUpdateHost> host;
  std::unique_ptr<Runtime> runtime;  // last: its tasks end before what they use
};

}  // namespace nyra::updates::testing
