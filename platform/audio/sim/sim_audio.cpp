/*
 * Simulates audio endpoints behind the program's audio interfaces, with no thread of its own: time
 * passes when a call runs `advance_all`, which works through the period boundaries now due. The
 * state lies in one `Core`, guarded by its mutex and kept alive by the objects handed out. A
 * capture boundary turns a source, or a cable's loop, into packets; a render boundary moves queued
 * sound to the recorder and the loop. A caller joins an apartment, enumerates, activates and
 * initialises a client, sets its event if it asked for one, starts it and waits. Tests steer this
 * through `SimAudioSystem`; the last part builds configurations.
 */
#include "platform/audio/sim/sim_audio.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <utility>

#include "base/core/realtime.h"
#include "platform/audio/apartment_emulation.h"

namespace nyra::audio::sim {

// ---------------------------------------------------------------------------------------------
// Clocks

namespace {

// Simulated time is the real time since construction multiplied by `speed`: at speed 2, 10 ms of
// real time count as 20 ms.
class RealClock final : public SimClock {
 public:
  explicit RealClock(double speed) : origin_(std::chrono::steady_clock::now()), speed_(speed) {}
  std::int64_t now_ns() const override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return static_cast<std::int64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) *
        speed_);
  }
  std::chrono::steady_clock::time_point real_time_for(std::int64_t ns) const override {
    // The inverse of `now_ns`. The extra nanosecond makes up for the truncation, which would wake
    // a waiter just too early: at speed 3, time 10 gives 3 real ns, which is only 9 simulated,
    // while 4 give 12.
    return origin_ + std::chrono::nanoseconds(
                         static_cast<std::int64_t>(static_cast<double>(ns) / speed_) + 1);
  }

 private:
  std::chrono::steady_clock::time_point origin_;
  double speed_;
};

}  // namespace

std::shared_ptr<SimClock> make_real_clock(double speed) {
  // `real_time_for` divides by the speed, so zero and negative speeds become 1.
  return std::make_shared<RealClock>(speed > 0.0 ? speed : 1.0);
}

std::chrono::steady_clock::time_point ManualClock::real_time_for(std::int64_t /*ns*/) const {
  // Nobody but the test moves this clock: a waiter re-checks it shortly.
  return std::chrono::steady_clock::now() + std::chrono::microseconds(200);
}

// `SimEvent::wait` comes here after `try_step_to` refused, and asks again 20 µs later. The time
// asked for plays no part, as it is not tied to the real clock.
std::chrono::steady_clock::time_point SteppedClock::real_time_for(std::int64_t /*ns*/) const {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(20);
}

