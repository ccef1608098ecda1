/*
 * Checks the dispatcher from the page's side: a test sends a command by name through an in-memory
 * shell and compares the answer, the shared states and the effects on window, opener and worker.
 * The `Dispatcher` fixture wires real bridge, driver and update code to simulated devices, and
 * keeps shares of the states so that a test can hold the permit or set the installer busy. Tests
 * of waiting commands follow one pattern: take the permit, send the call, wait until it is queued,
 * change something, then release. The answer helpers block until the reply has come, so later
 * checks see the finished command.
 */
#include "src/lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "platform/system/sim/sim_machine.h"
#include "platform/updater/testing/fake_updater.h"
#include "src/bridge/audio_devices.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/testing/copy_worker.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/records.h"
#include "src/lib/bridge_status_json.h"
#include "src/lib/command_records.h"
#include "src/lib/command_table.h"
#include "src/lib/tray.h"
#include "src/updates/updater_plugin.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"

namespace nyra {
namespace {

namespace fs = std::filesystem;
using driver_installer::DriverInstaller;
using shell::Json;
using shell::testing::CallOutcome;
using shell::testing::InMemoryShell;
using testing::eventually;

// Compared with the page's error to show that the resolver's own words arrive unchanged.
constexpr std::string_view kNoFolderText = "The resource folder cannot be found.";

// Folders of the scratch area; the resource folder can be told to fail.
class TestPaths final : public shell::PathResolver {
 public:
  // The flag is shared with the fixture, because the shell takes the resolver over and a test must
  // still be able to switch the failure on.
  TestPaths(fs::path root, std::shared_ptr<std::atomic<bool>> fail_resources)
      : root_(std::move(root)), fail_resources_(std::move(fail_resources)) {}
  Result<fs::path> resource_folder() const override {
    // Read on every call, so a flip takes effect with the next command. It is atomic because
    // `start_bridge` resolves the folder from a runtime task.
    if (fail_resources_->load()) return fail(std::string(kNoFolderText));
    return root_ / "resources";
  }
  // The driver gate looks here for a pending installation; one test saves such a file under
  // `data`.
  Result<fs::path> local_data_folder() const override { return root_ / "data"; }

 private:
  fs::path root_;
  std::shared_ptr<std::atomic<bool>> fail_resources_;
};

// Records every address; fails with `failure` when it is set.
class RecordingOpener final : public system::Opener {
 public:
  // The address is recorded before the failure is decided, so refused attempts show up in
  // `opened()` as well.
  Result<> open_url(std::string_view address) const override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(address);
    if (!failure_.empty()) return fail(failure_);
    return {};
  }
  // Stays in force for later calls until another text is set; an empty text means success again.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  // `open_url` is const in the interface, yet has to lock and to record; hence the mutable
  // members.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
  std::string failure_;
};

// Gives every query the same boot identity, so a test can save an installation that counts as
// pending in the current boot.
class FixedBoot final : public system::BootIdentity {
 public:
  Result<system::BootGuid> boot_guid() const override {
    // Written as text this is 12345678-9ABC-DEF0-0102-030405060708: the three numbers first, then
    // the eight bytes 1 to 8 in hexadecimal. The driver gate test saves exactly that text.
    return system::BootGuid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  }
};

// What the stand-in worker was started with.
struct WorkerStart {
  // The field order matters: the fixture fills all four from a braced list, so these initial
  // values are not what the tests compare.
  NoiseMode mode = kDefaultNoiseMode;
  bool speech_control = false;
  bool low_latency = true;
  fs::path resource_folder;
};

struct Options {
  // False builds a shell without its window, for the answers that report the window's absence.
  bool with_main = true;
  // A long delay keeps a start in progress, so that another command can be seen queueing behind
  // it.
  std::chrono::milliseconds worker_reply_delay{0};
  std::string_view platform = kPlatform;
};

// The dispatcher in the in-memory shell, with the four shared states, a bridge on the simulated
// audio system with the copying stand-in worker, a runtime of two io threads, a recording opener
// and a stand-in row for each of the five commands other modules serve.
class Dispatcher {
 public:
  explicit Dispatcher(Options options = {}) {
    audio = *audio::sim::SimAudioSystem::create(audio::sim::default_sim_config(),
                                                audio::sim::make_real_clock(1.0));
    script->reply_delay = options.worker_reply_delay;
    BridgeEnvironment environment;
    environment.system = audio;
    // Notes the arguments, then passes them on to the copying worker. The lambda holds `this`, so
    // the fixture must outlive the bridge's use of it.
    environment.spawn_worker = [this, copy = copy_worker(script)](NoiseWorkerArgs args) {
      {
        // The inner block gives the lock back before the worker is started, so `starts()` never
        // waits for a worker.
        std::lock_guard lock(worker_mutex);
        worker_starts.push_back(
            {args.mode, args.speech_control, args.low_latency, args.resource_folder});
      }
      return copy(std::move(args));
    };
    manager = std::shared_ptr<BridgeManager>(bridge_manager_new(std::move(environment)));

    shell::Context context;
    context.identifier = "app.test.nc";
    if (options.with_main) context.windows.push_back(shell::WindowDefinition{});
    shell::Builder builder;
    // An updater that finds no update.
    builder.plugin(std::make_unique<updates::UpdaterPlugin>(
        std::make_shared<updater::testing::FakeUpdaterFactory>()));
    // The shell and the fixture share these objects, so what a test sets, such as `busy`, is what
    // the commands read, and the other way round.
    builder.manage(operations).manage(manager).manage(installer).manage(preference);

    CommandParts parts;
    parts.runtime = std::shared_ptr<Runtime>(
        std::move(*Runtime::create({.io_threads = 2, .blocking_threads = 2})));
    // Kept as a plain pointer on purpose: a second owner here would keep the runtime alive after
    // the shell is closed, and the test that drops a waiting task could not work.
    runtime = parts.runtime.get();
    parts.audio = audio;
    parts.opener = opener;
    // The host's folders stay empty, so the dispatcher takes them from `TestPaths`.
    parts.driver.boot = std::make_shared<FixedBoot>();
    parts.driver.audio = audio;
    parts.driver.services = std::make_shared<system::sim::SimServiceRegistry>(scratch / "machine");
    parts.platform = options.platform;
    // Has to follow the lines that set the runtime and the driver host, because the rows copy
    // both, and has to come before the parts are moved into the handler.
    set_driver_rows(parts);
    // Counts how often an update asks to let a new instance start; with an updater that finds
    // nothing the count must stay 0.
    set_update_rows(parts, [this](shell::App&) { ++instance_releases; });
    builder.invoke_handler(make_invoke_handler(std::move(parts)));

    // The resolver shares `fail_resources` with the fixture, which is how a test reaches it after
    // this line.
    shell = std::make_unique<InMemoryShell>(
        std::make_unique<TestPaths>(scratch.path(), fail_resources));
    NYRA_ASSERT(shell->build(std::move(builder), std::move(context)).has_value());
    shell->start();
  }

