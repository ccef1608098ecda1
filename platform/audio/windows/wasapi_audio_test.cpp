// The Windows audio system on a real audio stack. Under Wine the stack is winepulse on the private
// PulseAudio server that testing/with_pulse.sh starts with these devices: the render endpoints
// "Speakers" (the default), "CABLE Input (VB-Audio Virtual Cable)" and "Demo feed"; the capture
// endpoints "Demo Microphone" (the default, fed by "Demo feed") and
// "CABLE Output (VB-Audio Virtual Cable)" (fed by "CABLE Input").
#include "platform/audio/windows/wasapi_audio.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/audio/windows/testing/endpoint_programs.h"
#include "testing/under_wine.h"

namespace nyra::audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char* kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";
constexpr const char* kDemoMicrophone = "Demo Microphone";
constexpr const char* kSpeakers = "Speakers";
constexpr std::uint32_t kENotImpl = 0x80004001;

std::string text_of(const AudioError& error) { return error.describe(); }

// The calling thread in the multithreaded apartment for one test.
class WasapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto joined = system_->join_apartment(Apartment::kMultiThreaded);
    ASSERT_TRUE(joined.has_value()) << text_of(joined.error());
    joined_ = true;
    auto enumerator = system_->create_enumerator();
    ASSERT_TRUE(enumerator.has_value()) << text_of(enumerator.error());
    enumerator_ = std::move(*enumerator);
  }
  void TearDown() override {
    enumerator_.reset();
    if (joined_) system_->leave_apartment();
  }

  struct Listed {
    std::string id;
    std::string name;
    std::uint32_t state = 0;
    DataFlow flow = DataFlow::kCapture;
  };

  std::vector<Listed> list(DataFlow flow) {
    std::vector<Listed> out;
    auto collection = enumerator_->endpoints(flow, kDeviceStateActive);
    EXPECT_TRUE(collection.has_value());
    if (!collection) return out;
    auto count = (*collection)->count();
    EXPECT_TRUE(count.has_value());
    for (std::size_t i = 0; count && i < *count; ++i) {
      auto endpoint = (*collection)->item(i);
      EXPECT_TRUE(endpoint.has_value());
      if (!endpoint) continue;
      Listed entry;
      entry.id = (*endpoint)->id().value_or("");
      entry.name = (*endpoint)->friendly_name().value_or("");
      entry.state = (*endpoint)->state().value_or(0);
      entry.flow = (*endpoint)->data_flow().value_or(
          flow == DataFlow::kCapture ? DataFlow::kRender : DataFlow::kCapture);
      out.push_back(entry);
    }
    return out;
  }

  std::unique_ptr<AudioEndpoint> endpoint_named(DataFlow flow, std::string_view name) {
    return testing::endpoint_named(*enumerator_, flow, name);
  }

  std::unique_ptr<AudioSystem> system_ = make_wasapi_audio_system();
  std::unique_ptr<DeviceEnumerator> enumerator_;
  bool joined_ = false;
};

TEST(WasapiApartment, JoinsOnceAndReportsTheOtherKindOfApartment) {
  std::thread([] {
    auto system = make_wasapi_audio_system();
    EXPECT_EQ(system->join_apartment(Apartment::kMultiThreaded), AudioResult<std::uint32_t>(kSOk));
    EXPECT_EQ(system->join_apartment(Apartment::kMultiThreaded),
              AudioResult<std::uint32_t>(kSFalse));
    EXPECT_EQ(system->join_apartment(Apartment::kSingleThreaded),
              AudioResult<std::uint32_t>(audio_fail(kRpcEChangedMode)));
    system->leave_apartment();
    system->leave_apartment();
  }).join();
  std::thread([] {
    // Without an apartment nothing can be created.
    auto system = make_wasapi_audio_system();
    auto enumerator = system->create_enumerator();
    ASSERT_FALSE(enumerator.has_value());
    EXPECT_EQ(enumerator.error().code, kCoENotInitialized);
  }).join();
}

TEST(WasapiEvents, AnEventStaysSignalledUntilOneWaitTakesIt) {
  auto event = make_wasapi_audio_system()->create_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE((*event)->wait(0ns));
  (*event)->set();
  (*event)->set();
  EXPECT_TRUE((*event)->wait(0ns));
  EXPECT_FALSE((*event)->wait(1ms));
  std::thread setter([&] { (*event)->set(); });
  EXPECT_TRUE((*event)->wait(10s));
  setter.join();
}