// Moves the clock forward to `ns` unless `ready_` says that others still have work to do. False
// tells the caller to wait a little and ask again; true is also returned when the clock already
// stands past `ns`.
bool SteppedClock::try_step_to(std::int64_t ns) {
  if (ready_ && !ready_()) {
    // The patience is measured in real time, because simulated time may stand still for as long as
    // the step is refused.
    const std::int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
    std::int64_t since = waiting_since_.load();
    if (since < 0) {
      // A negative value means that nobody waits yet. Of several threads refused at the same
      // moment, one sets the start and the others leave it as it is.
      waiting_since_.compare_exchange_strong(since, real);
      return false;
    }
    // After 50 ms of real time the step is made anyway, so a part that never becomes ready cannot
    // hold the clock for good.
    if (real - since < 50'000'000) return false;
  }
  waiting_since_.store(-1);
  std::int64_t current = now_.load();
  // A failed exchange reloads `current`. If another thread has moved the clock to `ns` or beyond,
  // the loop ends, so time does not run backwards.
  while (current < ns && !now_.compare_exchange_weak(current, ns)) {
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// State

namespace {

// `initialize` accepts streams of this rate alone, so frame counts can be used throughout without
// conversion.
constexpr std::uint32_t kStreamRate = 48000;
// The loop between the two sides of a cable holds one second.
constexpr std::size_t kCableLoopFrames = 48000;

struct Session {
  int number = 0;
  std::uint32_t state = kSessionStateActive;
};

// A planned failure. The endpoint id is empty for operations that belong to no endpoint, such as
// enumerating.
struct FaultEntry {
  std::string endpoint_id;
  SimOp op;
  std::uint32_t code;
  // Counts down to 0, at which the entry is spent; -1 never runs out.
  int remaining;
};

// Scrambles a frame number into 64 well-spread bits. The noise needs no running state, so the same
// frame gives the same value however often and in whatever order it is asked for.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Stream;

// One endpoint, shared by all clients open on it. Streams, endpoints and collections point to it
// directly, which holds because devices are not removed from `Core::devices` and the unique_ptr
// keeps their address when that vector grows.
struct Device {
  EndpointSpec spec;
  std::vector<Session> sessions;
  int next_session = 1;
  // With n above 0, each nth sample of the endpoint's own source is replaced by infinity or NaN; 0
  // turns this off.
  int non_finite_every = 0;
  std::uint64_t non_finite_count = 0;
  int flagged_left = 0;
  std::uint32_t flag_bits = 0;
  bool stalled = false;
  bool oversized_next = false;
  // These two change what the endpoint says about itself and nothing else: `active`, enumeration
  // and the streams go by `spec`.
  std::optional<std::uint32_t> reported_state;
  std::optional<std::uint8_t> reported_flow;
  int live_clients = 0;
  SimStreamCounters counters;
  // Render endpoint that feeds a cable: what it played, read by the cable's capture side.
  std::vector<float> loop = std::vector<float>(kCableLoopFrames, 0.0f);
  // Running totals that are reduced to an index only on access. Their difference is the number of
  // unread frames, which `render_boundary` keeps at one second or less.
  std::uint64_t loop_written = 0;
  std::uint64_t loop_read = 0;
  // Recorder.
  bool recording = false;
  // The frame, counted on the endpoint's clock, that lands at index 0 of `record`.
  std::int64_t record_first_frame = 0;
  std::vector<float> record;
  // `record` is allocated in full beforehand; this is how much of it has been reached.
  std::size_t record_length = 0;

  // Speed of the endpoint's clock against system time: a drift of 100 ppm gives 1.0001, and its
  // periods end slightly early.
  double rate() const { return 1.0 + spec.drift_ppm * 1e-6; }
  std::int64_t period_ns() const { return spec.period_hns * 100; }
  // 100'000 units of 100 ns, which is 10 ms, give 480 frames.
  std::uint32_t period_frames() const {
    return static_cast<std::uint32_t>(spec.period_hns * kStreamRate / 10'000'000);
  }
  // System time of period boundary k of this endpoint's clock.
  std::int64_t boundary_time(std::int64_t k) const {
    // Computed from `k` each time instead of adding up periods, so rounding does not accumulate.
    // With 10 ms periods and 100 ppm drift, boundary 1 falls at 9'999'000 ns.
    return static_cast<std::int64_t>(
        std::llround(static_cast<double>(k) * static_cast<double>(period_ns()) / rate()));
  }
  // The last boundary at or before system time t.
  std::int64_t boundary_at(std::int64_t t) const {
    // The division gives an estimate that rounding can put one off. The two loops correct it
    // against `boundary_time`, so that both functions agree on which side of a boundary `t` lies.
    auto k = static_cast<std::int64_t>(
        std::floor(static_cast<double>(t) * rate() / static_cast<double>(period_ns())));
    while (boundary_time(k + 1) <= t) ++k;
    while (k > 0 && boundary_time(k) > t) --k;
    return k;
  }
  bool active() const { return spec.state == kDeviceStateActive; }

  // The value depends on the frame number alone. `source_signal` can therefore tell a test exactly
  // what a capture stream was fed.
  float source_sample(std::uint64_t frame) const {
    const SourceSpec& source = spec.source;
    switch (source.kind) {
      case SourceSpec::Kind::kSilence:
        return 0.0f;
      case SourceSpec::Kind::kSine:
        return static_cast<float>(source.level *
                                  std::sin(2.0 * std::numbers::pi * source.frequency_hz *
                                           static_cast<double>(frame) / kStreamRate));
      case SourceSpec::Kind::kNoise: {
        // Sum of two uniforms: a cheap, deterministic, roughly bell-shaped noise.
        const std::uint64_t h = mix64(frame);
        // The two halves of one hash serve as two numbers from 0 up to, but not including, 1.
        const double u1 = static_cast<double>(h & 0xFFFFFFFFu) / 4294967296.0;
        const double u2 = static_cast<double>(h >> 32) / 4294967296.0;
        // The sum of two uniforms less 1 has a variance of 1/6, so the factor √6 makes `level` the
        // RMS value. Peaks stay within about 2.45 times that: level 0.05 stays within ±0.123.
        return static_cast<float>(source.level * std::sqrt(6.0) * (u1 + u2 - 1.0));
      }
      case SourceSpec::Kind::kWav:
      case SourceSpec::Kind::kSamples:
        if (source.samples.empty()) return 0.0f;
        // The samples repeat for ever: with 100 of them, frame 250 plays number 50. The check
        // above keeps an empty list from dividing by zero.
        return source.samples[frame % source.samples.size()];
    }
    return 0.0f;
  }
};

class SimEvent;

// The state of one client, shared with its capture or render service. `Core::streams` holds a
// plain pointer to it from `initialize` until the client is destroyed.
struct Stream {
  Device* device = nullptr;
  bool initialized = false;
  bool started = false;
  bool event_callback = false;
  std::uint16_t channels = 1;
  std::uint32_t period_frames = 480;
  std::uint32_t buffer_frames = 0;
  std::shared_ptr<SimEvent> event;
  // Index of the first period boundary not yet worked through; `start` sets it.
  std::int64_t next_boundary = 0;
  // Capture: whole packets of one period each, in a ring of slots.
  std::uint32_t slot_count = 0;
  std::vector<float> slot_data;
  std::vector<std::uint32_t> slot_flags;
  // The oldest unread slot. With `filled` it also gives the slot to write next, so no write index
  // is kept.
  std::uint32_t head = 0;
  std::uint32_t filled = 0;
  // The reader has been told about the packet at `head`, which must then stay until `read_packet`
  // takes it.
  bool announced = false;
  bool discontinuity_next = false;
  // Render: the endpoint buffer as a ring of interleaved samples.
  std::vector<float> ring;
  std::uint32_t ring_read = 0;
  // Frames queued but not yet played. The client's next frame goes to `ring_read + padding`.
  std::uint32_t padding = 0;
  // The memory handed to the client. It is contiguous, so the client never sees where the ring
  // wraps; `release_buffer` copies it over.
  std::vector<std::byte> scratch;
  bool buffer_out = false;
  std::uint32_t buffer_out_frames = 0;
};

}  // namespace

// Everything the simulated system shares. The functions here take no lock themselves: their caller
// holds `mutex`.
struct SimAudioSystem::Core {
  mutable std::mutex mutex;
  std::shared_ptr<SimClock> clock;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<Stream*> streams;
  std::vector<FaultEntry> faults;
  std::function<void(SimAudioSystem&)> enumeration_hook;
  // Becomes null when the system is destroyed, since enumerators and clients may keep the core
  // alive for longer.
  SimAudioSystem* owner = nullptr;  // the system that owns this core, for the hook

  Device* find(const std::string& id) const {
    for (const auto& device : devices) {
      if (device->spec.id == id) return device.get();
    }
    return nullptr;
  }

  // Caller holds the mutex. Returns the injected failure of `op` on `endpoint_id`, if any.
  std::uint32_t fault(const std::string& endpoint_id, SimOp op) {
    // Spent entries are passed over, so failures injected for the same operation follow one
    // another: code A twice and then code B once fails with A, A, B.
    for (auto& entry : faults) {
      if (entry.op == op && entry.remaining != 0 && entry.endpoint_id == endpoint_id) {
        if (entry.remaining > 0) --entry.remaining;
        return entry.code;
      }
    }
    return kSOk;
  }

  void advance_all(std::int64_t now);
  std::int64_t next_boundary_time() const;
  void capture_boundary(Stream& stream, std::int64_t k);
  void render_boundary(Stream& stream, std::int64_t k);
};

namespace {

using Core = SimAudioSystem::Core;

// An event that one successful wait resets, and whose waiting drives the simulation. Boundaries
// call `set` with the core's mutex held, so the order of locks is core first, then `mutex_`;
// taking the core's mutex while holding `mutex_` could deadlock.
class SimEvent final : public AudioEvent {
 public:
  explicit SimEvent(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void set() override {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }

  bool wait(std::chrono::nanoseconds timeout) override {
    // The timeout counts on the simulated clock. With a timeout of zero the loop still runs the
    // due boundaries and looks at the signal once before it gives up.
    const std::int64_t deadline = core_->clock->now_ns() + timeout.count();
    for (;;) {
      std::int64_t next_boundary;
      {
        std::lock_guard core_lock(core_->mutex);
        // This may signal this very event, which locks `mutex_`, so that lock is taken only in the
        // next block.
        core_->advance_all(core_->clock->now_ns());
        next_boundary = core_->next_boundary_time();
      }
      {
        std::lock_guard lock(mutex_);
        if (signalled_) {
          // One signal ends one wait, and several signals given before it count as one.
          signalled_ = false;
          return true;
        }
      }
      const std::int64_t now = core_->clock->now_ns();
      // Checked after the signal, so a period that ends exactly at the deadline counts as
      // signalled and not as a timeout.
      if (now >= deadline) return false;
      // The waiter must get up for the next boundary, as no other thread need be there to run it.
      // With a deadline in 100 ms and a boundary in 10 ms it wakes after 10. Without a running
      // stream the boundary is the largest integer and the deadline decides.
      const std::int64_t until = std::min(deadline, next_boundary);
      // A stepped clock may consult the rest of the system: no lock of ours is held here.
      if (core_->clock->try_step_to(until)) continue;
      std::unique_lock lock(mutex_);
      // The signal is only looked at here. The next turn of the loop consumes it, after it has
      // caught up with the clock.
      changed_.wait_until(lock, core_->clock->real_time_for(until), [&] { return signalled_; });
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace

// Brings each running stream up to `now`, one boundary at a time. Streams catch up one after the
// other in the order they were initialised, not interleaved by time. Calls that read or change
// time-dependent state run this first.
void Core::advance_all(std::int64_t now) {
  for (Stream* stream : streams) {
    Device& device = *stream->device;
    if (!stream->started || !device.active()) continue;
    const bool capture = device.spec.flow == DataFlow::kCapture;
    if (!capture && device.stalled) {
      // The endpoint takes nothing; its clock still runs.
      stream->next_boundary = std::max(stream->next_boundary, device.boundary_at(now) + 1);
      continue;
    }
    while (device.boundary_time(stream->next_boundary) <= now) {
      if (capture) {
        capture_boundary(*stream, stream->next_boundary);
      } else {
        render_boundary(*stream, stream->next_boundary);
      }
      ++stream->next_boundary;
    }
  }
}

// Leaves out the streams that `advance_all` passes over. A stream on an inactive endpoint keeps an
// old boundary, and a time already past would make `SimEvent::wait` spin.
std::int64_t Core::next_boundary_time() const {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const Stream* stream : streams) {
    const Device& device = *stream->device;
    if (!stream->started || !device.active()) continue;
    if (device.spec.flow == DataFlow::kRender && device.stalled) continue;
    next = std::min(next, device.boundary_time(stream->next_boundary));
  }
  return next;
}

// Stores the packet for the period that ends at boundary `k`, which is at least 1 because `start`
// begins after the current boundary.
void Core::capture_boundary(Stream& stream, std::int64_t k) {
  Device& device = *stream.device;
  const std::uint32_t frames = stream.period_frames;
  if (stream.filled == stream.slot_count) {
    // Overrun: frames are lost and the packet after the loss says so. A packet already announced
    // to the reader is kept; the new one is lost instead.
    device.counters.overrun_frames += frames;
    stream.discontinuity_next = true;
    if (stream.announced) {
      // Nothing new is stored, but the reader is still woken, as there is an unread packet for it
      // to fetch.
      if (stream.event) stream.event->set();
      return;
    }
    // Nobody has been told about the oldest packet, so it gives up its slot to the new one.
    stream.head = (stream.head + 1) % stream.slot_count;
    --stream.filled;
  }
  // With 3 slots, `head` at 2 and 1 filled, the new packet goes to slot 0.
  const std::uint32_t slot = (stream.head + stream.filled) % stream.slot_count;
  float* out = stream.slot_data.data() + static_cast<std::size_t>(slot) * frames * stream.channels;
  std::uint32_t flags = 0;
  // Packets lost to an overrun above do not reach this point, so the count covers the packets that
  // are stored.
  if (device.flagged_left > 0) {
    flags |= device.flag_bits;
    --device.flagged_left;
  }
  if (stream.discontinuity_next) {
    flags |= kBufferFlagsDataDiscontinuity;
    stream.discontinuity_next = false;
  }
  // An id that matches no endpoint gives null, and the endpoint then plays its own source.
  Device* feeder = device.spec.fed_by.empty() ? nullptr : find(device.spec.fed_by);
  // Boundary 1 ends the frames 0 to 479. The numbering follows the endpoint's clock and not the
  // stream's start, so two clients on one endpoint get the same signal.
  const auto first = static_cast<std::uint64_t>(k - 1) * frames;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float value;
    if ((flags & kBufferFlagsSilent) != 0) {
      value = 0.777f;  // what a silent packet's buffer may hold; it must not be played
    } else if (feeder != nullptr) {
      // A cable that has run empty gives silence. The read position belongs to the feeding
      // endpoint, so streams that read the same cable divide its frames between them.
      value = 0.0f;
      if (feeder->loop_read < feeder->loop_written) {
        value = feeder->loop[feeder->loop_read % kCableLoopFrames];
        ++feeder->loop_read;
      }
    } else {
      value = device.source_sample(first + i);
      // With `non_finite_every` at 3, the third sample becomes infinity (3 / 3 is odd) and the
      // sixth NaN (6 / 3 is even), and so on in turn.
      if (device.non_finite_every > 0 &&
          ++device.non_finite_count % static_cast<std::uint64_t>(device.non_finite_every) == 0) {
        value = (device.non_finite_count / device.non_finite_every) % 2 == 0
                    ? std::numeric_limits<float>::quiet_NaN()
                    : std::numeric_limits<float>::infinity();
      }
    }
    for (std::uint16_t c = 0; c < stream.channels; ++c) out[i * stream.channels + c] = value;
  }
  stream.slot_flags[slot] = flags;
  ++stream.filled;
  device.counters.captured_frames += frames;
  if (stream.event) stream.event->set();
}

// Plays the period that ends at boundary `k`. What the client has not queued is filled with
// silence and counted as a glitch: with 300 frames queued and 480 due, 300 are rendered and 180
// are glitches.
void Core::render_boundary(Stream& stream, std::int64_t k) {
  Device& device = *stream.device;
  const std::uint32_t frames = stream.period_frames;
  const std::uint32_t take = std::min(stream.padding, frames);
  const std::size_t ring_frames = stream.buffer_frames;
  const auto first = static_cast<std::int64_t>(k - 1) * frames;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float left = 0.0f;
    // Recorder and cable are mono and take the first channel.
    if (i < take) left = stream.ring[((stream.ring_read + i) % ring_frames) * stream.channels];
    if (device.recording) {
      // Negative for periods that ended before the recorder was started. Frames beyond the
      // allocated length are dropped.
      const std::int64_t index = first + i - device.record_first_frame;
      if (index >= 0 && static_cast<std::size_t>(index) < device.record.size()) {
        device.record[static_cast<std::size_t>(index)] = left;
        device.record_length = std::max(device.record_length, static_cast<std::size_t>(index) + 1);
      }
    }
    // Silence goes into the loop as well, so the cable carries a full period for each one played
    // and its timing is kept.
    device.loop[device.loop_written % kCableLoopFrames] = left;
    ++device.loop_written;
  }
  // If nobody reads the cable, the oldest frames are given up: after 48'480 written and none read,
  // reading goes on at frame 480.
  if (device.loop_written - device.loop_read > kCableLoopFrames) {
    device.loop_read = device.loop_written - kCableLoopFrames;
  }
  // The read position moves on by as much as the padding shrinks, so the place where the client
  // writes next does not change.
  stream.ring_read = static_cast<std::uint32_t>((stream.ring_read + take) % ring_frames);
  stream.padding -= take;
  device.counters.rendered_frames += take;
  device.counters.glitch_frames += frames - take;
  if (stream.event) stream.event->set();
}

// ---------------------------------------------------------------------------------------------
// Clients

namespace {

// Every client call starts here: injected failure, then the endpoint's presence.
#define SIM_CHECK(core, device, op)                                             \
  do {                                                                          \
    if (std::uint32_t code_ = (core).fault((device).spec.id, (op)); code_ != 0) \
      return audio_fail(code_);                                                 \
    if (!(device).active()) return audio_fail(kAudclntEDeviceInvalidated);      \
  } while (false)

// Shares its stream with the client that made it. A reader asks `next_packet_size`, which catches
// up with the clock, and then fetches that packet with `read_packet`.
class SimCaptureClient final : public AudioCaptureClient {
 public:
  SimCaptureClient(std::shared_ptr<Core> core, std::shared_ptr<Stream> stream)
      : core_(std::move(core)), stream_(std::move(stream)) {}

  AudioResult<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kNextPacketSize);
    core_->advance_all(core_->clock->now_ns());
    if (stream_->filled == 0) return 0u;
    // From here until `read_packet`, an overrun loses new packets and keeps this one, so the
    // announced size remains true.
    stream_->announced = true;
    // Announces, once, one frame more than the whole buffer can hold. The stored packet itself is
    // unchanged.
    if (std::exchange(stream_->device->oversized_next, false)) return stream_->buffer_frames + 1;
    return stream_->period_frames;
  }

  // The clock is not advanced here, so the packet copied is the one that was announced. An empty
  // ring gives a packet of 0 frames instead of an error, and a too small `out` fails and leaves
  // the packet in place.
  AudioResult<CapturePacket> read_packet(std::span<std::byte> out) override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kReadPacket);
    Stream& s = *stream_;
    if (s.filled == 0) return CapturePacket{0, 0};
    const std::size_t samples = static_cast<std::size_t>(s.period_frames) * s.channels;
    if (out.size() < samples * sizeof(float)) return audio_fail(kAudclntEBufferTooLarge);
    std::memcpy(out.data(), s.slot_data.data() + s.head * samples, samples * sizeof(float));
    const CapturePacket packet{s.period_frames, s.slot_flags[s.head]};
    s.device->counters.read_frames += s.period_frames;
    s.head = (s.head + 1) % s.slot_count;
    --s.filled;
    s.announced = false;
    return packet;
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Stream> stream_;
};

// Writing goes in pairs: `get_buffer` lends out memory and `release_buffer` queues what was
// written to it.
class SimRenderClient final : public AudioRenderClient {
 public:
  SimRenderClient(std::shared_ptr<Core> core, std::shared_ptr<Stream> stream)
      : core_(std::move(core)), stream_(std::move(stream)) {}

  AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kGetBuffer);
    Stream& s = *stream_;
    if (s.buffer_out) return audio_fail(kAudclntEOutOfOrder);
    // Catching up first frees the room of the periods played meanwhile. With a buffer of 960
    // frames and 700 still queued, 260 can be had.
    core_->advance_all(core_->clock->now_ns());
    if (frames > s.buffer_frames - s.padding) return audio_fail(kAudclntEBufferTooLarge);
    s.buffer_out = true;
    s.buffer_out_frames = frames;
    return std::span<std::byte>(s.scratch.data(),
                                static_cast<std::size_t>(frames) * s.channels * sizeof(float));
  }

  AudioResult<> release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kReleaseBuffer);
    Stream& s = *stream_;
    if (!s.buffer_out) return audio_fail(kAudclntEOutOfOrder);
    // Fewer frames than were asked for are fine, even none. After an error the buffer still counts
    // as handed out.
    if (frames > s.buffer_out_frames) return audio_fail(kAudclntEInvalidSize);
    s.buffer_out = false;
    const bool silent = (flags & kBufferFlagsSilent) != 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
      // The place is worked out at release, not in `get_buffer`. Periods played in between move
      // `ring_read` and `padding` by the same amount, so it stays right, and the free room can
      // only have grown.
      const std::size_t at = ((s.ring_read + s.padding + i) % s.buffer_frames) * s.channels;
      for (std::uint16_t c = 0; c < s.channels; ++c) {
        // With the silent flag, zeros are queued and whatever stands in the lent memory is
        // ignored.
        float value = 0.0f;
        if (!silent) {
          std::memcpy(&value, s.scratch.data() + (i * s.channels + c) * sizeof(float),
                      sizeof(float));
        }
        s.ring[at + c] = value;
      }
    }
    s.padding += frames;
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Stream> stream_;
};

