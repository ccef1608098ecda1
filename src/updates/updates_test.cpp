/*
 * Drives the update check and installation against a fake updater whose script decides what is
 * offered, downloaded and returned. A typical test builds a Fixture, starts a command on its rig,
 * waits for the end, then reads the traces left behind: the factory's log, the operations permit,
 * the lease count and the shell's exit request. An end holds either an answer, itself a value or
 * an error sentence, or the text of a fault, so tests look at the outer layer before the inner
 * one. The last test goes through the dispatcher's spawn functions instead and reads the reply as
 * JSON.
 */
#include "src/updates/updates.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/core/address_wait.h"
#include "base/core/fault.h"
#include "platform/updater/testing/fake_updater.h"
#include "src/updates/testing/update_rig.h"
#include "src/updates/update_rows.h"
#include "testing/eventually.h"

namespace nyra::updates {
namespace {
using nyra::testing::eventually;
using testing::UpdateRig;
using updater::InstallEnd;
using updater::UpdateDescription;
using updater::testing::FakeUpdaterFactory;
using updater::testing::FakeUpdaterScript;
using Json = shell::Json;

// The tests compare against these values as literals, so a change here must be repeated in the
// expectations.
const Json kSection = {{"endpoints", {"https://updates.example/{{target}}"}}, {"pubkey", "a2V5"}};

// Leaving the argument out gives notes, while passing std::nullopt gives an update without any;
// the two lead to different JSON. The version and the default notes reappear in the expected
// strings below.
UpdateDescription offered(std::optional<std::string> notes = "Faster start") {
  return {"0.2.0", std::move(notes), "https://updates.example/p", "c2ln"};
}

// The factory must stay declared before the rig: members are initialised in declaration order, and
// the rig is built from the factory. The test keeps its own shared pointer so that it can read the
// log after a command has run.
struct Fixture {
  explicit Fixture(FakeUpdaterScript script = {})
      : factory(std::make_shared<FakeUpdaterFactory>(std::move(script))), rig(factory, kSection) {}
  std::shared_ptr<FakeUpdaterFactory> factory;
  UpdateRig rig;
};

TEST(UpdateRecordsTest, JsonForms) {
  EXPECT_EQ(to_json(UpdateInfo{"0.2.0", "Fixes \"quotes\""}),
            R"({"version":"0.2.0","notes":"Fixes \"quotes\""})");
  EXPECT_EQ(to_json(std::optional<UpdateInfo>(UpdateInfo{"0.2.0", std::nullopt})),
            R"({"version":"0.2.0","notes":null})");
  // No update at all is a bare null, which the page can tell from an update whose notes are null.
  EXPECT_EQ(to_json(std::optional<UpdateInfo>()), "null");
  EXPECT_EQ(to_json(UpdateProgress{65536, 1048576}), "[65536,1048576]");
  EXPECT_EQ(to_json(UpdateProgress{65536, std::nullopt}), "[65536,null]");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(1, 2), 3u);
  // The sum lands exactly on the maximum without overflowing. The next line is one past it and
  // would wrap to 0 in plain unsigned arithmetic, and the maximum added to itself would wrap to
  // the maximum minus 1; both must stay at the maximum.
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
}

TEST(UpdaterPluginTest, ReadsTheSectionAsGiven) {
  const auto settings = read_updater_settings(kSection, "0.1.11");
  EXPECT_EQ(settings.endpoints, std::vector<std::string>{"https://updates.example/{{target}}"});
  EXPECT_EQ(settings.pubkey, "a2V5");
  EXPECT_EQ(settings.current_version, "0.1.11");
  // A malformed section must read as having no endpoints rather than raise an error. The forms
  // tried are a null, an array, a list holding a number, and a bare string where a list belongs.
  for (const Json& bad : {Json(), Json::array(), Json{{"endpoints", {1}}, {"pubkey", "k"}},
                          Json{{"endpoints", "https://x"}, {"pubkey", 5}}}) {
    const auto empty = read_updater_settings(bad, "0.1.11");
    EXPECT_TRUE(empty.endpoints.empty()) << bad;
  }
  // A key of the wrong type reads as empty too, even with the endpoints missing altogether.
  EXPECT_TRUE(read_updater_settings(Json{{"pubkey", 5}}, "1.0.0").pubkey.empty());
}