  ~Dispatcher() {
    // Tasks still running would outlive the states; every test waits for its answers.
    bridge_stop(*manager);
  }

  std::shared_ptr<CallOutcome> call(std::string name, Json args = Json::object()) {
    return shell->call(std::move(name), std::move(args));
  }

  // The answer of a call, once it has come.
  static Json answer(const std::shared_ptr<CallOutcome>& outcome) {
    // The limit is generous, since some answers wait for a slowed worker. Running out of time
    // fails the test but does not stop it.
    EXPECT_TRUE(eventually([&] { return outcome->answered(); }, std::chrono::seconds(30)));
    return outcome->value();
  }
  static std::string error_of(const std::shared_ptr<CallOutcome>& outcome) {
    // Waits first: `ok()` means something only once the answer is there. A success where an error
    // was expected is returned as its JSON text, so the comparison that follows shows what came
    // instead.
    Json value = answer(outcome);
    EXPECT_FALSE(outcome->ok()) << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  static Json result_of(const std::shared_ptr<CallOutcome>& outcome) {
    Json value = answer(outcome);
    EXPECT_TRUE(outcome->ok()) << value.dump();
    return value;
  }

  // A copy under the lock, because workers are started from runtime tasks while the test's thread
  // reads.
  std::vector<WorkerStart> starts() {
    std::lock_guard lock(worker_mutex);
    return worker_starts;
  }

  testing::ScratchFolder scratch;
  std::shared_ptr<std::atomic<bool>> fail_resources = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<audio::sim::SimAudioSystem> audio;
  std::shared_ptr<CopyWorkerScript> script = std::make_shared<CopyWorkerScript>();
  std::mutex worker_mutex;
  // Guarded by `worker_mutex`; tests read it through `starts()`.
  std::vector<WorkerStart> worker_starts;
  std::shared_ptr<AppOperations> operations = std::make_shared<AppOperations>();
  std::shared_ptr<BridgeManager> manager;
  std::shared_ptr<DriverInstaller> installer = std::make_shared<DriverInstaller>();
  std::shared_ptr<TaskbarPreference> preference = std::make_shared<TaskbarPreference>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  // Owned by the handler inside `shell`, so it dangles once `shell` is reset.
  Runtime* runtime = nullptr;
  int instance_releases = 0;
  // Declared last and so destroyed first: the handler and its runtime end while the states, the
  // lock and the scratch folder above still exist.
  std::unique_ptr<InMemoryShell> shell;
};

// The two required keys and nothing else, so every optional argument takes its default unless a
// test adds it.
Json start_args(std::string device = std::string(audio::sim::kDefaultMicrophoneId)) {
  return {{"inputDeviceId", device}, {"virtualMicrophoneBackend", "vbCable"}};
}

// --- matching ---

TEST(CommandTable, EveryNameMatchesItsCommandAndNearMissesNone) {
  // The position in the name table must equal the enumerator's value. A command inserted in only
  // one of the two lists shifts every later name and fails here.
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    EXPECT_EQ(match_command(kCommandNames[i]), static_cast<Command>(i)) << kCommandNames[i];
  }
  // Wrong case, stray spaces, a letter too few or too many, an empty name and a prefix: matching
  // neither trims nor folds nor accepts a part.
  for (const char* name : {"Quit_app", "quit_app ", "quit_ap", "get_app_infox", "", " quit_app",
                           "GET_BRIDGE_STATUS", "get_driver_install_statuss", "plugin:quit_app"}) {
    EXPECT_EQ(match_command(name), std::nullopt) << '"' << name << '"';
  }
}

TEST(DispatcherMatching, AllSeventeenAreServedAndOtherNamesAreNotFound) {
  Dispatcher d;
  // Sent without arguments, so commands such as `start_bridge` and `set_taskbar_visible` answer
  // with a refusal. That still proves they are served; only the not-found text counts as a
  // failure.
  for (std::string_view name : kCommandNames) {
    auto outcome = d.call(std::string(name));
    Json value = Dispatcher::answer(outcome);
    EXPECT_NE(value, Json(shell::not_found_text(name))) << name;
  }
  for (const char* name : {"Quit_app", "quit_app ", "quit_ap", "get_app_infox", ""}) {
    EXPECT_EQ(Dispatcher::error_of(d.call(name)), "Command " + std::string(name) + " not found");
  }
}

TEST(DispatcherMatching, UpdateRowsAnswerThroughTheDispatcher) {
  Dispatcher d;
  // An empty `Json` is null, the answer when there is no update.
  EXPECT_EQ(Dispatcher::result_of(d.call("check_nc_update")), Json());
  // With the installer busy the update is refused before it looks for a release; once the flag is
  // cleared, the same call gets as far as finding none.
  d.installer->busy.store(true);
  EXPECT_EQ(Dispatcher::error_of(d.call("install_nc_update")),
            "Finish driver installation before updating Nyra NC.");
  d.installer->busy.store(false);
  EXPECT_EQ(Dispatcher::error_of(d.call("install_nc_update")), "There is no update to install.");
  // The failed install must not keep the permit, or every later start and stop would wait for it.
  EXPECT_FALSE(d.operations->is_held());
  EXPECT_EQ(d.instance_releases, 0);
}

TEST(DispatcherMatching, DriverRowsReadTheirArgumentsAndTheSharedStates) {
  Dispatcher d;
  // The texts are compared whole, so key order and the absence of further keys are checked too.
  EXPECT_EQ(Dispatcher::result_of(d.call("get_driver_install_status")).dump(),
            R"({"busy":false,"packaged":false,"phase":"none"})");
  // A missing key is refused by the argument reader, a false one by the installer itself, and the
  // two sentences differ.
  EXPECT_EQ(Dispatcher::error_of(d.call("install_vb_cable")),
            "invalid args `consent` for command `install_vb_cable`: command install_vb_cable "
            "missing required key consent");
  EXPECT_EQ(Dispatcher::error_of(d.call("install_vb_cable", {{"consent", false}})),
            "Confirm the VB-Audio license and driver installation first.");

  // A verification only tries the permit that a start holds.
  auto held = d.operations->try_acquire();
  ASSERT_TRUE(held.has_value());
  // Answered while the test still holds the permit: had the command queued for it, no answer would
  // come and the helper would time out.
  EXPECT_EQ(Dispatcher::error_of(d.call("verify_vb_cable")),
            "Finish the current operation before verifying the driver.");
  d.installer->busy.store(true);
  EXPECT_EQ(Dispatcher::result_of(d.call("get_driver_install_status")).dump(),
            R"({"busy":true,"packaged":false,"phase":"none"})");
  // Consent is given this time, so the refusal comes from the running operation and not from the
  // missing confirmation.
  EXPECT_EQ(Dispatcher::error_of(d.call("install_vb_cable", {{"consent", true}})),
            "Finish the current operation before installing a driver.");
}

// --- arguments ---

TEST(DispatcherArguments, EveryKindRefusesWithTheReadersReasonAndChangesNothing) {
  Dispatcher d;
  const std::string device(audio::sim::kDefaultMicrophoneId);
  // One call and the exact sentence it must be refused with.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      // required text
      {"start_bridge",
       {{"virtualMicrophoneBackend", "vbCable"}},
       "invalid args `inputDeviceId` for command `start_bridge`: command start_bridge missing "
       "required key inputDeviceId"},
      {"start_bridge",
       {{"inputDeviceId", nullptr}, {"virtualMicrophoneBackend", "vbCable"}},
       "invalid args `inputDeviceId` for command `start_bridge`: invalid type: unit value, "
       "expected a string"},
      // reading order: the first refused key wins
      {"start_bridge",
       {{"inputDeviceId", 5}, {"noiseMode", "loud"}},
       "invalid args `inputDeviceId` for command `start_bridge`: invalid type: integer `5`, "
       "expected a string"},
      // required backend
      {"start_bridge",
       {{"inputDeviceId", device}},
       "invalid args `virtualMicrophoneBackend` for command `start_bridge`: command start_bridge "
       "missing required key virtualMicrophoneBackend"},
      {"start_bridge",
       {{"inputDeviceId", device}, {"virtualMicrophoneBackend", nullptr}},
       "invalid args `virtualMicrophoneBackend` for command `start_bridge`: invalid type: unit "
       "value, expected string or map"},
      {"start_bridge",
       {{"inputDeviceId", device}, {"virtualMicrophoneBackend", "orvalisDriver"}},
       "invalid args `virtualMicrophoneBackend` for command `start_bridge`: unknown variant "
       "`orvalisDriver`, expected `vbCable`"},
      // optional NoiseMode
      {"start_bridge",
       {{"inputDeviceId", device},
        {"virtualMicrophoneBackend", "vbCable"},
        {"noiseMode", "Balanced"}},
       "invalid args `noiseMode` for command `start_bridge`: unknown variant `Balanced`, expected "
       "one of `balanced`, `proven`, `strongest`, `basic`, `passthrough`"},
      // optional booleans
      {"start_bridge",
       {{"inputDeviceId", device}, {"virtualMicrophoneBackend", "vbCable"}, {"autoPause", "on"}},
       "invalid args `autoPause` for command `start_bridge`: invalid type: string \"on\", expected "
       "a boolean"},
      {"start_bridge",
       {{"inputDeviceId", device}, {"virtualMicrophoneBackend", "vbCable"}, {"speechControl", 1}},
       "invalid args `speechControl` for command `start_bridge`: invalid type: integer `1`, "
       "expected a boolean"},
      {"start_bridge",
       {{"inputDeviceId", device},
        {"virtualMicrophoneBackend", "vbCable"},
        {"lowLatency", Json::array()}},
       "invalid args `lowLatency` for command `start_bridge`: invalid type: sequence, expected a "
       "boolean"},
      // required boolean
      {"set_taskbar_visible", Json::object(),
       "invalid args `visible` for command `set_taskbar_visible`: command set_taskbar_visible "
       "missing required key visible"},
      {"set_taskbar_visible",
       {{"visible", "false"}},
       "invalid args `visible` for command `set_taskbar_visible`: invalid type: string "
       "\"false\", expected a boolean"},
      {"set_taskbar_visible",
       {{"visible", nullptr}},
       "invalid args `visible` for command `set_taskbar_visible`: invalid type: unit value, "
       "expected a boolean"},
  };
  // Starts from true so that a refused `set_taskbar_visible` that stored false anyway would be
  // noticed.
  d.preference->visible.store(true);
  // One fixture serves all the cases, so the state is checked after each call and a leak is
  // reported with the arguments that caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(Dispatcher::error_of(d.call(c.command, c.args)), c.error) << c.args.dump();
    EXPECT_TRUE(d.preference->visible.load()) << c.args.dump();
    EXPECT_FALSE(d.operations->is_held()) << c.args.dump();
    EXPECT_FALSE(bridge_status(*d.manager).enabled) << c.args.dump();
  }
  // Counted over all the cases: no refused start reached the point of launching a worker.
  EXPECT_EQ(d.script->starts.load(), 0);
  EXPECT_TRUE(d.shell->model("main")->calls().empty()) << "no window step ran";
}

