#include "platform/audio/pulse/pulse_audio.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/core/realtime.h"
#include "platform/audio/apartment_emulation.h"
#include "platform/audio/pulse/internal/pulse_connection.h"

namespace nyra::audio::pulse {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriodFrames = 480;  // 10 ms
constexpr std::int64_t kPeriodHns = 100000;

std::uint32_t frames_of_hns(std::int64_t hns) {
  return static_cast<std::uint32_t>(hns * kRate / 10000000);
}

// The calling thread's apartment, kept as COM keeps it, so callers see the same answers.
class PulseEvent final : public AudioEvent {
 public:
  void set() override {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    const bool signalled = changed_.wait_for(lock, timeout, [&] { return signalled_; });
    signalled_ = false;
    return signalled;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

class Registration final : public AudioThreadRegistration {
 public:
  Registration() : scheduling_(RealtimeScheduling::raise(kBridgeThreadPriority)) {}

 private:
  RealtimeScheduling scheduling_;
};

// What a stream's callbacks reach: only the event, set under the loop lock.
struct StreamTarget {
  Connection* connection = nullptr;
  std::shared_ptr<AudioEvent> event;
};

void on_stream_state(pa_stream*, void* data) {
  auto* target = static_cast<StreamTarget*>(data);
  // A failed stream wakes its owner, who then learns of the failure from its next call.
  if (target->event) target->event->set();
  target->connection->signal();
}

void on_stream_data(pa_stream*, std::size_t, void* data) {
  auto* target = static_cast<StreamTarget*>(data);
  if (target->event) target->event->set();
}

void on_stream_done(pa_stream*, int, void* data) {
  static_cast<StreamTarget*>(data)->connection->signal();
}

// One stream on one device. Thread: the owner's; every server call under the loop lock.
class PulseClient final : public AudioClient {
 public:
  PulseClient(std::shared_ptr<Connection> connection, DeviceInfo device)
      : connection_(std::move(connection)), device_(std::move(device)) {
    target_.connection = connection_.get();
  }

  ~PulseClient() override {
    LoopLock lock(*connection_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  AudioResult<DevicePeriod> device_period() override {
    return DevicePeriod{kPeriodHns, kPeriodHns};
  }

  AudioResult<> initialize(ShareMode mode, std::uint32_t, std::int64_t buffer_duration_hns,
                           std::int64_t, const WaveFormat& format) override {
    if (stream_ != nullptr) return audio_fail(kAudclntEAlreadyInitialized);
    if (mode != ShareMode::kShared) return audio_fail(kAudclntEUnsupportedFormat);
    if (format.samples_per_sec != kRate || format.bits_per_sample != 32 ||
        format.sub_format != kSubtypeIeeeFloat || format.channels < 1 || format.channels > 2) {
      return audio_fail(kAudclntEUnsupportedFormat);
    }
    channels_ = format.channels;
    const auto frame_bytes = static_cast<std::uint32_t>(frame_size());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(channels_)};
    pa_channel_map map;
    if (channels_ == 1) {
      pa_channel_map_init_mono(&map);
    } else {
      pa_channel_map_init_stereo(&map);
    }
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field the server's choice unless set below
    const bool capture = device_.flow == DataFlow::kCapture;
    if (capture) {
      attr.fragsize = kPeriodFrames * frame_bytes;
      // A piece is at most one of the server's memory blocks (64 KiB); it asks for one period.
      carry_.resize(std::size_t{64} * 1024);
      buffer_frames_ = std::max(frames_of_hns(buffer_duration_hns), kCaptureBacklogFrames);
    } else {
      buffer_frames_ =
          frames_of_hns(std::max<std::int64_t>(buffer_duration_hns, kMinimumRenderBufferHns));
      attr.tlength = buffer_frames_ * frame_bytes;
      attr.minreq = kPeriodFrames * frame_bytes;
    }

    LoopLock lock(*connection_);
    if (!connection_->ready()) return audio_fail(kAudclntEDeviceInvalidated);
    stream_ = pa_stream_new(connection_->context(), capture ? "Nyra NC microphone" : "Nyra NC",
                            &spec, &map);
    if (stream_ == nullptr) return audio_fail(kEOutOfMemory);
    // Callbacks first: a server that answers at once must find them in place.
    pa_stream_set_state_callback(stream_, &on_stream_state, &target_);
    if (capture) {
      pa_stream_set_read_callback(stream_, &on_stream_data, &target_);
    } else {
      pa_stream_set_write_callback(stream_, &on_stream_data, &target_);
    }
    // A stream stays on its device: were it moved elsewhere when the device goes, the user would
    // hear another microphone without being told.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    const int connected =
        capture ? pa_stream_connect_record(stream_, device_.name.c_str(), &attr, flags)
                : pa_stream_connect_playback(stream_, device_.name.c_str(), &attr, flags, nullptr,
                                             nullptr);
    if (connected < 0) return audio_fail(kAudclntEDeviceInvalidated);
    pa_stream_state_t state = pa_stream_get_state(stream_);
    while (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
      pa_threaded_mainloop_wait(connection_->loop());
      state = pa_stream_get_state(stream_);
    }
    if (state != PA_STREAM_READY) return audio_fail(kAudclntEDeviceInvalidated);
    if (!capture) {
      if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_); granted != nullptr) {
        buffer_frames_ = std::max(buffer_frames_, granted->tlength / frame_bytes);
      }
    }
    scratch_.assign(static_cast<std::size_t>(buffer_frames_) * frame_bytes, std::byte{0});
    return {};
  }

  AudioResult<> set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
    LoopLock lock(*connection_);
    target_.event = std::move(event);
    return {};
  }

