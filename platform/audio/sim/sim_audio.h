// The simulated audio system: the Linux implementation of `AudioSystem`.
//
// Endpoints come from a JSON description (a built-in default when none is given). Each endpoint
// runs on its own clock, whose rate can be offset in ppm, and moves audio one period at a time at
// the period boundaries of that clock: a microphone adds one packet to each running capture stream,
// a render endpoint takes one period from each running render stream and signals its event. The
// state of every stream is a function of time, brought up to date at each call, so the simulation
// needs no thread of its own and runs against an injectable clock (real time, real time scaled
// faster, or stepped by a test).
//
// The virtual cable's render endpoint ("CABLE Input") feeds its capture endpoint ("CABLE Output");
// a recorder keeps what the cable carried. Tests and tools steer the system through the control
// calls: recording sessions on an endpoint, removing endpoints, and injected faults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/wav/wav.h"
#include "platform/audio/audio_system.h"

namespace nyra::audio::sim {

// Time of the simulated system, in nanoseconds since the clock was made.
class SimClock {
 public:
  virtual ~SimClock() = default;
  virtual std::int64_t now_ns() const = 0;
  // The real (steady clock) moment at which `ns` of simulated time will have passed; waits use it.
  virtual std::chrono::steady_clock::time_point real_time_for(std::int64_t ns) const = 0;
  // A clock that moves on request moves to `ns` and answers true; real clocks answer false.
  virtual bool try_step_to(std::int64_t /*ns*/) { return false; }
};

// Real time, optionally running `speed` times faster (simulated seconds per real second).
std::shared_ptr<SimClock> make_real_clock(double speed = 1.0);

// A clock that moves only when told. Waits poll it.
class ManualClock final : public SimClock {
 public:
  std::int64_t now_ns() const override { return now_.load(); }
  std::chrono::steady_clock::time_point real_time_for(std::int64_t ns) const override;
  void advance(std::chrono::nanoseconds step) { now_.fetch_add(step.count()); }

 private:
  std::atomic<std::int64_t> now_{0};
};

// Simulated time that moves only when a waiter of the system asks for the next moment and `ready`
// says the rest of the program has caught up (for example, a worker thread has taken every full
// hop). The system then runs as fast as it can compute, free of scheduling hiccups, while every
// thread still runs for real. A `ready` that stays false for 50 ms is overruled, so nothing
// deadlocks.
class SteppedClock final : public SimClock {
 public:
  explicit SteppedClock(std::function<bool()> ready = {}) : ready_(std::move(ready)) {}
  std::int64_t now_ns() const override { return now_.load(); }
  std::chrono::steady_clock::time_point real_time_for(std::int64_t ns) const override;
  bool try_step_to(std::int64_t ns) override;

 private:
  std::function<bool()> ready_;
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::int64_t> waiting_since_{-1};  // steady clock, ns; -1: not waiting
};

struct SourceSpec {
  enum class Kind { kSilence, kSine, kNoise, kWav, kSamples };
  Kind kind = Kind::kSilence;
  double frequency_hz = 440.0;
  double level = 0.1;  // peak for a sine, standard deviation for noise
  std::filesystem::path wav_path;
  std::vector<float> samples;  // kSamples: mono 48 kHz, looped
};

struct EndpointSpec {
  std::string id;
  std::string name;  // friendly name, UTF-8; empty = the name cannot be read
  DataFlow flow = DataFlow::kCapture;
  bool is_default = false;
  std::uint32_t state = kDeviceStateActive;
  double drift_ppm = 0.0;
  std::int64_t period_hns = 100000;          // default device period
  std::int64_t minimum_period_hns = 100000;  // minimum device period
  // Periods of engine headroom added to the requested buffer duration (shared mode adds one).
  std::uint32_t headroom_periods = 1;
  std::uint32_t mix_rate = 48000;
  std::uint16_t mix_channels = 2;
  SourceSpec source;   // capture endpoints
  std::string fed_by;  // capture endpoint: id of the render endpoint that feeds it (a cable)
};

struct SimConfig {
  std::vector<EndpointSpec> endpoints;
};

// The built-in set: a default microphone (a sine), a second microphone, speakers, the virtual
// cable's two endpoints and a lettered cable.
SimConfig default_sim_config();
// Reads the JSON description; WAV sources are loaded and converted to 48 kHz mono here.
Result<SimConfig> parse_sim_config(const nlohmann::json& description);
Result<SimConfig> load_sim_config(const std::filesystem::path& path);

// Every named endpoint's name followed by " (simulated)", for programs that show the names to a
// user; an empty name (one that cannot be read) stays empty.
void mark_simulated(SimConfig& config);

// A microphone source that plays a WAV file of any rate and channel count, looped.
Result<SourceSpec> wav_source(const std::filesystem::path& path);

inline constexpr const char* kDefaultMicrophoneId = "{0.0.1.00000000}.{sim-microphone-1}";
inline constexpr const char* kCableInputId = "{0.0.0.00000000}.{sim-cable-input}";
inline constexpr const char* kCableOutputId = "{0.0.1.00000000}.{sim-cable-output}";
inline constexpr const char* kCableInputName = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr const char* kCableOutputName = "CABLE Output (VB-Audio Virtual Cable)";

// Operations a test can make fail.
enum class SimOp {
  kJoinApartment,
  kCreateEnumerator,
  kCreateEvent,
  kEnumerate,
  kItem,
  kDefaultEndpoint,
  kGetId,
  kFriendlyName,
  kActivate,
  kDevicePeriod,
  kInitialize,
  kSetEventHandle,
  kBufferSize,
  kPadding,
  kCaptureService,
  kRenderService,
  kStart,
  kStop,
  kNextPacketSize,
  kReadPacket,
  kGetBuffer,
  kReleaseBuffer,
  kSessionManager,
  kSessions,
  kSessionState,
  kRegisterThread,
  kCount,     // a collection's endpoint count
  kGetState,  // an endpoint's state
  kDataFlow,  // an endpoint's data flow
};

struct SimStreamCounters {
  std::uint64_t captured_frames = 0;  // frames delivered to capture streams
  std::uint64_t read_frames = 0;      // frames the streams' readers have taken
  std::uint64_t overrun_frames = 0;   // frames lost because a capture buffer was full
  std::uint64_t rendered_frames = 0;  // frames the render endpoint played from its streams
  std::uint64_t glitch_frames = 0;    // frames a running render endpoint had to play as silence
};

class SimAudioSystem final : public AudioSystem {
 public:
  static Result<std::shared_ptr<SimAudioSystem>> create(SimConfig config,
                                                        std::shared_ptr<SimClock> clock);
  ~SimAudioSystem() override;

