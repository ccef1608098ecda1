// The audio system as the bridge sees it: endpoints, shared-mode audio clients, capture packets,
// render buffers, the audio sessions of an endpoint, and the per-thread apartment join.
//
// The shape follows Windows Core Audio (WASAPI) closely so that a Windows backend can implement it
// one call for one call; on Linux the sound server's audio system (platform/audio/pulse) does, and
// the simulated one (platform/audio/sim) serves tests.
// Code outside platform/ only ever includes this header and receives an `AudioSystem` object.
//
// Glossary: a sample is one 32-bit float; a frame is one sample per channel; a period is the
// interval at which the engine moves audio (10 ms in shared mode); a packet is one period of
// captured frames; padding is the number of frames queued in a render buffer that the engine has
// not played yet. Times given in "hns" are 100-nanosecond units, as Windows counts them.
//
// Call order a backend honours for a stream:
//   endpoint.activate_client → device_period → initialize → set_event_handle → buffer_size →
//   capture_service / render_service → start → (next_packet_size, read_packet | current_padding,
//   get_buffer, release_buffer)* → stop → release.
// Every call returns an `AudioError` on failure; a removed endpoint answers kDeviceInvalidated.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace nyra::audio {

// A failure code as Windows reports it (an HRESULT).
struct AudioError {
  std::uint32_t code = 0;

  bool operator==(const AudioError&) const = default;
  // "Windows returned an error: <system message> (0x88890004)". Allocates; call only on failure.
  std::string describe() const;
};

template <typename T = void>
using AudioResult = std::expected<T, AudioError>;

inline std::unexpected<AudioError> audio_fail(std::uint32_t code) {
  return std::unexpected<AudioError>(AudioError{code});
}

// Codes the bridge meets.
inline constexpr std::uint32_t kSOk = 0x00000000;
inline constexpr std::uint32_t kSFalse = 0x00000001;
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEPointer = 0x80004003;
inline constexpr std::uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kEInvalidArg = 0x80070057;
inline constexpr std::uint32_t kEAccessDenied = 0x80070005;
inline constexpr std::uint32_t kENotFound = 0x80070490;
inline constexpr std::uint32_t kRpcEChangedMode = 0x80010106;
inline constexpr std::uint32_t kCoENotInitialized = 0x800401F0;
inline constexpr std::uint32_t kAudclntENotInitialized = 0x88890001;
inline constexpr std::uint32_t kAudclntEAlreadyInitialized = 0x88890002;
inline constexpr std::uint32_t kAudclntEDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kAudclntENotStopped = 0x88890005;
inline constexpr std::uint32_t kAudclntEBufferTooLarge = 0x88890006;
inline constexpr std::uint32_t kAudclntEUnsupportedFormat = 0x88890008;
inline constexpr std::uint32_t kAudclntEOutOfOrder = 0x88890007;
inline constexpr std::uint32_t kAudclntEInvalidSize = 0x88890009;
inline constexpr std::uint32_t kAudclntEDeviceInUse = 0x8889000A;
inline constexpr std::uint32_t kAudclntEServiceNotRunning = 0x88890010;
inline constexpr std::uint32_t kAudclntEEventHandleNotSet = 0x88890014;
inline constexpr std::uint32_t kAudclntEBufferError = 0x88890018;

enum class DataFlow : std::uint8_t { kCapture = 0, kRender = 1 };

// Endpoint states; masks combine them.
inline constexpr std::uint32_t kDeviceStateActive = 0x1;
inline constexpr std::uint32_t kDeviceStateDisabled = 0x2;
inline constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

// Stream flags for `AudioClient::initialize`.
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;

// Packet flags of a capture read.
inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

// Audio session states (`AudioSessionState`).
inline constexpr std::uint32_t kSessionStateInactive = 0;
inline constexpr std::uint32_t kSessionStateActive = 1;
inline constexpr std::uint32_t kSessionStateExpired = 2;

enum class ShareMode : std::uint8_t { kShared = 0, kExclusive = 1 };

using Guid = std::array<std::uint8_t, 16>;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00aa00389b71}, in memory order.
inline constexpr Guid kSubtypeIeeeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// WAVEFORMATEXTENSIBLE.
struct WaveFormat {
  std::uint16_t format_tag = kWaveFormatExtensible;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint32_t avg_bytes_per_sec = 384000;
  std::uint16_t block_align = 8;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t cb_size = 22;
  std::uint16_t valid_bits_per_sample = 32;
  std::uint32_t channel_mask = 3;
  Guid sub_format = kSubtypeIeeeFloat;

  bool operator==(const WaveFormat&) const = default;
};

// A 32-bit float format at 48 kHz with 1 or 2 channels.
WaveFormat float_format(std::uint16_t channels);