// --- replies ---

TEST(DispatcherReplies, AppInfoIsTheRecordForTheResolversFolder) {
  Dispatcher d;
  const fs::path resources = d.scratch / "resources";
  const auto app_info = [&] { return Dispatcher::result_of(d.call("get_app_info")).dump(); };

  // The resolver only names the folder; nothing has created it yet, so this covers a path that
  // does not exist.
  EXPECT_EQ(app_info(), to_json(make_app_info(resources))) << "no nc folder";
  fs::create_directories(resources / kNcFolder);
  // The files hold a single byte, so the record depends on their being there and not on usable
  // content.
  for (auto name : {kNcFiles.speech_model, kNcFiles.runtime_library}) {
    std::ofstream(resources / kNcFolder / name) << "x";
  }
  const std::string with_nc = app_info();
  EXPECT_EQ(with_nc, to_json(make_app_info(resources)));
  // Guards the comparison above: if the files made no difference, both sides could agree on a
  // record that ignores them.
  EXPECT_NE(with_nc, to_json(make_app_info(std::nullopt))) << "the nc files count";

  // The files are still on disk, so only the failing resolver can explain the change back to a
  // record without a folder.
  d.fail_resources->store(true);
  EXPECT_EQ(app_info(), to_json(make_app_info(std::nullopt))) << "a failing resolver: no folder";
}