// One client of an endpoint, with `initialize` allowed once. The services it hands out keep the
// stream's memory alive, but the stream runs only while the client itself exists.
class SimClient final : public AudioClient {
 public:
  SimClient(std::shared_ptr<Core> core, Device* device)
      : core_(std::move(core)), stream_(std::make_shared<Stream>()) {
    stream_->device = device;
    stream_->period_frames = device->period_frames();
    ++device->live_clients;  // the caller holds the mutex
  }

  ~SimClient() override {
    std::lock_guard lock(core_->mutex);
    auto& streams = core_->streams;
    // After this no boundary reaches the stream, so the plain pointer cannot outlive it. For a
    // client that was never initialised there is nothing to remove.
    streams.erase(std::remove(streams.begin(), streams.end(), stream_.get()), streams.end());
    stream_->started = false;
    --stream_->device->live_clients;
  }

  AudioResult<DevicePeriod> device_period() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kDevicePeriod);
    const auto& spec = stream_->device->spec;
    return DevicePeriod{spec.period_hns, spec.minimum_period_hns};
  }

  AudioResult<> initialize(ShareMode mode, std::uint32_t stream_flags,
                           std::int64_t buffer_duration_hns, std::int64_t /*periodicity_hns*/,
                           const WaveFormat& format) override {
    std::lock_guard lock(core_->mutex);
    Device& device = *stream_->device;
    SIM_CHECK(*core_, device, SimOp::kInitialize);
    Stream& s = *stream_;
    if (s.initialized) return audio_fail(kAudclntEAlreadyInitialized);
    if (mode != ShareMode::kShared) return audio_fail(kAudclntEUnsupportedFormat);
    // Samples are held as 32-bit floats at `kStreamRate` in one or two channels, so any other
    // format is turned away whatever the conversion flag says.
    const bool float_48k =
        format.format_tag == kWaveFormatExtensible && format.sub_format == kSubtypeIeeeFloat &&
        format.bits_per_sample == 32 && format.samples_per_sec == kStreamRate &&
        (format.channels == 1 || format.channels == 2) && format.block_align == format.channels * 4;
    if (!float_48k) return audio_fail(kAudclntEUnsupportedFormat);
    // The engine converts to the endpoint's mix format only when asked to.
    const bool matches_mix = format.samples_per_sec == device.spec.mix_rate &&
                             format.channels == device.spec.mix_channels;
    if (!matches_mix && (stream_flags & kStreamFlagsAutoConvertPcm) == 0) {
      return audio_fail(kAudclntEUnsupportedFormat);
    }
    s.channels = format.channels;
    s.event_callback = (stream_flags & kStreamFlagsEventCallback) != 0;
    // At least one period, plus one period of engine headroom, as shared mode gives.
    const auto requested = static_cast<std::uint32_t>(
        (std::max<std::int64_t>(buffer_duration_hns, 0) * kStreamRate + 9'999'999) / 10'000'000);
    // The duration was rounded up to frames: 20 ms give 960, and with a period of 480 and one
    // period of headroom the buffer has 1440. A zero or negative duration gives 960.
    s.buffer_frames =
        std::max(requested, s.period_frames) + device.spec.headroom_periods * s.period_frames;
    if (device.spec.flow == DataFlow::kCapture) {
      // Whole packets only, so a remainder is cut off: 980 frames with a period of 480 make 2
      // slots. The buffer holds at least one period, so there is at least one slot.
      s.slot_count = s.buffer_frames / s.period_frames;
      s.slot_data.assign(static_cast<std::size_t>(s.slot_count) * s.period_frames * s.channels,
                         0.0f);
      s.slot_flags.assign(s.slot_count, 0);
    } else {
      s.ring.assign(static_cast<std::size_t>(s.buffer_frames) * s.channels, 0.0f);
      // As large as the whole buffer, which is the most `get_buffer` can lend.
      s.scratch.assign(static_cast<std::size_t>(s.buffer_frames) * s.channels * sizeof(float),
                       std::byte{0});
    }
    s.initialized = true;
    // Registered once the buffers exist. `advance_all` passes the stream over until `start`.
    core_->streams.push_back(&s);
    return {};
  }

  AudioResult<> set_event_handle(std::shared_ptr<AudioEvent> event) override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kSetEventHandle);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    // The boundaries signal a `SimEvent` directly, so the event has to come from `create_event`.
    // It is also refused if the stream was not initialised for events.
    auto sim_event = std::dynamic_pointer_cast<SimEvent>(event);
    if (!stream_->event_callback || sim_event == nullptr) return audio_fail(kEInvalidArg);
    stream_->event = std::move(sim_event);
    return {};
  }

  AudioResult<std::uint32_t> buffer_size() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kBufferSize);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    return stream_->buffer_frames;
  }

  AudioResult<std::uint32_t> current_padding() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kPadding);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    core_->advance_all(core_->clock->now_ns());
    // For capture this is what waits to be read, in whole packets; for render, what is queued and
    // not yet played.
    if (stream_->device->spec.flow == DataFlow::kCapture) {
      return stream_->filled * stream_->period_frames;
    }
    return stream_->padding;
  }

  AudioResult<std::unique_ptr<AudioCaptureClient>> capture_service() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kCaptureService);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    if (stream_->device->spec.flow != DataFlow::kCapture) return audio_fail(kEInvalidArg);
    return std::unique_ptr<AudioCaptureClient>(new SimCaptureClient(core_, stream_));
  }

  AudioResult<std::unique_ptr<AudioRenderClient>> render_service() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kRenderService);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    if (stream_->device->spec.flow != DataFlow::kRender) return audio_fail(kEInvalidArg);
    return std::unique_ptr<AudioRenderClient>(new SimRenderClient(core_, stream_));
  }

  AudioResult<> start() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kStart);
    Stream& s = *stream_;
    if (!s.initialized) return audio_fail(kAudclntENotInitialized);
    if (s.started) return audio_fail(kAudclntENotStopped);
    if (s.event_callback && s.event == nullptr) return audio_fail(kAudclntEEventHandleNotSet);
    // The first period to count is the one ending after now: started at 23 ms with 10 ms periods,
    // the stream begins with boundary 3 at 30 ms.
    s.next_boundary = s.device->boundary_at(core_->clock->now_ns()) + 1;
    s.started = true;
    return {};
  }

  AudioResult<> stop() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *stream_->device, SimOp::kStop);
    if (!stream_->initialized) return audio_fail(kAudclntENotInitialized);
    // Periods that ended before the stop still count. Buffers are left as they are, and `start`
    // may follow again.
    core_->advance_all(core_->clock->now_ns());
    stream_->started = false;
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Stream> stream_;
};