TEST(CheckNcUpdateTest, AnswersTable) {
  const struct {
    const char* what;
    FakeUpdaterScript script;
    std::string answer;  // JSON, or the sentence when `failed`
    // Chooses which side of the answer is compared: the JSON of the value, or the error's message.
    bool failed = false;
  } cases[] = {
      {"update with notes", FakeUpdaterScript().with_check(std::optional(offered())),
       R"({"version":"0.2.0","notes":"Faster start"})"},
      {"update without notes", FakeUpdaterScript().with_check(std::optional(offered(std::nullopt))),
       R"({"version":"0.2.0","notes":null})"},
      {"no update", {}, "null"},
      {"check fails", FakeUpdaterScript().with_check(fail("status 500 from the service")),
       std::string(kCannotCheck), true},
      {"updater cannot be made", FakeUpdaterScript().with_make(fail("endpoint is not https")),
       std::string(kNotConfigured), true},
  };
  for (const auto& c : cases) {
    // A new fixture for every row keeps the log counts below from carrying over between cases.
    Fixture f(c.script);
    auto future = f.rig.check();
    const auto end = f.rig.wait(future);
    // A command that ended in a fault has no answer, so this stops the test before the pointer is
    // followed and prints the fault's text.
    ASSERT_TRUE(end.answer) << c.what << ": " << end.fault;
    if (c.failed) {
      ASSERT_FALSE(*end.answer) << c.what;
      EXPECT_EQ(end.answer->error().message, c.answer) << c.what;
    } else {
      ASSERT_TRUE(*end.answer) << c.what;
      // The first star opens the optional answer and the second its result, leaving an optional
      // UpdateInfo. That is why a successful check without an update prints as null.
      EXPECT_EQ(to_json(**end.answer), c.answer) << c.what;
    }
    const auto log = f.factory->log();
    // The settings are logged once per check in every row, including the one where making the
    // updater fails, so they must have been handed over before that failure.
    ASSERT_EQ(log.settings.size(), 1u);
    // The version passed here is irrelevant, since the endpoints alone are compared; the version
    // has its own expectation below.
    EXPECT_EQ(log.settings[0].endpoints, read_updater_settings(kSection, "").endpoints);
    EXPECT_EQ(log.settings[0].pubkey, "a2V5");
    EXPECT_EQ(log.settings[0].current_version, "0.1.11");
  }
}

// Sets up three conditions that matter to an installation, a held permit, a busy driver installer
// and a started bridge, and expects the check to answer regardless. The permit stays held until
// the test ends, so a check that waited for it could not finish.
TEST(CheckNcUpdateTest, TakesNoLockAndTestsNothingElse) {
  Fixture f(FakeUpdaterScript().with_check(std::optional(offered())));
  auto held = f.rig.operations->try_acquire();
  ASSERT_TRUE(held);
  f.rig.installer->busy.store(true);
  f.rig.start_bridge(false);
  auto future = f.rig.check();
  const auto end = f.rig.wait(future);
  ASSERT_TRUE(end.answer && *end.answer);
  EXPECT_EQ(to_json(**end.answer), R"({"version":"0.2.0","notes":"Faster start"})");
}

// Shows the order of the first two steps of an installation: the driver installer is tested before
// the permit is requested. The permit is held throughout, so an installation that queued for it
// first would get no answer here.
TEST(InstallNcUpdateTest, BusyDriverInstallerRefusesAtOnceWithoutThePermit) {
  Fixture f(FakeUpdaterScript().with_check(std::optional(offered())));
  auto held = f.rig.operations->try_acquire();  // another operation holds it
  ASSERT_TRUE(held);
  f.rig.installer->busy.store(true);
  auto future = f.rig.install();
  const auto end = f.rig.wait(future);
  ASSERT_TRUE(end.answer && !*end.answer);
  EXPECT_EQ(end.answer->error().message, kDriverBusy);
  EXPECT_EQ(f.rig.operations->waiter_count(), 0u);
  // The refusal also comes before an updater is made, so nothing has been asked of the update
  // service.
  EXPECT_EQ(f.factory->log().makes, 0);
}

