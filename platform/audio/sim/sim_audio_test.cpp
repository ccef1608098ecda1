/*
 * Drives the simulated audio system through the calls an audio client makes: list endpoints,
 * activate a client, initialize it, attach an event, start, then exchange packets. Time moves only
 * when a test advances the rig's ManualClock, so exact frame counts can be asserted: 10 ms is one
 * 480-frame period. Faults, flags, states and sessions are set on the SimAudioSystem and then
 * observed through the client-side objects. Nothing arrives between two advances, which is why the
 * tests alternate advancing the clock with reading packets, padding or events.
 */
#include "platform/audio/sim/sim_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

namespace nyra::audio::sim {
namespace {

using std::chrono::milliseconds;

// Everything a test needs before it can open a stream. Tests declare the rig before their clients
// and services, so those are destroyed while the rig is still in its apartment.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimAudioSystem> system;
  std::unique_ptr<DeviceEnumerator> enumerator;

  explicit Rig(SimConfig config = default_sim_config()) {
    system = *SimAudioSystem::create(std::move(config), clock);
    // The join has to precede create_enumerator, which fails with kCoENotInitialized on a thread
    // that has joined no apartment.
    EXPECT_TRUE(system->join_apartment(Apartment::kMultiThreaded).has_value());
    enumerator = std::move(*system->create_enumerator());
  }
  ~Rig() { system->leave_apartment(); }

  // Looks an endpoint up by id in a fresh listing of the active ones, so a state change made since
  // the last call is seen. Returns null when the id is absent or not active. Each call counts as
  // one enumeration, which matters to the test that counts hook runs.
  std::unique_ptr<AudioEndpoint> endpoint(DataFlow flow, const std::string& id) {
    auto collection = std::move(*enumerator->endpoints(flow, kDeviceStateActive));
    for (std::size_t i = 0; i < *collection->count(); ++i) {
      auto item = std::move(*collection->item(i));
      if (*item->id() == id) return item;
    }
    return nullptr;
  }