TEST(DispatcherReplies, AppInfoNamesThePlatformThePartsGive) {
  for (const auto platform : {kWindowsPlatform, kLinuxPlatform}) {
    // The platform is fixed when the parts are built, so each value needs a dispatcher of its own.
    Dispatcher d({.platform = platform});
    EXPECT_EQ(Dispatcher::result_of(d.call("get_app_info")).at("platform"), platform);
  }
}

TEST(DispatcherReplies, FramesCarryTheRecordsBytesAndRussianAsUtf8) {
  Dispatcher d;
  // A start and a stop first, so that the status comes from a bridge that has been used; after the
  // stop it no longer changes between this reading and the page's.
  ASSERT_TRUE(Dispatcher::answer(d.call("start_bridge", start_args())).is_object());
  ASSERT_TRUE(Dispatcher::answer(d.call("stop_bridge")).is_object());
  const std::string expected = serialize_bridge_status(bridge_status(*d.manager));
  ASSERT_NE(expected.find("\"processedFrames\""), std::string::npos);

  // Raw messages instead of `call`, because the exact bytes of the frames are what is tested.
  d.shell->send_message(R"({"id":7,"cmd":"get_bridge_status","args":{}})");
  d.shell->send_message(R"({"id":8,"cmd":"start_bridge","args":{"inputDeviceId":" ",)"
                        R"("virtualMicrophoneBackend":"vbCable"}})");
  // The status is answered while its message is handled and the start from a task, so frame 0
  // belongs to id 7 and frame 1 to id 8.
  ASSERT_TRUE(eventually([&] { return d.shell->frames("main").size() == 2; }));
  const auto frames = d.shell->frames("main");
  EXPECT_EQ(frames[0], R"({"id":7,"ok":true,"result":)" + expected + "}");
  // The letters must appear as they are, in UTF-8, and not as escape sequences.
  EXPECT_EQ(frames[1], "{\"id\":8,\"ok\":false,\"error\":\"Выберите микрофон\"}");
}