// Walks through the points where an installation can stop after it has the permit, from the bridge
// test to a failed install. Whatever the reason, the permit must be free again, no installer
// launched, the lease kept and the app left running.
TEST(InstallNcUpdateTest, RefusalsGiveThePermitBack) {
  const struct {
    const char* what;
    FakeUpdaterScript script;
    bool bridge_waiting_for_app = false;
    std::string_view sentence;
  } cases[] = {
      {"bridge waiting for an app", FakeUpdaterScript().with_check(std::optional(offered())), true,
       kStopBridge},
      {"not configured", FakeUpdaterScript().with_make(fail("bad key")), false, kNotConfigured},
      {"check fails", FakeUpdaterScript().with_check(fail("refused")), false, kCannotCheck},
      {"no update", {}, false, kNoUpdate},
      {"download or verification fails",
       FakeUpdaterScript()
           .with_check(std::optional(offered()))
           .with_chunks({10}, std::nullopt)
           .with_install(fail("bad signature")),
       false, kNotInstalled},
  };
  for (const auto& c : cases) {
    Fixture f(c.script);
    if (c.bridge_waiting_for_app) {
      f.rig.start_bridge(true);
      const auto status = f.rig.manager->status();
      // Confirms the state the row is about: the bridge is enabled but not running. Such a bridge
      // must block an installation just as a running one does, so a test of the running flag alone
      // would let this case through.
      ASSERT_TRUE(status.enabled && !status.running) << "waiting for an app";
    }
    auto future = f.rig.install();
    const auto end = f.rig.wait(future);
    ASSERT_TRUE(end.answer && !*end.answer) << c.what << end.fault;
    EXPECT_EQ(end.answer->error().message, c.sentence) << c.what;
    EXPECT_TRUE(f.rig.permit_is_free()) << c.what;
    EXPECT_EQ(f.factory->log().launches, 0) << c.what;
    EXPECT_EQ(f.rig.lease_releases.load(), 0) << c.what;
    // Pending shell work is run first, because an exit request still waiting there would otherwise
    // go unnoticed by the next expectation.
    f.rig.shell.run_pending();
    EXPECT_EQ(f.rig.shell.exit_requested(), std::nullopt) << c.what << ": the app keeps running";
  }
}

TEST(InstallNcUpdateTest, WaitsForAStartThatHoldsThePermitThenRefuses) {
  Fixture f(FakeUpdaterScript().with_check(std::optional(offered())));
  auto start = f.rig.operations->try_acquire();  // a start_bridge in progress
  ASSERT_TRUE(start);
  auto future = f.rig.install();
  // Once a waiter is counted, the installation is known to be queued behind the held permit, and
  // the bridge can be started while it waits.
  ASSERT_TRUE(eventually([&] { return f.rig.operations->waiter_count() == 1; }));
  EXPECT_EQ(f.factory->log().makes, 0) << "nothing happens before the permit";
  // The bridge starts after the installation was requested but before the permit is released. The
  // refusal below therefore proves that the bridge's state is read once the permit is held; a
  // reading taken earlier would have found no bridge and gone on.
  f.rig.start_bridge(false);
  start->release();
  const auto end = f.rig.wait(future);
  ASSERT_TRUE(end.answer && !*end.answer);
  EXPECT_EQ(end.answer->error().message, kStopBridge);
  EXPECT_TRUE(f.rig.permit_is_free());
}