  // Returns a client that is initialized and has its event but is not started, so a test can fetch
  // services and set up injections first. The endpoint must be active, because the lookup result
  // is dereferenced unchecked. The duration of 100000 is in units of 100 ns, that is 10 ms or 480
  // frames. The event is attached after initialize and before any start, the order an event-driven
  // stream needs.
  std::unique_ptr<AudioClient> open(DataFlow flow, const std::string& id, std::uint16_t channels,
                                    std::shared_ptr<AudioEvent>* event_out = nullptr) {
    auto client = std::move(*endpoint(flow, id)->activate_client());
    EXPECT_TRUE(client
                    ->initialize(ShareMode::kShared,
                                 kStreamFlagsEventCallback | kStreamFlagsAutoConvertPcm |
                                     kStreamFlagsSrcDefaultQuality,
                                 100000, 0, float_format(channels))
                    .has_value());
    auto event = *system->create_event();
    EXPECT_TRUE(client->set_event_handle(event).has_value());
    if (event_out != nullptr) *event_out = event;
    return client;
  }
};

TEST(SimAudio, ErrorTextHasTheWindowsShape) {
  // rfind with position 0 can match only at the start, so a result of 0 means the text has this
  // prefix; the rest of the message is left open.
  EXPECT_EQ(
      AudioError{kAudclntEDeviceInvalidated}.describe().rfind("Windows returned an error: The "
                                                              "audio endpoint device",
                                                              0),
      0u);
  EXPECT_EQ(AudioError{kEFail}.describe(),
            "Windows returned an error: Unspecified error (0x80004005)");
  EXPECT_EQ(AudioError{0x12345678}.describe(),
            "Windows returned an error: Unknown error (0x12345678)");
}

TEST(SimAudio, ApartmentsBehaveLikeCom) {
  auto system = *SimAudioSystem::create(default_sim_config(), std::make_shared<ManualClock>());
  // Apartment membership belongs to a thread. A new thread starts without one, whatever earlier
  // tests did on the main thread, so the first call can be expected to fail.
  std::thread([&] {
    EXPECT_EQ(system->create_enumerator().error().code, kCoENotInitialized);
    EXPECT_EQ(*system->join_apartment(Apartment::kSingleThreaded), kSOk);
    // Asking for the other kind is refused and leaves the first membership in place: the next join
    // of the original kind reports kSFalse, already joined, and not kSOk.
    EXPECT_EQ(system->join_apartment(Apartment::kMultiThreaded).error().code, kRpcEChangedMode);
    EXPECT_EQ(*system->join_apartment(Apartment::kSingleThreaded), kSFalse);
    EXPECT_TRUE(system->create_enumerator().has_value());
  }).join();
}

TEST(SimAudio, CapturePacketsFollowTheClockAndOverrunFlagsTheNextPacket) {
  Rig rig;
  auto client = rig.open(DataFlow::kCapture, kDefaultMicrophoneId, 1);
  EXPECT_EQ(*client->buffer_size(), 960u);  // one period requested, one of headroom
  auto capture = std::move(*client->capture_service());
  ASSERT_TRUE(client->start().has_value());
  // The stream runs but the clock has not moved since start, so no period is complete.
  EXPECT_EQ(*capture->next_packet_size(), 0u);

  rig.clock->advance(milliseconds(10));
  ASSERT_EQ(*capture->next_packet_size(), 480u);
  std::vector<float> packet(480);
  auto read = capture->read_packet(std::as_writable_bytes(std::span(packet)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->frames, 480u);
  EXPECT_EQ(read->flags, 0u);
  const auto expected = rig.system->source_signal(kDefaultMicrophoneId, 0, 480);
  EXPECT_EQ(packet, expected);

  // Four periods unread into a two-packet buffer: two are lost, the next packet says so.
  rig.clock->advance(milliseconds(40));
  // The clock is now at 50 ms. Packet 0 was read, packets 1 to 4 came due, and the 960-frame
  // buffer keeps only the newest two. Packets 1 and 2 are the 960 overrun frames, and this read
  // returns packet 3 with the discontinuity flag.
  ASSERT_EQ(*capture->next_packet_size(), 480u);
  read = capture->read_packet(std::as_writable_bytes(std::span(packet)));
  EXPECT_EQ(read->flags, kBufferFlagsDataDiscontinuity);
  EXPECT_EQ(rig.system->counters(kDefaultMicrophoneId).overrun_frames, 960u);

  // An announced packet is the one read even when the buffer overruns in between.
  ASSERT_EQ(*capture->next_packet_size(), 480u);
  rig.clock->advance(milliseconds(30));
  (void)client->current_padding();
  read = capture->read_packet(std::as_writable_bytes(std::span(packet)));
  EXPECT_EQ(packet, rig.system->source_signal(kDefaultMicrophoneId, 4 * 480, 480));
}

TEST(SimAudio, FlagsAndNonFiniteSamplesAreInjected) {
  Rig rig;
  auto client = rig.open(DataFlow::kCapture, kDefaultMicrophoneId, 1);
  auto capture = std::move(*client->capture_service());
  ASSERT_TRUE(client->start().has_value());
  // Both injections are in place before the clock moves, so they apply to the two packets that the
  // 20 ms produce. The flag count of 1 covers the first packet alone; the second must come back
  // with no flags.
  rig.system->flag_next_packets(kDefaultMicrophoneId, kBufferFlagsSilent, 1);
  rig.system->set_non_finite(kDefaultMicrophoneId, 100);
  rig.clock->advance(milliseconds(20));
  std::vector<float> packet(480);
  ASSERT_EQ(*capture->next_packet_size(), 480u);
  EXPECT_EQ(capture->read_packet(std::as_writable_bytes(std::span(packet)))->flags,
            kBufferFlagsSilent);
  ASSERT_EQ(*capture->next_packet_size(), 480u);
  EXPECT_EQ(capture->read_packet(std::as_writable_bytes(std::span(packet)))->flags, 0u);
  // The second read overwrote the vector, so only that packet is counted. The check is a minimum,
  // and more non-finite samples would pass as well.
  EXPECT_GE(std::count_if(packet.begin(), packet.end(), [](float v) { return !std::isfinite(v); }),
            4);
}

TEST(SimAudio, FormatConversionOnlyWhenAsked) {
  Rig rig;
  // A refused initialize leaves the client usable: the same object is tried with two unsuitable
  // formats, then accepts the third call. Only after that success does another call report
  // kAudclntEAlreadyInitialized.
  auto client =
      std::move(*rig.endpoint(DataFlow::kCapture, kDefaultMicrophoneId)->activate_client());
  // The microphone mixes in stereo: a mono stream needs the engine's conversion.
  EXPECT_EQ(
      client->initialize(ShareMode::kShared, kStreamFlagsEventCallback, 100000, 0, float_format(1))
          .error()
          .code,
      kAudclntEUnsupportedFormat);
  auto pcm16 = float_format(1);
  pcm16.bits_per_sample = 16;
  // The conversion flag does not open every format: 16-bit samples are refused although the same
  // flag lets the mono float format through.
  EXPECT_FALSE(client->initialize(ShareMode::kShared, kStreamFlagsAutoConvertPcm, 0, 0, pcm16));
  EXPECT_TRUE(
      client->initialize(ShareMode::kShared, kStreamFlagsAutoConvertPcm, 0, 0, float_format(1)));
  EXPECT_EQ(
      client->initialize(ShareMode::kShared, kStreamFlagsAutoConvertPcm, 0, 0, float_format(1))
          .error()
          .code,
      kAudclntEAlreadyInitialized);
}

TEST(SimAudio, RenderEndpointPlaysAPeriodPerBoundaryIntoTheCable) {
  Rig rig;
  std::shared_ptr<AudioEvent> event;
  auto client = rig.open(DataFlow::kRender, kCableInputId, 2, &event);
  auto render = std::move(*client->render_service());
  // Recording begins before the stream starts, so the first rendered frame is sample 0 of the
  // recording and indices can be compared directly.
  rig.system->start_recorder(kCableInputId, 1.0);
  ASSERT_TRUE(client->start().has_value());
  // One frame more than the 960 free is refused, and the refusal claims nothing: the full 960 can
  // be requested right after.
  EXPECT_EQ(render->get_buffer(961).error().code, kAudclntEBufferTooLarge);
  auto buffer = *render->get_buffer(960);
  std::vector<float> ramp(1920);
  // Both channels of frame i carry the value i. The recording holds one sample per frame, so each
  // of its first 960 samples must equal its own index. Whole numbers this small are exact in a
  // float, which permits comparison with ==.
  for (std::size_t i = 0; i < 960; ++i) ramp[2 * i] = ramp[2 * i + 1] = static_cast<float>(i);
  std::memcpy(buffer.data(), ramp.data(), buffer.size());
  ASSERT_TRUE(render->release_buffer(960, 0).has_value());
  EXPECT_EQ(*client->current_padding(), 960u);

  // A wait of zero only polls. Filling the buffer does not signal; a period boundary does.
  EXPECT_FALSE(event->wait(std::chrono::nanoseconds(0)));
  rig.clock->advance(milliseconds(10));
  EXPECT_EQ(*client->current_padding(), 480u);
  // Signalled while nobody waited: the signal stays until one wait takes it.
  EXPECT_TRUE(event->wait(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(event->wait(std::chrono::nanoseconds(0)));

  rig.clock->advance(milliseconds(20));
  const auto counters = rig.system->counters(kCableInputId);
  // 30 ms have passed, three periods or 1440 frames. The 960 written frames fill the first two
  // periods; the third finds nothing queued, counts as 480 glitch frames and is recorded as zeros.
  // Sample 1000 lies in that gap.
  EXPECT_EQ(counters.rendered_frames, 960u);
  EXPECT_EQ(counters.glitch_frames, 480u);
  const auto recorded = rig.system->recording(kCableInputId);
  ASSERT_EQ(recorded.samples.size(), 1440u);
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(recorded.samples[i], static_cast<float>(i));
  EXPECT_EQ(recorded.samples[1000], 0.0f);

  // A stalled endpoint takes nothing and signals nothing.
  auto again = *render->get_buffer(480);
  std::memset(again.data(), 0, again.size());
  ASSERT_TRUE(render->release_buffer(480, 0));
  rig.system->set_render_stalled(kCableInputId, true);
  (void)event->wait(std::chrono::nanoseconds(0));  // the signal of the periods above
  rig.clock->advance(milliseconds(50));
  // Five periods pass while stalled, and the 480 queued frames are all still there.
  EXPECT_EQ(*client->current_padding(), 480u);
  EXPECT_FALSE(event->wait(std::chrono::nanoseconds(0)));
}

TEST(SimAudio, ClocksDrift) {
  auto config = default_sim_config();
  // Changes the microphone's entry, the first in the default configuration. This must happen
  // before the rig is built, because the configuration is moved into the system.
  config.endpoints[0].drift_ppm = 500.0;
  Rig rig(std::move(config));
  auto client = rig.open(DataFlow::kCapture, kDefaultMicrophoneId, 1);
  auto capture = std::move(*client->capture_service());
  ASSERT_TRUE(client->start().has_value());
  std::vector<float> packet(480);
  std::uint64_t frames = 0;
  for (int step = 0; step < 10000; ++step) {  // 10 s
    rig.clock->advance(std::chrono::milliseconds(1));
    // Reads until empty after every 1 ms step. A period lasts about 10 ms, so the two-packet
    // buffer never overruns and no frames are missing from the sum.
    while (*capture->next_packet_size() > 0) {
      frames += capture->read_packet(std::as_writable_bytes(std::span(packet)))->frames;
    }
  }
  // 500 ppm fast gives 480000 * 1.0005 = 480240 frames in 10 s. Frames arrive in whole packets, so
  // the tolerance is one packet of 480.
  EXPECT_NEAR(static_cast<double>(frames), 480000.0 * 1.0005, 480.0);
}

TEST(SimAudio, InjectedFaultsAndRemovedEndpoints) {
  Rig rig;
  rig.system->inject_fault(kDefaultMicrophoneId, SimOp::kDevicePeriod, kEOutOfMemory, 1);
  auto client =
      std::move(*rig.endpoint(DataFlow::kCapture, kDefaultMicrophoneId)->activate_client());
  EXPECT_EQ(client->device_period().error().code, kEOutOfMemory);
  EXPECT_TRUE(client->device_period().has_value());  // once only
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 1);

  // A client opened earlier survives the removal as an object: its calls fail with
  // kAudclntEDeviceInvalidated, it still counts as open until it is destroyed, and new listings of
  // active endpoints leave the endpoint out.
  rig.system->set_endpoint_state(kDefaultMicrophoneId, kDeviceStateNotPresent);
  EXPECT_EQ(client->device_period().error().code, kAudclntEDeviceInvalidated);
  EXPECT_EQ(rig.endpoint(DataFlow::kCapture, kDefaultMicrophoneId), nullptr);
  client.reset();
  EXPECT_EQ(rig.system->open_clients(kDefaultMicrophoneId), 0);
}

TEST(SimAudio, SessionsOfAnEndpoint) {
  Rig rig;
  auto cable = rig.endpoint(DataFlow::kCapture, kCableOutputId);
  const int paused = rig.system->add_session(kCableOutputId, kSessionStateInactive);
  const int live = rig.system->add_session(kCableOutputId);
  // The session manager is a temporary that dies at the end of this statement, so the list has to
  // work without it. Sessions are listed in the order they were added, and one added without a
  // state is active.
  auto list = std::move(*(*cable->activate_session_manager())->sessions());
  ASSERT_EQ(*list->count(), 2u);
  EXPECT_EQ(*list->state(0), kSessionStateInactive);
  EXPECT_EQ(*list->state(1), kSessionStateActive);
  rig.system->remove_session(kCableOutputId, live);
  rig.system->set_session_state(kCableOutputId, paused, kSessionStateExpired);
  // Fetches a new list to see the changes. The removed session is gone, while the expired one is
  // still listed.
  list = std::move(*(*cable->activate_session_manager())->sessions());
  ASSERT_EQ(*list->count(), 1u);
  EXPECT_EQ(*list->state(0), kSessionStateExpired);
}

TEST(SimAudio, DescriptionLoadsWavOfAnyRateAndChannels) {
  const auto path = std::filesystem::temp_directory_path() / "nyra_sim_source_44k.wav";
  WavAudio wav;
  wav.sample_rate = 44100;
  wav.channels = 2;
  for (int i = 0; i < 4410; ++i) {
    wav.samples.push_back(0.5f);
    wav.samples.push_back(0.25f);
  }
  ASSERT_TRUE(write_wav(path, wav).has_value());
  // Dumping the path through nlohmann::json quotes and escapes it, so the backslashes of a Windows
  // path keep the document valid.
  const auto description = nlohmann::json::parse(R"({"endpoints":[
    {"id":"m","name":"Микрофон","flow":"capture","default":true,"drift_ppm":-20,
     "source":{"kind":"wav","path":)" + nlohmann::json(path.string()).dump() +
                                                 R"(}},
    {"id":"r","name":"Out","flow":"render","state":"disabled"}]})");
  auto config = parse_sim_config(description);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  ASSERT_EQ(config->endpoints.size(), 2u);
  const auto& samples = config->endpoints[0].source.samples;
  // 4410 frames at 44.1 kHz last 0.1 s, which is 4800 samples at 48 kHz; the tolerance of 2 allows
  // for rounding at the ends. The channels are averaged: (0.5 + 0.25) / 2 = 0.375, checked away
  // from the start of the signal.
  EXPECT_NEAR(static_cast<double>(samples.size()), 4800.0, 2.0);
  EXPECT_FLOAT_EQ(samples[100], 0.375f);
  EXPECT_EQ(config->endpoints[1].state, kDeviceStateDisabled);
  EXPECT_FALSE(parse_sim_config(nlohmann::json::parse(R"({"endpoints":[{"name":"x"}]})")));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace nyra::audio::sim

namespace nyra::audio::sim {
namespace {

TEST(SimAudio, EndpointsReportTheirDataFlowAndFaultsReachEveryDetectionStep) {
  Rig rig;
  auto render = rig.endpoint(DataFlow::kRender, kCableInputId);
  auto capture = rig.endpoint(DataFlow::kCapture, kCableOutputId);
  ASSERT_TRUE(render && capture);
  EXPECT_EQ(render->data_flow(), DataFlow::kRender);
  EXPECT_EQ(capture->data_flow(), DataFlow::kCapture);

  // The endpoint object was fetched before these calls, so it must report current values and not
  // ones remembered from the listing. The raw numbers pass through unchanged, hence the comparison
  // as an int.
  rig.system->report_raw_flow(kCableInputId, 2);
  rig.system->report_raw_state(kCableInputId, 0x10);
  EXPECT_EQ(static_cast<int>(*render->data_flow()), 2);
  EXPECT_EQ(render->state(), 0x10u);

  rig.system->inject_fault(kCableOutputId, SimOp::kGetState, kEFail, 1);
  rig.system->inject_fault(kCableOutputId, SimOp::kDataFlow, kEFail, 1);
  rig.system->inject_fault("", SimOp::kCount, kEOutOfMemory, 1);
  // Comparing with audio_fail checks two things at once: that the call failed and that it failed
  // with this code.
  EXPECT_EQ(capture->state(), audio_fail(kEFail));
  EXPECT_EQ(capture->data_flow(), audio_fail(kEFail));
  auto collection = std::move(*rig.enumerator->endpoints(DataFlow::kCapture, kDeviceStateActive));
  EXPECT_EQ(collection->count(), audio_fail(kEOutOfMemory));
  EXPECT_TRUE(collection->count().has_value());  // the fault was for one call
}

TEST(SimAudio, TheEnumerationHookRunsBeforeEveryListing) {
  SimConfig config = default_sim_config();
  // Takes the cable input out of the configuration, so that only the hook can make it appear.
  std::erase_if(config.endpoints, [](const EndpointSpec& e) { return e.id == kCableInputId; });
  Rig rig(std::move(config));
  EXPECT_EQ(rig.endpoint(DataFlow::kRender, kCableInputId), nullptr);
  int runs = 0;
  // The hook stays installed in the system and refers to the local counter, so no listing may
  // happen after the counter goes out of scope.
  rig.system->set_enumeration_hook([&](SimAudioSystem& system) {
    ++runs;
    EndpointSpec spec;
    spec.id = kCableInputId;
    spec.name = kCableInputName;
    spec.flow = DataFlow::kRender;
    system.add_endpoint(spec);  // a second run replaces, not duplicates
  });
  EXPECT_NE(rig.endpoint(DataFlow::kRender, kCableInputId), nullptr);
  // The second listing with the hook set, after the one inside rig.endpoint. The hook has now
  // added the same id twice, and exactly one entry must remain.
  auto collection = std::move(*rig.enumerator->endpoints(DataFlow::kRender, kDeviceStateActive));
  int cables = 0;
  for (std::size_t i = 0; i < *collection->count(); ++i) {
    cables += *(*collection->item(i))->id() == kCableInputId ? 1 : 0;
  }
  EXPECT_EQ(cables, 1);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace nyra::audio::sim
