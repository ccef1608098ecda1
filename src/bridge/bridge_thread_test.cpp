#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/core/fault.h"
#include "src/bridge/testing/bridge_test_rig.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kCableInputName;
using audio::sim::kCableOutputId;
using audio::sim::kDefaultMicrophoneId;
using audio::sim::SimOp;
using bridge_testing::BridgeRig;
using bridge_testing::eventually;
using bridge_testing::live_thread_count;
using bridge_testing::RigOptions;
using bridge_testing::settled_thread_count;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string windows(std::uint32_t code) { return audio::AudioError{code}.describe(); }

// Every set-up step that can fail, with the sentence the start reports. After each failure
// everything is released: no client open, no thread left, the flags clear, the text recorded.
TEST(BridgeThread, SetUpFailures) {
  const std::string cable = kCableInputName;
  struct Case {
    std::string name;
    std::function<void(BridgeRig&)> arrange;
    std::string text;
  };
  auto fault = [](const char* endpoint, SimOp op, std::uint32_t code = audio::kEFail) {
    return [=](BridgeRig& rig) { rig.system->inject_fault(endpoint, op, code); };
  };
  const std::string e_fail = windows(audio::kEFail);
  const std::vector<Case> cases = {
      {"apartment", fault("", SimOp::kJoinApartment),
       "Не удалось инициализировать WASAPI: " + e_fail},
      {"enumerator", fault("", SimOp::kCreateEnumerator), "WASAPI: " + e_fail},
      {"microphone gone",
       [](BridgeRig& rig) {
         rig.system->set_endpoint_state(kDefaultMicrophoneId, audio::kDeviceStateUnplugged);
       },
       "Выбранное устройство «микрофон» больше недоступно"},
      {"activate", fault(kDefaultMicrophoneId, SimOp::kActivate),
       "Не удалось создать capture client: " + e_fail},
      {"period", fault(kDefaultMicrophoneId, SimOp::kDevicePeriod),
       "Не удалось узнать период микрофона: " + e_fail},
      {"worker error",
       [](BridgeRig& rig) {
         rig.script->reply = CopyWorkerScript::Reply::kError;
         rig.script->error_text = "Модель не загружена";
       },
       "Модель не загружена"},
      {"no cable input",
       [](BridgeRig& rig) {
         rig.system->set_endpoint_state(kCableInputId, audio::kDeviceStateDisabled);
       },
       "CABLE Input (VB-CABLE render endpoint) не найден. Убедитесь, что обычный VB-CABLE "
       "установлен и включён"},
      {"no cable output",
       [](BridgeRig& rig) {
         rig.system->set_endpoint_state(kCableOutputId, audio::kDeviceStateDisabled);
       },
       "CABLE Output (VB-CABLE virtual microphone) не найден. Убедитесь, что обычный VB-CABLE "
       "установлен и включён"},
      {"render open", fault(kCableInputId, SimOp::kInitialize),
       "Не удалось запустить выход «" + cable + "»: " + e_fail},
      {"capture initialise", fault(kDefaultMicrophoneId, SimOp::kInitialize),
       "Не удалось запустить микрофон. Проверьте доступ к микрофону в Windows: " + e_fail},
      {"capture event", fault(kDefaultMicrophoneId, SimOp::kSetEventHandle),
       "Capture event: " + e_fail},
      {"capture buffer", fault(kDefaultMicrophoneId, SimOp::kBufferSize),
       "Capture buffer: " + e_fail},
      {"capture service", fault(kDefaultMicrophoneId, SimOp::kCaptureService),
       "Capture service: " + e_fail},
      {"capture start", fault(kDefaultMicrophoneId, SimOp::kStart, audio::kEAccessDenied),
       "Старт микрофона: " + windows(audio::kEAccessDenied)},
      {"render start", fault(kCableInputId, SimOp::kStart),
       "Старт выхода «" + cable + "»: " + e_fail},
  };
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    c.arrange(rig);
    auto started = rig.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, c.text);
    const BridgeStatus status = rig.manager->status();
    EXPECT_EQ(status.last_error, c.text);
    EXPECT_FALSE(status.enabled || status.running || status.waiting_for_app);
    EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
    EXPECT_EQ(rig.system->open_clients(kCableInputId), 0);
    EXPECT_EQ(rig.script->running.load(), 0);
    EXPECT_EQ(settled_thread_count(baseline), baseline);
  }
}

