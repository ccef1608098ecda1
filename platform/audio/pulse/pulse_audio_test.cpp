// The sound server's audio system against a private PulseAudio: what the bridge relies on from it.
#include "platform/audio/pulse/pulse_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <span>
#include <thread>

#include "platform/audio/pulse/testing/private_sound_server.h"
#include "testing/eventually.h"

namespace nyra::audio::pulse {
namespace {

using testing::PrivateSoundServer;
using namespace std::chrono_literals;

constexpr std::size_t kHop = 480;
constexpr std::size_t kRate = 48000;
// Audio passes through the server as float without conversion; this leaves room for rounding.
constexpr float kTolerance = 1e-4f;

// Noise from a fixed seed: any stretch of it says where in the signal it lies.
std::vector<float> noise(std::size_t frames) {
  std::minstd_rand random(2024);
  std::uniform_real_distribution<float> level(-0.5f, 0.5f);
  std::vector<float> out(frames);
  for (float& sample : out) sample = level(random);
  return out;
}

// Where `piece` starts in `signal` with every sample within kTolerance, or nothing.
std::optional<std::size_t> find_in(std::span<const float> signal, std::span<const float> piece) {
  if (piece.empty() || piece.size() > signal.size()) return std::nullopt;
  for (std::size_t at = 0; at + piece.size() <= signal.size(); ++at) {
    if (std::fabs(signal[at] - piece[0]) > kTolerance) continue;
    if (std::equal(piece.begin(), piece.end(), signal.begin() + static_cast<std::ptrdiff_t>(at),
                   [](float a, float b) { return std::fabs(a - b) <= kTolerance; })) {
      return at;
    }
  }
  return std::nullopt;
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    system_ = PulseAudioSystem::create(PulseOptions{server_.address()});
    ASSERT_TRUE(system_->join_apartment(Apartment::kMultiThreaded));
  }
  void TearDown() override {
    if (system_) system_->leave_apartment();
  }

  // A microphone as the tests' fixtures make one: a null sink fed by pacat and a plain capture
  // device remapped from its monitor. Its modules, the capture device's first.
  std::vector<std::uint32_t> microphone(const std::string& name, const std::string& description) {
    auto feed = server_.null_sink(name + "_feed", description + " feed", 1);
    auto source = server_.remapped_source(name, description, name + "_feed", 1);
    EXPECT_TRUE(feed && source);
    return {source.value_or(0), feed.value_or(0)};
  }

  AudioResult<std::unique_ptr<AudioEndpoint>> endpoint(DataFlow flow, const std::string& id) {
    auto enumerator = system_->create_enumerator();
    if (!enumerator) return std::unexpected(enumerator.error());
    auto endpoints = (*enumerator)->endpoints(flow, kDeviceStateActive);
    if (!endpoints) return std::unexpected(endpoints.error());
    for (std::size_t i = 0; i < *(*endpoints)->count(); ++i) {
      auto item = (*endpoints)->item(i);
      if (item && (*item)->id() == id) return item;
    }
    return audio_fail(kENotFound);
  }

  struct Stream {
    std::unique_ptr<AudioClient> client;
    std::shared_ptr<AudioEvent> event;
    std::unique_ptr<AudioCaptureClient> capture;
    std::unique_ptr<AudioRenderClient> render;
  };

  // A started shared-mode stream in the bridge's order of calls.
  Stream open(DataFlow flow, const std::string& id, std::uint16_t channels) {
    Stream stream;
    auto device = endpoint(flow, id);
    if (!device) {
      ADD_FAILURE() << id << ": " << device.error().code;
      return stream;
    }
    auto client = (*device)->activate_client();
    EXPECT_TRUE(client);
    if (!client) return stream;
    stream.client = std::move(*client);
    stream.event = *system_->create_event();
    EXPECT_TRUE(stream.client->initialize(ShareMode::kShared, kStreamFlagsEventCallback, 400000, 0,
                                          float_format(channels)));
    EXPECT_TRUE(stream.client->set_event_handle(stream.event));
    if (flow == DataFlow::kCapture) {
      stream.capture = stream.client->capture_service().value_or(nullptr);
    } else {
      stream.render = stream.client->render_service().value_or(nullptr);
    }
    EXPECT_TRUE(stream.client->start());
    return stream;
  }