// The first number of an event is the running sum of the chunk sizes: 4096, then 4096 + 4096 =
// 8192, then 8192 + 100 = 8292. In the last row the first chunk already reaches the 64-bit
// maximum, so the later ones must leave the count there instead of wrapping.
TEST(InstallNcUpdateTest, ProgressEventsCountEveryChunkInOrder) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const struct {
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::string> events;
  } cases[] = {
      {{4096, 4096, 100}, 8292, {"[4096,8292]", "[8192,8292]", "[8292,8292]"}},
      {{4096, 4096}, std::nullopt, {"[4096,null]", "[8192,null]"}},
      {{kMax, kMax, 5},
       std::nullopt,
       {"[18446744073709551615,null]", "[18446744073709551615,null]",
        "[18446744073709551615,null]"}},
  };
  for (const auto& c : cases) {
    // The scripted failure after the download ends the installation without ending the process,
    // which lets the same fixture run a second one.
    Fixture f(FakeUpdaterScript()
                  .with_check(std::optional(offered()))
                  .with_chunks(c.chunks, c.total)
                  .with_install(fail("stop after the download")));
    for (int run = 0; run < 2; ++run) {  // the count starts at 0 for every installation
      auto future = f.rig.install();
      // Waiting before the next round keeps the two runs' events from mixing.
      f.rig.wait(future);
    }
    std::vector<std::string> events;
    for (const auto& payload : f.rig.progress_events()) events.push_back(payload.dump());
    // The rig gathers the events of both runs in one list, so the expected sequence appears twice.
    // A count carried over from the first run would show up in the second half.
    auto twice = c.events;
    twice.insert(twice.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(events, twice);
  }
}

TEST(InstallNcUpdateTest, StartedInstallerEndsTheProcessHoldingThePermit) {
  Fixture f(FakeUpdaterScript()
                .with_check(std::optional(offered()))
                .with_chunks({5}, std::nullopt)
                .with_install(InstallEnd::kInstallerStarted));
  auto future = f.rig.install();
  const auto end = f.rig.wait(future);
  ASSERT_TRUE(end.answer && *end.answer) << "no answer is sent";
  EXPECT_EQ(f.rig.lease_releases.load(), 1);
  EXPECT_EQ(f.factory->log().launches, 1);
  // Holding on to the permit keeps other operations from starting between the answer and the exit.
  EXPECT_FALSE(f.rig.permit_is_free()) << "kept until the process ends";
  f.rig.shell.run_pending();
  EXPECT_EQ(f.rig.shell.exit_requested(), 0);
  EXPECT_EQ(f.rig.shell.finish(), 0);
  EXPECT_EQ(f.factory->log().restarts, 0) << "the installer starts the program again";
}

// The order is shown by when the values are read: the lease count is already at least 1 before
// finish(), and the restart count rises from 0 to 1 across finish(). A restart before the release
// would let the new process meet a lease still held by the old one.
TEST(InstallNcUpdateTest, RestartReleasesTheLeaseBeforeTheNewProcessStarts) {
  Fixture f(FakeUpdaterScript()
                .with_check(std::optional(offered()))
                .with_install(InstallEnd::kRestartNeeded));
  auto future = f.rig.install();
  const auto end = f.rig.wait(future);
  ASSERT_TRUE(end.answer && *end.answer);
  EXPECT_GE(f.rig.lease_releases.load(), 1);
  EXPECT_FALSE(f.rig.permit_is_free());
  f.rig.shell.run_pending();
  EXPECT_EQ(f.rig.shell.exit_requested(), 0);
  EXPECT_EQ(f.factory->log().restarts, 0) << "not before the exit handlers";
  EXPECT_EQ(f.rig.shell.finish(), 0);
  EXPECT_EQ(f.factory->log().restarts, 1);
}