  AudioResult<std::uint32_t> buffer_size() override {
    if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
    return buffer_frames_;
  }

  AudioResult<std::uint32_t> current_padding() override {
    if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
    LoopLock lock(*connection_);
    if (!alive()) return audio_fail(kAudclntEDeviceInvalidated);
    if (device_.flow == DataFlow::kCapture) return readable_frames();
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return audio_fail(kAudclntEDeviceInvalidated);
    const auto now = std::chrono::steady_clock::now();
    if (writable > 0) {
      paced_.active = false;
      paced_.last_read = now;
    } else if (!paced_.active && now - paced_.last_read > kStallTime) {
      // The buffer was full when the device last read; on the clock it has played since then.
      paced_ = Pacing{true, paced_.last_read, paced_.last_read, buffer_frames_};
    }
    if (paced_.active) {
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - paced_.since).count() *
          kRate / 1000000);
      // A device whose clock ran past what it was given played silence meanwhile; it takes no more
      // later for the time it went without, or one stall would swallow a second buffer of sound.
      paced_.written = std::max(paced_.written, elapsed);
      const std::uint64_t queued = paced_.written - elapsed;
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, buffer_frames_));
    }
    const auto free =
        static_cast<std::uint32_t>(std::min<std::size_t>(writable / frame_size(), buffer_frames_));
    return buffer_frames_ - free;
  }

  AudioResult<std::unique_ptr<AudioCaptureClient>> capture_service() override;
  AudioResult<std::unique_ptr<AudioRenderClient>> render_service() override;

  AudioResult<> start() override { return cork(false); }
  AudioResult<> stop() override { return cork(true); }

  // Capture. The server hands data out in pieces where its own memory blocks end, not where the
  // 10 ms periods do; packets are whole periods, as an endpoint's are, put together here. No piece
  // stays taken between calls: the client library's loop waits for every taken piece when the
  // server goes away, and would wait for ever with the loop locked.
  AudioResult<std::uint32_t> next_packet_size() {
    LoopLock lock(*connection_);
    if (!alive()) return audio_fail(kAudclntEDeviceInvalidated);
    return readable_frames() >= kPeriodFrames ? kPeriodFrames : 0u;
  }

  AudioResult<CapturePacket> read_packet(std::span<std::byte> out) {
    LoopLock lock(*connection_);
    if (!alive()) return audio_fail(kAudclntEDeviceInvalidated);
    const std::size_t frame_bytes = frame_size();
    const std::size_t wanted =
        std::min<std::size_t>(kPeriodFrames, out.size() / frame_bytes) * frame_bytes;
    if (readable_frames() * frame_bytes < wanted) return CapturePacket{0, 0};
    // What was left of the last piece comes first.
    std::size_t done = std::min(wanted, carry_bytes_);
    std::memcpy(out.data(), carry_.data(), done);
    bool heard = done > 0 && carry_heard_;
    bool lost = false;
    carry_bytes_ -= done;
    std::memmove(carry_.data(), carry_.data() + done, carry_bytes_);
    while (done < wanted) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      bool skipped = false;
      if (!take_piece(data, bytes, skipped)) return audio_fail(kAudclntEDeviceInvalidated);
      if (skipped) {
        // The packet starts after the gap, where its discontinuity flag says it does.
        done = 0;
        heard = false;
      }
      if (bytes == 0) break;
      const std::size_t used = std::min(wanted - done, bytes / frame_bytes * frame_bytes);
      const std::size_t rest = (bytes - used) / frame_bytes * frame_bytes;
      const std::size_t kept = std::min(rest, carry_.size());
      lost = lost || kept < rest;
      if (data != nullptr) {
        std::memcpy(out.data() + done, data, used);
        std::memcpy(carry_.data(), static_cast<const std::byte*>(data) + used, kept);
        heard = true;
      } else {  // a hole in the recording
        std::memset(out.data() + done, 0, used);
        std::memset(carry_.data(), 0, kept);
      }
      carry_bytes_ = kept;
      carry_heard_ = data != nullptr;
      pa_stream_drop(stream_);
      done += used;
    }
    CapturePacket packet{static_cast<std::uint32_t>(done / frame_bytes), packet_flags_};
    if (!heard) packet.flags |= kBufferFlagsSilent;
    // A piece too long to keep whole leaves a gap before the next packet.
    packet_flags_ = lost ? kBufferFlagsDataDiscontinuity : 0;
    return packet;
  }

  // Render.
  AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) {
    if (frames > buffer_frames_) return audio_fail(kAudclntEBufferTooLarge);
    return std::span<std::byte>(scratch_.data(), static_cast<std::size_t>(frames) * frame_size());
  }

  AudioResult<> release_buffer(std::uint32_t frames, std::uint32_t flags) {
    if (frames > buffer_frames_) return audio_fail(kAudclntEInvalidSize);
    const std::size_t bytes = static_cast<std::size_t>(frames) * frame_size();
    if ((flags & kBufferFlagsSilent) != 0) std::memset(scratch_.data(), 0, bytes);
    LoopLock lock(*connection_);
    if (!alive()) return audio_fail(kAudclntEDeviceInvalidated);
    if (paced_.active) {
      paced_.written += frames;
      return {};  // played on the clock into a device that does not read now: lost there
    }
    if (bytes > 0 &&
        pa_stream_write(stream_, scratch_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return audio_fail(kAudclntEDeviceInvalidated);
    }
    return {};
  }

 private:
  std::size_t frame_size() const { return 4u * channels_; }  // float32 samples

  bool alive() const {
    return connection_->ready() && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  // Loop locked. Frames to read: the rest of the last piece and what the server holds.
  std::uint32_t readable_frames() const {
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<std::size_t>(-1)) return 0;
    return static_cast<std::uint32_t>((readable + carry_bytes_) / frame_size());
  }

  // Loop locked. Takes the next piece (the caller drops it); a backlog beyond the newest
  // kCaptureBacklogFrames is dropped (`skipped`), with what was left of the last piece, and the
  // next packet flagged as a discontinuity.
  bool take_piece(const void*& data, std::size_t& bytes, bool& skipped) {
    for (;;) {
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
      if (bytes == 0) return true;
      const std::size_t readable = pa_stream_readable_size(stream_);
      if (readable != static_cast<std::size_t>(-1) && readable > bytes &&
          readable - bytes >= kCaptureBacklogFrames * frame_size()) {
        pa_stream_drop(stream_);
        carry_bytes_ = 0;
        packet_flags_ |= kBufferFlagsDataDiscontinuity;
        skipped = true;
        continue;
      }
      return true;
    }
  }

  AudioResult<> cork(bool paused) {
    if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
    LoopLock lock(*connection_);
    if (!alive()) return audio_fail(kAudclntEDeviceInvalidated);
    if (!paused && device_.flow == DataFlow::kCapture) {
      // What the server kept while the stream was paused is old: start from now.
      carry_bytes_ = 0;
      (void)connection_->wait(pa_stream_flush(stream_, &on_stream_done, &target_));
    }
    if (!connection_->wait(pa_stream_cork(stream_, paused ? 1 : 0, &on_stream_done, &target_))) {
      return audio_fail(kAudclntEDeviceInvalidated);
    }
    if (!paused && device_.flow == DataFlow::kRender) {
      paced_ = Pacing{false, {}, std::chrono::steady_clock::now(), 0};
    }
    return {};
  }

  // A sound server may leave a stream unread for a while: a null sink that was idle schedules its
  // first read of a new stream up to 2 s ahead, and it pauses again when another program's
  // latency request changes its own. A stream whose device has not read for kStallTime behaves as
  // a Windows endpoint does, which plays on its own clock whatever happens: it takes frames in real
  // time and drops them, so no backlog builds up in front of it that would stay as delay once the
  // device reads again.
  struct Pacing {
    bool active = false;
    std::chrono::steady_clock::time_point since;      // the clock's start
    std::chrono::steady_clock::time_point last_read;  // the device last had room
    std::uint64_t written = 0;                        // frames taken since `since`
  };
  static constexpr auto kStallTime = std::chrono::milliseconds(100);

  std::shared_ptr<Connection> connection_;
  DeviceInfo device_;
  StreamTarget target_;
  Pacing paced_;
  pa_stream* stream_ = nullptr;
  std::uint16_t channels_ = 1;
  std::uint32_t buffer_frames_ = 0;
  std::vector<std::byte> scratch_;
  // The rest of the last piece the server handed out (allocated with the stream).
  std::vector<std::byte> carry_;
  std::size_t carry_bytes_ = 0;
  bool carry_heard_ = false;
  std::uint32_t packet_flags_ = 0;
};