// A snapshot of the states at the time `sessions` was called; later changes show up in a new list.
// The states do not change afterwards, so `count` needs no lock.
class SimSessionList final : public AudioSessionList {
 public:
  SimSessionList(std::shared_ptr<Core> core, Device* device, std::vector<std::uint32_t> states)
      : core_(std::move(core)), device_(device), states_(std::move(states)) {}
  AudioResult<std::size_t> count() override { return states_.size(); }
  AudioResult<std::uint32_t> state(std::size_t index) override {
    std::lock_guard lock(core_->mutex);
    // Only injected failures are checked here, so a list can still be read after its endpoint has
    // gone.
    if (std::uint32_t code = core_->fault(device_->spec.id, SimOp::kSessionState); code != 0) {
      return audio_fail(code);
    }
    if (index >= states_.size()) return audio_fail(kEInvalidArg);
    return states_[index];
  }

 private:
  std::shared_ptr<Core> core_;
  Device* device_;
  std::vector<std::uint32_t> states_;
};

class SimSessionManager final : public AudioSessionManager {
 public:
  SimSessionManager(std::shared_ptr<Core> core, Device* device)
      : core_(std::move(core)), device_(device) {}
  AudioResult<std::unique_ptr<AudioSessionList>> sessions() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *device_, SimOp::kSessions);
    std::vector<std::uint32_t> states;
    for (const Session& session : device_->sessions) states.push_back(session.state);
    return std::unique_ptr<AudioSessionList>(new SimSessionList(core_, device_, std::move(states)));
  }

 private:
  std::shared_ptr<Core> core_;
  Device* device_;
};