TEST(BridgeThread, WorkerThatDoesNotAnswer) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  for (auto reply : {CopyWorkerScript::Reply::kNever, CopyWorkerScript::Reply::kEndWithoutReply}) {
    RigOptions options;
    options.worker_reply_wait = milliseconds(300);
    BridgeRig rig(options);
    rig.script->reply = reply;
    auto started = rig.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "Noise suppression worker did not initialize");
    EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
    // A worker abandoned after the time-out ends by itself once it sees its stop flag.
    EXPECT_EQ(settled_thread_count(baseline), baseline);
  }
}

// A start whose report comes too late: the thread, told to stop, ends in "Audio startup
// cancelled" before its capture stream starts, and that text replaces the time-out's.
TEST(BridgeThread, StopBeforeTheCaptureStreamStartsCancels) {
  BridgeRig rig;
  rig.manager->set_start_wait_for_tests(milliseconds(200));
  rig.script->reply_delay = milliseconds(600);
  auto started = rig.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Аудиоустройства не завершили запуск за 1 секунд");
  EXPECT_EQ(rig.manager->status().last_error, started.error().message);
  ASSERT_TRUE(
      eventually([&] { return rig.script->running.load() == 0 && rig.script->starts == 1; }));
  EXPECT_TRUE(eventually([&] {
    return rig.manager->status().last_error ==
           std::optional<std::string>("Audio startup cancelled");
  }));
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
}

// The thread clears its flags before it stores its sentence: wait for both.
bool ended_with_an_error(BridgeRig& rig) {
  return eventually([&] {
    const BridgeStatus status = rig.manager->status();
    return !status.enabled && status.last_error.has_value();
  });
}

TEST(BridgeThread, MainLoopFailuresEndTheThread) {
  const std::string cable = kCableInputName;
  struct Case {
    std::string name;
    std::function<void(BridgeRig&)> act;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"microphone removed",
       [](BridgeRig& rig) {
         rig.system->set_endpoint_state(kDefaultMicrophoneId, audio::kDeviceStateNotPresent);
       },
       "Микрофон отключился: " + windows(audio::kAudclntEDeviceInvalidated)},
      {"oversized packet",
       [](BridgeRig& rig) { rig.system->announce_oversized_packet(kDefaultMicrophoneId); },
       "Unexpected capture buffer size"},
      {"read fails",
       [](BridgeRig& rig) {
         rig.system->inject_fault(kDefaultMicrophoneId, SimOp::kReadPacket, audio::kEFail);
       },
       "Ошибка чтения микрофона: " + windows(audio::kEFail)},
      // The padding query is where a vanished render endpoint shows; removing the endpoint itself
      // could also land between that query and the buffer request ("Ошибка записи в").
      {"cable removed",
       [](BridgeRig& rig) {
         rig.system->inject_fault(kCableInputId, SimOp::kPadding,
                                  audio::kAudclntEDeviceInvalidated);
       },
       "Выход «" + cable + "» отключился: " + windows(audio::kAudclntEDeviceInvalidated)},
  };
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    ASSERT_TRUE(rig.start().has_value());
    EXPECT_TRUE(rig.manager->status().running);
    c.act(rig);
    ASSERT_TRUE(ended_with_an_error(rig));
    const BridgeStatus status = rig.manager->status();
    EXPECT_EQ(status.last_error, c.text);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
    EXPECT_EQ(rig.system->open_clients(kCableInputId), 0);
    EXPECT_EQ(settled_thread_count(baseline), baseline);
    // The error is recorded just before the thread ends, so the status call above may have come
    // too early to collect it; this one comes after it ended. Collected, a new start is accepted.
    (void)rig.manager->status();
    rig.system->clear_faults();
    rig.system->set_endpoint_state(kDefaultMicrophoneId, audio::kDeviceStateActive);
    rig.system->set_endpoint_state(kCableInputId, audio::kDeviceStateActive);
    EXPECT_TRUE(rig.start().has_value());
  }
}