class PulseCapture final : public AudioCaptureClient {
 public:
  explicit PulseCapture(PulseClient& client) : client_(client) {}
  AudioResult<std::uint32_t> next_packet_size() override { return client_.next_packet_size(); }
  AudioResult<CapturePacket> read_packet(std::span<std::byte> out) override {
    return client_.read_packet(out);
  }

 private:
  PulseClient& client_;
};

class PulseRender final : public AudioRenderClient {
 public:
  explicit PulseRender(PulseClient& client) : client_(client) {}
  AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
    return client_.get_buffer(frames);
  }
  AudioResult<> release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    return client_.release_buffer(frames, flags);
  }

 private:
  PulseClient& client_;
};

AudioResult<std::unique_ptr<AudioCaptureClient>> PulseClient::capture_service() {
  if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
  if (device_.flow != DataFlow::kCapture) return audio_fail(kEInvalidArg);
  return std::unique_ptr<AudioCaptureClient>(new PulseCapture(*this));
}

AudioResult<std::unique_ptr<AudioRenderClient>> PulseClient::render_service() {
  if (stream_ == nullptr) return audio_fail(kAudclntENotInitialized);
  if (device_.flow != DataFlow::kRender) return audio_fail(kEInvalidArg);
  return std::unique_ptr<AudioRenderClient>(new PulseRender(*this));
}