// Questions about identity and state are answered for an unplugged or disabled endpoint too, since
// that is when they matter. Only activating requires the endpoint to be active.
class SimEndpoint final : public AudioEndpoint {
 public:
  SimEndpoint(std::shared_ptr<Core> core, Device* device)
      : core_(std::move(core)), device_(device) {}

  AudioResult<std::string> id() override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault(device_->spec.id, SimOp::kGetId); code != 0) {
      return audio_fail(code);
    }
    return device_->spec.id;
  }
  AudioResult<std::string> friendly_name() override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault(device_->spec.id, SimOp::kFriendlyName); code != 0) {
      return audio_fail(code);
    }
    if (device_->spec.name.empty()) return audio_fail(kENotFound);
    return device_->spec.name;
  }
  AudioResult<std::uint32_t> state() override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault(device_->spec.id, SimOp::kGetState); code != 0) {
      return audio_fail(code);
    }
    return device_->reported_state.value_or(device_->spec.state);
  }
  AudioResult<DataFlow> data_flow() override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault(device_->spec.id, SimOp::kDataFlow); code != 0) {
      return audio_fail(code);
    }
    // The number goes out as it was given, even if it stands for no known flow, so that a caller's
    // handling of odd values can be tested.
    if (device_->reported_flow) return static_cast<DataFlow>(*device_->reported_flow);
    return device_->spec.flow;
  }
  AudioResult<std::unique_ptr<AudioClient>> activate_client() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *device_, SimOp::kActivate);
    return std::unique_ptr<AudioClient>(new SimClient(core_, device_));
  }
  AudioResult<std::unique_ptr<AudioSessionManager>> activate_session_manager() override {
    std::lock_guard lock(core_->mutex);
    SIM_CHECK(*core_, *device_, SimOp::kSessionManager);
    return std::unique_ptr<AudioSessionManager>(new SimSessionManager(core_, device_));
  }

 private:
  std::shared_ptr<Core> core_;
  Device* device_;
};

