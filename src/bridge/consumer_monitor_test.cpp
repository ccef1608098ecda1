#include "src/bridge/consumer_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/core/fault.h"
#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/cable_endpoints.h"
#include "src/bridge/testing/stepped_monitor_time.h"
#include "testing/eventually.h"

namespace nyra {
namespace {

using audio::sim::kCableOutputId;
using bridge_testing::SteppedMonitorTime;

std::shared_ptr<audio::sim::SimAudioSystem> make_system() {
  return *audio::sim::SimAudioSystem::create(audio::sim::default_sim_config(),
                                             audio::sim::make_real_clock());
}

constexpr auto kPoll = ConsumerMonitor::kPollInterval;

TEST(ConsumerMonitor, IdleCheck) {
  auto system = make_system();
  ASSERT_TRUE(init_wasapi_com(*system));
  EXPECT_EQ(check_virtual_mic_idle(*system, kCableOutputId), Result<bool>(true));
  const int paused = system->add_session(kCableOutputId, audio::kSessionStateInactive);
  system->add_session(kCableOutputId, audio::kSessionStateExpired);
  EXPECT_EQ(check_virtual_mic_idle(*system, kCableOutputId), Result<bool>(true));
  system->set_session_state(kCableOutputId, paused, audio::kSessionStateActive);
  EXPECT_EQ(check_virtual_mic_idle(*system, kCableOutputId), Result<bool>(false));
  system->set_session_state(kCableOutputId, paused, 7);
  EXPECT_FALSE(check_virtual_mic_idle(*system, kCableOutputId).has_value());
  EXPECT_EQ(check_virtual_mic_idle(*system, "{0.0.1.00000000}.{gone}").error().message,
            "Virtual microphone no longer available");
  system->inject_fault(kCableOutputId, audio::sim::SimOp::kSessions, audio::kEFail);
  EXPECT_EQ(check_virtual_mic_idle(*system, kCableOutputId).error().message,
            audio::AudioError{audio::kEFail}.describe());
}

TEST(ConsumerMonitor, FollowsRecordingProgramsWithAnIdleDelay) {
  auto system = make_system();
  SteppedMonitorTime time;
  auto monitor = spawn_consumer_monitor(system, kCableOutputId, time.timing());
  ASSERT_TRUE(monitor.has_value());
  // Nobody records at the first check: inactive at once.
  EXPECT_FALSE((*monitor)->active());
  ASSERT_TRUE(time.wait_polls(1));
  EXPECT_FALSE((*monitor)->active());

  // A program that starts recording is seen at the next poll.
  const int session = system->add_session(kCableOutputId);
  ASSERT_TRUE(time.step(kPoll));
  EXPECT_TRUE((*monitor)->active());

  // A program that stops recording: active for the first idle poll plus at least 3 s of idle
  // polls, false at the first poll 3 s after the first idle one.
  system->remove_session(kCableOutputId, session);
  const int idle_polls = static_cast<int>(ConsumerMonitor::kIdleTime / kPoll);  // 6
  for (int poll = 0; poll < idle_polls; ++poll) {
    ASSERT_TRUE(time.step(kPoll));
    EXPECT_TRUE((*monitor)->active()) << "idle poll " << poll;
  }
  ASSERT_TRUE(time.step(kPoll));
  EXPECT_FALSE((*monitor)->active());

  // Dropping it while it sleeps wakes and joins it.
  monitor->reset();
}

TEST(ConsumerMonitor, ABriefRecordingRestartsTheIdleStretch) {
  auto system = make_system();
  const int session = system->add_session(kCableOutputId);
  SteppedMonitorTime time;
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId, time.timing()));
  EXPECT_TRUE(monitor->active());
  ASSERT_TRUE(time.wait_polls(1));
  system->set_session_state(kCableOutputId, session, audio::kSessionStateInactive);
  for (int poll = 0; poll < 4; ++poll) ASSERT_TRUE(time.step(kPoll));  // 1.5 s idle
  system->set_session_state(kCableOutputId, session, audio::kSessionStateActive);
  ASSERT_TRUE(time.step(kPoll));  // one poll that records
  system->set_session_state(kCableOutputId, session, audio::kSessionStateInactive);
  // The idle stretch starts again: 3 s from the next idle poll on.
  for (int poll = 0; poll < 6; ++poll) {
    ASSERT_TRUE(time.step(kPoll));
    EXPECT_TRUE(monitor->active()) << "idle poll " << poll;
  }
  ASSERT_TRUE(time.step(kPoll));
  EXPECT_FALSE(monitor->active());
}

// A clock that reads earlier than the idle start keeps the monitor active.
TEST(ConsumerMonitor, AClockGoingBackKeepsItActive) {
  auto system = make_system();
  const int session = system->add_session(kCableOutputId);
  SteppedMonitorTime time;
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId, time.timing()));
  ASSERT_TRUE(time.wait_polls(1));
  system->remove_session(kCableOutputId, session);
  ASSERT_TRUE(time.step(std::chrono::seconds(10)));  // first idle poll
  ASSERT_TRUE(time.step(-std::chrono::seconds(5)));
  EXPECT_TRUE(monitor->active());
}

TEST(ConsumerMonitor, FailingChecksCountAsRecording) {
  auto system = make_system();
  system->set_endpoint_state(kCableOutputId, audio::kDeviceStateDisabled);
  SteppedMonitorTime time;
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId, time.timing()));
  EXPECT_TRUE(monitor->active());
  ASSERT_TRUE(time.wait_polls(1));
  for (int poll = 0; poll < 10; ++poll) {
    ASSERT_TRUE(time.step(kPoll));
    EXPECT_TRUE(monitor->active());
  }
  monitor.reset();

  // A monitor whose thread cannot join the apartment never pauses the bridge either, though
  // nobody records.
  system->set_endpoint_state(kCableOutputId, audio::kDeviceStateActive);
  system->inject_fault("", audio::sim::SimOp::kJoinApartment, audio::kRpcEChangedMode);
  auto blind = std::move(*spawn_consumer_monitor(system, kCableOutputId, time.timing()));
  EXPECT_TRUE(blind->active());
  ASSERT_TRUE(time.wait_polls(12));
  for (int poll = 0; poll < 10; ++poll) {
    ASSERT_TRUE(time.step(kPoll));
    EXPECT_TRUE(blind->active());
  }
}

// A monitor thread that ends by a fault can tell nothing any more: the bridge must not wait for an
// application for ever on its last answer.
TEST(ConsumerMonitor, AMonitorThatEndedCountsAsRecording) {
  auto system = make_system();
  std::atomic<int> parks{0};
  MonitorTiming timing{{}, [&](ThreadParker&, std::chrono::milliseconds) {
                         ++parks;
                         raise_fault("scripted monitor fault");
                       }};
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId, timing));
  ASSERT_TRUE(testing::eventually([&] { return parks.load() == 1; }));
  // Nobody records: the last answer the thread stored was "inactive".
  EXPECT_TRUE(testing::eventually([&] { return monitor->active(); }));
}

}  // namespace
}  // namespace nyra
