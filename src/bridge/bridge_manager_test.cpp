#include "src/bridge/bridge_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "base/core/fault.h"
#include "src/bridge/testing/bridge_test_rig.h"

namespace nyra {
namespace {

using audio::sim::kDefaultMicrophoneId;
using bridge_testing::BridgeRig;
using bridge_testing::eventually;
using bridge_testing::live_thread_count;
using bridge_testing::RigOptions;
using bridge_testing::settled_thread_count;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(BridgeManager, StartStatusStop) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  BridgeRig rig;
  const BridgeStatus stopped_before = *rig.manager->stop();  // no thread: flags cleared, snapshot
  EXPECT_FALSE(stopped_before.enabled);

  const auto started = rig.start();
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(started->enabled);
  EXPECT_TRUE(started->running);
  EXPECT_FALSE(started->waiting_for_app);
  EXPECT_EQ(started->last_error, std::nullopt);
  EXPECT_EQ(live_thread_count(), baseline + 2);  // the bridge thread and its worker

  // Snapshots while it runs: the counters move, the flags hold.
  std::uint64_t processed = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return rig.manager->status().processed_frames > processed; }));
    const BridgeStatus status = rig.manager->status();
    EXPECT_TRUE(status.running && status.enabled);
    processed = status.processed_frames;
  }

  // A second start while it runs is refused and resets nothing.
  EXPECT_EQ(rig.start().error().message, "Шумодав уже запущен");
  EXPECT_GE(rig.manager->status().processed_frames, processed);
  EXPECT_TRUE(rig.manager->status().running);

  const BridgeStatus stopped = *rig.manager->stop();
  EXPECT_FALSE(stopped.enabled || stopped.running || stopped.waiting_for_app);
  EXPECT_EQ(stopped.input_name, "Microphone (Realtek(R) Audio)");  // kept until the next start
  EXPECT_TRUE(stopped.virtual_microphone_available);
  EXPECT_GE(stopped.processed_frames, processed);
  EXPECT_EQ(settled_thread_count(baseline), baseline);
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);

  // The next start resets the record.
  ASSERT_TRUE(rig.start().has_value());
  EXPECT_LT(rig.manager->status().processed_frames, processed);
}

TEST(BridgeManager, BlankDeviceIdIsRefusedBeforeAnythingElse) {
  BridgeRig rig;
  EXPECT_EQ(rig.start(false, "missing").error().message,
            "Выбранное устройство «микрофон» больше недоступно");
  EXPECT_EQ(rig.start(false, " \t ").error().message, "Выберите микрофон");
  EXPECT_EQ(rig.manager->status().last_error, "Выбранное устройство «микрофон» больше недоступно");
  // The id reaches the thread untrimmed.
  EXPECT_EQ(rig.start(false, std::string(" ") + kDefaultMicrophoneId).error().message,
            "Выбранное устройство «микрофон» больше недоступно");
}

TEST(BridgeManager, StatusDoesNotWaitForAStartInProgress) {
  BridgeRig rig;
  rig.script->reply_delay = milliseconds(800);
  auto start = std::async(std::launch::async, [&] { return rig.start(); });
  ASSERT_TRUE(eventually([&] { return rig.script->starts.load() == 1; }));
  const auto before = Clock::now();
  const BridgeStatus status = rig.manager->status();
  EXPECT_LT(Clock::now() - before, milliseconds(100));
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(start.get().has_value());
}

TEST(BridgeManager, AThreadThatEndedIsCollectedByStatus) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  BridgeRig rig;
  rig.script->exit_after_hops = 5;
  rig.script->scripted_starts = 1;
  ASSERT_TRUE(rig.start().has_value());
  ASSERT_TRUE(eventually([&] { return rig.system->open_clients(kDefaultMicrophoneId) == 0; }));
  // The bridge thread and its worker have ended, but nobody has collected them yet.
  ASSERT_TRUE(eventually([&] { return live_thread_count() == baseline; }));
  // Not collected yet: refused.
  EXPECT_EQ(rig.start().error().message, "Шумодав уже запущен");
  const BridgeStatus status = rig.manager->status();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.last_error, "Noise suppression worker exited unexpectedly");
  EXPECT_TRUE(rig.start().has_value());
}

TEST(BridgeManager, StartTimeOut) {
  EXPECT_EQ(BridgeManager::kStartWait, std::chrono::seconds(20));
  EXPECT_EQ(BridgeManager::start_timeout_text(BridgeManager::kStartWait),
            "Аудиоустройства не завершили запуск за 20 секунд");

  const std::size_t baseline = bridge_testing::baseline_thread_count();
  RigOptions options;
  options.worker_reply_wait = milliseconds(2000);
  BridgeRig rig(options);
  rig.manager->set_start_wait_for_tests(milliseconds(300));
  rig.script->reply = CopyWorkerScript::Reply::kNever;
  rig.script->scripted_starts = 1;
  const auto timed_out = rig.start();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "Аудиоустройства не завершили запуск за 1 секунд");
  const BridgeStatus after = rig.manager->status();
  EXPECT_EQ(after.last_error, timed_out.error().message);
  EXPECT_FALSE(after.enabled);

  // The slot is empty: the next start is accepted at once, while the old thread still waits for
  // its worker. Its own wait is the full one, so a slow machine cannot time it out too.
  rig.manager->set_start_wait_for_tests(BridgeManager::kStartWait);
  ASSERT_TRUE(rig.start().has_value());
  // The abandoned thread gives up on its worker, stops it and ends; it writes nothing into this
  // start's record: no cleared flags, no error text.
  ASSERT_TRUE(eventually([&] { return live_thread_count() == baseline + 2; },
                         options.worker_reply_wait + std::chrono::seconds(10)));
  EXPECT_EQ(rig.script->running.load(), 1);
  const BridgeStatus current = rig.manager->status();
  EXPECT_TRUE(current.running);
  EXPECT_TRUE(current.enabled);
  EXPECT_EQ(current.last_error, std::nullopt);
}

// A bridge thread that ends by a fault before it reports: the start says so, the record shows it,
// and what the thread had opened is released on the way out.
TEST(BridgeManager, ThreadThatFaultsBeforeReporting) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  BridgeRig rig;
  BridgeEnvironment environment;
  environment.system = rig.system;
  environment.spawn_worker = [](NoiseWorkerArgs) -> Result<NamedThread> {
    raise_fault("assertion failed: worker arguments");
  };
  auto manager = bridge_manager_new(std::move(environment));
  const auto started = manager->start(kDefaultMicrophoneId, BridgeOptions{}, false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Аудиопоток завершился до окончания запуска");
  const BridgeStatus status = manager->status();
  EXPECT_FALSE(status.enabled || status.running);
  EXPECT_EQ(status.last_error, "Аудиопоток завершился до окончания запуска");
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
  EXPECT_EQ(settled_thread_count(baseline), baseline);
}

TEST(BridgeManager, ReleaseStopsAndJoins) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  {
    BridgeRig rig;
    ASSERT_TRUE(rig.start(true).has_value());  // waiting for an application, monitor running
    EXPECT_EQ(live_thread_count(), baseline + 2);
    bridge_manager_shutdown(std::move(rig.manager));
  }
  EXPECT_EQ(settled_thread_count(baseline), baseline);
}

}  // namespace
}  // namespace nyra