// Holds the endpoints found when it was made. One whose state changes later stays in the list.
class SimCollection final : public EndpointCollection {
 public:
  SimCollection(std::shared_ptr<Core> core, std::vector<Device*> devices)
      : core_(std::move(core)), devices_(std::move(devices)) {}
  AudioResult<std::size_t> count() override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault("", SimOp::kCount); code != 0) return audio_fail(code);
    return devices_.size();
  }
  AudioResult<std::unique_ptr<AudioEndpoint>> item(std::size_t index) override {
    std::lock_guard lock(core_->mutex);
    if (index >= devices_.size()) return audio_fail(kEInvalidArg);
    if (std::uint32_t code = core_->fault(devices_[index]->spec.id, SimOp::kItem); code != 0) {
      return audio_fail(code);
    }
    return std::unique_ptr<AudioEndpoint>(new SimEndpoint(core_, devices_[index]));
  }

 private:
  std::shared_ptr<Core> core_;
  std::vector<Device*> devices_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AudioResult<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow,
                                                             std::uint32_t state_mask) override {
    std::function<void(SimAudioSystem&)> hook;
    SimAudioSystem* owner = nullptr;
    {
      std::lock_guard lock(core_->mutex);
      hook = core_->enumeration_hook;
      owner = core_->owner;
    }
    // Called without the lock, because the hook is handed the system and its methods take the same
    // mutex, which is not recursive. It runs before the search, so the search sees what it
    // changed.
    if (hook && owner != nullptr) hook(*owner);
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault("", SimOp::kEnumerate); code != 0)
      return audio_fail(code);
    std::vector<Device*> found;
    for (const auto& device : core_->devices) {
      // The mask is tested against the real state, not one set by `report_raw_state`.
      if (device->spec.flow == flow && (device->spec.state & state_mask) != 0) {
        found.push_back(device.get());
      }
    }
    return std::unique_ptr<EndpointCollection>(new SimCollection(core_, std::move(found)));
  }
  AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow) override {
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault("", SimOp::kDefaultEndpoint); code != 0) {
      return audio_fail(code);
    }
    for (const auto& device : core_->devices) {
      if (device->spec.flow == flow && device->spec.is_default && device->active()) {
        return std::unique_ptr<AudioEndpoint>(new SimEndpoint(core_, device.get()));
      }
    }
    return audio_fail(kENotFound);
  }

 private:
  std::shared_ptr<Core> core_;
};

// The "Audio" task's stand-in: the real-time class for as long as the registration is held.
class SimRegistration final : public AudioThreadRegistration {
 public:
  SimRegistration() : scheduling_(RealtimeScheduling::raise(kBridgeThreadPriority)) {}

 private:
  RealtimeScheduling scheduling_;
};

// The calling thread's apartment, as COM keeps it per thread.
}  // namespace

// ---------------------------------------------------------------------------------------------
// The system

Result<std::shared_ptr<SimAudioSystem>> SimAudioSystem::create(SimConfig config,
                                                               std::shared_ptr<SimClock> clock) {
  auto core = std::make_shared<Core>();
  core->clock = clock ? std::move(clock) : make_real_clock();
  for (auto& spec : config.endpoints) {
    if (spec.id.empty()) return fail("Simulated endpoint without an id");
    // A period has to be whole frames, or the frame count would drift away from the boundaries.
    // 100'000 units give exactly 480, while 26'667 leave a remainder and are refused.
    if (spec.period_hns <= 0 || spec.period_hns * kStreamRate % 10'000'000 != 0) {
      return fail("Simulated endpoint " + spec.id + " has a period that is not whole frames");
    }
    if (core->find(spec.id) != nullptr) return fail("Simulated endpoint " + spec.id + " twice");
    auto device = std::make_unique<Device>();
    device->spec = std::move(spec);
    core->devices.push_back(std::move(device));
  }
  return std::shared_ptr<SimAudioSystem>(new SimAudioSystem(std::move(core)));
}

SimAudioSystem::SimAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {
  core_->owner = this;
}
// Objects still in use keep the core alive, so the hook and the pointer to this system are cleared
// here for enumerators that outlive it.
SimAudioSystem::~SimAudioSystem() {
  std::lock_guard lock(core_->mutex);
  core_->owner = nullptr;
  core_->enumeration_hook = nullptr;
}

AudioResult<std::uint32_t> SimAudioSystem::join_apartment(Apartment apartment) {
  {
    // The mutex covers the search for a failure alone; the apartment belongs to the calling thread
    // and is kept elsewhere.
    std::lock_guard lock(core_->mutex);
    if (std::uint32_t code = core_->fault("", SimOp::kJoinApartment); code != 0) {
      return audio_fail(code);
    }
  }
  return emulated_apartment::join(apartment);
}

void SimAudioSystem::leave_apartment() { emulated_apartment::leave(); }

AudioResult<std::unique_ptr<DeviceEnumerator>> SimAudioSystem::create_enumerator() {
  std::lock_guard lock(core_->mutex);
  if (std::uint32_t code = core_->fault("", SimOp::kCreateEnumerator); code != 0) {
    return audio_fail(code);
  }
  // The thread that calls this must have joined an apartment itself.
  if (!emulated_apartment::joined()) return audio_fail(kCoENotInitialized);
  return std::unique_ptr<DeviceEnumerator>(new SimEnumerator(core_));
}

AudioResult<std::shared_ptr<AudioEvent>> SimAudioSystem::create_event() {
  std::lock_guard lock(core_->mutex);
  if (std::uint32_t code = core_->fault("", SimOp::kCreateEvent); code != 0) {
    return audio_fail(code);
  }
  return std::shared_ptr<AudioEvent>(std::make_shared<SimEvent>(core_));
}

AudioResult<std::unique_ptr<AudioThreadRegistration>> SimAudioSystem::register_audio_thread() {
  std::lock_guard lock(core_->mutex);
  if (std::uint32_t code = core_->fault("", SimOp::kRegisterThread); code != 0) {
    return audio_fail(code);
  }
  // Raised where the system permits it; otherwise the registration has no effect, which the
  // bridge tolerates as it tolerates a failed registration.
  return std::unique_ptr<AudioThreadRegistration>(new SimRegistration());
}

// Needs no lock, as the pointer is set in `create` and not changed later.
const std::shared_ptr<SimClock>& SimAudioSystem::clock() const { return core_->clock; }

void SimAudioSystem::inject_fault(const std::string& endpoint_id, SimOp op, std::uint32_t code,
                                  int times) {
  std::lock_guard lock(core_->mutex);
  // Any negative `times` means without end. With 0 the entry is added but has no effect.
  core_->faults.push_back(FaultEntry{endpoint_id, op, code, times < 0 ? -1 : times});
}

void SimAudioSystem::clear_faults() {
  std::lock_guard lock(core_->mutex);
  core_->faults.clear();
}