  // Waits up to 5 ms for the stream's event, then reads every packet it has into `samples` (the
  // packets' sizes into `sizes`); the error once the stream fails.
  AudioResult<> read(Stream& stream, std::vector<float>& samples, std::vector<std::uint32_t>& sizes,
                     std::uint16_t channels) {
    stream.event->wait(5ms);
    for (;;) {
      auto frames = stream.capture->next_packet_size();
      if (!frames) return std::unexpected(frames.error());
      if (*frames == 0) return {};
      std::vector<float> packet(*frames * channels);
      auto read = stream.capture->read_packet(std::as_writable_bytes(std::span(packet)));
      if (!read) return std::unexpected(read.error());
      if ((read->flags & kBufferFlagsDataDiscontinuity) != 0) {
        ++discontinuities_;
        samples.clear();
      }
      sizes.push_back(read->frames);
      samples.insert(samples.end(), packet.begin(), packet.begin() + read->frames * channels);
    }
  }

  // A capture stream on a microphone into which the server plays `played`.
  Stream capture_of(const std::vector<float>& played) {
    microphone("nyra_mic", "Microphone");
    Stream stream = open(DataFlow::kCapture, "nyra_mic", 1);
    EXPECT_TRUE(server_.play("nyra_mic_feed", played, 1));
    return stream;
  }

  // Reads mono packets (see read) until `enough(samples)` holds, for up to 10 s.
  template <class Enough>
  bool read_until(Stream& stream, std::vector<float>& samples, std::vector<std::uint32_t>& sizes,
                  Enough enough) {
    return nyra::testing::eventually(
        [&] {
          EXPECT_TRUE(read(stream, samples, sizes, 1));
          return enough(samples);
        },
        10s);
  }

  PrivateSoundServer server_;
  std::shared_ptr<PulseAudioSystem> system_;
  int discontinuities_ = 0;  // packets read() found flagged
};

TEST_F(PulseAudioTest, EndpointsAreTheDevicesWithoutMonitorsAndTheServersDefaults) {
  ASSERT_TRUE(server_.null_sink("nyra_speakers", "Speakers", 2));
  ASSERT_TRUE(server_.null_sink("nyra_headset", "Гарнитура (USB)", 2));
  microphone("nyra_mic", "Microphone (USB)");
  ASSERT_TRUE(server_.pactl({"set-default-sink", "nyra_headset"}));
  ASSERT_TRUE(server_.pactl({"set-default-source", "nyra_mic"}));

  auto enumerator = system_->create_enumerator();
  ASSERT_TRUE(enumerator);
  std::map<std::string, std::string> expected[] = {{{"nyra_mic", "Microphone (USB)"}},
                                                   {{"nyra_speakers", "Speakers"},
                                                    {"nyra_headset", "Гарнитура (USB)"},
                                                    {"nyra_mic_feed", "Microphone (USB) feed"}}};
  for (DataFlow flow : {DataFlow::kCapture, DataFlow::kRender}) {
    SCOPED_TRACE(static_cast<int>(flow));
    auto endpoints = (*enumerator)->endpoints(flow, kDeviceStateActive);
    ASSERT_TRUE(endpoints);
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < *(*endpoints)->count(); ++i) {
      auto item = std::move(*(*endpoints)->item(i));
      EXPECT_EQ(item->data_flow(), flow);
      EXPECT_EQ(item->state(), kDeviceStateActive);
      found[*item->id()] = *item->friendly_name();
    }
    EXPECT_EQ(found, expected[static_cast<int>(flow)]);
  }
  EXPECT_EQ(*(*(*enumerator)->default_endpoint(DataFlow::kCapture))->id(), "nyra_mic");
  EXPECT_EQ(*(*(*enumerator)->default_endpoint(DataFlow::kRender))->id(), "nyra_headset");
}

TEST_F(PulseAudioTest, CaptureDeliversTenMillisecondPacketsOfWhatIsPlayed) {
  const auto played = noise(6 * kRate);
  Stream stream = capture_of(played);
  ASSERT_TRUE(stream.capture);
  // A stream on an idle device may wait a while for its first data; then a second of it, whole.
  std::vector<float> samples;
  std::vector<std::uint32_t> sizes;
  ASSERT_TRUE(read_until(stream, samples, sizes, [](const std::vector<float>& got) {
    const auto sound = std::find_if(got.begin(), got.end(), [](float s) { return s != 0; });
    return got.end() - sound >= static_cast<std::ptrdiff_t>(kRate);
  }));
  const auto sound = std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0; });
  const std::span<const float> heard(&*sound, kRate);
  EXPECT_TRUE(find_in(played, heard)) << "the second heard is not a stretch of what was played";
  // The server hands a fragment out in pieces where its own memory blocks end (about every 34
  // hops, two fragments in four pieces, more under load); the packets are whole periods anyway.
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::uint32_t size) {
    return size == kHop;
  })) << ::testing::PrintToString(sizes);
}

