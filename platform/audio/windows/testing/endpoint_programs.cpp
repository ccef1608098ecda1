/*
 * Runs one player or recorder stream on a thread of its own, so that a test has a second audio
 * program to work against. play and record build the object and call start, which blocks until run
 * reports that the stream is going or why it could not be opened. From then on run loops, feeding
 * or draining the stream until the destructor sets stop_ or a call fails. The test reads progress
 * meanwhile: played_ is atomic, while recorded_ and failure_ are guarded by mutex_.
 */
#include "platform/audio/windows/testing/endpoint_programs.h"

#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include "platform/audio/windows/wasapi_audio.h"

namespace nyra::audio::testing {
namespace {

constexpr std::int64_t kBufferHns = 1'000'000;  // 100 ms

}  // namespace

// A failed listing or count looks the same as no match and gives null; an item that cannot be
// opened is skipped. If several endpoints share the name, the first one listed wins.
std::unique_ptr<AudioEndpoint> endpoint_named(DeviceEnumerator& enumerator, DataFlow flow,
                                              std::string_view name) {
  auto collection = enumerator.endpoints(flow, kDeviceStateActive);
  if (!collection) return nullptr;
  const std::size_t count = (*collection)->count().value_or(0);
  for (std::size_t i = 0; i < count; ++i) {
    auto endpoint = (*collection)->item(i);
    if (endpoint && (*endpoint)->friendly_name().value_or("") == name) return std::move(*endpoint);
  }
  return nullptr;
}

Result<std::unique_ptr<EndpointProgram>> EndpointProgram::play(std::string name,
                                                               std::vector<float> samples) {
  std::unique_ptr<EndpointProgram> program(new EndpointProgram());
  // Must be set before start: the thread reads samples_ without a lock, which works because
  // nothing changes it once the thread exists.
  program->samples_ = std::move(samples);
  if (auto started = program->start(true, std::move(name)); !started) {
    return std::unexpected(started.error());
  }
  return program;
}

Result<std::unique_ptr<EndpointProgram>> EndpointProgram::record(std::string name) {
  std::unique_ptr<EndpointProgram> program(new EndpointProgram());
  if (auto started = program->start(false, std::move(name)); !started) {
    return std::unexpected(started.error());
  }
  return program;
}

// The thread uses this object's members, so it has to end before they are destroyed. After a
// failed start it is already joined and joinable returns false.
EndpointProgram::~EndpointProgram() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<float> EndpointProgram::recording() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::string EndpointProgram::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Result<> EndpointProgram::start(bool render, std::string name) {
  // The thread answers once: an empty text when its stream runs, the failure otherwise.
  std::promise<std::string> answer;
  // The future is taken first, because the promise is then moved into the thread's lambda. That
  // lambda is mutable since run needs the promise as a non-const reference.
  std::future<std::string> answered = answer.get_future();
  thread_ = std::thread([this, render, name = std::move(name),
                         answer = std::move(answer)]() mutable { run(render, name, answer); });
  const std::string error = answered.get();
  if (!error.empty()) {
    // run returns right after reporting a failure, so this join is short.
    thread_.join();
    return fail(error);
  }
  return {};
}

void EndpointProgram::run(bool render, const std::string& name, std::promise<std::string>& answer) {
  // Can be used once per run, since a second set_value on a promise throws. Each early exit
  // therefore reports and returns, and failures after the empty report go to failure_ instead.
  auto report = [&](std::string text) { answer.set_value(std::move(text)); };
  auto system = make_wasapi_audio_system();
  if (!system->join_apartment(Apartment::kMultiThreaded)) return report("no apartment");
  // Declared after the system and before every object obtained from it. Destruction runs in
  // reverse, so client, services and enumerator are released before the apartment is left, on
  // every return path.
  struct Leave {
    AudioSystem& system;
    ~Leave() { system.leave_apartment(); }
  } leave{*system};
  auto enumerator = system->create_enumerator();
  if (!enumerator) return report(enumerator.error().describe());
  auto endpoint =
      endpoint_named(**enumerator, render ? DataFlow::kRender : DataFlow::kCapture, name);
  if (endpoint == nullptr) return report("no endpoint named " + name);
  auto client = endpoint->activate_client();
  if (!client) return report(client.error().describe());
  const std::uint16_t channels = render ? 1 : 2;
  auto initialized = (*client)->initialize(
      ShareMode::kShared,
      kStreamFlagsEventCallback | kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality,
      kBufferHns, 0, float_format(channels));
  if (!initialized) return report(initialized.error().describe());
  auto event = system->create_event();
  if (!event) return report(event.error().describe());
  if (auto set = (*client)->set_event_handle(*event); !set) return report(set.error().describe());
  const std::uint32_t buffer_frames = (*client)->buffer_size().value_or(0);
  std::unique_ptr<AudioRenderClient> renderer;
  std::unique_ptr<AudioCaptureClient> capturer;
  if (render) {
    auto service = (*client)->render_service();
    if (!service) return report(service.error().describe());
    renderer = std::move(*service);
  } else {
    auto service = (*client)->capture_service();
    if (!service) return report(service.error().describe());
    capturer = std::move(*service);
  }
  if (auto ran = (*client)->start(); !ran) return report(ran.error().describe());
  report("");

  auto failed = [&](const AudioError& what) {
    std::lock_guard lock(mutex_);
    failure_ = what.describe();
  };
  std::vector<float> block(std::size_t{buffer_frames} * channels);
  std::vector<std::byte> packet(block.size() * sizeof(float));
  while (!stop_.load()) {
    (*event)->wait(std::chrono::milliseconds(5));
    if (render) {
      auto padding = (*client)->current_padding();
      if (!padding) return failed(padding.error());
      // Only the space not still queued may be requested. With 4800 buffer frames and 4320 queued,
      // 480 are filled.
      const std::uint32_t free = buffer_frames - *padding;
      if (free == 0) continue;
      auto buffer = renderer->get_buffer(free);
      if (!buffer) return failed(buffer.error());
      std::size_t at = played_.load();
      for (std::uint32_t f = 0; f < free; ++f) {
        // The position stops at the end of the signal, so played_ never counts the silence. With
        // 100 samples left and 480 frames free, it advances by 100 and 380 zeros follow.
        block[f] = at < samples_.size() ? samples_[at++] : 0.0f;
      }
      std::memcpy(buffer->data(), block.data(), buffer->size());
      if (auto released = renderer->release_buffer(free, 0); !released) {
        return failed(released.error());
      }
      // Published only after the release succeeded, so played() does not count samples that were
      // never handed over.
      played_.store(at);
    } else {
      // One signal may stand for several packets, so all waiting ones are read before the next
      // wait.
      for (;;) {
        auto size = capturer->next_packet_size();
        if (!size) return failed(size.error());
        if (*size == 0) break;
        auto read = capturer->read_packet(packet);
        if (!read) return failed(read.error());
        // Taken after the read, so a test calling recording() never waits on the audio system.
        std::lock_guard lock(mutex_);
        for (std::uint32_t f = 0; f < read->frames; ++f) {
          float left = 0.0f;
          // The packet is raw bytes of interleaved stereo floats. Frame f starts at f * 2 * 4
          // bytes, so the left sample of frame 3 is at byte 24.
          std::memcpy(&left, packet.data() + std::size_t{f} * channels * sizeof(float),
                      sizeof left);
          recorded_.push_back(left);
        }
      }
    }
  }
  (*client)->stop();
}

}  // namespace nyra::audio::testing