void SimAudioSystem::set_endpoint_state(const std::string& endpoint_id, std::uint32_t state) {
  std::lock_guard lock(core_->mutex);
  // The periods up to now still run under the old state. The other setters that affect sound catch
  // up first for the same reason.
  core_->advance_all(core_->clock->now_ns());
  if (Device* device = core_->find(endpoint_id)) device->spec.state = state;
}

void SimAudioSystem::add_endpoint(EndpointSpec spec) {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  if (Device* existing = core_->find(spec.id)) {
    // Replaces the description in place: open clients, sessions, counters and the cable's loop
    // carry on. The checks of `create` are not made here, so the caller must give a period of
    // whole frames.
    existing->spec = std::move(spec);
    return;
  }
  auto device = std::make_unique<Device>();
  device->spec = std::move(spec);
  core_->devices.push_back(std::move(device));
}

void SimAudioSystem::set_enumeration_hook(std::function<void(SimAudioSystem&)> hook) {
  std::lock_guard lock(core_->mutex);
  core_->enumeration_hook = std::move(hook);
}

void SimAudioSystem::report_raw_state(const std::string& endpoint_id, std::uint32_t state) {
  std::lock_guard lock(core_->mutex);
  if (Device* device = core_->find(endpoint_id)) device->reported_state = state;
}

void SimAudioSystem::report_raw_flow(const std::string& endpoint_id, std::uint8_t flow) {
  std::lock_guard lock(core_->mutex);
  if (Device* device = core_->find(endpoint_id)) device->reported_flow = flow;
}

void SimAudioSystem::set_default(const std::string& endpoint_id) {
  std::lock_guard lock(core_->mutex);
  Device* chosen = core_->find(endpoint_id);
  if (chosen == nullptr) return;
  for (auto& device : core_->devices) {
    // Leaves one default among the endpoints of this flow and does not touch the other flow. An
    // unknown id changes nothing.
    if (device->spec.flow == chosen->spec.flow) device->spec.is_default = device.get() == chosen;
  }
}

void SimAudioSystem::flag_next_packets(const std::string& endpoint_id, std::uint32_t flags,
                                       int count) {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  if (Device* device = core_->find(endpoint_id)) {
    // Replaces what was left of an earlier call and does not add to it.
    device->flag_bits = flags;
    device->flagged_left = count;
  }
}

void SimAudioSystem::announce_oversized_packet(const std::string& endpoint_id) {
  std::lock_guard lock(core_->mutex);
  if (Device* device = core_->find(endpoint_id)) device->oversized_next = true;
}

void SimAudioSystem::set_non_finite(const std::string& endpoint_id, int every) {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  if (Device* device = core_->find(endpoint_id)) device->non_finite_every = std::max(every, 0);
}

void SimAudioSystem::set_render_stalled(const std::string& endpoint_id, bool stalled) {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  if (Device* device = core_->find(endpoint_id)) device->stalled = stalled;
}

int SimAudioSystem::add_session(const std::string& endpoint_id, std::uint32_t state) {
  std::lock_guard lock(core_->mutex);
  Device* device = core_->find(endpoint_id);
  if (device == nullptr) return 0;
  // Numbers start at 1 and are not used again after a session is removed, so 0 can stand for an
  // unknown endpoint.
  const int number = device->next_session++;
  device->sessions.push_back(Session{number, state});
  return number;
}

void SimAudioSystem::set_session_state(const std::string& endpoint_id, int session,
                                       std::uint32_t state) {
  std::lock_guard lock(core_->mutex);
  if (Device* device = core_->find(endpoint_id)) {
    for (Session& s : device->sessions) {
      if (s.number == session) s.state = state;
    }
  }
}

void SimAudioSystem::remove_session(const std::string& endpoint_id, int session) {
  std::lock_guard lock(core_->mutex);
  if (Device* device = core_->find(endpoint_id)) {
    std::erase_if(device->sessions, [&](const Session& s) { return s.number == session; });
  }
}

int SimAudioSystem::open_clients(const std::string& endpoint_id) const {
  std::lock_guard lock(core_->mutex);
  const Device* device = core_->find(endpoint_id);
  return device == nullptr ? 0 : device->live_clients;
}

SimStreamCounters SimAudioSystem::counters(const std::string& endpoint_id) const {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  const Device* device = core_->find(endpoint_id);
  return device == nullptr ? SimStreamCounters{} : device->counters;
}

void SimAudioSystem::start_recorder(const std::string& render_endpoint_id, double max_seconds) {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  Device* device = core_->find(render_endpoint_id);
  if (device == nullptr) return;
  // The length is fixed here so that the boundaries need not allocate; sound beyond `max_seconds`
  // is not kept.
  device->record.assign(static_cast<std::size_t>(std::max(max_seconds, 0.0) * kStreamRate), 0.0f);
  device->record_length = 0;
  // At 23 ms the last boundary is 2, which is frame 960. The next period, ending at boundary 3,
  // starts at that frame and so lands at index 0.
  device->record_first_frame = device->boundary_at(core_->clock->now_ns()) *
                               static_cast<std::int64_t>(device->period_frames());
  device->recording = true;
}

WavAudio SimAudioSystem::recording(const std::string& render_endpoint_id) const {
  std::lock_guard lock(core_->mutex);
  core_->advance_all(core_->clock->now_ns());
  WavAudio audio;
  audio.sample_rate = kStreamRate;
  audio.channels = 1;
  if (const Device* device = core_->find(render_endpoint_id)) {
    // Only what has been reached is returned, not the zeros allocated beyond it.
    audio.samples.assign(
        device->record.begin(),
        device->record.begin() + static_cast<std::ptrdiff_t>(device->record_length));
  }
  return audio;
}