TEST_F(PulseAudioTest, AReaderThatFallsBehindGetsTheNewestSoundFromAMarkedGapOn) {
  const auto played = noise(6 * kRate);
  Stream stream = capture_of(played);
  ASSERT_TRUE(stream.capture);
  std::vector<float> samples;
  std::vector<std::uint32_t> sizes;
  ASSERT_TRUE(read_until(stream, samples, sizes, [](const std::vector<float>& got) {
    return std::any_of(got.begin(), got.end(), [](float s) { return s != 0; });
  }));
  // A short read leaves the rest of a piece with the client, from before the gap to come.
  ASSERT_TRUE(nyra::testing::eventually(
      [&] {
        stream.event->wait(5ms);
        return stream.capture->next_packet_size().value_or(0) > 0;
      },
      5s));
  std::vector<float> some(100);
  ASSERT_EQ(stream.capture->read_packet(std::as_writable_bytes(std::span(some)))->frames, 100u);
  // The reader stops for longer than the backlog the client keeps.
  std::this_thread::sleep_for(4 * kCaptureBacklogFrames * 1000ms / kRate);
  samples.clear();
  const int gaps_before = discontinuities_;
  ASSERT_TRUE(read_until(stream, samples, sizes,
                         [](const std::vector<float>& got) { return got.size() >= kRate / 2; }));
  EXPECT_GT(discontinuities_, gaps_before);
  // From the flagged packet on, the sound is one stretch of what was played.
  EXPECT_TRUE(find_in(played, std::span<const float>(samples).first(kRate / 2)));
}

TEST_F(PulseAudioTest, RenderedFramesArriveOnTheDevice) {
  ASSERT_TRUE(server_.null_sink("nyra_speakers", "Speakers", 2));
  ASSERT_TRUE(server_.record("nyra_speakers.monitor", 2));
  Stream stream = open(DataFlow::kRender, "nyra_speakers", 2);
  ASSERT_TRUE(stream.render);
  const std::uint32_t size = *stream.client->buffer_size();
  EXPECT_GE(size, kMinimumRenderBufferHns * kRate / 10000000);

  // Left the signal, right half of it inverted, so swapped or mixed channels show.
  const auto signal = noise(10 * kRate);
  std::size_t written = 0;
  // A busy server may leave gaps (a stalled sink's frames are dropped on the clock), so any 100 ms
  // of the recording that is a stretch of the signal, exactly, shows the path works.
  constexpr std::size_t kStretch = kRate / 10;
  std::size_t looked = 0;  // recorded frames from the first sound on already looked at
  auto heard_a_stretch = [&] {
    const auto recorded = server_.recorded();
    std::size_t first = 0;
    while (first + 1 < recorded.size() && recorded[first] == 0) first += 2;
    for (; first + 2 * (looked + kStretch) <= recorded.size(); looked += kStretch) {
      std::vector<float> left;
      bool right_follows = true;
      for (std::size_t i = first + 2 * looked; left.size() < kStretch; i += 2) {
        left.push_back(recorded[i]);
        right_follows =
            right_follows && std::fabs(recorded[i + 1] + 0.5f * recorded[i]) <= kTolerance;
      }
      if (find_in(signal, left)) {
        EXPECT_TRUE(right_follows) << "the right channel is not the one written";
        return true;
      }
    }
    return false;
  };
  // The writer keeps the buffer full as the bridge does; the recording is looked at now and then.
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto next_look = std::chrono::steady_clock::now();
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < until) {
    stream.event->wait(20ms);
    auto padding = stream.client->current_padding();
    ASSERT_TRUE(padding);
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::size_t>(size - *padding, signal.size() - written));
    auto buffer = stream.render->get_buffer(frames);
    ASSERT_TRUE(buffer);
    auto* out = reinterpret_cast<float*>(buffer->data());
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = signal[written + i];
      out[2 * i + 1] = -0.5f * signal[written + i];
    }
    ASSERT_TRUE(stream.render->release_buffer(frames, 0));
    written += frames;
    if (std::chrono::steady_clock::now() >= next_look) {
      heard = heard_a_stretch();
      next_look = std::chrono::steady_clock::now() + 100ms;
    }
  }
  EXPECT_TRUE(heard) << "nothing of what was written arrived as it was written";
}