TEST(BridgeThread, WorkerThatEndsByItself) {
  for (const bool recorded : {true, false}) {
    BridgeRig rig;
    rig.script->exit_after_hops = 20;
    rig.script->record_error_on_exit = recorded;
    rig.script->error_text = "Processing failed: model output has the wrong shape";
    ASSERT_TRUE(rig.start().has_value());
    ASSERT_TRUE(ended_with_an_error(rig));
    EXPECT_EQ(rig.manager->status().last_error,
              recorded ? rig.script->error_text : "Noise suppression worker exited unexpectedly");
  }
}

// On a stepped clock, so a loaded test machine cannot starve the bridge into overruns of its own:
// the only discontinuities are the three flagged packets.
TEST(BridgeThread, CapturedPacketsReachTheCableWithFlagsCounted) {
  std::unique_ptr<BridgeRig> rig_owner;
  RigOptions options;
  options.clock = std::make_shared<audio::sim::SteppedClock>([&rig_owner] {
    // The bridge has read every packet the microphone delivered and the worker has copied it.
    if (!rig_owner) return true;
    const auto counters = rig_owner->system->counters(kDefaultMicrophoneId);
    return counters.captured_frames < counters.read_frames + 480 &&
           counters.read_frames < rig_owner->script->copied.load() + 480;
  });
  rig_owner = std::make_unique<BridgeRig>(options);
  BridgeRig& rig = *rig_owner;
  const auto simulated_ms = [&rig] { return rig.system->clock()->now_ns() / 1'000'000; };
  rig.system->start_recorder(kCableInputId, 5.0);
  ASSERT_TRUE(rig.start().has_value());
  ASSERT_TRUE(eventually([&] { return simulated_ms() >= 200; }));
  // The clock may have run well past 200 ms by now: the flagged packets get 500 ms from here.
  const auto flagged_at = simulated_ms();
  rig.system->flag_next_packets(kDefaultMicrophoneId,
                                audio::kBufferFlagsSilent | audio::kBufferFlagsTimestampError, 3);
  rig.system->set_non_finite(kDefaultMicrophoneId, 50);
  ASSERT_TRUE(eventually([&] { return simulated_ms() >= flagged_at + 500; }));
  const auto status = *rig.manager->stop();
  EXPECT_EQ(status.capture_discontinuity_frames, 3u * 480u);
  EXPECT_GT(status.processed_frames, 48000u * 6 / 10);
  EXPECT_GT(status.startup_silence_frames, 0u);
  EXPECT_EQ(status.underrun_frames, 0u);
  EXPECT_EQ(status.dropped_frames, 0u);
  EXPECT_FALSE(status.running || status.enabled);
  EXPECT_EQ(status.input_name, "Microphone (Realtek(R) Audio)");
  EXPECT_EQ(status.internal_output_name, kCableInputName);
  EXPECT_EQ(status.virtual_microphone_name, audio::sim::kCableOutputName);
  EXPECT_EQ(status.virtual_microphone_backend, VirtualMicrophoneBackend::kVbCable);
  const auto recorded = rig.system->recording(kCableInputId).samples;
  float peak = 0.0f;
  for (float s : recorded) {
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::abs(s));
  }
  EXPECT_NEAR(peak, 0.1f, 0.01f);  // the sine, unchanged; the silent packets' garbage never played
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0.777f), 0);
}