TEST(DispatcherReplies, DeviceListIsTheListersRecord) {
  Dispatcher d;
  auto devices = list_audio_devices_impl(*d.audio);
  ASSERT_TRUE(devices.has_value());
  // The record's text is parsed and written again on its way to the page; equal texts show that
  // the trip keeps values and key order.
  EXPECT_EQ(Dispatcher::result_of(d.call("list_audio_devices")).dump(),
            serialize_audio_device_list(*devices));
}

// --- bridge commands ---

TEST(BridgeCommands, DefaultsReachTheBridgeAndNullMeansNotGiven) {
  for (const Json& extra : {Json::object(), Json{{"noiseMode", nullptr},
                                                 {"autoPause", nullptr},
                                                 {"speechControl", nullptr},
                                                 {"lowLatency", nullptr}}}) {
    // A new fixture for each round, since a second start would meet the bridge left running by the
    // first.
    Dispatcher d;
    Json args = start_args();
    // The first round adds no keys, the second adds all four as null; both must lead to the same
    // defaults.
    args.update(extra);
    Json status = Dispatcher::result_of(d.call("start_bridge", args));
    EXPECT_EQ(status["running"], true) << "auto-pause off: no wait for an application";
    EXPECT_EQ(status["waitingForApp"], false);
    ASSERT_EQ(d.starts().size(), 1u);
    const WorkerStart start = d.starts()[0];
    // The defaults as they arrive at the worker: balanced mode, speech control on, low latency
    // off.
    EXPECT_EQ(start.mode, NoiseMode::kBalanced);
    EXPECT_TRUE(start.speech_control);
    EXPECT_FALSE(start.low_latency);
    EXPECT_EQ(start.resource_folder, d.scratch / "resources");
    EXPECT_FALSE(d.operations->is_held());
  }
}

TEST(BridgeCommands, GivenSwitchesAndModeReachTheBridge) {
  Dispatcher d;
  Json args = start_args();
  // The mode is given as an object with one key and a null value, a form the reader accepts as
  // well as the plain string.
  args.update({{"noiseMode", {{"basic", nullptr}}},
               {"autoPause", false},
               {"speechControl", false},
               {"lowLatency", true}});
  EXPECT_EQ(Dispatcher::result_of(d.call("start_bridge", args))["running"], true);
  ASSERT_EQ(d.starts().size(), 1u);
  EXPECT_EQ(d.starts()[0].mode, NoiseMode::kBasic);
  EXPECT_FALSE(d.starts()[0].speech_control);
  EXPECT_TRUE(d.starts()[0].low_latency);
  // Needed before the second start, which would otherwise be refused because the bridge is already
  // running.
  Dispatcher::result_of(d.call("stop_bridge"));

  // With auto-pause the bridge waits for a program to record from the virtual microphone.
  args["autoPause"] = true;
  Json waiting = Dispatcher::result_of(d.call("start_bridge", args));
  // Enabled but not running: the start has succeeded and the bridge stands ready, while no program
  // records yet.
  EXPECT_EQ(waiting["enabled"], true);
  EXPECT_EQ(waiting["waitingForApp"], true);
  EXPECT_EQ(waiting["running"], false);
}

