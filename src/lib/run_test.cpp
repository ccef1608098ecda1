/*
 * Runs the start-up code against an in-memory shell and simulated audio, with a scratch folder
 * holding the single-instance objects. Each test takes a fresh `RunParts` from the fixture,
 * changes what it needs, calls `build_application` and then, where the tray matters, `start` on
 * the shell. Probe plugins write to a journal shared through the fixture, which shows the order of
 * the set-ups.
 */
#include "src/lib/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/core/fault.h"
#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "src/bridge/bridge_manager.h"
#include "src/context/testing/stand_in_assets.h"
#include "src/driver_installer/records.h"
#include "src/runtime/runtime.h"
#include "src/single_instance/single_instance.h"
#include "testing/scratch_folder.h"
#ifdef _WIN32
#include "platform/system/windows/testing/instance_names.h"
#else
#include "platform/system/linux/testing/instance_folder.h"
#endif

namespace nyra {
namespace {

namespace fs = std::filesystem;
using shell::testing::InMemoryShell;

// Records the order of plugin set-ups and what existed at each.
class OrderProbe final : public shell::Plugin {
 public:
  OrderProbe(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  std::string name() const override { return name_; }
  Result<void> setup(shell::App& app) override {
    // `Instance` is the state that the single-instance guard leaves behind, so finding it proves
    // that the guard's set-up has already run.
    journal_->push_back(name_ + (app.states().find<Instance>() ? " after the guard" : " first"));
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

class RunTest : public ::testing::Test {
 protected:
  // Ownership of the shell moves into the returned parts, and `shell` is a plain pointer to the
  // same object, valid only while those parts live.
  RunParts parts(InMemoryShell*& shell) {
    RunParts out(EmbeddedAssets(testing::stand_in_asset_table()));
    auto system = audio::sim::SimAudioSystem::create(audio::sim::default_sim_config(),
                                                     audio::sim::make_real_clock());
    EXPECT_TRUE(system.has_value());
    out.audio = *system;
    auto owned = std::make_unique<InMemoryShell>();
    shell = owned.get();
    out.shell = std::move(owned);
    out.instance_objects = system::testing::single_instance_in(runtime_);
    // Answering false leaves each command unhandled; these tests send none.
    out.commands = [](shell::App&, const shell::Call&) { return false; };
    out.quit = [](shell::App& app) { return app.request_exit(0); };
    out.updater = std::make_unique<OrderProbe>("updater", &journal_);
    out.opener = std::make_unique<OrderProbe>("opener", &journal_);
    return out;
  }

  nyra::testing::ScratchFolder scratch_;
  // Refers into `scratch_`, which therefore has to be declared first.
  const fs::path& runtime_ = scratch_.path();
  std::vector<std::string> journal_;
};

TEST_F(RunTest, RegistersPluginsStatesAndHooksInOrder) {
  InMemoryShell* shell = nullptr;
  RunParts run_parts = parts(shell);
  build_application(run_parts);
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"updater after the guard", "opener after the guard"}));
  shell::App& app = shell->app();
  // `Instance` comes last although its plugin is registered first: the four managed states are in
  // place before the build runs the plugins' set-ups.
  const std::vector<std::type_index> states{typeid(AppOperations), typeid(BridgeManager),
                                            typeid(driver_installer::DriverInstaller),
                                            typeid(TaskbarPreference), typeid(Instance)};
  EXPECT_EQ(app.states().order(), states);
  EXPECT_TRUE(app.state<TaskbarPreference>().visible.load());
  EXPECT_FALSE(app.state<driver_installer::DriverInstaller>().busy.load());
  EXPECT_FALSE(app.state<AppOperations>().is_held());
  EXPECT_EQ(app.context().identifier, "app.orvalis.nc");
  // The build alone creates no window; "main" appears with `start`.
  EXPECT_EQ(app.window("main"), nullptr);

  shell->start();
  ASSERT_NE(shell->model("main"), nullptr);
  ASSERT_TRUE(shell->tray().has_value());
  // 4096 bytes at four per pixel make 1024 pixels, as in an icon of 32 by 32.
  EXPECT_EQ(shell->tray()->icon.rgba.size(), 4096u);
  // Close to tray is installed.
  EXPECT_TRUE(shell->request_close("main"));
  // The model is still there after the close request, so the window was hidden and not destroyed.
  EXPECT_FALSE(shell->model("main")->state().visible);
  // The tray's quit goes through the given quit operation.
  shell->tray_menu("quit");
  // The 0 is the status that the fixture's `quit` passes to `request_exit`; `finish` then returns
  // the same status.
  EXPECT_EQ(shell->exit_requested(), 0);
  EXPECT_EQ(shell->finish(), 0);
}

TEST_F(RunTest, AFailingPluginSetUpFailsTheRun) {
#ifdef _WIN32
  // With the event's name already taken, the guard cannot create its own; the handle has to stay
  // open until the build has failed.
  const system::WindowsHandle taken =
      system::testing::take_activation_event_name(runtime_, instance_id("app.orvalis.nc"));
  ASSERT_TRUE(taken.valid());
#else
  // Mode 0777 on the runtime folder makes the guard's set-up fail here, before any later plugin is
  // set up.
  fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
#endif
  InMemoryShell* shell = nullptr;
  RunParts run_parts = parts(shell);
  try {
    build_application(run_parts);
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    // Only the start of the text is compared, because the reason after it differs between
    // platforms.
    EXPECT_TRUE(
        std::string_view(fault.what())
            .starts_with("failed to run Nyra NC: Cannot create instance activation event: "))
        << fault.what();
  }
  EXPECT_EQ(program_entry([]() -> int { raise_fault("failed to run Nyra NC: x"); }), 101);
  EXPECT_EQ(program_entry([] { return 0; }), 0);
}

TEST_F(RunTest, ATrayThatCannotBeBuiltIsAFatalStartUpFault) {
  InMemoryShell* shell = nullptr;
  RunParts run_parts = parts(shell);
  run_parts.build_context = [](EmbeddedAssets assets) {
    AppContext context = generated_context_thread_main(assets);
    // Without an icon the tray cannot be built. The build below still succeeds, since the setup
    // hook runs in `start`, and that is where the fault appears.
    context.default_window_icon.reset();
    return context;
  };
  build_application(run_parts);
  EXPECT_THROW(shell->start(), Fault);
}

}  // namespace
}  // namespace nyra