class PulseSessions final : public AudioSessionList {
 public:
  explicit PulseSessions(std::vector<std::uint32_t> states) : states_(std::move(states)) {}
  AudioResult<std::size_t> count() override { return states_.size(); }
  AudioResult<std::uint32_t> state(std::size_t index) override {
    if (index >= states_.size()) return audio_fail(kEInvalidArg);
    return states_[index];
  }

 private:
  std::vector<std::uint32_t> states_;
};

class PulseSessionManager final : public AudioSessionManager {
 public:
  PulseSessionManager(std::shared_ptr<Connection> connection, std::uint32_t source)
      : connection_(std::move(connection)), source_(source) {}

  AudioResult<std::unique_ptr<AudioSessionList>> sessions() override {
    LoopLock lock(*connection_);
    if (!connection_->ready()) return audio_fail(kAudclntEServiceNotRunning);
    std::vector<std::uint32_t> states;
    for (const auto& [index, stream] : connection_->recording_streams()) {
      if (stream.source != source_) continue;
      states.push_back(stream.corked ? kSessionStateInactive : kSessionStateActive);
    }
    return std::unique_ptr<AudioSessionList>(new PulseSessions(std::move(states)));
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::uint32_t source_;
};

class PulseEndpoint final : public AudioEndpoint {
 public:
  PulseEndpoint(std::shared_ptr<Connection> connection, DeviceInfo device)
      : connection_(std::move(connection)), device_(std::move(device)) {}