TEST(BridgeCommands, ABlankMicrophoneIsRefusedAfterThePermitWasTakenAndGivenBack) {
  Dispatcher d;
  for (const char* blank : {"", "  \t"}) {
    // Held by the test, so the start has to queue and the moment of its refusal can be observed.
    auto held = d.operations->try_acquire();
    ASSERT_TRUE(held.has_value());
    auto outcome = d.call("start_bridge", start_args(blank));
    ASSERT_TRUE(eventually([&] { return d.operations->waiter_count() == 1; }))
        << "the refusal comes from the bridge, after the wait";
    EXPECT_FALSE(outcome->answered());
    // Only now can the start go on, take the permit and find the blank name; afterwards the permit
    // must be free again for the next round.
    held->release();
    EXPECT_EQ(Dispatcher::error_of(outcome), "Выберите микрофон");
    EXPECT_FALSE(d.operations->is_held());
  }
}

// The runtime belongs to the handler, not to the tasks it runs: closing the shell ends it and drops
// a task still waiting, which answers nothing (a task that kept the runtime alive would go on and
// finally destroy the runtime on its own thread).
TEST(BridgeCommands, ClosingTheShellDropsATaskThatWaitsForThePermit) {
  Dispatcher d;
  auto held = d.operations->try_acquire();
  ASSERT_TRUE(held.has_value());
  auto outcome = d.call("start_bridge", start_args());
  // Makes sure the task is really suspended in the queue before the shell goes away; otherwise the
  // test might close the shell before the task had begun to wait.
  ASSERT_TRUE(eventually([&] { return d.operations->waiter_count() == 1; }));
  // Destroys the handler, and with it the last owner of the runtime.
  d.shell.reset();
  // Checked without waiting: when the reset returns, the dropped task must already have left the
  // queue.
  ASSERT_EQ(d.operations->waiter_count(), 0u);
  // Nobody is left to take the permit, so it simply becomes free and the start never happens.
  held->release();
  EXPECT_FALSE(outcome->answered());
  EXPECT_FALSE(d.operations->is_held());
  EXPECT_EQ(d.script->starts.load(), 0);
}

TEST(BridgeCommands, ASecondStartMeetsTheRunningBridge) {
  Dispatcher d;
  ASSERT_EQ(Dispatcher::result_of(d.call("start_bridge", start_args()))["running"], true);
  // The refusal comes from the bridge itself, so the permit was taken for it and must have been
  // given back.
  EXPECT_EQ(Dispatcher::error_of(d.call("start_bridge", start_args())), "Шумодав уже запущен");
  EXPECT_FALSE(d.operations->is_held());
}

TEST(BridgeCommands, AStopDuringASlowStartActsAfterIt) {
  // Two seconds leave time to send the stop and see it queued while the start still holds the
  // permit.
  Dispatcher d({.worker_reply_delay = std::chrono::milliseconds(2000)});
  auto start = d.call("start_bridge", start_args());
  ASSERT_TRUE(eventually([&] { return d.operations->is_held(); }));
  auto stop = d.call("stop_bridge");
  // One waiter proves that the stop waits its turn instead of acting on a half-started bridge.
  ASSERT_TRUE(eventually([&] { return d.operations->waiter_count() == 1; }));
  EXPECT_FALSE(start->answered());

  Json started = Dispatcher::result_of(start);
  EXPECT_EQ(started["running"], true) << "the stop did not cut the start short";
  Json stopped = Dispatcher::result_of(stop);
  EXPECT_EQ(stopped["enabled"], false);
  EXPECT_EQ(stopped["running"], false);
  // A single worker start: the stop ended that bridge and nothing started it anew.
  EXPECT_EQ(d.script->starts.load(), 1);
  EXPECT_FALSE(d.operations->is_held());
}

TEST(BridgeCommands, AStopWithNothingRunningSucceeds) {
  Dispatcher d;
  // Stopping is not an error when nothing runs; the page gets the ordinary status with both flags
  // false.
  Json stopped = Dispatcher::result_of(d.call("stop_bridge"));
  EXPECT_EQ(stopped["enabled"], false);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_FALSE(d.operations->is_held());
}