// The windows come from the monitor's own constants; kScheduling is what a loaded test machine may
// add to a thread's wake-up.
TEST(BridgeThread, AutoPauseFollowsTheVirtualMicrophonesConsumers) {
  constexpr auto kPoll = ConsumerMonitor::kPollInterval;
  constexpr auto kIdle = ConsumerMonitor::kIdleTime;
  constexpr auto kScheduling = milliseconds(1000);
  BridgeRig rig;
  const auto started = rig.start(/*auto_pause=*/true);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(started->waiting_for_app);
  EXPECT_FALSE(started->running);
  EXPECT_EQ(started->input_name, "Microphone (Realtek(R) Audio)");
  EXPECT_EQ(started->internal_output_name, kCableInputName);
  EXPECT_EQ(started->virtual_microphone_name, audio::sim::kCableOutputName);
  EXPECT_EQ(started->virtual_microphone_backend, VirtualMicrophoneBackend::kVbCable);
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);

  const auto appear = Clock::now();
  const int session = rig.system->add_session(kCableOutputId);
  ASSERT_TRUE(eventually([&] { return rig.manager->status().running; }));
  EXPECT_LE(Clock::now() - appear, kPoll + kScheduling);
  EXPECT_FALSE(rig.manager->status().waiting_for_app);
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 1);
  ASSERT_TRUE(eventually([&] { return rig.manager->status().processed_frames >= 4800; }));

  const auto gone = Clock::now();
  rig.system->remove_session(kCableOutputId, session);
  // The thread sets the flag first and then lowers the figures, so wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        const auto status = rig.manager->status();
        return status.waiting_for_app && status.queued_frames == 0 &&
               status.input_level_db == -120.0f && status.output_level_db == -120.0f;
      },
      kIdle + 10 * kPoll));
  const auto closed_after = Clock::now() - gone;
  EXPECT_GE(closed_after, kIdle);
  EXPECT_LE(closed_after, kIdle + kPoll + kScheduling);
  // Nothing stays open while it waits; the meters fall back.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
    EXPECT_EQ(rig.system->open_clients(kCableInputId), 0);
    const auto waiting = rig.manager->status();
    EXPECT_EQ(waiting.queued_frames, 0u);
    EXPECT_EQ(waiting.input_level_db, -120.0f);
    std::this_thread::sleep_for(milliseconds(20));
  }
  // A stop while waiting ends the thread quickly, with success.
  const auto stop_start = Clock::now();
  const auto stopped = rig.manager->stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_LE(Clock::now() - stop_start, kPoll + kScheduling);
  EXPECT_EQ(stopped->last_error, std::nullopt);
}

TEST(BridgeThread, AutoPausePreparationUsesTheShortLabels) {
  BridgeRig rig;
  rig.system->set_endpoint_state(kCableInputId, audio::kDeviceStateDisabled);
  EXPECT_EQ(rig.start(true).error().message,
            "CABLE Input не найден. Убедитесь, что обычный VB-CABLE установлен и включён");
  EXPECT_EQ(rig.start(true, "missing").error().message,
            "Выбранное устройство «microphone» больше недоступно");
}

// A programming fault on the bridge thread ends only that thread: the session is still released,
// and whoever collects the thread reports the crash.
TEST(BridgeThread, AFaultEndsOnlyTheBridgeThread) {
  const std::size_t baseline = bridge_testing::baseline_thread_count();
  std::atomic<int> passes{0};
  RigOptions options;
  options.on_render_pass = [&](const AudioBuffer&, std::size_t) {
    if (++passes == 50) raise_fault("assertion failed: test fault");
  };
  BridgeRig rig(options);
  ASSERT_TRUE(rig.start().has_value());
  ASSERT_TRUE(eventually([&] { return !rig.manager->status().enabled; }));
  const BridgeStatus status = rig.manager->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_error, "Аудиопоток завершился аварийно");
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
  EXPECT_EQ(settled_thread_count(baseline), baseline);

  // Collected through a stop instead: the stop reports it.
  passes = 0;
  ASSERT_TRUE(rig.start().has_value());
  // The fault follows the 50th pass at once; the stop's join collects it either way.
  ASSERT_TRUE(eventually([&] { return passes.load() >= 50; }));
  EXPECT_EQ(rig.manager->stop().error().message, "Аудиопоток завершился аварийно");
  EXPECT_FALSE(rig.manager->status().enabled);
}

}  // namespace
}  // namespace nyra