TEST_F(WasapiTest, ListsTheServersDevicesWithNamesStatesDirectionsAndDefaults) {
  const auto capture = list(DataFlow::kCapture);
  const auto render = list(DataFlow::kRender);
  std::map<std::string, Listed> by_name;
  for (const auto& entry : capture) by_name[entry.name] = entry;
  for (const auto& entry : render) by_name[entry.name] = entry;
  for (const char* name : {kDemoMicrophone, kCableOutput}) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    EXPECT_EQ(by_name[name].flow, DataFlow::kCapture) << name;
  }
  for (const char* name : {kSpeakers, kCableInput}) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    EXPECT_EQ(by_name[name].flow, DataFlow::kRender) << name;
  }
  std::vector<std::string> ids;
  for (const auto* group : {&capture, &render}) {
    for (const auto& entry : *group) {
      EXPECT_EQ(entry.state, kDeviceStateActive) << entry.name;
      EXPECT_FALSE(entry.id.empty()) << entry.name;
      ids.push_back(entry.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids are unique";

  // The default console endpoint of each direction is one of its active endpoints. Wine lists an
  // endpoint of its own, "PulseAudio", that follows the server's default device.
  for (const auto* group : {&capture, &render}) {
    const DataFlow flow = group == &capture ? DataFlow::kCapture : DataFlow::kRender;
    auto chosen = enumerator_->default_endpoint(flow);
    ASSERT_TRUE(chosen.has_value()) << text_of(chosen.error());
    const std::string id = (*chosen)->id().value_or("");
    EXPECT_TRUE(std::any_of(group->begin(), group->end(), [&](const Listed& entry) {
      return entry.id == id;
    })) << id;
    EXPECT_EQ((*chosen)->data_flow(), AudioResult<DataFlow>(flow));
    if (nyra::testing::under_wine()) {
      EXPECT_EQ((*chosen)->friendly_name().value_or(""), "PulseAudio");
    }
  }
}

// One shared, event-driven stream as the bridge opens it.
struct Stream {
  std::unique_ptr<AudioClient> client;
  std::shared_ptr<AudioEvent> event;
  std::uint32_t buffer_frames = 0;
};

// `buffer_hns` 0 takes the minimum device period, as the bridge does.
Stream open_stream(AudioSystem& system, AudioEndpoint& endpoint, std::uint16_t channels,
                   std::int64_t buffer_hns = 0) {
  Stream stream;
  auto client = endpoint.activate_client();
  EXPECT_TRUE(client.has_value());
  if (!client) return stream;
  auto period = (*client)->device_period();
  EXPECT_TRUE(period.has_value());
  if (!period) return stream;
  EXPECT_GT(period->minimum_hns, 0);
  EXPECT_GE(period->default_hns, period->minimum_hns);
  const auto initialized = (*client)->initialize(
      ShareMode::kShared,
      kStreamFlagsEventCallback | kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality,
      buffer_hns > 0 ? buffer_hns : period->minimum_hns, 0, float_format(channels));
  EXPECT_TRUE(initialized.has_value()) << text_of(initialized.error());
  if (!initialized) return stream;
  auto event = system.create_event();
  EXPECT_TRUE(event.has_value());
  EXPECT_TRUE((*client)->set_event_handle(*event).has_value());
  stream.event = *event;
  stream.buffer_frames = (*client)->buffer_size().value_or(0);
  EXPECT_GT(stream.buffer_frames, 0u);
  stream.client = std::move(*client);
  return stream;
}

// Renders a signal (stereo frames, right = -left) into the cable and captures stereo from the
// cable's other end for 2 s of audio or at most 20 s; no timing is judged.
TEST_F(WasapiTest, SamplesRenderedIntoTheCableComeBackUnchangedFromItsCaptureEnd) {
  auto input = endpoint_named(DataFlow::kRender, kCableInput);
  auto output = endpoint_named(DataFlow::kCapture, kCableOutput);
  ASSERT_NE(input, nullptr);
  ASSERT_NE(output, nullptr);
  // Buffers of 100 ms: this test judges the data path, not how the loop keeps up with the engine.
  Stream render = open_stream(*system_, *input, 2, 1'000'000);
  Stream capture = open_stream(*system_, *output, 2, 1'000'000);
  ASSERT_NE(render.client, nullptr);
  ASSERT_NE(capture.client, nullptr);
  auto render_service = render.client->render_service();
  auto capture_service = capture.client->capture_service();
  ASSERT_TRUE(render_service.has_value());
  ASSERT_TRUE(capture_service.has_value());
  // A second capture service request on a render client is refused by the engine.
  EXPECT_FALSE(render.client->capture_service().has_value());

  // 0.5 s of distinct values, never zero, so the start is found in the silence around it.
  std::vector<float> signal(24000);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = 0.5f * static_cast<float>(i + 1) / 24000.0f * ((i & 1) ? 1.0f : -1.0f);
  }
  ASSERT_TRUE(capture.client->start().has_value());
  ASSERT_TRUE(render.client->start().has_value());

  std::vector<float> captured;  // the left channel
  std::size_t unpaired = 0;     // frames whose right channel is not the left one negated
  std::vector<std::byte> packet(std::size_t{capture.buffer_frames} * 8);
  std::size_t written = 0;
  std::uint32_t silent_frames = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && captured.size() < 96000) {
    render.event->wait(5ms);
    // Render: silence until the capture end is connected (what a monitor gets before that is
    // lost), then the signal, then silence.
    auto padding = render.client->current_padding();
    ASSERT_TRUE(padding.has_value());
    const std::uint32_t free = render.buffer_frames - *padding;
    if (free > 0) {
      auto buffer = (*render_service)->get_buffer(free);
      ASSERT_TRUE(buffer.has_value()) << text_of(buffer.error());
      ASSERT_EQ(buffer->size(), std::size_t{free} * 8);
      std::vector<float> frames(std::size_t{free} * 2, 0.0f);
      for (std::uint32_t f = 0; f < free && !captured.empty() && written < signal.size();
           ++f, ++written) {
        frames[2 * f] = signal[written];
        frames[2 * f + 1] = -signal[written];
      }
      std::memcpy(buffer->data(), frames.data(), buffer->size());
      ASSERT_TRUE((*render_service)->release_buffer(free, 0).has_value());
    }
    // Capture: every packet there is.
    for (;;) {
      auto size = (*capture_service)->next_packet_size();
      ASSERT_TRUE(size.has_value()) << text_of(size.error());
      if (*size == 0) break;
      ASSERT_LE(*size, capture.buffer_frames);
      auto read = (*capture_service)->read_packet(packet);
      ASSERT_TRUE(read.has_value()) << text_of(read.error());
      if ((read->flags & kBufferFlagsSilent) != 0) silent_frames += read->frames;
      for (std::uint32_t f = 0; f < read->frames; ++f) {
        float pair[2] = {};
        std::memcpy(pair, packet.data() + std::size_t{f} * 8, sizeof pair);
        captured.push_back(pair[0]);
        unpaired += pair[1] != -pair[0];
      }
    }
  }
  EXPECT_TRUE(capture.client->stop().has_value());
  EXPECT_TRUE(render.client->stop().has_value());

  // Under load the server may drop the start of a stream or play a period of silence when a turn
  // comes late; such gaps are the host's, not this system's. What does arrive must be the rendered
  // values, unchanged and in order, and nearly all of them.
  std::unordered_map<float, std::size_t> index_of;
  for (std::size_t i = 0; i < signal.size(); ++i) index_of[signal[i]] = i;
  std::size_t received = 0;
  std::size_t foreign = 0;
  std::size_t out_of_order = 0;
  std::size_t last = 0;
  for (float value : captured) {
    if (value == 0.0f) continue;
    const auto found = index_of.find(value);
    if (found == index_of.end()) {
      ++foreign;
      continue;
    }
    if (received > 0 && found->second <= last) ++out_of_order;
    last = found->second;
    ++received;
  }
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(unpaired, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_GE(received, signal.size() * 9 / 10) << "silent packets: " << silent_frames;
}

TEST_F(WasapiTest, TheSessionsOfAnEndpointAreListedOrUnderWineNotImplemented) {
  auto output = endpoint_named(DataFlow::kCapture, kCableOutput);
  ASSERT_NE(output, nullptr);
  auto manager = output->activate_session_manager();
  ASSERT_TRUE(manager.has_value()) << text_of(manager.error());
  auto sessions = (*manager)->sessions();
  if (nyra::testing::under_wine()) {
    // Wine does not enumerate sessions; the consumer check counts that as a recording program.
    ASSERT_FALSE(sessions.has_value());
    EXPECT_EQ(sessions.error().code, kENotImpl);
    return;
  }
  ASSERT_TRUE(sessions.has_value()) << text_of(sessions.error());
  auto count = (*sessions)->count();
  ASSERT_TRUE(count.has_value());
  for (std::size_t i = 0; i < *count; ++i) {
    auto state = (*sessions)->state(i);
    ASSERT_TRUE(state.has_value());
    EXPECT_LE(*state, kSessionStateExpired);
  }
}

TEST(WasapiThreads, TheAudioTaskRegistrationIsTakenAndUndone) {
  auto system = make_wasapi_audio_system();
  std::thread([&] {
    auto registration = system->register_audio_thread();
    ASSERT_TRUE(registration.has_value()) << text_of(registration.error());
    registration->reset();
    // Undone, the thread can register again.
    EXPECT_TRUE(system->register_audio_thread().has_value());
  }).join();
}

}  // namespace
}  // namespace nyra::audio