TEST(BridgeCommands, TheDriverGateRefusesBeforeTheWaitAndAgainAfterIt) {
  Dispatcher d;
  const std::string busy = "Finish driver installation before starting the microphone.";
  // With the permit taken, an immediate answer can only come from a check made before the wait.
  auto held = d.operations->try_acquire();
  ASSERT_TRUE(held.has_value());

  // Before: answered at once although the permit is held elsewhere.
  d.installer->busy.store(true);
  EXPECT_EQ(Dispatcher::error_of(d.call("start_bridge", start_args())), busy);
  // The refused start never joined the queue.
  EXPECT_EQ(d.operations->waiter_count(), 0u);

  // After: the installation began while the start waited.
  d.installer->busy.store(false);
  auto outcome = d.call("start_bridge", start_args());
  // The start has passed its first check and now waits, so setting `busy` from here on can be
  // caught only by the second one.
  ASSERT_TRUE(eventually([&] { return d.operations->waiter_count() == 1; }));
  d.installer->busy.store(true);
  held->release();
  EXPECT_EQ(Dispatcher::error_of(outcome), busy);
  EXPECT_FALSE(d.operations->is_held());
  // Cleared so that the next refusal can come only from the saved installation.
  d.installer->busy.store(false);

  // A restart pending in this boot refuses too.
  ASSERT_TRUE(driver_installer::save_pending_install(
      d.scratch / "data" / driver_installer::kPendingInstallFileName,
      "12345678-9ABC-DEF0-0102-030405060708"));
  // The saved identity is the one `FixedBoot` reports, so the computer has not been restarted
  // since the installation, and the gate asks for that.
  EXPECT_EQ(Dispatcher::error_of(d.call("start_bridge", start_args())),
            "Restart Windows to finish driver setup before starting the microphone.");
  EXPECT_EQ(d.script->starts.load(), 0);
}

TEST(BridgeCommands, AFailingResourceFolderLeavesThePermitFree) {
  Dispatcher d;
  d.fail_resources->store(true);
  EXPECT_EQ(Dispatcher::error_of(d.call("start_bridge", start_args())), kNoFolderText);
  EXPECT_EQ(d.script->starts.load(), 0) << "the bridge was not touched";
  EXPECT_FALSE(d.operations->is_held());
  // This stop would hang if the failed start had kept the permit.
  EXPECT_EQ(Dispatcher::result_of(d.call("stop_bridge"))["enabled"], false);
}

TEST(BridgeCommands, AFaultEndingATaskAnswersWithItsTextAndGivesThePermitBack) {
  Dispatcher d;
  auto held = d.operations->try_acquire();
  ASSERT_TRUE(held.has_value());
  auto outcome = std::make_shared<CallOutcome>();
  // Built by hand, because the faulting task belongs to no real command; the reply stores its
  // answer in the same kind of outcome as `call` does.
  shell::Call call{"stop_bridge", Json::object(),
                   shell::Reply([outcome](bool ok, Json value) { outcome->set(ok, value); }),
                   "main"};
  // A task that faults while it holds the permit it waited for.
  spawn_command_task(*d.runtime, call, [](AppOperations& operations) -> Task<> {
    // The states come in as a parameter, not a capture: the lambda object is gone after the
    // spawning statement, while the coroutine's frame keeps its parameters.
    Permit permit = co_await operations.acquire();
    raise_fault("assertion failed: invariant");
  }(*d.operations));
  ASSERT_TRUE(eventually([&] { return d.operations->waiter_count() == 1; }));
  held->release();
  // The body never answers the call itself, so this text can come only from the fault handler.
  EXPECT_EQ(Dispatcher::error_of(outcome), "assertion failed: invariant");
  // Waits for the permit, since the answer may arrive before the ended task's frame has released
  // it.
  EXPECT_TRUE(eventually([&] { return !d.operations->is_held(); }));
  EXPECT_EQ(Dispatcher::result_of(d.call("stop_bridge"))["running"], false);
}

// --- short commands ---

TEST(ShortCommands, WithoutTheWindowTheyAnswerItsAbsenceAndKeepThePreference) {
  Dispatcher d({.with_main = false});
  EXPECT_EQ(Dispatcher::error_of(d.call("hide_to_tray")), kWindowUnavailable);
  EXPECT_EQ(Dispatcher::error_of(d.call("set_taskbar_visible", {{"visible", false}})),
            kWindowUnavailable);
  // The preference took the new value although the call failed: it is stored before the window is
  // looked up.
  EXPECT_FALSE(d.preference->visible.load());
}

TEST(ShortCommands, HidingAndTaskbarFollowTheWindowsAnswers) {
  Dispatcher d;
  auto* main = d.shell->model("main");
  // Shown from the start, so that a later hide is visible in the model.
  main->edit().visible = true;

  EXPECT_EQ(Dispatcher::result_of(d.call("set_taskbar_visible", {{"visible", false}})), Json());
  EXPECT_TRUE(main->state().skip_taskbar);
  EXPECT_TRUE(main->state().visible) << "neither shown nor hidden";
  EXPECT_EQ(Dispatcher::result_of(d.call("set_taskbar_visible", {{"visible", true}})), Json());
  EXPECT_FALSE(main->state().skip_taskbar);

  // A failing hide: out of the taskbar, but still shown.
  main->fail("hide", "Cannot hide the window");
  // The window's own message is passed on. The taskbar step had already succeeded and is not
  // undone, as the next two checks show.
  EXPECT_EQ(Dispatcher::error_of(d.call("hide_to_tray")), "Cannot hide the window");
  EXPECT_TRUE(main->state().skip_taskbar);
  EXPECT_TRUE(main->state().visible);

  // A failing skip-taskbar: not hidden; the preference is stored all the same.
  main->clear_failures();
  // Undoes what the failed hide left behind, so the window is back in the taskbar before the next
  // attempt.
  main->edit().skip_taskbar = false;
  main->fail("set_skip_taskbar", "Cannot change the taskbar");
  EXPECT_EQ(Dispatcher::error_of(d.call("hide_to_tray")), "Cannot change the taskbar");
  // Hiding stops at the first failing step, so `hide` was not reached.
  EXPECT_TRUE(main->state().visible);
  EXPECT_EQ(Dispatcher::error_of(d.call("set_taskbar_visible", {{"visible", false}})),
            "Cannot change the taskbar");
  EXPECT_FALSE(d.preference->visible.load());

  main->clear_failures();
  // With the failures cleared both steps go through, and null reports success.
  EXPECT_EQ(Dispatcher::result_of(d.call("hide_to_tray")), Json());
  EXPECT_FALSE(main->state().visible);
  EXPECT_TRUE(main->state().skip_taskbar);
}