// An auto-reset event. Signalled while nobody waits, it stays signalled until one wait consumes it.
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  virtual void set() = 0;
  // True when the event was (or became) signalled within `timeout`; consumes the signal.
  // Thread: any; real-time safe: yes (it blocks only for the wait itself).
  virtual bool wait(std::chrono::nanoseconds timeout) = 0;
};

struct DevicePeriod {
  std::int64_t default_hns = 0;
  std::int64_t minimum_hns = 0;
};

struct CapturePacket {
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

// The capture service of an initialised client. Thread: the stream's owner; real-time safe: yes.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // Frames in the next packet, 0 when none is ready.
  virtual AudioResult<std::uint32_t> next_packet_size() = 0;
  // Copies the packet announced by the last `next_packet_size` into `out` (frames × block align
  // bytes) and releases it; `out` must hold the whole packet.
  virtual AudioResult<CapturePacket> read_packet(std::span<std::byte> out) = 0;
};

// The render service of an initialised client. Thread: the stream's owner; real-time safe: yes.
class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;
  // The next `frames` frames of the endpoint buffer; at most buffer size − padding.
  virtual AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) = 0;
  // Hands the frames of the last `get_buffer` to the engine.
  virtual AudioResult<> release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// One shared-mode stream on one endpoint (IAudioClient). Thread: the stream's owner.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual AudioResult<DevicePeriod> device_period() = 0;
  virtual AudioResult<> initialize(ShareMode mode, std::uint32_t stream_flags,
                                   std::int64_t buffer_duration_hns, std::int64_t periodicity_hns,
                                   const WaveFormat& format) = 0;
  virtual AudioResult<> set_event_handle(std::shared_ptr<AudioEvent> event) = 0;
  virtual AudioResult<std::uint32_t> buffer_size() = 0;
  virtual AudioResult<std::uint32_t> current_padding() = 0;
  virtual AudioResult<std::unique_ptr<AudioCaptureClient>> capture_service() = 0;
  virtual AudioResult<std::unique_ptr<AudioRenderClient>> render_service() = 0;
  virtual AudioResult<> start() = 0;
  virtual AudioResult<> stop() = 0;
};

// The audio sessions of an endpoint (IAudioSessionEnumerator). States are raw values so that a
// state outside the three known ones can be seen.
class AudioSessionList {
 public:
  virtual ~AudioSessionList() = default;
  virtual AudioResult<std::size_t> count() = 0;
  virtual AudioResult<std::uint32_t> state(std::size_t index) = 0;
};

// IAudioSessionManager2 of an endpoint.
class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual AudioResult<std::unique_ptr<AudioSessionList>> sessions() = 0;
};

// IMMDevice.
class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual AudioResult<std::string> id() = 0;             // UTF-8
  virtual AudioResult<std::string> friendly_name() = 0;  // UTF-8
  virtual AudioResult<std::uint32_t> state() = 0;
  // IMMEndpoint::GetDataFlow. A value outside the enumeration can come back from a faulty driver.
  virtual AudioResult<DataFlow> data_flow() = 0;
  virtual AudioResult<std::unique_ptr<AudioClient>> activate_client() = 0;
  virtual AudioResult<std::unique_ptr<AudioSessionManager>> activate_session_manager() = 0;
};

// IMMDeviceCollection.
class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual AudioResult<std::size_t> count() = 0;
  virtual AudioResult<std::unique_ptr<AudioEndpoint>> item(std::size_t index) = 0;
};

// IMMDeviceEnumerator.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual AudioResult<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow,
                                                                     std::uint32_t state_mask) = 0;
  // The default console endpoint of the direction; kENotFound when it has none.
  virtual AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow) = 0;
};

enum class Apartment : std::uint8_t { kMultiThreaded = 0, kSingleThreaded = 1 };

// A registration of the calling thread with the "Audio" scheduling task; undone on release.
class AudioThreadRegistration {
 public:
  virtual ~AudioThreadRegistration() = default;
};

// The whole audio system. Thread: any (each object it hands out belongs to its caller's thread).
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // CoInitializeEx: kSOk when joined now, kSFalse when already in that apartment; an error
  // (kRpcEChangedMode when the thread is in the other kind) otherwise.
  virtual AudioResult<std::uint32_t> join_apartment(Apartment apartment) = 0;
  // CoUninitialize for one successful join.
  virtual void leave_apartment() = 0;
  // Needs a thread that has joined an apartment (kCoENotInitialized otherwise).
  virtual AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
  // CreateEvent: unnamed, auto-reset, not signalled.
  virtual AudioResult<std::shared_ptr<AudioEvent>> create_event() = 0;
  // AvSetMmThreadCharacteristics("Audio"); the registration is undone when released.
  virtual AudioResult<std::unique_ptr<AudioThreadRegistration>> register_audio_thread() = 0;
};

}  // namespace nyra::audio