std::vector<float> SimAudioSystem::source_signal(const std::string& endpoint_id,
                                                 std::uint64_t first_frame,
                                                 std::size_t frames) const {
  std::lock_guard lock(core_->mutex);
  std::vector<float> out(frames, 0.0f);
  if (const Device* device = core_->find(endpoint_id)) {
    // This is the clean source, without injected NaN or infinity, packet flags or cable input, to
    // compare a captured signal with.
    for (std::size_t i = 0; i < frames; ++i) out[i] = device->source_sample(first_frame + i);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Descriptions

namespace {

EndpointSpec endpoint(std::string id, std::string name, DataFlow flow, bool is_default) {
  EndpointSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.flow = flow;
  spec.is_default = is_default;
  return spec;
}

// Any rate and channel count to 48 kHz mono: average the channels, then interpolate linearly.
std::vector<float> to_48k_mono(const WavAudio& audio) {
  const std::size_t frames = audio.frames();
  std::vector<float> mono(frames, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < audio.channels; ++c) sum += audio.samples[i * audio.channels + c];
    mono[i] = sum / static_cast<float>(audio.channels);
  }
  // Interpolation needs two neighbouring frames, so a single frame is passed on as it is.
  if (audio.sample_rate == kStreamRate || frames < 2) return mono;
  const double step = static_cast<double>(audio.sample_rate) / kStreamRate;
  // Covers the span from the first to the last input frame: 3 frames at 24 kHz have a step of 0.5
  // and give 5, at 0, 0.5, 1, 1.5 and 2.
  const auto out_frames = static_cast<std::size_t>(static_cast<double>(frames - 1) / step) + 1;
  std::vector<float> out(out_frames);
  for (std::size_t i = 0; i < out_frames; ++i) {
    const double at = static_cast<double>(i) * step;
    // Keeps `j + 1` inside the input. At the last position, 2 of 3 frames, `j` becomes 1 and the
    // fraction 1, which gives exactly the last frame.
    const auto j = std::min(static_cast<std::size_t>(at), frames - 2);
    const double frac = at - static_cast<double>(j);
    out[i] = static_cast<float>(mono[j] + frac * (mono[j + 1] - mono[j]));
  }
  return out;
}

Result<std::uint32_t> read_state(const std::string& text) {
  if (text == "active") return kDeviceStateActive;
  if (text == "disabled") return kDeviceStateDisabled;
  if (text == "notPresent") return kDeviceStateNotPresent;
  if (text == "unplugged") return kDeviceStateUnplugged;
  return fail("Unknown endpoint state \"" + text + "\"");
}

}  // namespace

void mark_simulated(SimConfig& config) {
  for (EndpointSpec& endpoint : config.endpoints) {
    // An empty name stays empty, so `friendly_name` still fails for that endpoint.
    if (!endpoint.name.empty()) endpoint.name += " (simulated)";
  }
}

Result<SourceSpec> wav_source(const std::filesystem::path& path) {
  auto wav = read_wav(path);
  if (!wav) return std::unexpected(wav.error());
  // An empty source would play as silence without a word, so it is refused here.
  if (wav->frames() == 0) return fail("The WAV file " + path.string() + " holds no audio");
  SourceSpec source;
  source.kind = SourceSpec::Kind::kWav;
  source.wav_path = path;
  source.samples = to_48k_mono(*wav);
  return source;
}

SimConfig default_sim_config() {
  SimConfig config;
  auto mic =
      endpoint(kDefaultMicrophoneId, "Microphone (Realtek(R) Audio)", DataFlow::kCapture, true);
  mic.source.kind = SourceSpec::Kind::kSine;
  mic.source.frequency_hz = 440.0;
  mic.source.level = 0.1;
  // With two mix channels, a mono stream on this microphone needs the automatic conversion flag in
  // `initialize`.
  mic.mix_channels = 2;
  auto headset = endpoint("{0.0.1.00000000}.{sim-headset}",
                          "Headset (Bluetooth Hands-Free AG Audio)", DataFlow::kCapture, false);
  headset.source.kind = SourceSpec::Kind::kNoise;
  headset.source.level = 0.05;
  headset.mix_rate = 48000;
  headset.mix_channels = 1;
  auto speakers = endpoint("{0.0.0.00000000}.{sim-speakers}", "Speakers (Realtek(R) Audio)",
                           DataFlow::kRender, true);
  auto cable_in = endpoint(kCableInputId, kCableInputName, DataFlow::kRender, false);
  auto cable_out = endpoint(kCableOutputId, kCableOutputName, DataFlow::kCapture, false);
  // What is played into the cable's input comes out of this capture endpoint, which ignores its
  // own source as long as the feeder exists.
  cable_out.fed_by = kCableInputId;
  auto cable_a_in = endpoint("{0.0.0.00000000}.{sim-cable-a-input}",
                             "CABLE-A Input (VB-Audio Cable A)", DataFlow::kRender, false);
  auto cable_a_out = endpoint("{0.0.1.00000000}.{sim-cable-a-output}",
                              "CABLE-A Output (VB-Audio Cable A)", DataFlow::kCapture, false);
  cable_a_out.fed_by = cable_a_in.id;
  config.endpoints = {mic, headset, cable_out, cable_a_out, speakers, cable_in, cable_a_in};
  return config;
}

// Only "id" is required, and the other fields have defaults. Duplicate ids and periods that are
// not whole frames are found later, by `SimAudioSystem::create`.
Result<SimConfig> parse_sim_config(const nlohmann::json& description) {
  if (!description.is_object() || !description.contains("endpoints") ||
      !description["endpoints"].is_array()) {
    return fail("The audio description needs an \"endpoints\" array");
  }
  SimConfig config;
  // A missing id or a value of the wrong type throws inside the library; the handler below turns
  // that into an ordinary failure, so callers see no such exception.
  try {
    for (const auto& item : description["endpoints"]) {
      EndpointSpec spec;
      spec.id = item.at("id").get<std::string>();
      spec.name = item.value("name", std::string());
      const std::string flow = item.value("flow", std::string("capture"));
      if (flow != "capture" && flow != "render") {
        return fail("Endpoint " + spec.id + ": flow must be \"capture\" or \"render\"");
      }
      spec.flow = flow == "capture" ? DataFlow::kCapture : DataFlow::kRender;
      spec.is_default = item.value("default", false);
      auto state = read_state(item.value("state", std::string("active")));
      if (!state) return fail("Endpoint " + spec.id + ": " + state.error().message);
      spec.state = *state;
      spec.drift_ppm = item.value("drift_ppm", 0.0);
      // Milliseconds to units of 100 ns: 10.0 becomes 100'000.
      spec.period_hns = static_cast<std::int64_t>(item.value("period_ms", 10.0) * 10000.0);
      spec.minimum_period_hns =
          static_cast<std::int64_t>(item.value("minimum_period_ms", 10.0) * 10000.0);
      spec.mix_rate = item.value("mix_rate", 48000u);
      spec.headroom_periods = item.value("headroom_periods", 1u);
      spec.mix_channels = item.value("mix_channels", static_cast<std::uint16_t>(2));
      spec.fed_by = item.value("fed_by", std::string());
      if (item.contains("source")) {
        const auto& source = item["source"];
        const std::string kind = source.value("kind", std::string("silence"));
        spec.source.level = source.value("level", 0.1);
        spec.source.frequency_hz = source.value("frequency", 440.0);
        if (kind == "silence") {
          spec.source.kind = SourceSpec::Kind::kSilence;
        } else if (kind == "sine") {
          spec.source.kind = SourceSpec::Kind::kSine;
        } else if (kind == "noise") {
          spec.source.kind = SourceSpec::Kind::kNoise;
        } else if (kind == "wav") {
          auto wav = wav_source(source.at("path").get<std::string>());
          if (!wav) return fail("Endpoint " + spec.id + ": " + wav.error().message);
          // Replaces the whole source, including the level read above, so a WAV file plays at its
          // own loudness.
          spec.source = std::move(*wav);
        } else {
          return fail("Endpoint " + spec.id + ": unknown source kind \"" + kind + "\"");
        }
      }
      config.endpoints.push_back(std::move(spec));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("The audio description is not valid: ") + e.what());
  }
  return config;
}

Result<SimConfig> load_sim_config(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return fail("Cannot open the audio description " + path.string());
  // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
  // next line checks.
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) return fail("The audio description " + path.string() + " is not JSON");
  return parse_sim_config(json);
}

}  // namespace nyra::audio::sim
