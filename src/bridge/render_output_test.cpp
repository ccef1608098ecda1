/*
 * Runs the render stream against a simulated audio system whose time moves only when a test
 * advances it. Each test opens its output through a rig, then injects faults or steps the clock,
 * and checks the message texts, silence counters or recorded samples exactly enough to pin frame
 * arithmetic.
 */
#include "src/bridge/render_output.h"

#include <gtest/gtest.h>

#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/cable_endpoints.h"

namespace nyra {
namespace {

using audio::sim::kCableInputId;
using audio::sim::kCableInputName;
using audio::sim::SimOp;
using std::chrono::milliseconds;

// The clock is handed to the simulated system at construction, so it is declared and made first.
// The tests keep using the same clock to free room in the endpoint buffer.
struct Rig {
  std::shared_ptr<audio::sim::ManualClock> clock = std::make_shared<audio::sim::ManualClock>();
  std::shared_ptr<audio::sim::SimAudioSystem> system;
  std::unique_ptr<audio::DeviceEnumerator> enumerator;
  BridgeShared shared;

  explicit Rig(audio::sim::SimConfig config = audio::sim::default_sim_config()) {
    system = *audio::sim::SimAudioSystem::create(std::move(config), clock);
    // COM has to be initialized on this thread before the device enumerator is created.
    EXPECT_TRUE(init_wasapi_com(*system));
    enumerator = std::move(*system->create_enumerator());
  }
  Result<std::unique_ptr<RenderOutput>> open() {
    auto cable = find_vb_cable_input(*enumerator, "CABLE Input");
    EXPECT_TRUE(cable.has_value());
    return render_output_open(*system, *cable->endpoint, audio::float_format(2), cable->name);
  }
};

TEST(RenderOutput, OpenFailuresNameTheEndpoint) {
  const std::string name = kCableInputName;
  const std::string e_fail = audio::AudioError{audio::kEFail}.describe();
  struct Case {
    const char* endpoint;
    SimOp op;
    std::string text;
  };
  // The cases follow the order of the calls inside render_output_open, so each fault lets the
  // earlier steps succeed and leaves more to be released.
  const Case cases[] = {
      {kCableInputId, SimOp::kActivate, "Не удалось создать " + name + " render client: " + e_fail},
      {kCableInputId, SimOp::kDevicePeriod,
       "Не удалось узнать период выхода «" + name + "»: " + e_fail},
      {kCableInputId, SimOp::kInitialize, "Не удалось запустить выход «" + name + "»: " + e_fail},
      {"", SimOp::kCreateEvent, "Render event «" + name + "»: " + e_fail},
      {kCableInputId, SimOp::kSetEventHandle, "Render event «" + name + "»: " + e_fail},
      {kCableInputId, SimOp::kRenderService, "Render service «" + name + "»: " + e_fail},
      {kCableInputId, SimOp::kBufferSize, "Render buffer «" + name + "»: " + e_fail},
  };
  for (const Case& c : cases) {
    // A fresh rig per case keeps one injected fault from affecting the next.
    Rig rig;
    rig.system->inject_fault(c.endpoint, c.op, audio::kEFail);
    auto output = rig.open();
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message, c.text);
    // Whatever was made is released again.
    EXPECT_EQ(rig.system->open_clients(kCableInputId), 0);
  }
}

// At 48 kHz, 100000 units of 100 ns are 10 ms or 480 frames, and one more period of 480 gives 960.
// 525000 units are 52.5 ms or 2520 frames, giving 3000. The queue limit grows with the buffer but
// not in proportion to it.
TEST(RenderOutput, QueueLimitFollowsTheEndpointBuffer) {
  struct Case {
    std::int64_t minimum_period_hns;
    std::uint32_t buffer_frames;
    std::size_t limit;
  };
  // The simulated engine gives the requested duration plus one 10 ms period.
  for (const Case& c : {Case{100000, 960, 4800}, Case{525000, 3000, 4921}}) {
    auto config = audio::sim::default_sim_config();
    for (auto& e : config.endpoints) {
      // The period must be set before the rig is built, since opening reads it to choose the
      // requested duration.
      if (e.id == kCableInputId) e.minimum_period_hns = c.minimum_period_hns;
    }
    Rig rig(config);
    auto output = rig.open();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ((*output)->buffer_frames(), c.buffer_frames);
    EXPECT_EQ((*output)->queue().limit(), c.limit);
  }
}

TEST(RenderOutput, WritesFillTheRoomAndCountSilence) {
  Rig rig;
  auto output = std::move(*rig.open());
  // Recording begins before the stream starts, so the leading silence is captured too.
  rig.system->start_recorder(kCableInputId, 1.0);
  ASSERT_TRUE(render_output_start(*output));
  // Starting a stream that already runs is refused, which also exercises the start failure text.
  EXPECT_EQ(render_output_start(*output).error().message,
            "Старт выхода «" + std::string(kCableInputName) +
                "»: " + audio::AudioError{audio::kAudclntENotStopped}.describe());

  // Before priming: the whole buffer of silence counts as start-up silence.
  ASSERT_TRUE(render_output_write(*output, rig.shared));
  EXPECT_EQ(rig.shared.startup_silence_frames.load(), 960u);
  // No room: nothing pulled, nothing counted.
  ASSERT_TRUE(render_output_write(*output, rig.shared));
  // The clock has not moved, so all 960 frames are still queued and the write returns early with
  // success.
  EXPECT_EQ(rig.shared.startup_silence_frames.load(), 960u);

  // 4000 samples are enough to prime the queue and serve the 480 frames that 10 ms of playback
  // frees, so neither counter may move.
  std::vector<float> stream(4000, 0.5f);
  output->queue().push(stream);
  rig.clock->advance(milliseconds(10));
  ASSERT_TRUE(render_output_write(*output, rig.shared));  // 480 frames of room
  EXPECT_EQ(rig.shared.startup_silence_frames.load(), 960u);
  EXPECT_EQ(rig.shared.underrun_frames.load(), 0u);
  // After the second write 480 silent and 480 sounding frames remain, 20 ms in all. Advancing 30
  // ms plays them out and leaves a further 480 frames with nothing written.
  rig.clock->advance(milliseconds(30));
  const auto recorded = rig.system->recording(kCableInputId);
  ASSERT_GE(recorded.samples.size(), 1440u + 480u);
  // Frame 959 is the last of the start-up silence; the sound covers frames 960 to 1439.
  EXPECT_EQ(recorded.samples[959], 0.0f);
  // Two periods of start-up silence were queued ahead of the sound; nothing follows it.
  EXPECT_NEAR(recorded.samples[960 + 100], 0.5f, 1e-6f);
  EXPECT_EQ(recorded.samples[1440 + 100], 0.0f);
  // A zero timeout only polls, so the event must already have been signalled by the clock's
  // advance.
  EXPECT_TRUE(output->event().wait(std::chrono::nanoseconds(0)));
}

TEST(RenderOutput, WriteFailures) {
  const std::string name = kCableInputName;
  {
    Rig rig;
    auto output = std::move(*rig.open());
    ASSERT_TRUE(render_output_start(*output));
    // The device vanishes after a successful start, so the failure surfaces in the size and
    // padding queries, before the queue is touched.
    rig.system->set_endpoint_state(kCableInputId, audio::kDeviceStateNotPresent);
    EXPECT_EQ(render_output_write(*output, rig.shared).error().message,
              "Выход «" + name + "» отключился: " +
                  audio::AudioError{audio::kAudclntEDeviceInvalidated}.describe());
  }
  // Acquiring and releasing the device buffer report the same text, and both come after the pull.
  for (SimOp op : {SimOp::kGetBuffer, SimOp::kReleaseBuffer}) {
    Rig rig;
    auto output = std::move(*rig.open());
    ASSERT_TRUE(render_output_start(*output));
    rig.system->inject_fault(kCableInputId, op, audio::kAudclntEBufferError);
    EXPECT_EQ(render_output_write(*output, rig.shared).error().message,
              "Ошибка записи в «" + name +
                  "»: " + audio::AudioError{audio::kAudclntEBufferError}.describe());
    // The pull happened before the write failed: its counts stay added.
    EXPECT_EQ(rig.shared.startup_silence_frames.load(), 960u);
  }
}

}  // namespace
}  // namespace nyra