// A server held still stops reading; past the stall time the stream takes frames on the clock, as
// an endpoint that plays whatever happens. Once that clock has run past what was written, the
// device played silence: a full write fills the buffer again instead of vanishing into the stall's
// past.
TEST_F(PulseAudioTest, AStalledDeviceTakesFramesOnTheClockWithoutMakingUpForItsSilence) {
  ASSERT_TRUE(server_.null_sink("nyra_speakers", "Speakers", 2));
  Stream stream = open(DataFlow::kRender, "nyra_speakers", 2);
  ASSERT_TRUE(stream.render);
  const std::uint32_t size = *stream.client->buffer_size();
  auto write = [&](std::uint32_t frames) {
    auto buffer = stream.render->get_buffer(frames);
    ASSERT_TRUE(buffer);
    std::fill(buffer->begin(), buffer->end(), std::byte{0});
    ASSERT_TRUE(stream.render->release_buffer(frames, 0));
  };
  // Full, and then the server stops.
  ASSERT_TRUE(nyra::testing::eventually(
      [&] {
        write(size - *stream.client->current_padding());
        return *stream.client->current_padding() == size;
      },
      5s));
  server_.pause();
  // The stall is seen after 100 ms without room (room that a read just before the pause left is
  // filled first); the clock then finds the buffer played out.
  ASSERT_TRUE(nyra::testing::eventually(
      [&] {
        const std::uint32_t padding = *stream.client->current_padding();
        if (padding != 0) write(size - padding);
        return padding == 0;
      },
      5s));
  write(size);
  const auto written = std::chrono::steady_clock::now();
  const std::uint32_t padding = *stream.client->current_padding();
  const auto played =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - written)
                                     .count() *
                                 static_cast<std::int64_t>(kRate) / 1000000);
  server_.resume();
  // What was just written is in the buffer but for what the clock has played since.
  EXPECT_GE(padding + played + 1, size) << "padding " << padding << " of " << size;
}

TEST_F(PulseAudioTest, AStreamWhoseDeviceIsRemovedFailsAsInvalidated) {
  const auto mic = microphone("nyra_mic", "Microphone");
  const auto speakers = server_.null_sink("nyra_speakers", "Speakers", 2);
  ASSERT_TRUE(speakers);
  const struct {
    DataFlow flow;
    const char* id;
    std::uint32_t module;
    std::uint16_t channels;
  } cases[] = {{DataFlow::kCapture, "nyra_mic", mic[0], 1},
               {DataFlow::kRender, "nyra_speakers", *speakers, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Stream stream = open(c.flow, c.id, c.channels);
    ASSERT_TRUE(stream.client);
    ASSERT_TRUE(server_.unload(c.module));
    AudioResult<> last;
    ASSERT_TRUE(nyra::testing::eventually(
        [&] {
          if (c.flow == DataFlow::kCapture) {
            std::vector<float> samples;
            std::vector<std::uint32_t> sizes;
            last = read(stream, samples, sizes, c.channels);
          } else {
            stream.event->wait(5ms);
            auto padding = stream.client->current_padding();
            if (!padding) last = std::unexpected(padding.error());
          }
          return !last.has_value();
        },
        5s));
    EXPECT_EQ(last.error().code, kAudclntEDeviceInvalidated);
    // Gone from the list as well.
    EXPECT_EQ(endpoint(c.flow, c.id).error().code, kENotFound);
  }
}

TEST_F(PulseAudioTest, WithoutAServerEveryStartAnswersServiceNotRunning) {
  auto nowhere = PulseAudioSystem::create(PulseOptions{server_.address() + "-none"});
  ASSERT_TRUE(nowhere->join_apartment(Apartment::kMultiThreaded));
  const auto asked = std::chrono::steady_clock::now();
  auto enumerator = nowhere->create_enumerator();
  ASSERT_FALSE(enumerator);
  EXPECT_EQ(enumerator.error().code, kAudclntEServiceNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // told at once, not after a wait
  nowhere->leave_apartment();
}

TEST_F(PulseAudioTest, AServerThatComesBackIsUsedAgain) {
  microphone("nyra_mic", "Microphone");
  Stream stream = open(DataFlow::kCapture, "nyra_mic", 1);
  ASSERT_TRUE(stream.capture);

  server_.kill();
  AudioResult<> last;
  ASSERT_TRUE(nyra::testing::eventually(
      [&] {
        std::vector<float> samples;
        std::vector<std::uint32_t> sizes;
        last = read(stream, samples, sizes, 1);
        return !last.has_value();
      },
      5s));
  EXPECT_EQ(last.error().code, kAudclntEDeviceInvalidated);
  auto enumerator = system_->create_enumerator();
  ASSERT_FALSE(enumerator);
  EXPECT_EQ(enumerator.error().code, kAudclntEServiceNotRunning);

  ASSERT_TRUE(server_.start());
  microphone("nyra_mic_again", "Microphone");
  Stream again = open(DataFlow::kCapture, "nyra_mic_again", 1);
  ASSERT_TRUE(again.capture);
  std::vector<float> samples;
  std::vector<std::uint32_t> sizes;
  EXPECT_TRUE(read(again, samples, sizes, 1));
}

}  // namespace
}  // namespace nyra::audio::pulse