TEST(InstallNcUpdateTest, TwoInstallationsNeverOverlap) {
  // The latch and the counters are declared before the fixture because the download callback
  // refers to them; they must outlive the rig that may still be running it.
  Latch release_first(1);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  Fixture f(FakeUpdaterScript()
                .with_check(std::optional(offered()))
                .with_install(fail("bad signature"))
                .with_on_download([&] {
                  // Adding 1 to the value before the increment counts this download too. A lone
                  // download records max(0, 0 + 1) = 1, while an overlapping one would record 2.
                  most_inside.store(std::max(most_inside.load(), inside.fetch_add(1) + 1));
                  // This relies on the fake counting a download before it runs the callback. The
                  // first one sees 1 and blocks; the second sees 2 and passes straight through.
                  if (f.factory->log().downloads == 1) release_first.wait();
                  inside.fetch_sub(1);
                }));
  auto first = f.rig.install();
  // The second installation is started once the first is known to be inside its download and so
  // holds the permit.
  ASSERT_TRUE(eventually([&] { return f.factory->log().downloads == 1; }));
  auto second = f.rig.install();
  ASSERT_TRUE(eventually([&] { return f.rig.operations->waiter_count() == 1; }));
  EXPECT_EQ(f.factory->log().checks, 1) << "the second waits before it checks";
  // The first installation stays blocked until this call, so it must come before either wait.
  release_first.count_down();
  EXPECT_EQ(f.rig.wait(first).answer->error().message, kNotInstalled);
  EXPECT_EQ(f.rig.wait(second).answer->error().message, kNotInstalled);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(f.factory->log().downloads, 2);
  EXPECT_TRUE(f.rig.permit_is_free());
}

// A fault leaves the command by another way than a returned error, and the end then has fault text
// instead of an answer. The permit must come back all the same, or later operations would wait for
// good.
TEST(InstallNcUpdateTest, AFaultInTheUpdaterGivesThePermitBack) {
  Fixture f(FakeUpdaterScript().with_check(std::optional(offered())).with_on_download([] {
    raise_fault("assertion failed: chunk");
  }));
  auto future = f.rig.install();
  const auto end = f.rig.wait(future);
  EXPECT_FALSE(end.answer);
  EXPECT_EQ(end.fault, "assertion failed: chunk");
  EXPECT_TRUE(f.rig.permit_is_free());
  EXPECT_EQ(f.rig.lease_releases.load(), 0);
}

// The dispatcher's rows: what reaches the page.
TEST(UpdateRowsTest, AnswerThePageWithTheCommandsSentencesOnly) {
  // Runs one spawn function to its reply and returns what the page would get. The outcome is
  // shared because the reply callback keeps it too, and may still hold it if the wait here gives
  // up.
  const auto call = [](UpdateRig& rig, auto spawn) {
    auto outcome = std::make_shared<shell::testing::CallOutcome>();
    spawn(
        rig.shell, *rig.runtime, [](shell::App&) {},
        shell::Reply([outcome](bool ok, Json value) { outcome->set(ok, std::move(value)); }));
    EXPECT_TRUE(eventually([&] {
      // Pumping the shell on every poll lets a reply that is queued on it be delivered; waiting
      // without this could go on until the time limit.
      rig.shell.run_pending();
      return outcome->answered();
    }));
    return outcome;
  };

  Fixture offering(FakeUpdaterScript().with_check(std::optional(offered(std::nullopt))));
  auto checked = call(offering.rig, spawn_check_nc_update);
  EXPECT_TRUE(checked->ok());
  EXPECT_EQ(checked->value().dump(), R"({"version":"0.2.0","notes":null})");

  Fixture none;
  checked = call(none.rig, spawn_check_nc_update);
  EXPECT_TRUE(checked->ok());
  EXPECT_EQ(checked->value().dump(), "null");

  // The fault's own text must stay inside the program: the page receives the general sentence for
  // a failed installation.
  Fixture faulting(FakeUpdaterScript().with_check(std::optional(offered())).with_on_download([] {
    raise_fault("assertion failed: inner text");
  }));
  auto installed = call(faulting.rig, spawn_install_nc_update);
  EXPECT_FALSE(installed->ok());
  EXPECT_EQ(installed->value(), Json(kNotInstalled));
  EXPECT_TRUE(faulting.rig.permit_is_free());

  Fixture refusing(FakeUpdaterScript().with_check(fail("inner text")));
  installed = call(refusing.rig, spawn_install_nc_update);
  // An ordinary error from the updater is replaced in the same way, here by the sentence for a
  // failed check.
  EXPECT_EQ(installed->value(), Json(kCannotCheck));
}

}  // namespace
}  // namespace nyra::updates