TEST(ShortCommands, OpenersOpenTheirAddresses) {
  Dispatcher d;
  for (const char* name : {"open_sound_settings", "open_microphone_settings", "open_vb_cable_page",
                           "open_vb_cable_license"}) {
    EXPECT_EQ(Dispatcher::result_of(d.call(name)), Json()) << name;
  }
  // Compares the whole list, so order, exact text and the number of openings all count. It is read
  // before the failing round, which would add to it.
  EXPECT_EQ(d.opener->opened(),
            (std::vector<std::string>{"ms-settings:sound", "ms-settings:privacy-microphone",
                                      "https://vb-audio.com/Cable/",
                                      "https://vb-audio.com/Services/licensing.htm"}));

  d.opener->fail_with("Cannot open it: xdg-open ended with status 3.");
  for (const char* name :
       {"open_sound_settings", "open_microphone_settings", "open_vb_cable_page"}) {
    EXPECT_EQ(Dispatcher::error_of(d.call(name)), "Cannot open it: xdg-open ended with status 3.")
        << name;
  }
  // Unlike the other three openers, this command replaces the opener's reason with its own
  // sentence.
  EXPECT_EQ(Dispatcher::error_of(d.call("open_vb_cable_license")),
            "Cannot open VB-Audio's licensing page.");
}

TEST(ShortCommands, QuitIsRefusedWhileTheInstallerRunsAndRequestsExitOtherwise) {
  Dispatcher d;
  d.installer->busy.store(true);
  EXPECT_EQ(Dispatcher::error_of(d.call("quit_app")),
            "Close the VB-Audio installer before quitting Nyra NC.");
  // The refusal came before any request reached the loop.
  EXPECT_EQ(d.shell->exit_requested(), std::nullopt);

  d.installer->busy.store(false);
  // The page still gets its answer, because the exit is only requested and not carried out at
  // once.
  EXPECT_EQ(Dispatcher::result_of(d.call("quit_app")), Json());
  EXPECT_EQ(d.shell->exit_requested(), 0);
}

// The in-memory shell whose loop cannot take an exit request.
class UndeliverableExit final : public shell::App {
 public:
  // Borrows the shell, which must outlive this wrapper. Everything but `request_exit` is
  // forwarded, so quitting sees the fixture's real states.
  explicit UndeliverableExit(InMemoryShell& shell) : shell_(shell) {}
  const shell::Context& context() const override { return shell_.context(); }
  shell::States& states() override { return shell_.states(); }
  const shell::PathResolver& paths() const override { return shell_.paths(); }
  shell::Window* window(std::string_view label) override { return shell_.window(label); }
  Result<void> emit(std::string_view event, const Json& payload) override {
    return shell_.emit(event, payload);
  }
  Result<void> post(std::function<void()> task) override { return shell_.post(std::move(task)); }
  Result<void> add_tray(shell::TrayIcon tray) override { return shell_.add_tray(std::move(tray)); }
  // This failure is what sends `quit_application` on to `exit_now`.
  Result<void> request_exit(int) override { return fail("The event loop has ended."); }
  // Keeps its promise not to return, because the in-memory shell leaves by throwing `ProcessExit`.
  [[noreturn]] void exit_now(int status) override { shell_.exit_now(status); }

 private:
  InMemoryShell& shell_;
};

TEST(ShortCommands, QuitEndsTheProcessAtOnceWhenTheLoopCannotTakeTheRequest) {
  Dispatcher d;
  UndeliverableExit app(*d.shell);
  try {
    (void)quit_application(app);
    // Reached only if the function returned normally, which must not happen when the loop is gone.
    ADD_FAILURE() << "quit returned";
  } catch (const shell::testing::ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  // Exactly one: cleanup was neither skipped nor done twice on the direct way out.
  EXPECT_EQ(d.shell->cleanups(), 1) << "the shell cleaned up first";
}

}  // namespace
}  // namespace nyra