  AudioResult<std::string> id() override { return device_.name; }
  AudioResult<std::string> friendly_name() override {
    return device_.description.empty() ? device_.name : device_.description;
  }
  AudioResult<std::uint32_t> state() override { return device_.state; }
  AudioResult<DataFlow> data_flow() override { return device_.flow; }
  AudioResult<std::unique_ptr<AudioClient>> activate_client() override {
    {
      LoopLock lock(*connection_);
      if (!connection_->ready()) return audio_fail(kAudclntEDeviceInvalidated);
    }
    return std::unique_ptr<AudioClient>(new PulseClient(connection_, device_));
  }
  AudioResult<std::unique_ptr<AudioSessionManager>> activate_session_manager() override {
    if (device_.flow != DataFlow::kCapture) return audio_fail(kEInvalidArg);
    return std::unique_ptr<AudioSessionManager>(
        new PulseSessionManager(connection_, device_.index));
  }

 private:
  std::shared_ptr<Connection> connection_;
  DeviceInfo device_;
};

class PulseCollection final : public EndpointCollection {
 public:
  PulseCollection(std::shared_ptr<Connection> connection, std::vector<DeviceInfo> devices)
      : connection_(std::move(connection)), devices_(std::move(devices)) {}
  AudioResult<std::size_t> count() override { return devices_.size(); }
  AudioResult<std::unique_ptr<AudioEndpoint>> item(std::size_t index) override {
    if (index >= devices_.size()) return audio_fail(kEInvalidArg);
    return std::unique_ptr<AudioEndpoint>(new PulseEndpoint(connection_, devices_[index]));
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::vector<DeviceInfo> devices_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  AudioResult<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow,
                                                             std::uint32_t state_mask) override {
    LoopLock lock(*connection_);
    auto devices = connection_->devices();
    if (!devices) return std::unexpected(devices.error());
    std::erase_if(*devices, [&](const DeviceInfo& device) {
      return device.flow != flow || (device.state & state_mask) == 0;
    });
    return std::unique_ptr<EndpointCollection>(
        new PulseCollection(connection_, std::move(*devices)));
  }

  AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow) override {
    LoopLock lock(*connection_);
    auto name = connection_->default_name(flow);
    if (!name) return std::unexpected(name.error());
    auto devices = connection_->devices();
    if (!devices) return std::unexpected(devices.error());
    for (DeviceInfo& device : *devices) {
      if (device.flow == flow && device.name == *name) {
        return std::unique_ptr<AudioEndpoint>(new PulseEndpoint(connection_, std::move(device)));
      }
    }
    return audio_fail(kENotFound);
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

struct PulseAudioSystem::Core {
  PulseOptions options;
  std::mutex mutex;
  std::shared_ptr<Connection> connection;

  // The connection, made again when the last one failed.
  AudioResult<std::shared_ptr<Connection>> connect() {
    std::lock_guard guard(mutex);
    if (connection) {
      LoopLock lock(*connection);
      if (connection->ready()) return connection;
    }
    connection.reset();
    auto opened = Connection::open(options.server, options.client_name, options.connect_timeout);
    if (!opened) return std::unexpected(opened.error());
    connection = *opened;
    return connection;
  }
};

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::create(PulseOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PulseAudioSystem::~PulseAudioSystem() = default;

AudioResult<std::uint32_t> PulseAudioSystem::join_apartment(Apartment apartment) {
  return emulated_apartment::join(apartment);
}

void PulseAudioSystem::leave_apartment() { emulated_apartment::leave(); }

AudioResult<std::unique_ptr<DeviceEnumerator>> PulseAudioSystem::create_enumerator() {
  if (!emulated_apartment::joined()) return audio_fail(kCoENotInitialized);
  auto connection = core_->connect();
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<DeviceEnumerator>(new PulseEnumerator(std::move(*connection)));
}

AudioResult<std::shared_ptr<AudioEvent>> PulseAudioSystem::create_event() {
  return std::shared_ptr<AudioEvent>(std::make_shared<PulseEvent>());
}

AudioResult<std::unique_ptr<AudioThreadRegistration>> PulseAudioSystem::register_audio_thread() {
  return std::unique_ptr<AudioThreadRegistration>(new Registration());
}

}  // namespace nyra::audio::pulse