  // AudioSystem.
  AudioResult<std::uint32_t> join_apartment(Apartment apartment) override;
  void leave_apartment() override;
  AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;
  AudioResult<std::shared_ptr<AudioEvent>> create_event() override;
  AudioResult<std::unique_ptr<AudioThreadRegistration>> register_audio_thread() override;

  // Control. Thread: any.
  const std::shared_ptr<SimClock>& clock() const;
  // Fails `op` on the endpoint `endpoint_id` (empty: system-wide operations) with `code`, `times`
  // times (negative: until cleared).
  void inject_fault(const std::string& endpoint_id, SimOp op, std::uint32_t code, int times = -1);
  void clear_faults();
  // Active, disabled, not present or unplugged; open streams of a non-active endpoint fail with
  // kAudclntEDeviceInvalidated.
  void set_endpoint_state(const std::string& endpoint_id, std::uint32_t state);
  // Adds the endpoint, or replaces the description of the one with the same id.
  void add_endpoint(EndpointSpec spec);
  // Runs at the start of every enumeration, before the endpoints are listed, on the enumerating
  // thread; it may call the control functions (a simulated machine applies its state here).
  void set_enumeration_hook(std::function<void(SimAudioSystem&)> hook);
  // What the endpoint reports as its state or data flow, whatever it really is (a faulty driver);
  // enumeration still uses the real state. Nothing restores the real answer.
  void report_raw_state(const std::string& endpoint_id, std::uint32_t state);
  void report_raw_flow(const std::string& endpoint_id, std::uint8_t flow);
  void set_default(const std::string& endpoint_id);
  // The next `count` packets of the endpoint's capture streams carry `flags` (their data follows
  // the flag: a silent packet holds garbage that must not be played).
  void flag_next_packets(const std::string& endpoint_id, std::uint32_t flags, int count);
  // The next packet size query of the endpoint's capture streams announces more frames than the
  // buffer holds (a driver fault); the packet itself is unchanged.
  void announce_oversized_packet(const std::string& endpoint_id);
  // Every `every`-th captured sample becomes NaN or ±infinity (0 turns it off).
  void set_non_finite(const std::string& endpoint_id, int every);
  // A stalled render endpoint stops taking frames and stops signalling its streams.
  void set_render_stalled(const std::string& endpoint_id, bool stalled);
  // Recording sessions of an endpoint (for the consumer monitor). Returns the session's number.
  int add_session(const std::string& endpoint_id, std::uint32_t state = kSessionStateActive);
  void set_session_state(const std::string& endpoint_id, int session, std::uint32_t state);
  void remove_session(const std::string& endpoint_id, int session);
  // Audio clients of the endpoint that exist now (activated and not yet released).
  int open_clients(const std::string& endpoint_id) const;
  SimStreamCounters counters(const std::string& endpoint_id) const;
  // Starts keeping what a render endpoint plays (its left channel), up to `max_seconds`; storage is
  // reserved now. Frames land at their place on the endpoint's clock, so a gap stays a gap.
  void start_recorder(const std::string& render_endpoint_id, double max_seconds);
  WavAudio recording(const std::string& render_endpoint_id) const;
  // The microphone's own signal from frame `first_frame` of its clock on (frame n is delivered in
  // the packet of period n / period frames), mono, before any injected fault.
  std::vector<float> source_signal(const std::string& endpoint_id, std::uint64_t first_frame,
                                   std::size_t frames) const;

  struct Core;

 private:
  explicit SimAudioSystem(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace nyra::audio::sim
