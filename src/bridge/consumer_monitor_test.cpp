#include "src/bridge/consumer_monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/cable_endpoints.h"

namespace nyra {
namespace {

using audio::sim::kCableOutputId;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::shared_ptr<audio::sim::SimAudioSystem> make_system() {
  return *audio::sim::SimAudioSystem::create(audio::sim::default_sim_config(),
                                             audio::sim::make_real_clock());
}

// Waits until `monitor.active()` equals `want`; returns how long that took.
Clock::duration wait_for(const ConsumerMonitor& monitor, bool want, Clock::duration limit) {
  const auto start = Clock::now();
  while (monitor.active() != want && Clock::now() - start < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return Clock::now() - start;
}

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
  auto monitor = spawn_consumer_monitor(system, kCableOutputId);
  ASSERT_TRUE(monitor.has_value());
  // Nobody records at the first check: inactive at once.
  EXPECT_FALSE((*monitor)->active());

  const int session = system->add_session(kCableOutputId);
  const auto on = wait_for(**monitor, true, std::chrono::seconds(2));
  EXPECT_TRUE((*monitor)->active());
  EXPECT_LE(on, milliseconds(600));

  // A program that stops recording: active for the first idle poll plus at least 3 s.
  std::this_thread::sleep_for(milliseconds(600));
  system->remove_session(kCableOutputId, session);
  const auto off = wait_for(**monitor, false, std::chrono::seconds(6));
  EXPECT_FALSE((*monitor)->active());
  EXPECT_GE(off, std::chrono::seconds(3));
  EXPECT_LE(off, milliseconds(3600 + 200));

  // Dropping it while it sleeps returns after at most one poll interval.
  const auto drop_start = Clock::now();
  monitor->reset();
  EXPECT_LE(Clock::now() - drop_start, milliseconds(600));
}

TEST(ConsumerMonitor, ABriefRecordingRestartsTheIdleStretch) {
  auto system = make_system();
  const int session = system->add_session(kCableOutputId);
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId));
  EXPECT_TRUE(monitor->active());
  system->set_session_state(kCableOutputId, session, audio::kSessionStateInactive);
  std::this_thread::sleep_for(milliseconds(2000));
  system->set_session_state(kCableOutputId, session, audio::kSessionStateActive);
  std::this_thread::sleep_for(milliseconds(700));  // seen by at least one poll
  system->set_session_state(kCableOutputId, session, audio::kSessionStateInactive);
  const auto start = Clock::now();
  EXPECT_TRUE(monitor->active());
  wait_for(*monitor, false, std::chrono::seconds(6));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
}

TEST(ConsumerMonitor, FailingChecksCountAsRecording) {
  auto system = make_system();
  system->set_endpoint_state(kCableOutputId, audio::kDeviceStateDisabled);
  auto monitor = std::move(*spawn_consumer_monitor(system, kCableOutputId));
  EXPECT_TRUE(monitor->active());
  // A monitor whose thread cannot join the apartment never pauses the bridge either.
  system->set_endpoint_state(kCableOutputId, audio::kDeviceStateActive);
  system->inject_fault("", audio::sim::SimOp::kJoinApartment, audio::kRpcEChangedMode);
  auto blind = std::move(*spawn_consumer_monitor(system, kCableOutputId));
  EXPECT_TRUE(blind->active());
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_TRUE(monitor->active());
  EXPECT_TRUE(blind->active());
}

}  // namespace
}  // namespace nyra
